/*
 * Reads an SQLite file as a RowSource, passing over every table twice within one read transaction.
 * While opening, describe scans all the values of a table and choose derives each column's server
 * type from the kinds found; later next reads the rows again and fill converts each value to the
 * chosen type. The conversions rely on what the first pass established, so both passes must see
 * the same data and the same column order. Callers take rows with next until each table's end, in
 * catalog order, and then call finish.
 */
#include "convert/sqlitesource.h"

#include "data/names.h"
#include "data/sqlite/kit.h"

#include <QRegularExpression>

#include <sqlite3.h>

#include <charconv>
#include <cmath>

namespace vesk::convert {

namespace {

using data::quoteIdentifier;

// What a first reading of a column found.
struct Held {
    // NULLs set none of these flags, so a column of NULLs alone counts as empty.
    bool integers = false, reals = false, texts = false, blobs = false;
    // This flag and the next start true and fall at the first integer that breaks them. They
    // therefore stay true in a column without integers, which lets a column of reals alone pass
    // the test for double precision.
    bool onlyZeroOne = true;
    bool integersExactAsDouble = true;
};

// Up to 2^53 either way every integer has an exact double. Beyond it some do not: 9007199254740993
// would become 9007199254740992.
constexpr qint64 exactDoubleLimit = qint64(1) << 53;

class SqliteRows : public RowSource {
public:
    bool open(const QString& path, QString* error) {
        const auto failed = [&](const QString& what) {
            *error = QStringLiteral("No se puede leer el archivo SQLite «%1»: %2").arg(path, what);
            return false;
        };
        if (db_.openReadOnly(path) != SQLITE_OK)
            return failed(db_.errorMessage());
        db_.exec("PRAGMA query_only = 1");
        // One read transaction from the first look to the last row: the types chosen and the rows copied come from
        // the same state of the store, whatever another program writes meanwhile.
        if (db_.exec("BEGIN") != SQLITE_OK)
            return failed(db_.errorMessage());
        catalog_.format = QStringLiteral("SQLite %1").arg(QString::fromLatin1(sqlite3_libversion()));

        // A plain BEGIN takes no snapshot by itself; the first read, this query, fixes the state
        // that the rest of the reading sees.
        sqlite::Statement tables;
        // The underscore is escaped because LIKE takes it for any character: SQLite's own sqlite_
        // tables are left out, but one named sqliteXdata stays in. The order of these rows becomes
        // the catalog order that next follows.
        if (tables.prepare(db_, "SELECT name, coalesce(sql, '') FROM sqlite_schema WHERE type = 'table' AND "
                                "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid") != SQLITE_OK)
            return failed(db_.errorMessage());
        int rc = SQLITE_ROW;
        while ((rc = tables.step()) == SQLITE_ROW) {
            const QString sql = QString::fromUtf8(tables.columnUtf8(1));
            if (sql.startsWith(QLatin1String("CREATE VIRTUAL"), Qt::CaseInsensitive))
                continue; // its rows live in the module's own tables
            catalog_.tables.push_back({QString::fromUtf8(tables.columnUtf8(0)), {}, {}, 0});
        }
        // The loop also ends on an error, so only SQLITE_DONE shows that the list of tables is
        // complete.
        if (rc != SQLITE_DONE)
            return failed(db_.errorMessage());
        for (ServerTable& table : catalog_.tables) {
            if (!describe(table))
                return failed(db_.errorMessage());
        }

        sqlite::Statement view;
        if (view.prepare(db_, "SELECT sql FROM sqlite_schema WHERE type = 'view' AND name = 'VESK' COLLATE NOCASE") !=
            SQLITE_OK)
            return failed(db_.errorMessage());
        if (view.step() == SQLITE_ROW) {
            // Group 1 takes an optional column list and group 2 everything after AS, over several
            // lines if need be. CREATE VIEW "VESK" AS SELECT a FROM t gives SELECT a FROM t; with
            // VESK(x) AS, group 1 holds (x) and sqliteVesk stays empty.
            static const QRegularExpression body(
                QStringLiteral(R"(^\s*CREATE\s+(?:TEMP\s+|TEMPORARY\s+)?VIEW\s+(?:IF\s+NOT\s+EXISTS\s+)?)"
                               R"((?:"(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]|[^\s(]+)\s*(\([^)]*\))?\s*AS\s+(.*)$)"),
                QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
            const QRegularExpressionMatch match = body.match(QString::fromUtf8(view.columnUtf8(0)));
            // A view with its own column list is left to the default one.
            if (match.hasMatch() && match.captured(1).isEmpty())
                catalog_.sqliteVesk = match.captured(2).trimmed();
        }
        return true;
    }

