#include "data/datasource.h"
#include "data/duplicatesmodel.h"
#include "data/names.h"
#include "data/sqlite/kit.h"
#include "tests/fixture.h"
#include "tests/session.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vesk::data;
using namespace vesk::test;

class TestStore : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void openRefuses_data();
    void openRefuses();
    void readsTheView();
    void readErrorDropsTheList_data();
    void readErrorDropsTheList();
    void longViewComesInBlocks();
    void heldReadingWaitsForRelease();
    void deleteTouchesOnlyItsRecord();
    void rowsKeepTheirValues_data();
    void rowsKeepTheirValues();
    void writesRefuseAChangedRow();
    void changeCodeSavesTheNumber();
    void changeRechecksTheCode();
    void refusedChangeChangesNothing();
    void writeEndsTheReading();
    void nothingLeftOpen();
    void findFirst();
    void rowidHiddenByAColumn();
    void uncPath();

private:
    QString path() const { return dir->filePath(QStringLiteral("clientes.mdb")); }
    void writeStore(const QByteArray& rows = duplicatedClients) {
        writeDatabase(path(), QByteArray(storeSchema) + rows);
    }
    // A view of n duplicated clients whose row failAt (if any) fails to compute.
    void writeLongStore(int n, int failAt = -1);
    // The duplicates source open over the store, its list read whole and watched by a model tester.
    bool openWhole(DuplicatesSource& source);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QAbstractItemModelTester> tester;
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

bool TestStore::openWhole(DuplicatesSource& source) {
    tester = std::make_unique<QAbstractItemModelTester>(&source.Recordset(),
                                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
    source.setDatabaseName(path());
    return source.open().ok() && waitForList(source.Recordset()) && source.Recordset().isComplete();
}

void TestStore::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestStore::cleanup() {
    tester.reset();
    QCOMPARE(openHandles(path()), 0);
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
                              << int(Status::Code::AccessFile) << "controlador ODBC de Access";
    QTest::newRow("no VESK") << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);") << "VESK"
                             << int(Status::Code::MissingSource) << "VESK";
    QTest::newRow("no CLIENTES") << QByteArray("sql:CREATE TABLE OTRA (X);") << "CLIENTES"
                                 << int(Status::Code::MissingSource) << "CLIENTES";
    QTest::newRow("field missing") << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM);") << "CLIENTES"
                                   << int(Status::Code::MissingField) << "CLIES";
    QTest::newRow("view sound, clients short of a field")
        << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM);"
                      "CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, NULL AS CLIES FROM CLIENTES;")
        << "VESK" << int(Status::Code::MissingField) << "CLIES";
    QTest::newRow("view without rowid") << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);"
                                                      "CREATE VIEW VESK AS SELECT CLICOD, CLINOM, CLIES FROM CLIENTES;")
                                        << "VESK" << int(Status::Code::MissingField) << "rowid";
    QTest::newRow("view over a lost table")
        << QByteArray("sql:CREATE TABLE T (X); CREATE VIEW VESK AS SELECT X FROM T; DROP TABLE T;") << "VESK"
        << int(Status::Code::Engine) << "T";
    QTest::newRow("table without rowid")
        << QByteArray("sql:CREATE TABLE CLIENTES (CLICOD PRIMARY KEY, CLINOM, CLIES) WITHOUT ROWID;") << "CLIENTES"
        << int(Status::Code::MissingField) << "rowid";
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

    DuplicatesSource duplicates;
    ClientsSource clients;
    DataSource& opened = source == QLatin1String("VESK") ? static_cast<DataSource&>(duplicates) : clients;
    opened.setDatabaseName(path());
    QSignalSpy readFailed(&duplicates.Recordset(), &DuplicatesModel::readFailed);
    const Status status = source == QLatin1String("VESK") ? duplicates.open() : clients.open();
    QCOMPARE(int(status.code()), code);
    const QString told = status.message() + QLatin1Char('\n') + status.detail();
    QVERIFY2(told.contains(says), qPrintable(told));
    QVERIFY(!opened.isOpen());
    QVERIFY(!duplicates.Recordset().isReading());
    // Nothing of a refused view is shown, not even an error of its reading.
    QCoreApplication::processEvents();
    QCOMPARE(readFailed.size(), 0);
    QCOMPARE(duplicates.Recordset().rowCount(), 0);

    // Nothing created, nothing written.
    QCOMPARE(QFile::exists(path()), content != "-");
    QCOMPARE(fileBytes(path()), before);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden).size(), content == "-" ? 0 : 1);
}

