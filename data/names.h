#pragma once

#include <QLatin1StringView>
#include <QString>

namespace vesk::data {

// Record sources and fields of the clients database.
inline constexpr QLatin1StringView CLIENTES{"CLIENTES"};
inline constexpr QLatin1StringView VESK{"VESK"};
inline constexpr QLatin1StringView CLICOD{"CLICOD"};
inline constexpr QLatin1StringView CLINOM{"CLINOM"};
inline constexpr QLatin1StringView CLIES{"CLIES"};
// The column of the duplicates view that ties each of its rows to a client.
inline constexpr QLatin1StringView ROWID{"rowid"};

// Connect string of every data source: the plain connection to the clients database.
inline constexpr QLatin1StringView ACCESS_CONNECT{"Access"};

inline constexpr QLatin1StringView DATABASE_FILE{"clientes.mdb"};

// The store's usual duplicates view, for those who make a store (the program itself never changes the schema):
// every client whose code another client holds too, found through an index on CLICOD.
inline constexpr const char* CLICOD_INDEX_SQL = "CREATE INDEX CLIENTES_CLICOD ON CLIENTES (CLICOD)";
inline constexpr const char* DEFAULT_VESK_SQL =
    "CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES "
    "WHERE CLICOD IN (SELECT CLICOD FROM CLIENTES GROUP BY CLICOD HAVING COUNT(*) > 1) ORDER BY CLICOD, rowid";
// The same view where a column of CLIENTES is named rowid and hides it: another of SQLite's names for the row id
// ("_rowid_" or "oid") reaches it, still handed over as the column rowid (ORDER BY then means that column too).
inline QString defaultVeskSql(QLatin1StringView rowidName) {
    return QString::fromLatin1(DEFAULT_VESK_SQL)
        .replace(QLatin1String("SELECT rowid AS rowid"), QStringLiteral("SELECT %1 AS rowid").arg(rowidName));
}

} // namespace vesk::data
