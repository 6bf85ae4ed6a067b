#include "datasource.h"
#include "fixture.h"
#include "names.h"

#include <QFile>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

using namespace vesk::data;
using namespace vesk::test;

namespace {} // namespace

class TestStore : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void openRefuses_data();
    void openRefuses();
    void readsTheView();
    void readErrorIsReported();
    void deleteTouchesOnlyItsRecord();
    void deleteOfChangedRowIsRefused();
    void editSavesOnRefresh();
    void saveRechecksTheCode();
    void refusedSaveIsDropped();
    void openRecordsetBlocksNoWriter();
    void findFirst();
    void longViewIsReadInSteps();
    void laterReadErrorDropsTheRows();
    void writeDuringReadingFinishesItFirst();

private:
    QString path() const { return dir->filePath(QStringLiteral("clientes.mdb")); }
    void writeStore(const QByteArray& rows = duplicatedClients) {
        writeDatabase(path(), QByteArray(storeSchema) + rows);
    }

    // A view of n duplicated clients whose row failAt (if any) fails to compute.
    void writeLongStore(int n, int failAt = -1);

    std::unique_ptr<QTemporaryDir> dir;
};

void TestStore::writeLongStore(int n, int failAt) {
    QByteArray sql = "CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES); BEGIN;";
    for (int i = 1; i <= n; ++i)
        sql += "INSERT INTO CLIENTES VALUES (" + QByteArray::number((i + 1) / 2) + ", 'Cliente " +
               QByteArray::number(i) + "', 'A');";
    sql +=
        "COMMIT; CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CASE WHEN rowid = " + QByteArray::number(failAt) +
        " THEN abs(-9223372036854775807 - 1) ELSE CLINOM END AS CLINOM, CLIES FROM CLIENTES ORDER BY rowid;";
    writeDatabase(path(), sql);
}

void TestStore::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestStore::cleanup() {
    QVERIFY2(QSqlDatabase::connectionNames().isEmpty(), "a data source left its connection behind");
}

void TestStore::openRefuses_data() {
    QTest::addColumn<QByteArray>("content"); // "-" for no file; "sql:" for a script
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");

    QTest::newRow("no file") << QByteArray("-") << "VESK" << int(Status::Code::NoFile) << "No existe";
    QTest::newRow("empty file") << QByteArray() << "VESK" << int(Status::Code::EmptyFile) << "vacío";
    QTest::newRow("text file") << QByteArray("CLICOD;CLINOM\n1;Ana\n") << "VESK" << int(Status::Code::NotDatabase)
                               << "no es una base de datos SQLite";
    QTest::newRow("Jet file") << QByteArray("\x00\x01\x00\x00Standard Jet DB\x00\x01", 21) << "VESK"
                              << int(Status::Code::AccessFile) << "vesk-importar clientes-access.mdb clientes.mdb";
    QTest::newRow("ACE file") << QByteArray("\x00\x01\x00\x00Standard ACE DB\x00\x02", 21) << "CLIENTES"
                              << int(Status::Code::AccessFile) << "lee archivos SQLite";
    QTest::newRow("no VESK") << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);") << "VESK"
                             << int(Status::Code::MissingSource) << "VESK";
    QTest::newRow("no CLIENTES") << QByteArray("sql:CREATE TABLE OTRA (X);") << "CLIENTES"
                                 << int(Status::Code::MissingSource) << "CLIENTES";
    QTest::newRow("field missing") << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM);") << "CLIENTES"
                                   << int(Status::Code::MissingField) << "CLIES";
    QTest::newRow("view without rowid") << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);"
                                                      "CREATE VIEW VESK AS SELECT CLICOD, CLINOM, CLIES FROM CLIENTES;")
                                        << "VESK" << int(Status::Code::MissingField) << "rowid";
    QTest::newRow("view over a lost table")
        << QByteArray("sql:CREATE TABLE T (X); CREATE VIEW VESK AS SELECT X FROM T; DROP TABLE T;") << "VESK"
        << int(Status::Code::Engine) << "T";
    QTest::newRow("table without rowid")
        << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD PRIMARY KEY, CLINOM, CLIES) WITHOUT ROWID;") << "CLIENTES"
        << int(Status::Code::Engine) << "rowid";
}