void TestStore::readsTheView() {
    writeStore();
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    const DuplicatesModel& list = vesk.Recordset();
    QCOMPARE(list.rowCount(), 5); // 30 has no twin
    QCOMPARE(list.currentRow(), 0);
    QCOMPARE(list.current()->code.toLongLong(), 10);
    QVERIFY(!list.atBOF() && !list.atEOF());
    QVERIFY(list.row(0).key != list.row(1).key);
    QVERIFY(list.row(3).state.isNull());
    QCOMPARE(list.index(2, 1).data().toString(), "Luis Gil");
    QCOMPARE(list.headerData(0, Qt::Horizontal).toString(), "Código");
    QVERIFY(!(list.flags(list.index(0, 0)) & Qt::ItemIsEditable));
}

void TestStore::readErrorDropsTheList_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("failAt");
    QTest::newRow("in the first block") << 4 << 3;
    QTest::newRow("after the first rows are shown") << 20000 << 15000;
}

void TestStore::readErrorDropsTheList() {
    QFETCH(int, rows);
    QFETCH(int, failAt);
    writeLongStore(rows, failAt);
    DuplicatesSource vesk;
    vesk.setDatabaseName(path());
    QSignalSpy failed(&vesk.Recordset(), &DuplicatesModel::readFailed);
    QVERIFY(vesk.open().ok());
    QVERIFY(waitForList(vesk.Recordset()));
    QCOMPARE(failed.size(), 1);
    const Status status = failed[0][0].value<Status>();
    QCOMPARE(status.code(), Status::Code::Engine);
    QVERIFY2(status.detail().contains(QLatin1String("overflow")), qPrintable(status.detail()));
    // Never a shorter list.
    QCOMPARE(vesk.Recordset().rowCount(), 0);
    QVERIFY(vesk.Recordset().atBOF() && vesk.Recordset().atEOF());
    QVERIFY(!vesk.Recordset().isComplete());
}

void TestStore::longViewComesInBlocks() {
    writeLongStore(20000);
    DuplicatesSource vesk;
    QSignalSpy inserted(&vesk.Recordset(), &QAbstractItemModel::rowsInserted);
    QVERIFY(openWhole(vesk));
    // The first rows come on their own, before the rest is read.
    QVERIFY(inserted.size() >= 2);
    QCOMPARE(inserted[0][1].toInt(), 0);
    QVERIFY(inserted[0][2].toInt() + 1 < 20000);
    const DuplicatesModel& list = vesk.Recordset();
    QCOMPARE(list.rowCount(), 20000);
    QCOMPARE(list.row(19999).name.toString(), "Cliente 20000");
    QCOMPARE(list.currentRow(), 0);
    // Twins share their texts: far less than a QString a cell.
    QVERIFY2(list.memoryUsed() < 20000 * 100, qPrintable(QString::number(list.memoryUsed())));
}

void TestStore::heldReadingWaitsForRelease() {
    writeLongStore(4, 3);
    DuplicatesSource vesk;
    vesk.setDatabaseName(path());
    QSignalSpy failed(&vesk.Recordset(), &DuplicatesModel::readFailed);
    QSignalSpy reset(&vesk.Recordset(), &QAbstractItemModel::modelReset);
    {
        const ReadingHold hold(vesk.Recordset());
        QVERIFY(vesk.open().ok());
        QTest::qWait(300); // time for the reading to meet its error
        QCOMPARE(failed.size(), 0);
        QCOMPARE(vesk.Recordset().rowCount(), 0);
    }
    QCOMPARE(failed.size(), 1);
    QVERIFY(!vesk.Recordset().isReading());
}

void TestStore::deleteTouchesOnlyItsRecord() {
    writeStore();
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    DuplicatesModel& list = vesk.Recordset();
    list.setCurrentRow(1); // the second twin, phone 222
    const qint64 rowid = list.current()->key.toLongLong();
    QVERIFY(vesk.Delete().ok());
    QCOMPARE(scalar(path(), "SELECT group_concat(CLITEL) FROM CLIENTES WHERE CLICOD = 10"), "111");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE rowid = " + QByteArray::number(rowid)), "0");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "5");

    QVERIFY(vesk.Refresh().ok());
    QVERIFY(waitForList(list));
    QCOMPARE(list.rowCount(), 3); // the lone twin left the list
    QCOMPARE(list.currentRow(), 0);
}

