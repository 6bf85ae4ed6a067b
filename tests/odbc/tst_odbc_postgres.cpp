#include "data/engines.h"
#include "data/odbc/odbcstore.h"
#include "data/rowblock.h"
#include "tests/postgres/pgfixture.h"

#include <QFile>
#include <QTest>

#include <limits>
#include <optional>

using namespace vesk;
using namespace vesk::test;
using data::Row;
using data::Status;
using data::Store;

namespace {

// The tests' server through the PostgreSQL ODBC driver (psqlODBC), in a schema of its own.
QString odbcConnection(const QString& schema) {
#ifdef _WIN32
    const QString server = pg::hostOptions().section(' ', 0, 0).section('=', 1) +
                           ";Port=" + pg::hostOptions().section(' ', 1, 1).section('=', 1);
#else
    const QString server = pg::socketFolder();
#endif
    return QStringLiteral("Driver={PostgreSQL Unicode};Servername=%1;Database=vesk;Username=vesk_admin;"
                          "ConnSettings={SET search_path TO %2}")
        .arg(server, schema);
}

QList<Row> readAll(Store& store) {
    Status status;
    QList<Row> rows;
    auto reader = store.readDuplicates(status);
    if (!status.ok())
        return rows;
    data::RowBlock block;
    for (bool done = false; !done && status.ok();)
        status = reader->read(block, 100, 0, done);
    for (int i = 0; status.ok() && i < block.rowCount(); ++i)
        rows << block.row(i);
    return rows;
}

const char* const tableWithoutKey = R"sql(
CREATE TABLE "CLIENTES" ("CLICOD" integer, "CLINOM" text, "CLIES" text, "CLITEL" text);
CREATE VIEW "VESK" AS SELECT "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES"
WHERE "CLICOD" IN (SELECT "CLICOD" FROM "CLIENTES" GROUP BY "CLICOD" HAVING count(*) > 1) ORDER BY "CLICOD", "CLINOM";
)sql";

// The clients, their view, and the journal table as the README creates it.
QByteArray storeWithJournalTable() {
    QFile journal(QStringLiteral(VESK_ODBC_DIARIO_SQL));
    if (!journal.open(QIODevice::ReadOnly))
        return "<cannot read " VESK_ODBC_DIARIO_SQL ">";
    return R"sql(
CREATE TABLE "CLIENTES" (id serial PRIMARY KEY, "CLICOD" integer, "CLINOM" text, "CLIES" text, "CLITEL" text);
CREATE VIEW "VESK" AS SELECT id AS rowid, "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES"
WHERE "CLICOD" IN (SELECT "CLICOD" FROM "CLIENTES" GROUP BY "CLICOD" HAVING count(*) > 1) ORDER BY "CLICOD", id;
)sql" + journal.readAll() +
           pg::duplicatedClients;
}

} // namespace

class TestOdbcPostgres : public QObject {
    Q_OBJECT

private slots:
    void keyFromTheView();
    void noKeyAtAll_data();
    void noKeyAtAll();
    void undoThroughTheTable();
};

// A server's table with a primary key that VESK hands over: rows, Borrar, Cambiar and its refusal, in the driver's
// own dialect.
void TestOdbcPostgres::keyFromTheView() {
    QString schema;
    const QString conninfo = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients, &schema);
    auto store = data::makeStore(odbcConnection(schema));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    // No file to keep the journal beside, and the server's own journal is not the one written through ODBC: Ctrl+Z
    // says so.
    QVERIFY2(store->journalNotice().contains("no se podrán deshacer"), qPrintable(store->journalNotice()));
    const QList<Row> rows = readAll(*store);
    QCOMPARE(rows.size(), 5);
    QCOMPARE(rows[3].key.toLongLong(), 4);
    QCOMPARE(rows[3].name.toString(), "Eva Ruiz");
    QVERIFY(rows[3].state.isNull());

    QCOMPARE(store->deleteClient(rows[3]).message(), QString());
    QCOMPARE(pg::scalar(conninfo, R"(SELECT string_agg(id::text, ',' ORDER BY id) FROM "CLIENTES")"), "1,2,3,5,6");
    QCOMPARE(store->changeCode(rows[2], 30).code(), Status::Code::CodeTaken);
    QCOMPARE(store->changeCode(rows[2], 31).message(), QString());
    QCOMPARE(pg::scalar(conninfo, R"(SELECT "CLICOD" FROM "CLIENTES" WHERE id = 3)"), "31");
    QCOMPARE(store->deleteClient(rows[2]).code(), Status::Code::RowChanged);
}

