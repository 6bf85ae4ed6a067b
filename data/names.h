#pragma once

#include <QLatin1StringView>
#include <QString>

#include <algorithm>
#include <array>

namespace vesk::data {

// A name for SQL text, standard SQL quoting as both engines take it: in double quotes, inner quotes doubled.
inline QString quoteIdentifier(const QString& name) {
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Record sources and fields of the clients database.
inline constexpr QLatin1StringView CLIENTES{"CLIENTES"};
inline constexpr QLatin1StringView VESK{"VESK"};
inline constexpr QLatin1StringView CLICOD{"CLICOD"};
inline constexpr QLatin1StringView CLINOM{"CLINOM"};
inline constexpr QLatin1StringView CLIES{"CLIES"};
// The undo journal on a server, made by its administrator.
inline constexpr QLatin1StringView VESK_DIARIO{"VESK_DIARIO"};
// The column of the duplicates view that ties each of its rows to a client.
inline constexpr QLatin1StringView ROWID{"rowid"};
// The names by which SQLite reaches a table's row id, in the order they are tried; a column of the same name (in any
// case) hides one.
inline constexpr std::array<QLatin1StringView, 3> ROWID_NAMES{ROWID, QLatin1StringView("_rowid_"),
                                                              QLatin1StringView("oid")};

inline bool isRowidName(QStringView name) {
    return std::any_of(ROWID_NAMES.begin(), ROWID_NAMES.end(),
                       [name](QLatin1StringView rowid) { return name.compare(rowid, Qt::CaseInsensitive) == 0; });
}

inline constexpr QLatin1StringView DATABASE_FILE{"clientes.mdb"};

// The store's usual duplicates view, for those who make a store (the program itself never changes the schema):
// every client whose code another client holds too. The engine walks the index on CLICOD in the view's order and
// probes it for each client's twin, so the first rows come at once, even on a long list.
inline constexpr const char* CLICOD_INDEX_SQL = "CREATE INDEX CLIENTES_CLICOD ON CLIENTES (CLICOD)";
// rowidName is the name that reaches the row id: "rowid", or "_rowid_" or "oid" where a column of CLIENTES is named
// rowid and hides it. The view hands it over as its column rowid, which its ORDER BY then means too.
inline QString defaultVeskSql(QLatin1StringView rowidName = ROWID) {
    return QStringLiteral("CREATE VIEW VESK AS SELECT %1 AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES AS c "
                          "WHERE EXISTS (SELECT 1 FROM CLIENTES AS d WHERE d.CLICOD = c.CLICOD AND d.%1 <> c.%1) "
                          "ORDER BY CLICOD, rowid")
        .arg(rowidName);
}

} // namespace vesk::data
