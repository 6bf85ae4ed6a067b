#include "data/datasource.h"
#include "tests/postgres/pgfixture.h"
#include "tests/session.h"

#include <QApplication>
#include <QScopeGuard>
#include <QTest>

using namespace vesk;
using namespace vesk::data;
using namespace vesk::test;

namespace {

// Clients with columns the program never reads, of several types: exact decimals, reals that no shorter text gives
// back (-0, NaN, 0.1 + 0.2), bytes with a zero, times to the microsecond, NULLs.
const QByteArray wideStore = R"sql(
CREATE TABLE "CLIENTES" (id serial PRIMARY KEY, "CLICOD" integer, "CLINOM" text, "CLIES" text, saldo numeric(12,4),
                         peso double precision, foto bytea, alta timestamp, activo boolean, nota text);
CREATE INDEX ON "CLIENTES" ("CLICOD");
CREATE VIEW "VESK" AS SELECT id AS rowid, "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES"
WHERE "CLICOD" IN (SELECT "CLICOD" FROM "CLIENTES" GROUP BY "CLICOD" HAVING count(*) > 1) ORDER BY "CLICOD", id;
INSERT INTO "CLIENTES" ("CLICOD", "CLINOM", "CLIES", saldo, peso, foto, alta, activo, nota) VALUES
    (57, 'Ana García', 'A', 12.3400, 0.1::float8 + 0.2::float8, '\x00ff10', '2026-12-18 21:40:00.123456', true, NULL),
    (57, 'Ana García', 'A', NULL, '-0', '\x', NULL, false, 'nota "entre comillas", y coma'),
    (60, 'Luis Gil', NULL, -0.0001, 'NaN', NULL, '1899-12-30 00:00:00', NULL, ''),
    (60, 'Eva Ruiz', 'B', 3, 1e300, '\xaa', NULL, true, 'x');
)sql";

// Every record in the table's own text form, which holds every value exactly.
const QByteArray everything = R"(SELECT string_agg(c::text, ' / ' ORDER BY id) FROM "CLIENTES" c)";
const QByteArray codes = R"(SELECT string_agg("CLICOD"::text, ',' ORDER BY id) FROM "CLIENTES")";

} // namespace

class TestPostgresUndo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void borrarAndCambiarUndone();
    void walksBackAcrossSessionsAndPCs();
    void refusals();
    void undoChecksTheRecord_data();
    void undoChecksTheRecord();
    void journalBesideTheTable();
    void busyAndLostConnection();
    void withoutTheJournal();
    void journalRightMissing();

private:
    // Presses Ctrl+Z in the window, answers the confirmation, and waits for the list read again.
};

void TestPostgresUndo::initTestCase() {
    QVERIFY2(!pg::socketFolder().isEmpty(), "no PostgreSQL server: run through ctest, whose fixture starts one");
}

