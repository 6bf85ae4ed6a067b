#include "data/journal.h"
#include "data/names.h"
#include "data/sqlite/kit.h"
#include "data/sqlite/sqlitestore.h"
#include "data/system.h"
#include "tests/fixture.h"
#include "tests/session.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace vesk;
using namespace vesk::test;

namespace {

// Clients with columns the program never reads, of every storage class: a real that no shorter text gives back,
// a blob with a zero byte, NULLs, a large integer, text in an untyped column.
const QByteArray wideStore = QByteArray(R"sql(
CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, CLITEL TEXT, SALDO REAL, FOTO BLOB, NOTA, ALTA);
CREATE INDEX CLIENTES_CLICOD ON CLIENTES (CLICOD);
)sql") + data::defaultVeskSql().toUtf8() +
                             R"sql(;
INSERT INTO CLIENTES VALUES (57, 'Ana García', 'A', '111', 0.1 + 0.2, X'00FF10', 9007199254740993, '2026-12-18'),
                            (57, 'Ana García', 'A', NULL, -1e300, X'', 'nota', NULL),
                            (60, 'Luis Gil', NULL, '333', NULL, NULL, 2.5, 7),
                            (60, 'Eva Ruiz', 'B', '444', 3.0, X'AA', NULL, 'x');
)sql";

// Every record with every column, each value with its type, exactly (reals to the last bit, blobs in hex).
const QByteArray everything = R"sql(
SELECT group_concat(line, ' / ') FROM (SELECT rowid || ': ' ||
    typeof(CLICOD) || ' ' || quote(CLICOD) || ', ' || typeof(CLINOM) || ' ' || quote(CLINOM) || ', ' ||
    typeof(CLIES) || ' ' || quote(CLIES) || ', ' || typeof(CLITEL) || ' ' || quote(CLITEL) || ', ' ||
    typeof(SALDO) || ' ' || printf('%!.20g', SALDO) || ', ' || typeof(FOTO) || ' ' || quote(FOTO) || ', ' ||
    typeof(NOTA) || ' ' || quote(NOTA) || ', ' || typeof(ALTA) || ' ' || quote(ALTA) AS line
FROM CLIENTES ORDER BY rowid)
)sql";

const QByteArray codes = "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)";

// Borrar, then Cambiar to 99, each expected to be refused with one message: those messages (none when the command
// was not refused so).
QList<FakePrompts::Shown> refusalsOfBoth(Session& s) {
    QList<FakePrompts::Shown> refusals;
    for (QPushButton* command : {s.window.Command1, s.window.Command3}) {
        s.prompts.shown.clear();
        s.prompts.confirmAnswers.enqueue(true);
        s.prompts.textAnswers.enqueue("99");
        const bool read = s.press(command);
        if (read && s.prompts.alerts().size() == 1)
            refusals.append(s.prompts.shown.last());
    }
    return refusals;
}

} // namespace

class TestUndo : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void borrarThenUndo_data();
    void borrarThenUndo();
    void cambiarThenUndo_data();
    void cambiarThenUndo();
    void walksBackAcrossSessions();
    void nothingToUndoOrDeclined();
    void refusedWhenTheRecordChanged();
    void keyTakenGivesANewRowid();
    void keyTakenWithItsOwnKeyColumn();
    void unfinishedEntriesSettled();
    void undoChecksTheRecord_data();
    void undoChecksTheRecord();
    void journalUnwritable();
    void notAJournal_data();
    void notAJournal();
    void storeThroughALink();
    void journalGoesWithItsStore_data();
    void journalGoesWithItsStore();
    void journalRemovedWhileOpen();
    void busyWhileAnotherProgramWrites();

private:
    QString path() const { return dir->filePath(QStringLiteral("clientes.mdb")); }
    QString journal() const { return data::SqliteStore::journalPath(path()); }
    std::unique_ptr<Session> open(const QByteArray& mode = "delete");
    // Presses Ctrl+Z in the window, answers the confirmation, and waits for the list read again.

    std::unique_ptr<QTemporaryDir> dir;
};

void TestUndo::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestUndo::cleanup() {
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    QCOMPARE(openHandles(path()), 0);
}

