#include "fixture.h"

#include "names.h"

#include <QFile>
#include <QStringList>
#include <QTest>

#include <sqlite3.h>

namespace vesk::test {

const char* const storeSchema = [] {
    static const QByteArray sql =
        QByteArray("CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, CLITEL TEXT);") +
        data::CLICOD_INDEX_SQL + ";" + data::DEFAULT_VESK_SQL + ";";
    return sql.constData();
}();

const char* const duplicatedClients = R"sql(
INSERT INTO CLIENTES VALUES (10, 'Ana Pérez', 'A', '111'), (10, 'Ana Pérez', 'A', '222'),
                            (20, 'Luis Gil', 'B', NULL), (20, 'Eva Ruiz', NULL, NULL), (20, 'Pilar Díaz', 'C', NULL),
                            (30, 'Solo', 'A', NULL);
)sql";

namespace {

struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close(db); }
};

} // namespace

bool execOn(const QString& path, const QByteArray& sql, QString* error) {
    Connection connection;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &connection.db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(sqlite3_errmsg(connection.db));
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(connection.db, sql.constData(), nullptr, nullptr, &message);
    if (error && message)
        *error = QString::fromUtf8(message);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

void writeDatabase(const QString& path, const QByteArray& sql) {
    Connection connection;
    QVERIFY2(sqlite3_open_v2(QFile::encodeName(path).constData(), &connection.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
             "cannot create the fixture database");
    char* message = nullptr;
    const int rc = sqlite3_exec(connection.db, sql.constData(), nullptr, nullptr, &message);
    const QByteArray text = message ? QByteArray(message) : QByteArray();
    sqlite3_free(message);
    QVERIFY2(rc == SQLITE_OK, text.constData());
}

QString scalar(const QString& path, const QByteArray& sql) {
    Connection connection;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &connection.db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return QStringLiteral("<cannot open>");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
        return QStringLiteral("<error: %1>").arg(QString::fromUtf8(sqlite3_errmsg(connection.db)));
    QString result;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        result = sqlite3_column_type(statement, 0) == SQLITE_NULL
                     ? QStringLiteral("NULL")
                     : QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return result;
}

QString queryPlan(const QString& path, const QByteArray& sql) {
    Connection connection;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &connection.db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return QStringLiteral("<cannot open>");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.db, "EXPLAIN QUERY PLAN " + sql, -1, &statement, nullptr) != SQLITE_OK)
        return QStringLiteral("<error: %1>").arg(QString::fromUtf8(sqlite3_errmsg(connection.db)));
    QStringList steps;
    while (sqlite3_step(statement) == SQLITE_ROW)
        steps.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3))));
    sqlite3_finalize(statement);
    return steps.join(QStringLiteral(" / "));
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace vesk::test