void TestPostgresUndo::cleanup() {
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

// Borrar, then Ctrl+Z: the record is back under its key with every column as it was; the same for Cambiar. The
// journal keeps both entries, undone, with who and where.
void TestPostgresUndo::borrarAndCambiarUndone() {
    const QString store = pg::freshSchema(wideStore + pg::journalSchema());
    auto s = openSession(store);
    QVERIFY(s);
    QVERIFY(s->prompts.alerts().isEmpty());
    const QString before = pg::scalar(store, everything);
    QVERIFY2(before.contains("0.30000000000000004") && before.contains("-0") && before.contains("NaN") &&
                 before.contains("\\\\x00ff10") && before.contains(".123456"),
             qPrintable(before));

    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1)); // the first Ana García
    QCOMPARE(pg::scalar(store, codes), "57,60,60");
    QVERIFY(s->undo());
    const FakePrompts::Shown& asked = s->prompts.shown.last();
    QVERIFY(asked.kind == FakePrompts::Shown::Confirm && asked.noByDefault);
    QVERIFY2(asked.text.startsWith("¿Deshacer el borrado del cliente 57 «Ana García» del ") && asked.text.endsWith("?"),
             qPrintable(asked.text));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(pg::scalar(store, everything), before);

    s->clickRow(3); // Eva Ruiz
    s->prompts.textAnswers.enqueue("1234");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(pg::scalar(store, codes), "57,57,60,1234");
    QVERIFY(s->undo());
    QVERIFY2(s->prompts.shown.last().text.startsWith("¿Deshacer el cambio de código del cliente 60 «Eva Ruiz» a 1234"),
             qPrintable(s->prompts.shown.last().text));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(pg::scalar(store, everything), before);
    QCOMPARE(s->rows(), 4);

    QCOMPARE(pg::scalar(store, R"(SELECT string_agg(concat_ws(' ', action, row_key, old_code, new_code, state,
        role = current_user, undone_role = current_user, host <> '', undone_at >= at,
        types ->> 'saldo', record ->> 'CLINOM'), ' / ' ORDER BY id) FROM "VESK_DIARIO")"),
             "delete 1 57 undone t t t t numeric(12,4) Ana García / change 4 60 1234 undone t t t t numeric(12,4) Eva "
             "Ruiz");
}

// Two changes, the program closed and started again: Ctrl+Z walks back through both, one of them made on another PC,
// then finds none.
void TestPostgresUndo::walksBackAcrossSessionsAndPCs() {
    const QString store = pg::freshSchema(wideStore + pg::journalSchema());
    const QString before = pg::scalar(store, everything);
    {
        auto s = openSession(store);
        QVERIFY(s);
        s->prompts.confirmAnswers.enqueue(true);
        QVERIFY(s->press(s->window.Command1));
        s->clickRow(0); // Luis Gil
        s->prompts.textAnswers.enqueue("70");
        QVERIFY(s->press(s->window.Command3));
    }
    QVERIFY(pg::exec(store, R"(UPDATE "VESK_DIARIO" SET host = 'otro-pc', os_user = 'eva' WHERE action = 'change')"));
    QCOMPARE(pg::scalar(store, codes), "57,70,60");

    auto s = openSession(store);
    QVERIFY(s);
    QVERIFY(s->undo());
    QVERIFY2(s->prompts.shown.last().text.contains("cambio de código del cliente 60 «Luis Gil» a 70 del ") &&
                 s->prompts.shown.last().text.endsWith(", hecho en otro-pc por eva?"),
             qPrintable(s->prompts.shown.last().text));
    QVERIFY(s->undo());
    QVERIFY(s->prompts.shown.last().text.contains("borrado del cliente 57 «Ana García»"));
    QCOMPARE(pg::scalar(store, everything), before);
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts(), QStringList({"Deshacer | No hay ningún cambio que deshacer."}));
}

// The key of a deleted client taken meanwhile, a changed code changed again: each said, nothing done; the next Ctrl+Z
// offers the change before the refused one.
void TestPostgresUndo::refusals() {
    const QString store = pg::freshSchema(wideStore + pg::journalSchema());
    auto s = openSession(store);
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1)); // id 1
    QVERIFY(pg::exec(store, R"(INSERT INTO "CLIENTES" (id, "CLICOD", "CLINOM") VALUES (1, 90, 'Otro'))"));
    s->clickRow(1); // Eva Ruiz
    s->prompts.textAnswers.enqueue("70");
    QVERIFY(s->press(s->window.Command3));
    QVERIFY(pg::exec(store, R"(UPDATE "CLIENTES" SET "CLICOD" = 71 WHERE "CLICOD" = 70)"));
    const QString meanwhile = pg::scalar(store, everything);

    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY2(s->prompts.alerts()[0].contains("«Eva Ruiz» ya no tiene el código 70"),
             qPrintable(s->prompts.alerts()[0]));
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts().size(), 2);
    QVERIFY2(s->prompts.alerts()[1].contains("No se puede devolver el cliente 57 «Ana García»: otro cliente tiene ya "
                                             "su clave (1)"),
             qPrintable(s->prompts.alerts()[1]));
    QCOMPARE(pg::scalar(store, everything), meanwhile);
    QCOMPARE(pg::scalar(store, R"(SELECT string_agg(state, ',' ORDER BY id) FROM "VESK_DIARIO")"), "done,done");
}