void TestStore::rowsKeepTheirValues_data() {
    QTest::addColumn<QByteArray>("names"); // CLINOM of two twins, as SQL
    QTest::addColumn<QVariant>("first");
    QTest::addColumn<QVariant>("second");
    const QString longName = QString(200, QChar(0xf1));
    QTest::newRow("the same name") << QByteArray("'Ana', 'Ana'") << QVariant("Ana") << QVariant("Ana");
    QTest::newRow("long names") << QByteArray("replace(hex(zeroblob(200)), '00', 'ñ'), "
                                              "replace(hex(zeroblob(200)), '00', 'ñ') || '.'")
                                << QVariant(longName) << QVariant(longName + '.');
    QTest::newRow("empty names") << QByteArray("'', ''") << QVariant(QString("")) << QVariant(QString(""));
    QTest::newRow("bytes, then the same as text")
        << QByteArray("X'616263', 'abc'") << QVariant(QByteArray("abc")) << QVariant("abc");
}

// Each value comes back as it was read, so that a write finds its record by it.
void TestStore::rowsKeepTheirValues() {
    QFETCH(QByteArray, names);
    QFETCH(QVariant, first);
    QFETCH(QVariant, second);
    writeStore("WITH n(a, b) AS (SELECT " + names +
               ") INSERT INTO CLIENTES SELECT 10, a, 'A', '111' FROM n UNION ALL SELECT 10, b, 'A', '222' FROM n;");
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    DuplicatesModel& list = vesk.Recordset();
    QCOMPARE(list.rowCount(), 2);
    QCOMPARE(list.row(0).name.typeId(), first.typeId());
    QCOMPARE(list.row(0).name, first);
    QCOMPARE(list.row(1).name.typeId(), second.typeId());
    QCOMPARE(list.row(1).name, second);
    list.setCurrentRow(1);
    QVERIFY(vesk.Delete().ok());
    QCOMPARE(scalar(path(), "SELECT group_concat(CLITEL) FROM CLIENTES"), "111");
}

void TestStore::writesRefuseAChangedRow() {
    writeStore();
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    DuplicatesModel& list = vesk.Recordset();

    // Another program renames the first client, then removes the second one.
    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLINOM = 'Ana María' WHERE rowid = 1"));
    QCOMPARE(vesk.Delete().code(), Status::Code::RowChanged);
    QCOMPARE(vesk.changeCode(99).code(), Status::Code::RowChanged);
    list.setCurrentRow(1);
    QVERIFY(execOn(path(), "DELETE FROM CLIENTES WHERE rowid = 2"));
    QCOMPARE(vesk.Delete().code(), Status::Code::RowChanged);
    QCOMPARE(vesk.changeCode(99).code(), Status::Code::RowChanged);
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "5");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLICOD = 99"), "0");
}

void TestStore::changeCodeSavesTheNumber() {
    writeStore();
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    vesk.Recordset().setCurrentRow(1);
    QVERIFY(vesk.changeCode(12.5).ok());
    QCOMPARE(scalar(path(), "SELECT CLITEL FROM CLIENTES WHERE CLICOD = 12.5"), "222");
    QCOMPARE(scalar(path(), "SELECT typeof(CLICOD) FROM CLIENTES WHERE CLITEL = '222'"), "real");
    vesk.Recordset().setCurrentRow(0);
    QVERIFY(vesk.changeCode(600).ok());
    QCOMPARE(scalar(path(), "SELECT typeof(CLICOD) || CLICOD FROM CLIENTES WHERE CLITEL = '111'"), "integer600");
    QVERIFY(vesk.Refresh().ok());
    QVERIFY(waitForList(vesk.Recordset()));
    QCOMPARE(vesk.Recordset().rowCount(), 3);
}

void TestStore::changeRechecksTheCode() {
    writeStore();
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    // Between the lookup and the save, another program gives the code to client 30.
    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLICOD = 500 WHERE CLICOD = 30"));
    QCOMPARE(vesk.changeCode(500).code(), Status::Code::CodeTaken);
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLICOD = 500"), "1");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLICOD = 10"), "2");
}

void TestStore::refusedChangeChangesNothing() {
    writeStore("INSERT INTO CLIENTES VALUES (10, 'Ana', 'A', '1'), (10, 'Ana', 'A', '2');"
               "CREATE TRIGGER no_negative BEFORE UPDATE OF CLICOD ON CLIENTES WHEN NEW.CLICOD < 0 "
               "BEGIN SELECT RAISE(ABORT, 'codigo negativo'); END;");
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    const Status status = vesk.changeCode(-1);
    QCOMPARE(status.code(), Status::Code::Engine);
    QVERIFY(status.detail().contains(QLatin1String("codigo negativo")));
    QVERIFY(!status.message().contains(QLatin1String("codigo negativo")));
    QCOMPARE(vesk.Recordset().current()->code.toLongLong(), 10);
    // The transaction is over: another program writes at once.
    QVERIFY(execOn(path(), "PRAGMA busy_timeout = 0; UPDATE CLIENTES SET CLINOM = 'Ana G.' WHERE CLITEL = '2'"));
    QCOMPARE(scalar(path(), "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"), "10,10");
}