void TestOdbcPostgres::noKeyAtAll_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("keysetCursor");
    QTest::newRow("a driver with a keyset cursor") << QString() << true;
    QTest::newRow("a driver without one") << QStringLiteral(";UpdatableCursors=0") << false;
}

// No key anywhere: a client alone with its values is deleted; of twins, one is deleted where a keyset cursor stands
// on it, and none (with the reason) where the driver has no such cursor.
void TestOdbcPostgres::noKeyAtAll() {
    QFETCH(QString, options);
    QFETCH(bool, keysetCursor);
    QString schema;
    const QString conninfo = pg::freshSchema(QByteArray(tableWithoutKey) + pg::duplicatedClients, &schema);
    auto store = data::makeStore(odbcConnection(schema) + options);
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    const QList<Row> rows = readAll(*store);
    QCOMPARE(rows.size(), 5);
    QVERIFY(rows[0].key.isNull());
    QCOMPARE(rows[0].name.toString(), "Ana Pérez");

    const QByteArray names = R"(SELECT string_agg("CLINOM", ',' ORDER BY "CLINOM") FROM "CLIENTES")";
    const Status twins = store->deleteClient(rows[0]);
    if (keysetCursor) {
        QCOMPARE(twins.message(), QString());
        QCOMPARE(pg::scalar(conninfo, names), "Ana Pérez,Eva Ruiz,Luis Gil,Pilar Díaz,Solo");
    } else {
        QVERIFY2(twins.message().contains("exactamente iguales"), qPrintable(twins.message()));
        QCOMPARE(pg::scalar(conninfo, "SELECT count(*) FROM \"CLIENTES\""), "6");
    }
    QCOMPARE(store->deleteClient(rows[2]).message(), QString()); // Eva Ruiz
    QCOMPARE(pg::scalar(conninfo, R"(SELECT count(*) FROM "CLIENTES" WHERE "CLINOM" = 'Eva Ruiz')"), "0");
}

// A source that is not a file keeps its journal in the table its administrator made: a Borrar comes back under its
// own key with every column, a Cambiar gets its code back, and an entry is undone once.
void TestOdbcPostgres::undoThroughTheTable() {
    QString schema;
    const QString conninfo = pg::freshSchema(storeWithJournalTable(), &schema);
    auto store = data::makeStore(odbcConnection(schema));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    QCOMPARE(store->journalNotice(), QString());
    const QList<Row> rows = readAll(*store);
    const qint64 newest = std::numeric_limits<qint64>::max();
    const QByteArray everything = R"(SELECT string_agg(concat_ws('|', id, "CLICOD", "CLINOM", "CLIES", "CLITEL"), ','
                                     ORDER BY id) FROM "CLIENTES")";
    const QString before = pg::scalar(conninfo, everything);

    QCOMPARE(store->deleteClient(rows[1]).message(), QString()); // Ana Pérez, phone 222
    std::optional<data::Change> change;
    QCOMPARE(store->lastChange(change, newest).message(), QString());
    QVERIFY(change);
    QCOMPARE(change->kind, data::Change::Kind::Deleted);
    QCOMPARE(change->name.toString(), "Ana Pérez");
    QCOMPARE(store->undo(*change).message(), QString());
    QCOMPARE(pg::scalar(conninfo, everything), before);
    QCOMPARE(store->undo(*change).code(), Status::Code::RowChanged); // undone already

    QCOMPARE(store->changeCode(rows[2], 77).message(), QString()); // Luis Gil
    QCOMPARE(store->lastChange(change, newest).message(), QString());
    QVERIFY(change);
    QCOMPARE(change->kind, data::Change::Kind::CodeChanged);
    QCOMPARE(store->undo(*change).message(), QString());
    QCOMPARE(pg::scalar(conninfo, everything), before);
    QCOMPARE(
        pg::scalar(conninfo, R"(SELECT string_agg("ACTION" || ' ' || "STATE", ',' ORDER BY "ID") FROM "VESK_DIARIO")"),
        "delete undone,change undone");
}

QTEST_MAIN(TestOdbcPostgres)
#include "tst_odbc_postgres.moc"