void TestPostgresUndo::undoChecksTheRecord_data() {
    QTest::addColumn<QByteArray>("store");     // schema and rows; empty for the wide store
    QTest::addColumn<QString>("borrarPC");     // the session settings of the PC that deletes
    QTest::addColumn<QString>("undoPC");       // and of the one that undoes
    QTest::addColumn<QByteArray>("meanwhile"); // run between the two
    QTest::addColumn<QString>("refusal");      // empty when the client comes back

    QTest::newRow("PCs with other session settings")
        << QByteArray() << "-c DateStyle=SQL,DMY -c IntervalStyle=sql_standard -c extra_float_digits=0"
        << "-c DateStyle=SQL,MDY -c extra_float_digits=0" << QByteArray() << "";
    QTest::newRow("a column dropped, another added")
        << QByteArray() << ""
        << "" << QByteArray(R"(ALTER TABLE "CLIENTES" DROP COLUMN nota; ALTER TABLE "CLIENTES" ADD COLUMN email text;)")
        << "su columna nota ya no está";
    QTest::newRow("a column's type changed")
        << QByteArray() << ""
        << "" << QByteArray(R"(ALTER TABLE "CLIENTES" ALTER COLUMN saldo TYPE text;)")
        << "su columna saldo ya no está, o ya no guarda el valor";
    QTest::newRow("entry's record cut") << QByteArray() << ""
                                        << "" << QByteArray(R"(UPDATE "VESK_DIARIO" SET record = record - 'CLINOM';)")
                                        << "incompleta o dañada";
    QTest::newRow("the same client added again")
        << QByteArray() << ""
        << ""
        << QByteArray(R"(INSERT INTO "CLIENTES" ("CLICOD", "CLINOM", "CLIES", saldo, peso, foto, alta, activo, nota,
                             plazo) SELECT "CLICOD", "CLINOM", "CLIES", saldo, peso, foto, alta, activo, nota, plazo
                         FROM jsonb_populate_record(NULL::"CLIENTES", (SELECT record FROM "VESK_DIARIO"));)")
        << "ya está en la tabla CLIENTES, con los mismos datos";
    QTest::newRow("generated and identity columns") << QByteArray(R"sql(
CREATE TABLE "CLIENTES" (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "CLICOD" integer, "CLINOM" text,
                         "CLIES" text, grito text GENERATED ALWAYS AS (upper("CLINOM")) STORED);
CREATE VIEW "VESK" AS SELECT id AS rowid, "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES"
WHERE "CLICOD" IN (SELECT "CLICOD" FROM "CLIENTES" GROUP BY "CLICOD" HAVING count(*) > 1) ORDER BY "CLICOD", id;
INSERT INTO "CLIENTES" ("CLICOD", "CLINOM", "CLIES") VALUES (57, 'Ana García', 'A'), (57, 'Ana', 'B'), (60, 'Luis Gil',
    NULL), (60, 'Eva Ruiz', 'B');
)sql") << ""
                                                    << "" << QByteArray() << "";
}