    const ServerCatalog& catalog() const override { return catalog_; }

    Next next(std::vector<Value>& row, TableNotes*, QString* error) override {
        // Calling this after the last table's end would make at() throw, so the caller must count
        // the tables. The row needs at least as many elements as the table has columns.
        const ServerTable& table = catalog_.tables.at(current_);
        // The statement is prepared on a table's first call and then kept, each further call
        // stepping it by one row. A table without rows gives its end at once.
        if (!reading_.isPrepared() && reading_.prepare(db_, selectAll(table).toUtf8()) != SQLITE_OK)
            return fail(table, error);
        const int rc = reading_.step();
        if (rc == SQLITE_DONE) {
            // Dropping the statement is what makes the next call prepare the following table's.
            reading_ = {};
            ++current_;
            return Next::TableEnd;
        }
        if (rc != SQLITE_ROW)
            return fail(table, error);
        for (size_t c = 0; c < table.columns.size(); ++c)
            fill(row[c], table.columns[c], int(c));
        return Next::Row;
    }

    bool finish(QString*) override {
        // Ends the read transaction begun in open. Nothing was written, and reading errors have
        // already come out of next, so the result is true in every case.
        db_.exec("COMMIT");
        return true;
    }

private:
    // Columns are named one by one, not taken with an asterisk, so that result column c is
    // table.columns[c] in both passes.
    static QString selectAll(const ServerTable& table) {
        QStringList names;
        for (const ServerColumn& column : table.columns)
            names.append(quoteIdentifier(column.name));
        return QStringLiteral("SELECT %1 FROM %2").arg(names.join(QStringLiteral(", ")), quoteIdentifier(table.name));
    }

    Next fail(const ServerTable& table, QString* error) const {
        *error =
            QStringLiteral("Error de SQLite al leer la tabla «%1» del origen: %2").arg(table.name, db_.errorMessage());
        return Next::Failed;
    }

    // The table's columns, their primary key, and their types on the server from a first reading.
    bool describe(ServerTable& table) {
        sqlite::Statement info;
        if (info.prepare(db_, "SELECT name, type, pk FROM pragma_table_info(?1)") != SQLITE_OK ||
            info.bindText(1, table.name) != SQLITE_OK)
            return false;
        QStringList declared;
        QStringList keys;
        while (info.step() == SQLITE_ROW) {
            ServerColumn column;
            column.name = QString::fromUtf8(info.columnUtf8(0));
            table.columns.push_back(column);
            declared.append(QString::fromUtf8(info.columnUtf8(1)));
            // pk is 0 outside the primary key and otherwise the column's place in it, from 1. A
            // key on (a, b) puts two names in keys, and primaryKey is then left empty.
            if (info.columnInt64(2) > 0)
                keys.append(table.columns.back().name);
        }
        if (keys.size() == 1)
            table.primaryKey = keys.first();

        // An SQLite column can hold values of any kind whatever its declaration, so the whole
        // table is read before a type is chosen. The scan also makes declaredRows an exact count.
        std::vector<Held> held(table.columns.size());
        sqlite::Statement scan;
        if (scan.prepare(db_, selectAll(table).toUtf8()) != SQLITE_OK)
            return false;
        int rc = SQLITE_ROW;
        while ((rc = scan.step()) == SQLITE_ROW) {
            ++table.declaredRows;
            for (int c = 0; c < scan.columnCount(); ++c) {
                Held& h = held[size_t(c)];
                switch (scan.columnType(c)) {
                case SQLITE_INTEGER: {
                    const qint64 v = scan.columnInt64(c);
                    h.integers = true;
                    h.onlyZeroOne = h.onlyZeroOne && (v == 0 || v == 1);
                    h.integersExactAsDouble =
                        h.integersExactAsDouble && v >= -exactDoubleLimit && v <= exactDoubleLimit;
                    break;
                }
                case SQLITE_FLOAT:
                    h.reals = true;
                    break;
                case SQLITE_TEXT:
                    h.texts = true;
                    break;
                case SQLITE_BLOB:
                    h.blobs = true;
                    break;
                default:
                    break;
                }
            }
        }
        // A scan cut short by an error must not decide types, since the rows not seen might hold
        // other kinds.
        if (rc != SQLITE_DONE)
            return false;
        for (size_t c = 0; c < table.columns.size(); ++c)
            choose(table.columns[c], declared.at(qsizetype(c)), held[c]);
        return true;
    }