std::unique_ptr<Session> TestUndo::open(const QByteArray& mode) {
    writeDatabase(path(), "PRAGMA journal_mode = " + mode + ";" + wideStore);
    if (QTest::currentTestFailed())
        return nullptr;
    return openSession(path());
}

void TestUndo::borrarThenUndo_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::newRow("rollback journal") << QByteArray("delete");
    QTest::newRow("WAL") << QByteArray("wal");
}

// The record comes back under its rowid with every column as it was, and the journal tells who undid it.
void TestUndo::borrarThenUndo() {
    QFETCH(QByteArray, mode);
    auto s = open(mode);
    QVERIFY(s);
    const QString before = scalar(path(), everything);
    for (const char* value : {"real 0.3000000000000000444", "blob X'00FF10'", "blob X''", "integer 9007199254740993",
                              "null NULL", "real -1.0000000000000000047e+300", "text 'Ana García'"})
        QVERIFY2(before.contains(QString::fromUtf8(value)), qPrintable(before));
    QVERIFY(!QFile::exists(journal())); // made on the first change

    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1)); // the first Ana García
    QCOMPARE(scalar(path(), codes), "57,60,60");
    QCOMPARE(scalar(journal(), "SELECT action || ' ' || row_key || ' ' || state || ' ' || (host <> '') || ' ' || "
                               "user || ' ' || (at LIKE '____-__-__T__:__:__Z') FROM entries"),
             "delete 1 done 1 " + data::system::userName() + " 1");
    QCOMPARE(scalar(journal(), "SELECT count(*) FROM entry_columns WHERE entry = 1"), "8");

    QVERIFY(s->undo());
    const FakePrompts::Shown& asked = s->prompts.shown.last();
    QVERIFY(asked.kind == FakePrompts::Shown::Confirm && asked.noByDefault);
    QCOMPARE(asked.title, "Deshacer");
    QVERIFY2(asked.text.startsWith("¿Deshacer el borrado del cliente 57 «Ana García» del ") &&
                 asked.text.contains(QRegularExpression(" del \\d\\d/\\d\\d/20\\d\\d a las \\d\\d:\\d\\d\\?$")),
             qPrintable(asked.text));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), everything), before);
    QCOMPARE(scalar(journal(), "SELECT state || ' ' || restored_key || ' ' || (undone_at IS NOT NULL) FROM entries"),
             "undone 1 1");
    QCOMPARE(s->rows(), 4);
    QCOMPARE(scalar(path(), "PRAGMA integrity_check"), "ok");
}

void TestUndo::cambiarThenUndo_data() {
    borrarThenUndo_data();
}

void TestUndo::cambiarThenUndo() {
    QFETCH(QByteArray, mode);
    auto s = open(mode);
    QVERIFY(s);
    const QString before = scalar(path(), everything);

    s->clickRow(3); // Eva Ruiz
    s->prompts.textAnswers.enqueue("1234");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(scalar(path(), codes), "57,57,60,1234");

    QVERIFY(s->undo());
    QVERIFY2(s->prompts.shown.last().text.startsWith("¿Deshacer el cambio de código del cliente 60 «Eva Ruiz» a 1234 "
                                                     "del "),
             qPrintable(s->prompts.shown.last().text));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), everything), before);
    QCOMPARE(scalar(journal(), "SELECT quote(old_code) || ' ' || quote(new_code) || ' ' || state FROM entries"),
             "60 1234 undone");
}

// Two changes, the program closed and started again: each Ctrl+Z undoes the newest one left, then there is none.
void TestUndo::walksBackAcrossSessions() {
    const QString before = [&] {
        auto s = open();
        const QString all = scalar(path(), everything);
        s->prompts.confirmAnswers.enqueue(true);
        s->press(s->window.Command1);
        s->clickRow(0); // Luis Gil
        s->prompts.textAnswers.enqueue("70");
        s->press(s->window.Command3);
        return all;
    }();
    QCOMPARE(scalar(path(), codes), "57,70,60");

    auto s = openSession(path());
    QVERIFY(s);
    QVERIFY(s->undo());
    QVERIFY2(s->prompts.shown.last().text.contains("cambio de código del cliente 60 «Luis Gil» a 70"),
             qPrintable(s->prompts.shown.last().text));
    QCOMPARE(scalar(path(), codes), "57,60,60");
    QVERIFY(s->undo());
    QVERIFY(s->prompts.shown.last().text.contains("borrado del cliente 57"));
    QCOMPARE(scalar(path(), everything), before);
    QVERIFY(s->prompts.alerts().isEmpty());

    s->prompts.shown.clear();
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts(), QStringList({"Deshacer | No hay ningún cambio que deshacer."}));
    QCOMPARE(scalar(path(), everything), before);
    QCOMPARE(scalar(journal(), "SELECT group_concat(state) FROM entries"), "undone,undone"); // never removed
}

