#include "data/engines.h"
#include "data/names.h"
#include "data/odbc/channel.h"
#include "data/odbc/odbcstore.h"
#include "data/rowblock.h"
#include "tests/fixture.h"
#include "tests/session.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace vesk;
using namespace vesk::test;
using data::Row;
using data::Status;
using data::Store;

namespace {

// The SQLite ODBC driver as unixODBC has it registered (Debian's libsqliteodbc).
QString sqliteDsn(const QString& path) {
    return QStringLiteral("Driver={SQLite3};Database=%1").arg(QDir::toNativeSeparators(path));
}

// Every row of the duplicates view, through the store, as "key|code|name|state".
QStringList readAll(Store& store, Status& status) {
    QStringList rows;
    auto reader = store.readDuplicates(status);
    if (!status.ok())
        return rows;
    data::RowBlock block;
    for (bool done = false; !done;) {
        status = reader->read(block, 3, 0, done);
        if (!status.ok())
            return rows;
    }
    for (int i = 0; i < block.rowCount(); ++i) {
        const Row row = block.row(i);
        rows << QStringList{row.key.toString(), row.code.toString(), row.name.toString(),
                            row.state.isNull() ? "NULL" : row.state.toString()}
                    .join('|');
    }
    return rows;
}

Row rowOf(const QString& line) {
    const QStringList parts = line.split('|');
    Row row;
    if (!parts[0].isEmpty())
        row.key = parts[0].toLongLong();
    row.code = parts[1].toDouble();
    row.name = parts[2];
    if (parts[3] != "NULL")
        row.state = parts[3];
    return row;
}

const char* const viewWithoutKey = R"sql(
DROP VIEW VESK;
CREATE VIEW VESK AS SELECT CLICOD, CLINOM, CLIES FROM CLIENTES AS c
WHERE EXISTS (SELECT 1 FROM CLIENTES AS d WHERE d.CLICOD = c.CLICOD AND d.rowid <> c.rowid) ORDER BY CLICOD, rowid;
)sql";

} // namespace

class TestOdbc : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listAndWrites_data();
    void listAndWrites();
    void twinsLoseExactlyOne_data();
    void twinsLoseExactlyOne();
    void refusedBeforeAnyDriver_data();
    void refusedBeforeAnyDriver();
    void missingSources();
    void lockedByOtherProgram();
    void helperCrashesOrHangs_data();
    void helperCrashesOrHangs();
    void windowOverOdbc();

private:
    QString path_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestOdbc::initTestCase() {}

void TestOdbc::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->filePath("clientes.db");
    qunsetenv("VESK_ODBC_FAULT");
    data::odbc::Channel::setReplyWait(std::chrono::seconds(30));
}

void TestOdbc::cleanup() {
    qunsetenv("VESK_ODBC_FAULT");
    dir_.reset();
}

void TestOdbc::listAndWrites_data() {
    QTest::addColumn<QByteArray>("view");
    QTest::addColumn<QString>("firstKey");
    QTest::newRow("the view hands over the rowid") << QByteArray() << "1";
    QTest::newRow("the view hands over no key") << QByteArray(viewWithoutKey) << "";
}

// The list as the view gives it; Borrar and Cambiar change exactly the record behind a row; a code another client
// holds is refused and nothing changes.
void TestOdbc::listAndWrites() {
    QFETCH(QByteArray, view);
    QFETCH(QString, firstKey);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients + view);
    auto store = data::makeStore(sqliteDsn(path_));
    QVERIFY(dynamic_cast<data::OdbcStore*>(store.get()));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    QVERIFY2(status.ok(), qPrintable(status.message() + status.detail()));
    const auto key = [&](int n) { return firstKey.isEmpty() ? QString() : QString::number(n); };
    QCOMPARE(rows, (QStringList{key(1) + "|10|Ana Pérez|A", key(2) + "|10|Ana Pérez|A", key(3) + "|20|Luis Gil|B",
                                key(4) + "|20|Eva Ruiz|NULL", key(5) + "|20|Pilar Díaz|C"}));

    // Eva Ruiz, whose state is NULL, is deleted; no one else.
    QCOMPARE(store->deleteClient(rowOf(rows[3])).message(), QString());
    QCOMPARE(scalar(path_, "SELECT group_concat(CLINOM, ',') FROM CLIENTES ORDER BY rowid"),
             "Ana Pérez,Ana Pérez,Luis Gil,Pilar Díaz,Solo");
    // The same row again: that client is gone.
    QCOMPARE(store->deleteClient(rowOf(rows[3])).code(), Status::Code::RowChanged);

    bool found = true;
    QCOMPARE(store->findCode(30, found).message(), QString());
    QVERIFY(found);
    QCOMPARE(store->findCode(77, found).message(), QString());
    QVERIFY(!found);
    QCOMPARE(store->changeCode(rowOf(rows[2]), 30).code(), Status::Code::CodeTaken);
    QCOMPARE(store->changeCode(rowOf(rows[2]), 77).message(), QString());
    QCOMPARE(scalar(path_, "SELECT group_concat(CLICOD, ',') FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"),
             "10,10,77,20,30");
    QCOMPARE(store->changeCode(rowOf(rows[2]), 78).code(), Status::Code::RowChanged);
    QCOMPARE(store->changeCode(rowOf(rows[4]), 20.5).code(), Status::Code::BadCode);
}

