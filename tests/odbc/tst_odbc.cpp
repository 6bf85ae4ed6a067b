#include "data/engines.h"
#include "data/names.h"
#include "data/odbc/channel.h"
#include "data/odbc/odbcstore.h"
#include "data/rowblock.h"
#include "tests/fixture.h"
#include "tests/immutable.h"
#include "tests/session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <optional>

using namespace vesk;
using namespace vesk::test;
using data::Row;
using data::Status;
using data::Store;

namespace {

// The SQLite ODBC driver as unixODBC has it registered (Debian's libsqliteodbc). Under wine that driver is a Linux
// library, given the Linux path of a file on Z:.
QString sqliteDsn(const QString& path) {
#ifdef _WIN32
    if (path.startsWith(QLatin1String("Z:"), Qt::CaseInsensitive))
        return QStringLiteral("Driver={SQLite3};Database=%1").arg(QDir::fromNativeSeparators(path.mid(2)));
#endif
    return QStringLiteral("Driver={SQLite3};Database=%1").arg(QDir::toNativeSeparators(path));
}

// The test's files. On Windows they are in the current folder: under wine that is the build tree on Z:, which the
// Linux driver reaches, and the Windows temporary folder (on C:) it does not.
std::unique_ptr<QTemporaryDir> temporaryFolder() {
#ifdef _WIN32
    return std::make_unique<QTemporaryDir>(QDir::current().filePath(QStringLiteral("tst_odbc-XXXXXX")));
#else
    return std::make_unique<QTemporaryDir>();
#endif
}

// The run through the 32-bit helper (tests/odbc/CMakeLists.txt) sets VESK_TEST_ODBC32.
const bool thirtyTwoBit =
    qEnvironmentVariableIsSet("VESK_TEST_ODBC32") && (data::odbc::Channel::preferThirtyTwoBit(true), true);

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
#ifndef _WIN32
    void readOnlyFile();
#endif
    void lockedByOtherProgram();
    void helperCrashesOrHangs_data();
    void helperCrashesOrHangs();
    void undoBringsBack_data();
    void undoBringsBack();
    void undoNeverDoubles();
    void unfinishedEntriesSettled_data();
    void unfinishedEntriesSettled();
    void journalGoesWithItsStore_data();
    void journalGoesWithItsStore();
    void windowOverOdbc();

private:
    QString path_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestOdbc::initTestCase() {
    // The run through the 32-bit helper reaches it and no other.
    if (thirtyTwoBit)
        QVERIFY2(data::odbc::Channel::program().endsWith(QLatin1String("vesk-odbc32.exe")),
                 qPrintable(data::odbc::Channel::program()));
}

void TestOdbc::init() {
    dir_ = temporaryFolder();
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
// not there, or a file that is not the driver's, is said so. No file is made or changed.
void TestOdbc::refusedBeforeAnyDriver() {
    QFETCH(QString, name);
    QFETCH(int, code);
    QFETCH(QString, message);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    QFile other(dir_->filePath("otro.db"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write(QByteArray(4096, 'x'));
    other.close();
    name.replace("@", dir_->path());
    const QStringList before = QDir(dir_->path()).entryList(QDir::Files);
    const QByteArray otherBefore = fileBytes(dir_->filePath("otro.db"));
    auto store = data::makeStore(name);
    const Status status = store->open(Store::Source::Duplicates);
    QCOMPARE(int(status.code()), code);
    QVERIFY2(status.message().contains(message), qPrintable(status.message()));
    QVERIFY(!store->isOpen());
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files), before);
    QCOMPARE(fileBytes(dir_->filePath("otro.db")), otherBefore);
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

#ifndef _WIN32
// A file that cannot be written: the list opens; Borrar says why and touches nothing, not even a journal.
void TestOdbc::readOnlyFile() {
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    const QByteArray before = fileBytes(path_);
    Immutable immutable(path_);
    QVERIFY(immutable.applied());
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    QCOMPARE(rows.size(), 5);
    status = store->deleteClient(rowOf(rows[0]));
    QCOMPARE(status.code(), Status::Code::ReadOnly);
    QVERIFY2(status.message().contains("solo lectura"), qPrintable(status.message()));
    QCOMPARE(fileBytes(path_), before);
    QVERIFY(!QFile::exists(path_ + "-diario"));
}
#endif

// Another program's write lock: the write waits for it as on the program's own stores (SQLite's driver would wait
// for 100 seconds, well past the helper's bound), reports the database busy and changes nothing.
void TestOdbc::lockedByOtherProgram() {
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    QProcess other;
    other.start(QStringLiteral(VESK_SQL_SHELL), {"-batch", path_});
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

// A driver that crashes or hangs in a write: the call comes back within its bound and says so; nothing is written,
// the entry it left is never offered for undoing, and the store opens again after it.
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
    QCOMPARE(status.code(), Status::Code::Uncertain);
    QVERIFY2(status.message().contains(message), qPrintable(status.message()));
    QVERIFY(!store->isOpen());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "6");
    qunsetenv("VESK_ODBC_FAULT");
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    std::optional<data::Change> change;
    QCOMPARE(store->lastChange(change, std::numeric_limits<qint64>::max()).message(), QString());
    QVERIFY(!change);
    QCOMPARE(store->deleteClient(rowOf(rows[0])).message(), QString());
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "5");
}

void TestOdbc::undoBringsBack_data() {
    listAndWrites_data();
}

// A Borrar undone brings the whole record back; a Cambiar undone, the old code. The journal is the file's own.
void TestOdbc::undoBringsBack() {
    QFETCH(QByteArray, view);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients + view);
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    QCOMPARE(store->journalNotice(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    const qint64 newest = std::numeric_limits<qint64>::max();

    QCOMPARE(store->deleteClient(rowOf(rows[1])).message(), QString()); // Ana Pérez, phone 222
    QVERIFY(QFileInfo(path_ + "-diario").isFile());
    std::optional<data::Change> change;
    QCOMPARE(store->lastChange(change, newest).message(), QString());
    QVERIFY(change);
    QCOMPARE(change->kind, data::Change::Kind::Deleted);
    QCOMPARE(change->name.toString(), "Ana Pérez");
    QCOMPARE(store->undo(*change).message(), QString());
    QCOMPARE(
        scalar(path_, "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Ana Pérez' AND CLITEL = '222' AND CLICOD = 10"),
        "1");
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES"), "6");
    QCOMPARE(store->lastChange(change, newest).message(), QString());
    QVERIFY(!change);

    QCOMPARE(store->changeCode(rowOf(rows[2]), 77).message(), QString()); // Luis Gil
    QCOMPARE(store->lastChange(change, newest).message(), QString());
    QVERIFY(change);
    QCOMPARE(change->kind, data::Change::Kind::CodeChanged);
    QCOMPARE(change->oldCode.toDouble(), 20.0);
    QCOMPARE(change->newCode.toDouble(), 77.0);
    QCOMPARE(store->undo(*change).message(), QString());
    QCOMPARE(scalar(path_, "SELECT CLICOD FROM CLIENTES WHERE CLINOM = 'Luis Gil'"), "20");
    QCOMPARE(store->undo(*change).code(), Status::Code::RowChanged); // undone already
}

// A client already back (a copy restored, another program) is not brought back twice.
void TestOdbc::undoNeverDoubles() {
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    const qint64 newest = std::numeric_limits<qint64>::max();
    QCOMPARE(store->deleteClient(rowOf(rows[3])).message(), QString()); // Eva Ruiz
    QVERIFY(execOn(path_, "INSERT INTO CLIENTES VALUES (20, 'Eva Ruiz', NULL, NULL)"));
    std::optional<data::Change> change;
    QCOMPARE(store->lastChange(change, newest).message(), QString());
    QVERIFY(change);
    status = store->undo(*change);
    QCOMPARE(status.code(), Status::Code::UndoRefused);
    QVERIFY2(status.message().contains("duplicaría"), qPrintable(status.message()));
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Eva Ruiz'"), "1");
}

void TestOdbc::unfinishedEntriesSettled_data() {
    QTest::addColumn<QByteArray>("storeSince");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("settled");
    QTest::newRow("the change reached the store") << QByteArray() << true << "done";
    QTest::newRow("it never did") << QByteArray(
                                         "INSERT INTO CLIENTES (rowid, CLICOD, CLINOM) VALUES (4, 20, 'Eva Ruiz')")
                                  << false << "not done";
}

// An entry a run left pending (ended between the store's commit and the entry's) is settled by what the store holds.
void TestOdbc::unfinishedEntriesSettled() {
    QFETCH(QByteArray, storeSince);
    QFETCH(bool, offered);
    QFETCH(QString, settled);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    auto store = data::makeStore(sqliteDsn(path_));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    Status status;
    const QStringList rows = readAll(*store, status);
    QCOMPARE(store->deleteClient(rowOf(rows[3])).message(), QString()); // Eva Ruiz
    QVERIFY(execOn(path_ + "-diario", "UPDATE entries SET state = 'pending', at = '2026-01-01T00:00:00Z'"));
    if (!storeSince.isEmpty())
        QVERIFY(execOn(path_, storeSince));
    std::optional<data::Change> change;
    QCOMPARE(store->lastChange(change, std::numeric_limits<qint64>::max()).message(), QString());
    QCOMPARE(bool(change), offered);
    QCOMPARE(scalar(path_ + "-diario", "SELECT state FROM entries"), settled);
}

void TestOdbc::journalGoesWithItsStore_data() {
    QTest::addColumn<bool>("copiedBesideAnother");
    QTest::newRow("moved with its file") << false;
    QTest::newRow("copied beside another file") << true;
}

// The journal offers its changes wherever it goes with its file, and never beside another file.
void TestOdbc::journalGoesWithItsStore() {
    QFETCH(bool, copiedBesideAnother);
    writeDatabase(path_, QByteArray(storeSchema) + duplicatedClients);
    {
        auto store = data::makeStore(sqliteDsn(path_));
        QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
        Status status;
        const QStringList rows = readAll(*store, status);
        QCOMPARE(store->deleteClient(rowOf(rows[3])).message(), QString()); // Eva Ruiz
    }
    const QString other = dir_->filePath("otro.db");
    if (copiedBesideAnother) {
        writeDatabase(other, QByteArray(storeSchema) + "INSERT INTO CLIENTES VALUES (5, 'Otro', 'X', NULL), (5, "
                                                       "'Otra', 'Y', NULL), (20, 'Eva Ruiz', NULL, NULL);");
        QVERIFY(QFile::copy(path_ + "-diario", other + "-diario"));
    } else {
        QVERIFY(QFile::rename(path_, other));
        QVERIFY(QFile::rename(path_ + "-diario", other + "-diario"));
    }
    auto store = data::makeStore(sqliteDsn(other));
    QCOMPARE(store->open(Store::Source::Duplicates).message(), QString());
    std::optional<data::Change> change;
    QCOMPARE(store->lastChange(change, std::numeric_limits<qint64>::max()).message(), QString());
    QCOMPARE(bool(change), !copiedBesideAnother);
}

// The real window over an ODBC data source: its list, Borrar confirmed, Ctrl+Z, and Cambiar with its lookup.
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
    QVERIFY(session->undo());
    QCOMPARE(session->rows(), 5);
    QCOMPARE(scalar(path_, "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Eva Ruiz'"), "1");

    // Cambiar: the lookup refuses a code a client holds, then takes a free one.
    session->clickRow(2); // Luis Gil
    session->prompts.textAnswers.enqueue("30");
    QVERIFY(session->press(session->window.Command3));
    QCOMPARE(session->prompts.alerts().size(), 1);
    QVERIFY2(session->prompts.alerts()[0].contains("ya existe"), qPrintable(session->prompts.alerts()[0]));
    session->clickRow(2);
    session->prompts.textAnswers.enqueue("77");
    QVERIFY(session->press(session->window.Command3));
    QCOMPARE(scalar(path_, "SELECT CLICOD FROM CLIENTES WHERE CLINOM = 'Luis Gil'"), "77");
    QCOMPARE(session->rows(), 4);
}

QTEST_MAIN(TestOdbc)
#include "tst_odbc.moc"
