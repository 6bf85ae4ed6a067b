/*
 * Checks the lookup that tells whether a client code is in use, against real database files in a
 * temporary folder. Each answer pairs a status with a taken flag, and the flag is trusted only
 * after the status is ok. The later tests follow one lookup object through changes made over other
 * connections and through a first load that fails.
 */
#include "lookup/existecli.h"
#include "tests/fixture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vesk;
using namespace vesk::test;

class TestLookup : public QObject {
    Q_OBJECT

private slots:
    void init();
    void taken_data();
    void taken();
    void seesChangesAndReusesItsRecordset();
    void emptyTableAnswersFree();
    void failedLoadIsReported();

private:
    // Only names the file; each test creates it, or leaves it absent on purpose.
    QString path() const { return dir->filePath(QStringLiteral("clientes.mdb")); }
    std::unique_ptr<QTemporaryDir> dir;
};

// Runs before every test and every data row; replacing the pointer deletes the previous folder
// with its database.
void TestLookup::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestLookup::taken_data() {
    QTest::addColumn<double>("code");
    QTest::addColumn<bool>("taken");
    QTest::newRow("one client") << 30.0 << true;
    QTest::newRow("several clients") << 20.0 << true;
    QTest::newRow("no client") << 40.0 << false;
    // 12.5 and 12.25 are exact in binary, so these two rows test the comparison and not rounding.
    QTest::newRow("fraction held") << 12.5 << true;
    QTest::newRow("fraction free") << 12.25 << false;
    QTest::newRow("stored as a whole real") << 57.0 << true;
    // Above 2^53 = 9007199254740992 doubles are 2 apart; this code is 2^53 + 2, so it converts
    // without loss.
    QTest::newRow("beyond 2^53, held") << 9007199254740994.0 << true;
    // The row holds the text '77', which must not match the number 77.
    QTest::newRow("text that looks like the code") << 77.0 << false;
}

void TestLookup::taken() {
    QFETCH(double, code);
    QFETCH(bool, taken);
    // CLICOD without affinity keeps what each row stored: an integer, a real, a text.
    writeDatabase(path(),
                  "CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES);"
                  "INSERT INTO CLIENTES VALUES (20, 'a', 'A'), (20, 'b', 'A'), (30, 'c', 'A'), (12.5, 'd', 'A'),"
                  "(57.0, 'e', 'A'), (9007199254740994, 'f', 'A'), ('77', 'g', 'A');");
    lookup::Existecli holder(path());
    const lookup::Existecli::Answer answer = holder.isCodeTaken(code);
    // Checked first, since a failed load could otherwise pass for a free code.
    QVERIFY2(answer.status.ok(), qPrintable(answer.status.message()));
    QCOMPARE(answer.taken, taken);
}

void TestLookup::seesChangesAndReusesItsRecordset() {
    writeDatabase(path(),
                  QByteArray(storeSchema) + "INSERT INTO CLIENTES VALUES (10, 'a', 'A', NULL), (10, 'b', 'A', NULL);");
    lookup::ExistecliHolder reference(path());
    // Building the holder makes no lookup object and opens no file; that waits for get().
    QVERIFY(!reference.exists());
    QCOMPARE(openHandles(path()), 0);

    lookup::Existecli& first = reference.get();
    QCOMPARE(first.isCodeTaken(10).taken, true);
    QCOMPARE(openHandles(path()), 1);

    // Another program changes a code after the record set was opened.
    QVERIFY(execOn(path(), "UPDATE CLIENTES SET CLICOD = 11 WHERE CLINOM = 'b'"));
    lookup::Existecli& second = reference.get();
    // Same address: get() hands out the object it made before, not a new one.
    QCOMPARE(&second, &first);
    // Code 11 did not exist when the record set was opened, so a true answer proves that the
    // change was picked up.
    QCOMPARE(second.isCodeTaken(11).taken, true);
    QVERIFY(execOn(path(), "DELETE FROM CLIENTES WHERE CLICOD = 10"));
    QCOMPARE(second.isCodeTaken(10).taken, false);
    QCOMPARE(openHandles(path()), 1); // nothing opened again
}

void TestLookup::emptyTableAnswersFree() {
    writeDatabase(path(), storeSchema);
    lookup::Existecli holder(path());
    const lookup::Existecli::Answer answer = holder.isCodeTaken(1);
    // A table with no rows is a successful answer, not an error.
    QVERIFY2(answer.status.ok(), qPrintable(answer.status.message()));
    QVERIFY(!answer.taken);
}

void TestLookup::failedLoadIsReported() {
    lookup::ExistecliHolder reference(path()); // no file yet
    const lookup::Existecli::Answer missing = reference.get().isCodeTaken(1);
    QCOMPARE(missing.status.code(), data::Status::Code::NoFile);
    // Asking must not leave a new, empty database behind, as SQLite's default open mode would.
    QVERIFY(!QFile::exists(path()));

    // The next use tries again, and works once the file is there.
    writeDatabase(path(), QByteArray(storeSchema) + "INSERT INTO CLIENTES VALUES (1, 'a', 'A', NULL);");
    // Goes through the same holder, so an earlier failure must not be remembered.
    const lookup::Existecli::Answer found = reference.get().isCodeTaken(1);
    QVERIFY(found.status.ok());
    QVERIFY(found.taken);
}

QTEST_GUILESS_MAIN(TestLookup)
#include "tst_lookup.moc"