void TestUndo::nothingToUndoOrDeclined() {
    auto s = open();
    QVERIFY(s);
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts(), QStringList({"Deshacer | No hay ningún cambio que deshacer."}));
    QVERIFY(!QFile::exists(journal())); // asking makes no journal

    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    const QString deleted = scalar(path(), everything);
    s->prompts.confirmAnswers.clear();
    QVERIFY(s->undo(false));
    QCOMPARE(scalar(path(), everything), deleted);
    QCOMPARE(scalar(journal(), "SELECT state FROM entries"), "done");
    QCOMPARE(s->rows(), 2); // the twin left alone is no duplicate: the list was read again
}

// A code changed meanwhile by another program: a message, nothing done; the next Ctrl+Z offers the change before.
void TestUndo::refusedWhenTheRecordChanged() {
    auto s = open();
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    s->clickRow(0); // Luis Gil
    s->prompts.textAnswers.enqueue("70");
    QVERIFY(s->press(s->window.Command3));
    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLICOD = 71 WHERE CLICOD = 70"));
    const QString meanwhile = scalar(path(), everything);

    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY2(s->prompts.alerts()[0].contains("ya no tiene el código 70"), qPrintable(s->prompts.alerts()[0]));
    // The undo's own refusal, not an error of the database.
    QCOMPARE(s->prompts.shown.last().title, "Deshacer");
    QCOMPARE(s->prompts.shown.last().kind, FakePrompts::Shown::Notice);
    QCOMPARE(scalar(path(), everything), meanwhile);
    QCOMPARE(scalar(journal(), "SELECT group_concat(state) FROM entries"), "done,done");

    QVERIFY(s->undo());
    QVERIFY(s->prompts.shown.last().text.contains("borrado del cliente 57"));
    QCOMPARE(scalar(path(), codes), "57,57,71,60");
}

// The rowid of the deleted client was given to a new one meanwhile: the client comes back under a new rowid.
void TestUndo::keyTakenGivesANewRowid() {
    auto s = open();
    QVERIFY(s);
    s->clickRow(3); // Eva Ruiz, rowid 4, the last
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(execOn(path(), "INSERT INTO CLIENTES (CLICOD, CLINOM) VALUES (80, 'Nuevo')"));
    QCOMPARE(scalar(path(), "SELECT rowid FROM CLIENTES WHERE CLINOM = 'Nuevo'"), "4");

    QVERIFY(s->undo());
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), "SELECT rowid || ' ' || quote(CLIES) || ' ' || SALDO || ' ' || hex(FOTO) || ' ' || ALTA "
                            "FROM CLIENTES WHERE CLINOM = 'Eva Ruiz'"),
             "5 'B' 3.0 AA x");
    QCOMPARE(scalar(journal(), "SELECT state || ' ' || restored_key FROM entries"), "undone 5");
}

// A table whose INTEGER PRIMARY KEY column is its rowid: the client comes back with the new key in that column.
void TestUndo::keyTakenWithItsOwnKeyColumn() {
    writeDatabase(path(), "CREATE TABLE CLIENTES (NUM INTEGER PRIMARY KEY, CLICOD INTEGER, CLINOM TEXT, CLIES TEXT);" +
                              data::defaultVeskSql().toUtf8() +
                              "; INSERT INTO CLIENTES VALUES (1, 57, 'Ana', 'A'), (2, 57, 'Eva', NULL);");
    auto s = openSession(path());
    QVERIFY(s);
    s->clickRow(1); // Eva, NUM 2
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(execOn(path(), "INSERT INTO CLIENTES (CLICOD, CLINOM) VALUES (80, 'Nuevo')"));
    QVERIFY(s->undo());
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), "SELECT group_concat(NUM || ' ' || rowid || ' ' || CLINOM || ' ' || quote(CLIES), ', ') "
                            "FROM CLIENTES"),
             "1 1 Ana 'A', 2 2 Nuevo NULL, 3 3 Eva NULL");
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts(), QStringList({"Deshacer | No hay ningún cambio que deshacer."}));
}