void TestOdbc::twinsLoseExactlyOne_data() {
    QTest::addColumn<QByteArray>("view");
    QTest::newRow("keyed view") << QByteArray();
    QTest::newRow("view without key") << QByteArray(viewWithoutKey);
}

// Two records that hold the same values: one Borrar deletes one of them.
void TestOdbc::twinsLoseExactlyOne() {
    QFETCH(QByteArray, view);
    writeDatabase(path_, QByteArray(storeSchema) +
                             "INSERT INTO CLIENTES VALUES (10, 'Ana', 'A', NULL), (10, 'Ana', 'A', NULL);" + view);
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(store->deleteClient(rowOf(rows[1])).message(), QString());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "1");
}

void TestOdbc::refusedBeforeAnyDriver_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("a missing file") << "Driver={SQLite3};Database=@/falta.db" << int(Status::Code::NoFile)
                                    << "No existe el archivo";
    QTest::newRow("keyword in any case") << "driver={SQLite3};database=@/falta.db" << int(Status::Code::NoFile)
                                         << "No existe el archivo";
    QTest::newRow("a driver not installed") << "Driver={No Existe};Database=@/clientes.db"
                                            << int(Status::Code::NotDatabase) << "No se encuentra el controlador";
    QTest::newRow("a data source not defined")
        << "DSN=vesk_no_existe" << int(Status::Code::NotDatabase) << "No se encuentra el controlador";
}

// A file the connection string names must exist (some drivers make a missing one); a driver or data source that is
// not there is said so. No file is made either way.
void TestOdbc::refusedBeforeAnyDriver() {
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, message);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    name.replace("@", dir_->path());
    const QStringList before = QDir(dir_->path()).entryList(QDir::Files);
    auto store = data::makeStore(name);
    const Status status = store->open(Store::Source::Duplicates);
    QCOMPARE(int(status.code()), code);
    QVERIFY2(status.message().contains(message), qPrintable(status.message()));
    QVERIFY(!store->isOpen());
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), before);
}

// What the record sources lack is said in the store's own words.
void TestOdbc::missingSources() {
    writeDatabase(path_, "CREATE TABLE CLIENTES (CLICOD REAL, CLINOM TEXT);");
    auto store = data::makeStore(sqliteDsn(path_));
    Status status = store->open(Store::Source::Duplicates);
    QCOMPARE(status.code(), Status::Code::MissingSource);
    QVERIFY2(status.message().contains("VESK"), qPrintable(status.message()));
    status = store->open(Store::Source::Clients);
    QCOMPARE(status.code(), Status::Code::MissingField);
    QVERIFY2(status.message().contains("CLIES"), qPrintable(status.message()));
}

// Another program's write lock: the write reports the database busy and changes nothing.
void TestOdbc::lockedByOtherProgram() {
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    auto store = data::makeStore(sqliteDsn(path_) + ";Timeout=500");
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    QProcess other;
    other.start("sqlite3", {path_});
    QVERIFY(other.waitForStarted());
    other.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    QVERIFY(QTest::qWaitFor([&] { return other.readAllStandardOutput().contains("locked"); }, 5000));
    status = store->deleteClient(rowOf(rows[0]));
    QCOMPARE(status.code(), Status::Code::Busy);
    other.write("ROLLBACK;\n.quit\n");
    other.closeWriteChannel();
    QVERIFY(other.waitForFinished());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "6");
    QCOMPARE(store->deleteClient(rowOf(rows[0])).message(), QString());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "5");
}

void TestOdbc::helperCrashesOrHangs_data() {
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<QString>("message");
    QTest::newRow("crash") << QByteArray("crash:DELETE") << "ha terminado de forma inesperada";
    QTest::newRow("hang") << QByteArray("hang:DELETE") << "no ha respondido";
}

// A driver that crashes or hangs in a write: the call comes back within its bound, says so, and nothing is written;
// the store opens again after it.
void TestOdbc::helperCrashesOrHangs() {
    QFETCH(QByteArray, fault);
    QFETCH(QString, message);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    qputenv("VESK_ODBC_FAULT", fault);
    data::odbc::Channel::setReplyWait(std::chrono::milliseconds(1500));
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    status = store->deleteClient(rowOf(rows[0]));
    QCOMPARE(status.code(), Status::Code::ConnectionLost);
    QVERIFY2(status.message().contains(message), qPrintable(status.message()));
    QVERIFY(!store->isOpen());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "6");
    qunsetenv("VESK_ODBC_FAULT");
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    QCOMPARE(store->deleteClient(rowOf(rows[0])).message(), QString());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "5");
}

// The real window over an ODBC data source: its list, Borrar confirmed, Cambiar with the lookup.
void TestOdbc::windowOverOdbc() {
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    auto session = openSession(sqliteDsn(path_));
    QVERIFY(session);
    QCOMPARE(session->rows(), 5);
    QCOMPARE(session->cell(3, 1), "Eva Ruiz");
    session->clickRow(3);
    session->prompts.confirmAnswers.enqueue(true);
    QVERIFY(session->press(session->window.Command1));
    QCOMPARE(session->rows(), 4);
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Eva Ruiz'"), "0");
}

QTEST_MAIN(TestOdbc)
#include "tst_odbc.moc"