    static void choose(ServerColumn& column, const QString& declared, const Held& h) {
        const QString affinity = sqliteAffinity(declared);
        column.sourceType = declared.isEmpty() ? QStringLiteral("SQLite sin tipo")
                                               : QStringLiteral("SQLite %1").arg(declared.toUpper());
        // Tested apart from the affinity, which for BOOLEAN is only NUMERIC.
        const bool boolean = declared.contains(QLatin1String("BOOL"), Qt::CaseInsensitive);
        const auto set = [&column](ServerType type, const char* sql, const QString& how) {
            column.type = type;
            column.typeSql = QString::fromLatin1(sql);
            column.how = how;
        };
        // How many different kinds of value occur, from 0 to 4. The declared type decides alone
        // only at 0; otherwise the values do, with the declaration just choosing between boolean
        // and bigint.
        const int kinds = int(h.integers) + int(h.reals) + int(h.texts) + int(h.blobs);
        if (kinds == 0) { // no values: the declared type alone
            if (boolean)
                set(ServerType::Boolean, "boolean", QStringLiteral("verdadero o falso (columna vacía)"));
            else if (affinity == QLatin1String("INTEGER"))
                set(ServerType::BigInt, "bigint", QStringLiteral("entero (columna vacía)"));
            else if (affinity == QLatin1String("REAL"))
                set(ServerType::Double, "double precision", QStringLiteral("real (columna vacía)"));
            else if (affinity == QLatin1String("BLOB"))
                set(ServerType::Bytea, "bytea", QStringLiteral("bytes (columna vacía)"));
            else if (affinity == QLatin1String("NUMERIC"))
                set(ServerType::Numeric, "numeric", QStringLiteral("número exacto (columna vacía)"));
            else
                set(ServerType::Text, "text", QStringLiteral("texto (columna vacía)"));
        } else if (kinds == 1 && h.integers) {
            // A column declared BOOLEAN that holds 0, 1 and 2 becomes bigint, so the 2 is not
            // lost.
            if (boolean && h.onlyZeroOne)
                set(ServerType::Boolean, "boolean", QStringLiteral("0 y 1 como falso y verdadero"));
            else
                set(ServerType::BigInt, "bigint", QStringLiteral("entero"));
        } else if (!h.texts && !h.blobs && h.integersExactAsDouble) {
            set(ServerType::Double, "double precision",
                h.integers ? QStringLiteral("real (los enteros, exactos, como reales)")
                           : QStringLiteral("real, exacto"));
        } else if (kinds == 1 && h.texts) {
            set(ServerType::Text, "text", QStringLiteral("texto UTF-8"));
        } else if (kinds == 1 && h.blobs) {
            set(ServerType::Bytea, "bytea", QStringLiteral("bytes, sin cambios"));
        } else {
            // Reached by texts or blobs mixed with another kind, and also by reals next to an
            // integer beyond 2^53: 0.5 and 9007199254740993 in one column have no common exact
            // number type here, so both become text.
            column.mixed = true;
            set(ServerType::Text, "text",
                QStringLiteral("texto: la columna mezcla tipos; los números en decimal, los bytes en hexadecimal "
                               "tras \\x"));
        }
    }