// Before a deleted client comes back: the entry holds it whole, its columns are all still in CLIENTES with their
// types (generated ones are the server's), and it is not there already; it comes back exactly whatever the
// settings of the sessions that wrote and read the entry. Else nothing is done.
void TestPostgresUndo::undoChecksTheRecord() {
    QFETCH(QByteArray, store);
    QFETCH(QString, borrarPC);
    QFETCH(QString, undoPC);
    QFETCH(QByteArray, meanwhile);
    QFETCH(QString, refusal);
    QString schema;
    const QString admin = pg::freshSchema(
        (store.isEmpty() ? wideStore + R"(ALTER TABLE "CLIENTES" ADD COLUMN plazo interval DEFAULT '-1 day +02:03:00';
                                          UPDATE "CLIENTES" SET alta = '2027-02-01 10:00:00.5' WHERE id = 1;)"
                         : store) +
            pg::journalSchema(),
        &schema);
    const auto asPC = [&](const QString& settings) {
        QString conninfo = admin;
        return conninfo.replace("search_path=" + schema + "'", "search_path=" + schema + " " + settings + "'");
    };
    const QString before = pg::scalar(admin, everything);
    {
        auto s = openSession(asPC(borrarPC));
        QVERIFY(s);
        s->prompts.confirmAnswers.enqueue(true);
        QVERIFY(s->press(s->window.Command1)); // the first Ana García
    }
    if (!meanwhile.isEmpty())
        QVERIFY(pg::exec(admin, meanwhile));
    const QString changed = pg::scalar(admin, everything);

    auto s = openSession(asPC(undoPC));
    QVERIFY(s);
    QVERIFY(s->undo());
    if (refusal.isEmpty()) {
        QVERIFY2(s->prompts.alerts().isEmpty(), qPrintable(s->prompts.alerts().join('\n')));
        QCOMPARE(pg::scalar(admin, everything), before);
        QCOMPARE(pg::scalar(admin, R"(SELECT state FROM "VESK_DIARIO")"), "undone");
        return;
    }
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY2(s->prompts.alerts()[0].contains(refusal), qPrintable(s->prompts.alerts()[0]));
    QCOMPARE(s->prompts.shown.last().title, "Deshacer");
    QCOMPARE(pg::scalar(admin, everything), changed);
    QCOMPARE(pg::scalar(admin, R"(SELECT state FROM "VESK_DIARIO")"), "done");
}

// A VESK_DIARIO reached through the search_path in another schema than CLIENTES holds another table's changes: it is
// neither written nor offered, and Ctrl+Z says why.
void TestPostgresUndo::journalBesideTheTable() {
    QString tableSchema, journalSchema;
    pg::freshSchema(wideStore, &tableSchema);
    pg::freshSchema(wideStore + pg::journalSchema(), &journalSchema);
    const QString store = pg::conninfo(tableSchema + "," + journalSchema);
    const QString other = pg::conninfo(journalSchema);
    auto s = openSession(store);
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(pg::scalar(other, R"(SELECT count(*) FROM "VESK_DIARIO")"), "0");
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY2(s->prompts.alerts()[0].contains("está en el esquema " + journalSchema + ", no junto a la tabla CLIENTES"),
             qPrintable(s->prompts.alerts()[0]));
    QCOMPARE(pg::scalar(store, codes), "57,60,60");
}

// The undo waits for another session's lock as the commands do, then says the database is busy; a stopped server is
// said as lost, and the next Ctrl+Z connects again.
void TestPostgresUndo::busyAndLostConnection() {
#ifdef _WIN32
    QSKIP("the server is stopped and started by a Linux shell script, which a Windows program cannot run");
#endif
    const QString store = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients);
    auto s = openSession(store);
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    {
        pg::OtherSession other(store);
        QVERIFY(other.run(R"(BEGIN; LOCK TABLE "CLIENTES" IN SHARE MODE)"));
        QVERIFY(s->undo());
        QCOMPARE(s->prompts.alerts().size(), 1);
        QVERIFY2(s->prompts.alerts()[0].contains("ocupada por otro programa"), qPrintable(s->prompts.alerts()[0]));
    }
    QCOMPARE(pg::scalar(store, "SELECT count(*) FROM \"CLIENTES\""), "5");

    QVERIFY(pg::server("halt"));
    bool resumed = false;
    const auto resume = qScopeGuard([&] {
        if (!resumed)
            pg::server("resume");
    });
    s->prompts.confirmAnswers.enqueue(true);
    s->window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s->window));
    QTest::keyClick(&s->window, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(s->prompts.alerts().size(), 2);
    QVERIFY2(s->prompts.alerts()[1].contains("Se ha perdido la conexión con el servidor"),
             qPrintable(s->prompts.alerts()[1]));
    QVERIFY(resumed = pg::server("resume"));
    s->prompts.confirmAnswers.clear();
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts().size(), 2);
    QCOMPARE(pg::scalar(store, codes), "10,10,20,20,20,30");
}