void TestStore::openRefuses() {
    QFETCH(QByteArray, content);
    QFETCH(QString, source);
    QFETCH(int, code);
    QFETCH(QString, says);

    if (content.startsWith("sql:")) {
        writeDatabase(path(), content.mid(4));
    } else if (content != "-") {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const QByteArray before = fileBytes(path());

    DataSource source_(source, source == QLatin1String("VESK") ? Recordset::Mode::Cached : Recordset::Mode::Probe);
    source_.setDatabaseName(path());
    const Status status = source_.open();
    QCOMPARE(int(status.code()), code);
    QVERIFY2(status.message().contains(says), qPrintable(status.message()));
    QVERIFY(!source_.isOpen());

    // Nothing created, nothing written.
    QCOMPARE(QFile::exists(path()), content != "-");
    QCOMPARE(fileBytes(path()), before);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden).size(), content == "-" ? 0 : 1);
}

void TestStore::readsTheView() {
    writeStore();
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    const Recordset& rows = vesk.recordset();
    QCOMPARE(rows.rows().size(), 5); // 30 has no twin
    QCOMPARE(rows.position(), 0);
    QCOMPARE(rows.value(Field::Code).toLongLong(), 10);
    QVERIFY(!rows.atBOF() && !rows.atEOF());
    QVERIFY(rows.rows()[0].rowid != rows.rows()[1].rowid);
    QVERIFY(rows.rows()[3].state.isNull());
}

void TestStore::readErrorIsReported() {
    // The third row of the view fails to compute: the list must fail, not come back shorter.
    writeDatabase(path(), R"sql(
        CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);
        INSERT INTO CLIENTES VALUES (1, 'a', 'A'), (2, 'b', 'A'), (3, 'c', 'A'), (4, 'd', 'A');
        CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD,
            CASE WHEN CLICOD = 3 THEN abs(-9223372036854775807 - 1) ELSE CLINOM END AS CLINOM, CLIES
        FROM CLIENTES ORDER BY CLICOD;
    )sql");
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    const Status status = vesk.open();
    QCOMPARE(status.code(), Status::Code::Engine);
    QVERIFY2(status.message().contains(QLatin1String("overflow")), qPrintable(status.message()));
}

void TestStore::deleteTouchesOnlyItsRecord() {
    writeStore();
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();
    rows.setPosition(1); // the second twin, phone 222
    const qint64 rowid = rows.current()->rowid;
    QVERIFY(rows.Delete().ok());
    QCOMPARE(scalar(path(), "SELECT group_concat(CLITEL) FROM CLIENTES WHERE CLICOD = 10"), "111");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE rowid = " + QByteArray::number(rowid)), "0");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "5");

    QVERIFY(vesk.Refresh().ok());
    QCOMPARE(rows.rows().size(), 3); // the lone twin left the list
    QCOMPARE(rows.position(), 0);
}

void TestStore::deleteOfChangedRowIsRefused() {
    writeStore();
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();

    // Another program renames the first client, then removes the second one.
    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLINOM = 'Ana María' WHERE rowid = 1"));
    QCOMPARE(rows.Delete().code(), Status::Code::RowChanged);
    rows.setPosition(1);
    QVERIFY(execOn(path(), "DELETE FROM CLIENTES WHERE rowid = 2"));
    QCOMPARE(rows.Delete().code(), Status::Code::RowChanged);
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "5");
}

void TestStore::editSavesOnRefresh() {
    writeStore();
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();
    rows.setPosition(1);
    QVERIFY(rows.Edit(Field::Code, 12.5).ok());
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLICOD = 12.5"), "0"); // not before Refresh
    QVERIFY(vesk.Refresh().ok());
    QCOMPARE(scalar(path(), "SELECT CLITEL FROM CLIENTES WHERE CLICOD = 12.5"), "222");
    QCOMPARE(scalar(path(), "SELECT typeof(CLICOD) FROM CLIENTES WHERE CLITEL = '222'"), "real");
    QCOMPARE(rows.rows().size(), 3);
    QVERIFY(!rows.hasPendingEdit());
}

void TestStore::saveRechecksTheCode() {
    writeStore();
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();
    QVERIFY(rows.Edit(Field::Code, 500).ok());
    // Between the check and the save, another program gives the code to client 30.
    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLICOD = 500 WHERE CLICOD = 30"));
    QCOMPARE(vesk.Refresh().code(), Status::Code::CodeTaken);
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLICOD = 500"), "1");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLICOD = 10"), "2");
}

void TestStore::refusedSaveIsDropped() {
    writeStore("INSERT INTO CLIENTES VALUES (10, 'Ana', 'A', '1'), (10, 'Ana', 'A', '2');"
               "CREATE TRIGGER no_negative BEFORE UPDATE OF CLICOD ON CLIENTES WHEN NEW.CLICOD < 0 "
               "BEGIN SELECT RAISE(ABORT, 'codigo negativo'); END;");
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();
    int shown = 0;
    connect(&rows, &Recordset::currentChanged, this, [&] { ++shown; });

    QVERIFY(rows.Edit(Field::Code, -1).ok());
    const Status status = vesk.Refresh();
    QCOMPARE(status.code(), Status::Code::Engine);
    QVERIFY(status.message().contains(QLatin1String("codigo negativo")));
    QCOMPARE(shown, 1); // bound fields are told to show the stored value again
    QVERIFY(!rows.hasPendingEdit());
    QCOMPARE(rows.value(Field::Code).toLongLong(), 10);

    // The dropped change does not come back with the next save.
    QVERIFY(vesk.Refresh().ok());
    QCOMPARE(scalar(path(), "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"), "10,10");
}