    // The current row's column c into *value, reusing its bytes' storage.
    void fill(Value& value, const ServerColumn& column, int c) const {
        const int type = reading_.columnType(c);
        const auto setBytes = [&value](Value::Kind kind, QByteArrayView bytes) {
            value.kind = kind;
            value.bytes.truncate(0);
            value.bytes.append(bytes);
        };
        // Tested before the column's type, because any column may hold NULL. The old bytes stay in
        // place, so a reader of the value must look at kind first.
        if (type == SQLITE_NULL) {
            value.kind = Value::Kind::Null;
            return;
        }
        switch (column.type) {
        case ServerType::Boolean:
        case ServerType::BigInt:
            value.kind = Value::Kind::Integer;
            // A boolean travels as the integer 0 or 1; choose has made sure that no other value
            // occurs.
            value.integer = reading_.columnInt64(c);
            return;
        case ServerType::Double:
            value.kind = Value::Kind::Real;
            // The cast is exact, because choose gives Double only where all integers lie within
            // 2^53.
            value.real = type == SQLITE_INTEGER ? double(reading_.columnInt64(c)) : reading_.columnDouble(c);
            return;
        case ServerType::Bytea:
            setBytes(Value::Kind::Blob, reading_.columnBlob(c));
            return;
        // Text columns go on to the conversions below. Numeric is chosen only for columns without
        // values, whose NULLs have already returned above.
        default:
            break;
        }
        switch (type) {
        case SQLITE_INTEGER:
            setBytes(Value::Kind::Text, QByteArray::number(reading_.columnInt64(c)));
            return;
        case SQLITE_FLOAT:
            setBytes(Value::Kind::Text, shortestReal(reading_.columnDouble(c)));
            return;
        case SQLITE_BLOB:
            // The bytes 0A FF become the text \x0aff.
            setBytes(Value::Kind::Text, "\\x" + reading_.columnBlob(c).toByteArray().toHex());
            return;
        default:
            setBytes(Value::Kind::Text, reading_.columnUtf8(c));
        }
    }

    // Declared before reading_, so that the statement is destroyed before its connection.
    sqlite::Connection db_;
    ServerCatalog catalog_;
    // Index in catalog_.tables of the table next is reading; equal to the number of tables already
    // ended.
    size_t current_ = 0;
    sqlite::Statement reading_;
};

} // namespace

QString sqliteAffinity(const QString& declaredType) {
    const QString type = declaredType.toUpper();
    // The order of the tests matters, as the first match wins: FLOATING POINT gives INTEGER
    // because POINT contains INT. A type that matches nothing, such as DECIMAL(10,2) or DATE, ends
    // as NUMERIC.
    if (type.contains(QLatin1String("INT")))
        return QStringLiteral("INTEGER");
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("CLOB")) ||
        type.contains(QLatin1String("TEXT")))
        return QStringLiteral("TEXT");
    if (type.contains(QLatin1String("BLOB")) || type.isEmpty())
        return QStringLiteral("BLOB");
    if (type.contains(QLatin1String("REAL")) || type.contains(QLatin1String("FLOA")) ||
        type.contains(QLatin1String("DOUB")))
        return QStringLiteral("REAL");
    return QStringLiteral("NUMERIC");
}

std::unique_ptr<RowSource> openSqliteSource(const QString& path, QString* error) {
    auto rows = std::make_unique<SqliteRows>();
    // The first pass over all the tables happens inside this call, so it takes time in proportion
    // to the file's contents.
    if (!rows->open(path, error))
        return nullptr;
    return rows;
}

} // namespace vesk::convert