// A folder that cannot take the journal: the command says so in Spanish and changes nothing.
void TestUndo::journalUnwritable() {
    writeDatabase(path(), wideStore);
    const QByteArray before = fileBytes(path());
#ifdef _WIN32
    QSKIP("a read-only folder on Windows still takes new files");
#endif
    // Immutable (even root cannot write it), else read-only for a user who is not root.
    const QString folder = dir->path();
    const bool immutable = QProcess::execute("chattr", {"+i", folder}) == 0;
    if (!immutable)
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    const auto unlock = qScopeGuard([&] {
        if (immutable)
            QProcess::execute("chattr", {"-i", folder});
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });
    if (QFile probe(folder + "/probe"); probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        QSKIP("cannot make a folder unwritable for this user here (chattr +i, or a read-only folder)");
    }
    auto s = openSession(path());
    QVERIFY(s);
    const QList<FakePrompts::Shown> refusals = refusalsOfBoth(*s);
    QCOMPARE(refusals.size(), 2);
    for (const FakePrompts::Shown& alert : refusals) {
        QVERIFY2(alert.text.startsWith("No se puede escribir el diario de cambios «" + journal() + "»") &&
                     alert.text.endsWith("No se ha hecho ningún cambio."),
                 qPrintable(alert.text));
        QVERIFY2(alert.details.contains("not permitted") || alert.details.contains("Permission denied"),
                 qPrintable(alert.details));
    }
    QCOMPARE(fileBytes(path()), before);
    QVERIFY(!QFile::exists(journal()));
}