void TestStore::openRecordsetBlocksNoWriter() {
    writeStore();
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    DataSource clients(QString(CLIENTES), Recordset::Mode::Probe);
    vesk.setDatabaseName(path());
    clients.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    QVERIFY(clients.open().ok());
    QVERIFY(clients.recordset().FindFirst(u"clicod = 20").ok());

    // Another program writes and commits at once, with no patience for locks.
    QString error;
    QVERIFY2(execOn(path(),
                    "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; DELETE FROM CLIENTES WHERE CLICOD = 30;"
                    "UPDATE CLIENTES SET CLINOM = 'Eva María' WHERE CLINOM = 'Eva Ruiz'; COMMIT;",
                    &error),
             qPrintable(error));
}

void TestStore::findFirst() {
    writeStore();
    DataSource clients(QString(CLIENTES), Recordset::Mode::Probe);
    clients.setDatabaseName(path());
    QVERIFY(clients.open().ok());
    Recordset& rows = clients.recordset();
    QCOMPARE(rows.current()->rowid, 1);

    QVERIFY(rows.FindFirst(u"clicod = 20").ok());
    QVERIFY(!rows.NoMatch());
    QCOMPARE(rows.value(Field::Name).toString(), "Luis Gil"); // the first of three, in table order

    QVERIFY(rows.FindFirst(u"clicod = 21").ok());
    QVERIFY(rows.NoMatch());
    QCOMPARE(rows.value(Field::Name).toString(), "Luis Gil"); // no match leaves the row where it was

    QCOMPARE(rows.FindFirst(u"clinom = 'Ana'").code(), Status::Code::BadCriterion);

    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLICOD = 21 WHERE CLINOM = 'Eva Ruiz'"));
    QVERIFY(rows.FindFirst(u"clicod = 21").ok());
    QVERIFY(!rows.NoMatch()); // every search asks the table as it is now
}

void TestStore::longViewIsReadInSteps() {
    writeLongStore(20000);
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    const Recordset& rows = vesk.recordset();
    QVERIFY(rows.isReading()); // the first rows are there before the whole view is read
    QVERIFY(rows.rows().size() < 20000);
    QCOMPARE(rows.value(Field::Name).toString(), "Cliente 1");

    QTRY_VERIFY(!rows.isReading());
    QCOMPARE(rows.rows().size(), 20000);
    QCOMPARE(rows.rows().last().name.toString(), "Cliente 20000");
    // Once read, nothing is left open: another program writes with no patience for locks.
    QString error;
    QVERIFY2(execOn(path(), "PRAGMA busy_timeout = 0; DELETE FROM CLIENTES WHERE rowid = 7;", &error),
             qPrintable(error));
}

void TestStore::laterReadErrorDropsTheRows() {
    writeLongStore(20000, 15000);
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();
    QVERIFY(!rows.rows().isEmpty());
    QString failure;
    connect(&rows, &Recordset::readFailed, this, [&](const Status& status) { failure = status.message(); });

    QTRY_VERIFY(!rows.isReading());
    QVERIFY2(failure.contains(QLatin1String("overflow")), qPrintable(failure));
    QVERIFY(rows.rows().isEmpty()); // never a shorter list
    QVERIFY(rows.atBOF() && rows.atEOF());
}

void TestStore::writeDuringReadingFinishesItFirst() {
    writeLongStore(20000);
    DataSource vesk(QString(VESK), Recordset::Mode::Cached);
    vesk.setDatabaseName(path());
    QVERIFY(vesk.open().ok());
    Recordset& rows = vesk.recordset();
    QVERIFY(rows.isReading());
    rows.setPosition(5);
    QVERIFY(rows.Delete().ok());
    QVERIFY(!rows.isReading());
    QCOMPARE(rows.rows().size(), 19999);
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Cliente 6'"), "0");

    rows.setPosition(10);
    QVERIFY(rows.Edit(Field::Code, 123456).ok());
    QVERIFY(vesk.Refresh().ok());
    QCOMPARE(scalar(path(), "SELECT CLINOM FROM CLIENTES WHERE CLICOD = 123456"), "Cliente 12");
    QVERIFY(rows.isReading()); // reloaded: reading in steps again
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