// Without VESK_DIARIO the program works as ever, with nothing said at start; Ctrl+Z says that changes cannot be
// undone and how to enable it, and nothing is made on the server.
void TestPostgresUndo::withoutTheJournal() {
    QByteArray schema = pg::storeSchema();
    schema.truncate(schema.indexOf("CREATE TABLE \"VESK_DIARIO\""));
    QString name;
    const QString store = pg::freshSchema(schema + pg::duplicatedClients, &name);
    const QByteArray objects =
        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE nspname = '" +
        name.toUtf8() + "'";
    const QString made = pg::scalar(store, objects);
    auto s = openSession(store);
    QVERIFY(s);
    QCOMPARE(s->prompts.alerts(), QStringList());

    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    s->prompts.textAnswers.enqueue("70");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(pg::scalar(store, codes), "10,70,20,20,30");
    QCOMPARE(s->prompts.alerts(), QStringList());
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.shown.size(), 3);
    QCOMPARE(s->prompts.shown.last().kind, FakePrompts::Shown::Notice);
    const QString notice = s->prompts.alerts().value(0);
    QVERIFY2(notice.startsWith("Deshacer | Los cambios que haga este programa en este servidor no se podrán deshacer: "
                               "falta la tabla VESK_DIARIO") &&
                 notice.contains("README"),
             qPrintable(notice));
    QCOMPARE(pg::scalar(store, codes), "10,70,20,20,30");
    QCOMPARE(pg::scalar(store, objects), made);
}

// A role that may change CLIENTES but not write the journal: the commands say so and change nothing.
void TestPostgresUndo::journalRightMissing() {
    QString schema;
    const QString admin = pg::freshSchema(pg::storeSchema() + pg::duplicatedClients, &schema);
    const QByteArray role = "u_" + schema.toUtf8();
    QVERIFY(pg::exec(admin, "CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + schema.toUtf8() + " TO " + role +
                                "; GRANT SELECT ON \"VESK\" TO " + role +
                                "; GRANT SELECT, UPDATE, DELETE ON \"CLIENTES\" TO " + role +
                                "; GRANT SELECT ON \"VESK_DIARIO\" TO " + role));
    DuplicatesSource vesk;
    vesk.setDatabaseName(pg::conninfo(schema, QString::fromUtf8(role)));
    QVERIFY(vesk.open().ok() && waitForList(vesk.Recordset()));
    for (const bool change : {false, true}) {
        const Status status = change ? vesk.changeCode(99) : vesk.Delete();
        QCOMPARE(status.code(), Status::Code::Denied);
        QVERIFY2(status.message().startsWith("El usuario de la base de datos no puede escribir en el diario de "
                                             "cambios: le falta permiso") &&
                     status.message().contains("VESK_DIARIO"),
                 qPrintable(status.message()));
        QVERIFY2(status.detail().contains("permission denied"), qPrintable(status.detail()));
    }
    QCOMPARE(pg::scalar(admin, codes), "10,10,20,20,20,30");
    QCOMPARE(pg::scalar(admin, "SELECT count(*) FROM \"VESK_DIARIO\""), "0");
}

QTEST_MAIN(TestPostgresUndo)
#include "tst_postgres_undo.moc"