// Entries a killed run left pending or undoing are settled from the store, once and for all, by the next Ctrl+Z;
// one a running window may still be at (made in the last minute) is left to it.
void TestUndo::unfinishedEntriesSettled() {
    {
        auto s = open("wal");
        QVERIFY(s);
        s->prompts.confirmAnswers.enqueue(true);
        QVERIFY(s->press(s->window.Command1)); // entry 1: the first Ana García, rowid 1
        s->clickRow(0);                        // Luis Gil
        s->prompts.textAnswers.enqueue("70");
        QVERIFY(s->press(s->window.Command3)); // entry 2
    }
    QVERIFY(execOn(journal(), R"sql(
        UPDATE entries SET state = 'pending', at = '2020-01-01T00:00:00Z' WHERE id = 1;
        UPDATE entries SET state = 'undoing', undone_at = '2020-01-01T00:00:00Z', restored_key = row_key WHERE id = 2;
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
        INSERT INTO entries (at, host, user, action, row_key, old_code, state)
            SELECT '2020-01-01T00:00:00Z', 'pc', 'ana', 'delete', 2, 57, 'pending' FROM n;
        INSERT INTO entries (at, host, user, action, row_key, old_code, state)
            VALUES (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'pc', 'ana', 'delete', 2, 57, 'pending');
    )sql"));

    auto s = openSession(path());
    QVERIFY(s);
    QVERIFY(s->undo(false));
    // The deletion reached the store, the undo did not; the deletions of a client still there never happened.
    QVERIFY2(s->prompts.shown.last().text.contains("cambio de código del cliente 60 «Luis Gil» a 70"),
             qPrintable(s->prompts.shown.last().text));
    QCOMPARE(scalar(journal(), "SELECT group_concat(state, ',') FROM entries WHERE id <= 2"), "done,done");
    QCOMPARE(scalar(journal(), "SELECT state || ' ' || count(*) FROM entries WHERE id > 2 GROUP BY state ORDER BY "
                               "state"),
             "not done 1000");
    QCOMPARE(scalar(journal(), "SELECT count(*) FROM entries WHERE state = 'pending'"), "1");
    QCOMPARE(scalar(path(), codes), "57,70,60");
}

void TestUndo::undoChecksTheRecord_data() {
    QTest::addColumn<QByteArray>("store");     // the store's schema and rows; empty for the wide store
    QTest::addColumn<QByteArray>("meanwhile"); // run on the store after the Borrar; "copy" puts back a copy from before
    QTest::addColumn<QByteArray>("journal");   // run on the journal after the Borrar
    QTest::addColumn<QString>("refusal");      // empty when the client comes back

    const QByteArray rebuilt = "PRAGMA legacy_alter_table = ON; CREATE TABLE C2 (CLICOD INTEGER, CLINOM TEXT, CLIES "
                               "TEXT, CLITEL TEXT, SALDO TEXT, FOTO BLOB, NOTA, ALTA); INSERT INTO C2 SELECT * FROM "
                               "CLIENTES; DROP TABLE CLIENTES; ALTER TABLE C2 RENAME TO CLIENTES;";
    QTest::newRow("a column dropped, another added") << QByteArray()
                                                     << QByteArray("ALTER TABLE CLIENTES DROP COLUMN CLITEL; ALTER "
                                                                   "TABLE CLIENTES ADD COLUMN EMAIL TEXT;")
                                                     << QByteArray() << "su columna CLITEL ya no está";
    QTest::newRow("a column's type changed")
        << QByteArray() << rebuilt << QByteArray() << "su columna SALDO ya no está, o ya no guarda el valor";
    QTest::newRow("entry's columns removed")
        << QByteArray() << QByteArray() << QByteArray("DELETE FROM entry_columns;") << "incompleta o dañada";
    QTest::newRow("entry lost the name") << QByteArray() << QByteArray()
                                         << QByteArray("DELETE FROM entry_columns WHERE name = 'CLINOM';")
                                         << "incompleta o dañada";
    QTest::newRow("store restored from a copy")
        << QByteArray() << QByteArray("copy") << QByteArray() << "ya está en la tabla CLIENTES, con los mismos datos";
    QTest::newRow("the same client added again")
        << QByteArray()
        << QByteArray("INSERT INTO CLIENTES VALUES (57, 'Ana García', 'A', '111', 0.1 + 0.2, X'00FF10', "
                      "9007199254740993, '2026-12-18');")
        << QByteArray() << "ya está en la tabla CLIENTES, con los mismos datos";
    QTest::newRow("generated columns")
        << QByteArray("CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, GRITO TEXT GENERATED ALWAYS AS "
                      "(upper(CLINOM)) VIRTUAL, DOBLE GENERATED ALWAYS AS (CLICOD * 2) STORED);" +
                      data::defaultVeskSql().toUtf8() +
                      "; INSERT INTO CLIENTES (CLICOD, CLINOM, CLIES) VALUES (57, 'Ana García', 'A'), (57, 'Ana', "
                      "'B'), (60, 'Luis Gil', NULL), (60, 'Eva Ruiz', 'B');")
        << QByteArray() << QByteArray() << "";
}

// Before a deleted client comes back: the entry holds it whole, its columns are all still in CLIENTES (generated ones
// are the engine's), it would come back exactly as it was, and it is not there already. Else nothing is done.
void TestUndo::undoChecksTheRecord() {
    QFETCH(QByteArray, store);
    QFETCH(QByteArray, meanwhile);
    QFETCH(QByteArray, journal);
    QFETCH(QString, refusal);
    writeDatabase(path(), store.isEmpty() ? wideStore : store);
    const QByteArray copy = fileBytes(path());
    const QString all =
        "SELECT group_concat(r, ' / ') FROM (SELECT quote(CLICOD) || quote(CLINOM) || quote(CLIES) AS r "
        "FROM CLIENTES ORDER BY rowid)";
    const QString before = scalar(path(), all.toUtf8());
    {
        auto s = openSession(path());
        QVERIFY(s);
        s->prompts.confirmAnswers.enqueue(true);
        QVERIFY(s->press(s->window.Command1)); // the first Ana García
    }
    if (meanwhile == "copy") {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(copy);
    } else if (!meanwhile.isEmpty()) {
        QVERIFY(execOn(path(), meanwhile));
    }
    if (!journal.isEmpty())
        QVERIFY(execOn(this->journal(), journal));
    const QString changed = scalar(path(), all.toUtf8());

    auto s = openSession(path());
    QVERIFY(s);
    QVERIFY(s->undo());
    if (refusal.isEmpty()) {
        QVERIFY2(s->prompts.alerts().isEmpty(), qPrintable(s->prompts.alerts().join('\n')));
        QVERIFY(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Ana García'").toInt() >= 1);
        QCOMPARE(scalar(this->journal(), "SELECT state FROM entries"), "undone");
        if (!store.isEmpty()) {
            QCOMPARE(scalar(path(), all.toUtf8()), before);
            QCOMPARE(scalar(path(), "SELECT GRITO || ' ' || DOBLE FROM CLIENTES WHERE rowid = 1"), "ANA GARCíA 114");
        }
        return;
    }
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY2(s->prompts.alerts()[0].contains(refusal), qPrintable(s->prompts.alerts()[0]));
    QCOMPARE(s->prompts.shown.last().title, "Deshacer");
    QCOMPARE(scalar(path(), all.toUtf8()), changed);
    QCOMPARE(scalar(this->journal(), "SELECT state FROM entries"), "done");
}

void TestUndo::notAJournal_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("another database") << "database";
    QTest::newRow("a folder") << "folder";
#ifndef _WIN32
    QTest::newRow("a link to another database") << "link";
    QTest::newRow("a link to the store") << "link to store";
    QTest::newRow("a dangling link") << "dangling";
    QTest::newRow("a hard link to the store") << "hard link";
#endif
}

// Where the journal belongs there is something that is not a journal of this program's own: the commands refuse, and
// nothing is written anywhere, nor made.
void TestUndo::notAJournal() {
    QFETCH(QString, what);
    writeDatabase(path(), wideStore);
    const QString other = dir->filePath("otra.db");
    if (what != "dangling")
        writeDatabase(other, "CREATE TABLE T (X); INSERT INTO T VALUES (1);");
    if (what == "database")
        QVERIFY(QFile::copy(other, journal()));
    else if (what == "folder")
        QVERIFY(QDir().mkdir(journal()));
    else if (what == "link" || what == "dangling")
        QVERIFY(QFile::link(other, journal()));
    else if (what == "link to store")
        QVERIFY(QFile::link(path(), journal()));
#ifndef _WIN32
    else if (what == "hard link")
        QCOMPARE(::link(QFile::encodeName(path()).constData(), QFile::encodeName(journal()).constData()), 0);
#endif
    const QByteArray store = fileBytes(path());
    const QByteArray otherBytes = fileBytes(other);

    auto s = openSession(path());
    QVERIFY(s);
    const QList<FakePrompts::Shown> refusals = refusalsOfBoth(*s);
    QCOMPARE(refusals.size(), 2);
    for (const FakePrompts::Shown& alert : refusals)
        QVERIFY2(alert.text.contains("no es un diario de cambios de este programa"), qPrintable(alert.text));
    s.reset();
    QCOMPARE(fileBytes(path()), store);
    QCOMPARE(fileBytes(other), otherBytes);
    QCOMPARE(QFile::exists(other), what != "dangling");
}

#ifndef _WIN32
// One store, one journal: opened through a link, its journal is beside the real file, where opening it by its own
// path finds it.
void TestUndo::storeThroughALink() {
    writeDatabase(path(), wideStore);
    const QString link = dir->filePath("enlace.mdb");
    QVERIFY(QFile::link(path(), link));
    {
        auto s = openSession(link);
        QVERIFY(s);
        s->prompts.confirmAnswers.enqueue(true);
        QVERIFY(s->press(s->window.Command1));
        QVERIFY(s->prompts.alerts().isEmpty());
    }
    QVERIFY(QFile::exists(dir->filePath("clientes.mdb-diario")));
    QVERIFY(!QFile::exists(link + "-diario"));
    auto s = openSession(path());
    QVERIFY(s);
    QVERIFY(s->undo());
    QVERIFY(s->prompts.shown.last().text.contains("borrado del cliente 57"));
    QCOMPARE(scalar(path(), codes), "57,57,60,60");
}
#else
void TestUndo::storeThroughALink() {
    QSKIP("symbolic links are a POSIX case");
}
#endif

void TestUndo::journalGoesWithItsStore_data() {
    QTest::addColumn<bool>("copiedBesideAnother");
    QTest::newRow("moved with its store to another folder") << false;
    QTest::newRow("copied beside another store") << true;
}

// A journal offers its changes on the store they were made on, wherever the two go together, and never on another
// store it is copied beside: that store would get a client it never had.
void TestUndo::journalGoesWithItsStore() {
    QFETCH(bool, copiedBesideAnother);
    {
        auto s = open();
        QVERIFY(s);
        s->prompts.confirmAnswers.enqueue(true);
        QVERIFY(s->press(s->window.Command1)); // the first Ana García
        QVERIFY(s->prompts.alerts().isEmpty());
    }
    QTemporaryDir elsewhere;
    const QString store = elsewhere.filePath("clientes.mdb");
    if (copiedBesideAnother) {
        writeDatabase(store, QByteArray(storeSchema) + duplicatedClients);
        QVERIFY(QFile::copy(journal(), store + "-diario"));
    } else {
        QVERIFY(QFile::rename(path(), store));
        QVERIFY(QFile::rename(journal(), store + "-diario"));
    }
    const QString before = scalar(store, "SELECT group_concat(CLINOM) FROM CLIENTES");
    auto s = openSession(store);
    QVERIFY(s);
    QVERIFY(s->undo());
    if (copiedBesideAnother) {
        QCOMPARE(s->prompts.shown.last().text, "No hay ningún cambio que deshacer.");
        QCOMPARE(scalar(store, "SELECT group_concat(CLINOM) FROM CLIENTES"), before);
    } else {
        QVERIFY(s->prompts.shown.last().text.contains("borrado del cliente 57"));
        QCOMPARE(scalar(store, codes), "57,57,60,60");
    }
}

// The journal removed while the program has it: the next change makes it anew, as another window would.
void TestUndo::journalRemovedWhileOpen() {
    auto s = open();
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    if (!QFile::remove(journal())) {
#ifdef _WIN32
        return; // Windows keeps an open file from being removed: nothing to do
#else
        QFAIL("the journal could not be removed");
#endif
    }
    s->clickRow(0); // Luis Gil
    s->prompts.textAnswers.enqueue("70");
    QVERIFY(s->press(s->window.Command3));
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(journal(), "SELECT group_concat(action) FROM entries"), "change");
    QVERIFY(s->undo());
    QVERIFY(s->prompts.shown.last().text.contains("cambio de código del cliente 60 «Luis Gil» a 70"));
    QCOMPARE(scalar(path(), codes), "57,60,60");
}

