/*
 * Gives each PostgreSQL test a schema of its own on the cluster the ctest fixture started, and
 * side connections to change or inspect it from outside the code under test. The environment
 * variable VESK_PG_STATE names the state file, read again at each call, and the host options and
 * connection strings are built from it. freshSchema() creates a schema and runs a script in it;
 * the string it returns puts that schema alone in the search_path, so tests don't see each other's
 * tables. exec() and scalar() each open a connection for a single call.
 */
#include "tests/postgres/pgfixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QTest>

namespace vesk::test::pg {

const char* const duplicatedClients = R"sql(
INSERT INTO "CLIENTES" ("CLICOD", "CLINOM", "CLIES", "CLITEL") VALUES
    (10, 'Ana Pérez', 'A', '111'), (10, 'Ana Pérez', 'A', '222'), (20, 'Luis Gil', 'B', NULL),
    (20, 'Eva Ruiz', NULL, NULL), (20, 'Pilar Díaz', 'C', NULL), (30, 'Solo', 'A', NULL);
)sql";

namespace {

// The lines of the fixture's state file: the cluster's folder, then its TCP port when it listens on one.
QStringList state() {
    // An unreadable file gives an empty list, and value() turns a line that is not there into an
    // empty string, which freshSchema() takes as no server.
    QFile file(QString::fromLocal8Bit(qgetenv("VESK_PG_STATE")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
}

} // namespace

QString socketFolder() {
    return state().value(0).trimmed();
}

QString hostOptions() {
#ifdef _WIN32
    return QStringLiteral("host=127.0.0.1 port=%1").arg(state().value(1).trimmed());
#else
    return QStringLiteral("host=") + socketFolder();
#endif
}

QString conninfo(const QString& searchPath, const QString& user) {
    return QStringLiteral("%1 dbname=vesk user=%2 options='-c search_path=%3'").arg(hostOptions(), user, searchPath);
}

QByteArray storeSchema(const QByteArray& codeType, bool quoted) {
    QByteArray sql = R"sql(
CREATE TABLE "CLIENTES" (id serial PRIMARY KEY, "CLICOD" @TYPE, "CLINOM" text, "CLIES" text, "CLITEL" text);
CREATE INDEX ON "CLIENTES" ("CLICOD");
CREATE VIEW "VESK" AS SELECT id AS rowid, "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES"
WHERE "CLICOD" IN (SELECT "CLICOD" FROM "CLIENTES" GROUP BY "CLICOD" HAVING count(*) > 1) ORDER BY "CLICOD", id;
)sql";
    sql.replace("@TYPE", codeType);
    // Appended before the quotes are stripped, so that with quoted false the journal's names fold
    // to lower case too.
    sql += journalSchema();
    if (!quoted)
        sql.replace('"', "");
    return sql;
}

QByteArray journalSchema() {
    QFile script(QStringLiteral(VESK_DIARIO_SQL));
    if (!script.open(QIODevice::ReadOnly))
        return "<cannot read " VESK_DIARIO_SQL ">";
    const QByteArray sql = script.readAll();
    // Cuts before the first line that starts with GRANT and puts back the newline lost with it.
    return sql.left(sql.indexOf("\nGRANT")) + "\n";
}

bool exec(const QString& conninfo, const QByteArray& sql, QString* error) {
    pq::Connection connection;
    pq::Result failed;
    if (connection.open(conninfo) && connection.run(sql.constData(), &failed))
        return true;
    // failed stays null when open() fails, as no statement ran; the reason is then the
    // connection's.
    if (error)
        *error = failed.isNull() ? connection.errorMessage() : failed.errorMessage();
    return false;
}

QString scalar(const QString& conninfo, const QByteArray& sql) {
    pq::Connection connection;
    if (!connection.open(conninfo))
        return QStringLiteral("<error: %1>").arg(connection.errorMessage());
    const pq::Result result = connection.exec(sql);
    if (!result.ok())
        return QStringLiteral("<error: %1>").arg(result.errorMessage());
    if (result.rows() == 0)
        return {};
    return result.isNull(0, 0) ? QStringLiteral("NULL") : result.text(0, 0);
}

QString freshSchema(const QByteArray& sql, QString* made) {
    static int count = 0;
    // Unique on the cluster: under wine, a test program's process id is often another one's.
    static const quint32 run = QRandomGenerator::global()->generate();
    // Only lower-case letters, digits and underscores, as in t4242_00c0ffee_1, so the name goes
    // unquoted into SQL and the search_path.
    const QString schema = QStringLiteral("t%1_%2_%3")
                               .arg(QCoreApplication::applicationPid())
                               .arg(run, 8, 16, QLatin1Char('0'))
                               .arg(++count);
    if (made)
        *made = schema;
    const QString admin = conninfo(QStringLiteral("public"));
    QString error;
    if (socketFolder().isEmpty())
        QTest::qFail("no PostgreSQL server: the ctest fixture did not start one", __FILE__, __LINE__);
    else if (!exec(admin, "CREATE SCHEMA " + schema.toUtf8(), &error) || !exec(conninfo(schema), sql, &error))
        QTest::qFail(qPrintable(QStringLiteral("schema script failed: ") + error), __FILE__, __LINE__);
    return conninfo(schema);
}

bool server(const char* action) {
    // execute() waits for the script and returns a negative number if it can't start or crashes,
    // so that is false as well.
    return QProcess::execute(QStringLiteral(VESK_PGCLUSTER),
                             {QLatin1String(action), QString::fromLocal8Bit(qgetenv("VESK_PG_STATE"))}) == 0;
}

} // namespace vesk::test::pg