void TestStore::writeEndsTheReading() {
    writeLongStore(20000);
    DuplicatesSource vesk;
    vesk.setDatabaseName(path());
    DuplicatesModel& list = vesk.Recordset();
    QAbstractItemModelTester watched(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Held as soon as the first rows are in, the rest cannot come: the reading is still going on at the write.
    bool held = false;
    connect(&list, &QAbstractItemModel::rowsInserted, this, [&] {
        if (!std::exchange(held, true))
            list.hold();
    });
    QVERIFY(vesk.open().ok());
    QTRY_VERIFY(held);
    const int shown = list.rowCount();
    QVERIFY(list.isReading() && shown < 20000);
    list.setCurrentRow(5);
    QVERIFY(vesk.Delete().ok());
    // The write did not wait for rows it would throw away: the list stays short until read again.
    QVERIFY(!list.isReading());
    QVERIFY(!list.isComplete());
    QCOMPARE(list.rowCount(), shown);
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Cliente 6'"), "0");
    list.release();
    QVERIFY(vesk.Refresh().ok());
    QVERIFY(waitForList(list));
    QCOMPARE(list.rowCount(), 19999);
}

void TestStore::nothingLeftOpen() {
    writeLongStore(20000);
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    ClientsSource clients;
    clients.setDatabaseName(path());
    QVERIFY(clients.open().ok());
    QVERIFY(clients.FindFirst(u"clicod = 20").ok());
    // One connection each, the list's reader gone with its rows in, and no lock held: another program writes
    // and commits at once, with no patience for locks.
    QCOMPARE(openHandles(path()), 2);
    QString error;
    QVERIFY2(execOn(path(), "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE; DELETE FROM CLIENTES WHERE rowid = 7; COMMIT;",
                    &error),
             qPrintable(error));
}

void TestStore::findFirst() {
    writeStore();
    ClientsSource clients;
    clients.setDatabaseName(path());
    QVERIFY(clients.open().ok());
    QCOMPARE(clients.recordSource(), "CLIENTES");

    QVERIFY(clients.FindFirst(u"clicod = 20").ok());
    QVERIFY(!clients.NoMatch());
    QVERIFY(clients.FindFirst(u"clicod = 21").ok());
    QVERIFY(clients.NoMatch());
    QCOMPARE(clients.FindFirst(u"clinom = 'Ana'").code(), Status::Code::BadCriterion);

    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLICOD = 21 WHERE CLINOM = 'Eva Ruiz'"));
    QVERIFY(clients.FindFirst(u"clicod = 21").ok());
    QVERIFY(!clients.NoMatch()); // every search asks the table as it is now

    // The search is one probe of the code index.
    QVERIFY(queryPlan(path(), "SELECT 1 FROM \"CLIENTES\" WHERE \"CLICOD\" = 20 LIMIT 1")
                .contains("USING COVERING INDEX CLIENTES_CLICOD"));
}

void TestStore::rowidHiddenByAColumn() {
    // A column named rowid hides the true one; the view hands over the true one by another of its names.
    writeDatabase(path(), R"sql(
        CREATE TABLE CLIENTES (rowid, CLICOD, CLINOM, CLIES);
        INSERT INTO CLIENTES VALUES (2, 10, 'a', 'A'), (1, 10, 'b', 'A');
        CREATE VIEW VESK AS SELECT _rowid_ AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES ORDER BY _rowid_;
    )sql");
    DuplicatesSource vesk;
    QVERIFY(openWhole(vesk));
    vesk.Recordset().setCurrentRow(0);
    QVERIFY(vesk.Delete().ok());
    QCOMPARE(scalar(path(), "SELECT group_concat(CLINOM) FROM CLIENTES"), "b");
    vesk.Recordset().setCurrentRow(1);
    QVERIFY(vesk.changeCode(11).ok());
    QCOMPARE(scalar(path(), "SELECT CLICOD || rowid FROM CLIENTES"), "111");
}

// A UNC path keeps its server in the URI's path: SQLite refuses any authority but localhost.
void TestStore::uncPath() {
    QCOMPARE(vesk::sqlite::fileUri(QDir::toNativeSeparators(QStringLiteral("//servidor/compartida/clientes 1#.mdb"))),
             QByteArray("file:////servidor/compartida/clientes%201%23.mdb"));
#ifndef _WIN32
    // Here a path that starts with two slashes is the same file, and reads as a UNC path to Qt.
    writeStore();
    DuplicatesSource vesk;
    vesk.setDatabaseName(QLatin1Char('/') + path());
    QVERIFY(openWhole(vesk));
    QCOMPARE(vesk.Recordset().rowCount(), 5);
#endif
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