// Another program holds the store's write lock: the undo waits for it as the commands do, then says the database is
// busy and changes nothing; once the lock is gone it goes through.
void TestUndo::busyWhileAnotherProgramWrites() {
    auto s = open();
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    const QString deleted = scalar(path(), everything);
    {
        sqlite::Connection other;
        QCOMPARE(other.open(path()), SQLITE_OK);
        QCOMPARE(other.exec("BEGIN IMMEDIATE; UPDATE CLIENTES SET CLITEL = 'x' WHERE CLINOM = 'Eva Ruiz'"), SQLITE_OK);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(s->undo());
        QVERIFY2(clock.elapsed() >= 4500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(s->prompts.alerts().size(), 1);
        QVERIFY2(s->prompts.alerts()[0].contains("ocupada por otro programa"), qPrintable(s->prompts.alerts()[0]));
    } // the other program ends without committing
    QCOMPARE(scalar(path(), everything), deleted);
    QCOMPARE(scalar(journal(), "SELECT state FROM entries"), "done");
    QVERIFY(s->undo());
    QCOMPARE(s->prompts.alerts().size(), 1);
    QCOMPARE(scalar(journal(), "SELECT state FROM entries"), "undone");
}

QTEST_MAIN(TestUndo)
#include "tst_undo.moc"
