// vesk-importar end to end on real Access files: what comes over against what mdb-export prints, the source left
// byte for byte as it was, and the faults that must leave no destination behind.

#include "convert/converter.h"
#include "convert/readingchild.h"
#include "convert/terminaloutput.h"
#include "convert/value.h"
#include "data/names.h"
#include "data/sqlite/kit.h"
#include "tests/convert/convertsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#include "convert/interrupt.h"

#include <fcntl.h>
#include <io.h>
#include <thread>
#include <vector>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vesk::convert;
using vesk::test::Cell;
using vesk::test::parseCsv;
using vesk::test::Run;
using vesk::test::run;

namespace {

// Folder of real Access files, its path compiled in by the build. The tests read from it and write
// edited or shortened copies into temporary folders of their own, so the shared samples stay as
// they are. When the folder is absent, REQUIRE_SAMPLES skips a test instead of failing it.
const QString samples = QStringLiteral(VESK_JET_SAMPLES);

// Reads the file through the hash instead of loading it whole. A file that cannot be opened gives
// an empty array, which is not the hash of an empty file.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// The folder of temporary files (where the reading's log goes) for a program started with `environment`.
void setTemporaryFolder(QProcessEnvironment& environment, const QString& folder) {
#ifdef _WIN32
    environment.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(folder));
    environment.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(folder));
#else
    environment.insert(QStringLiteral("TMPDIR"), folder);
#endif
}

// The logs that failed runs keep go to a folder of the test's own, not to the system's.
QProcessEnvironment withLogsApart() {
    // Being static, the folder is made on the first call, shared by the later runs and removed
    // when the test program ends. The environment is copied afresh on each call, so a caller may
    // change its copy without affecting other runs.
    static QTemporaryDir logs;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    setTemporaryFolder(environment, logs.path());
    return environment;
}

// The default argument is evaluated at each call that omits it. Tests that look into the log
// folder or need tight limits pass an environment from limitedReading() instead.
Run importer(const QStringList& arguments, const QProcessEnvironment& environment = withLogsApart()) {
    return run(QStringLiteral(VESK_IMPORTAR), arguments, environment);
}

// The reading's log goes to `logs`, and its limits are tight enough for a test.
QProcessEnvironment limitedReading(const QString& logs, int memoryMb, int stallMs) {
    // Both limits travel as environment variables, so the importer is run exactly as a user would
    // run it, with no test-only argument. Memory is given in megabytes and the stall limit in
    // milliseconds: 8192 and 500 let the process grow large but stop it after half a second
    // without progress.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    setTemporaryFolder(environment, logs);
    environment.insert(QStringLiteral("VESK_IMPORTAR_MEMORY_MB"), QString::number(memoryMb));
    environment.insert(QStringLiteral("VESK_IMPORTAR_STALL_MS"), QString::number(stallMs));
    return environment;
}

#ifdef _WIN32
// This test program run again as a child that converts as vesk-importar does, and ends outright once the last
// row is in ("terminar", with killedCode), or is interrupted from the console a second after it starts
// ("interrumpir"; wine cannot make the console send the event, so the child calls the handler as Windows would).
constexpr char childMode[] = "--hijo";
constexpr unsigned killedCode = 9;

// Starts this same executable with four arguments, the mode word first, which is the shape main()
// looks for before it hands control to Qt Test. If the child is not done in two minutes the result
// is a default Run, and the QProcess destructor ends the child. The exit code is an int, so
// callers that expect a Windows status compare it as unsigned.
Run convertingChild(const QString& how, const QString& source, const QString& destination, const QString& logs) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    setTemporaryFolder(environment, logs);
    environment.insert(QStringLiteral("VESK_IMPORTAR_MEMORY_MB"), QStringLiteral("1024"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(childMode), how, source, destination});
    if (!child.waitForFinished(120000))
        return {};
    return {child.exitCode(), QString::fromUtf8(child.readAllStandardOutput()),
            QString::fromUtf8(child.readAllStandardError())};
}
#endif

// Runs the importer to its end, as run() does, and gives the largest resident memory that it or any process it
// waited for (the reading child) reached; -1 on Windows, where the reading child is not the importer's to wait for.
Run measuredImporter(const QStringList& arguments, const QProcessEnvironment& environment, qint64* peakBytes) {
#ifdef _WIN32
    *peakBytes = -1;
    return run(QStringLiteral(VESK_IMPORTAR), arguments, environment);
#else
    // The output goes to files and not to pipes: the parent only polls for the end of the child
    // and reads nothing meanwhile, so a child that filled a pipe would block until the time limit.
    QTemporaryDir output;
    if (!output.isValid())
        return {};
    const QByteArray outPath = QFile::encodeName(output.filePath(QStringLiteral("out")));
    const QByteArray errPath = QFile::encodeName(output.filePath(QStringLiteral("err")));
    // This vector owns the bytes that argv and envp point into, so it has to stay alive and
    // unchanged until execve has run in the child. The program path and its arguments come first
    // and the environment entries after them.
    std::vector<QByteArray> strings{QByteArray(VESK_IMPORTAR)};
    for (const QString& argument : arguments)
        strings.push_back(QFile::encodeName(argument));
    const qsizetype argc = qsizetype(strings.size());
    for (const QString& entry : environment.toStringList())
        strings.push_back(entry.toLocal8Bit());
    std::vector<char*> argv;
    std::vector<char*> envp;
    // Entries below argc go to argv and the others to envp. With a source and a destination argc
    // is 3, so indexes 0 to 2 are the command line and index 3 is the first NAME=value entry. Each
    // list then needs the closing null pointer that execve stops at.
    for (qsizetype i = 0; i < qsizetype(strings.size()); ++i)
        (i < argc ? argv : envp).push_back(strings[size_t(i)].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // All strings and pointer lists are built before the fork, so the child only has to call open,
    // dup2, execve and _exit, which are allowed between fork and exec even if the parent has other
    // threads. Allocating memory there could deadlock on a lock that was held at the moment of the
    // fork.
    const pid_t child = fork();
    if (child == 0) {
        // O_CLOEXEC closes these two descriptors at execve, while the duplicates made by dup2 on
        // standard output and standard error do not carry the flag and stay open for the importer.
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit runs no destructors or exit handlers, so the child
        // cannot delete temporary folders that belong to the parent. Code 127 matches none of the
        // exit codes the tests expect, so the failure shows.
        _exit(127);
    }
    if (child < 0)
        return {};
    int status = 0;
    rusage usage{};
    QElapsedTimer clock;
    clock.start();
    // With WNOHANG wait4 gives 0 while the child still runs, so the loop looks every 10 ms until
    // it gives the child's id. After two minutes the child is killed and waited for once more, so
    // that no zombie stays behind, and the caller gets a default Run.
    while (wait4(child, &status, WNOHANG, &usage) != child) {
        if (clock.elapsed() > 120000) {
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
            return {};
        }
        usleep(10000);
    }
    *peakBytes = qint64(usage.ru_maxrss) * 1024;
    // A child ended by a signal has no exit code to report, so it gives a default Run like the
    // other failures here.
    if (!WIFEXITED(status))
        return {};
    QFile out(QFile::decodeName(outPath));
    QFile err(QFile::decodeName(errPath));
    if (!out.open(QIODevice::ReadOnly) || !err.open(QIODevice::ReadOnly))
        return {};
    return {WEXITSTATUS(status), QString::fromUtf8(out.readAll()), QString::fromUtf8(err.readAll())};
#endif
}

// A sample that cannot be read gives an empty array, and callers check for that before they edit
// or cut the bytes.
QByteArray sampleBytes(const QString& file) {
    QFile sample(QDir(samples).filePath(file));
    return sample.open(QIODevice::ReadOnly) ? sample.readAll() : QByteArray();
}

// The file is closed when the function returns, so an importer started afterwards finds the bytes
// on disk. An existing file is overwritten.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives a value the textual form that mdb-export output is compared with: bytes as upper-case
// hexadecimal, and reals with 17 significant digits, enough to tell any two doubles apart. NULL
// and empty text both become an empty string, so a caller that must tell them apart has to look at
// the kind as well.
QString cellText(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null:
        return {};
    case Value::Kind::Integer:
        return QString::number(v.integer);
    case Value::Kind::Real:
        return QString::number(v.real, 'g', 17);
    case Value::Kind::Text:
        return QString::fromUtf8(v.bytes);
    case Value::Kind::Blob:
        return QString::fromLatin1(v.bytes.toHex().toUpper());
    }
    return {};
}

// Opens a converted file for checking. The constructor does not report a failed opening; a test
// sees it through db.isOpen() or through the error text that column() returns.
struct Store {
    vesk::sqlite::Connection db;
    explicit Store(const QString& path) { db.open(path); }
    QStringList column(const QString& sql) const {
        QStringList values;
        vesk::sqlite::Statement query;
        // A statement that does not compile comes back as a single "error: ..." entry, so the
        // comparison in the test fails and prints SQLite's message instead of an empty list. Only
        // the first column of each row is returned, in the order the statement gives.
        if (query.prepare(db, sql.toUtf8()) != SQLITE_OK)
            return {QStringLiteral("error: ") + db.errorMessage()};
        while (query.step() == SQLITE_ROW)
            values.append(cellText(columnValue(query, 0)));
        return values;
    }
};

// A sample with values and names edited in place; the offsets are for testV2000.mdb unless said otherwise. Table1 holds
// two rows; the offsets below are where its data page (27) keeps the first row's A (compressed text, 9 bytes), B
// (UTF-16, 18 bytes), F (Double) and G (Date/Time), and the second row's E (Long Integer). Page 24 is Table1's
// definition.
class EditedSample {
public:
    // Holds the whole sample in memory. Edits change this copy alone, and write() puts it in a new
    // file, so the sample on disk is never touched. A missing sample leaves it empty, which
    // valid() reports.
    explicit EditedSample(const QString& file = QStringLiteral("testV2000.mdb"))
        : bytes_(sampleBytes(file)) {}

    bool valid() const { return !bytes_.isEmpty(); }

    // Overwrites a value of the same size, checking first that the expected one is there.
    bool setValue(const QString& field, const QByteArray& value) {
        // Offsets count from the start of the file. A1 is at 114649, which is 4057 bytes into page
        // 27 (27 * 4096 = 110592), and its 9 bytes end at 114658, where B1 begins. F1 and G1 are
        // neighbouring doubles, 8 bytes apart.
        static const QHash<QString, std::pair<qsizetype, QByteArray>> fields = {
            {QStringLiteral("A1"),
             {114649, QByteArray("\xff\xfe"
                                 "abcdefg")}},
            {QStringLiteral("B1"), {114658, QStringLiteral("hijklmnop").toUtf8()}},
            {QStringLiteral("F1"), {114625, real(444.555)}},
            {QStringLiteral("G1"), {114633, real(27293.0)}},
            {QStringLiteral("E2"), {114574, QByteArray(4, '\0')}},
            // In fixedNumericTestV2000.mdb: the memo col1 of table "test", kept in its row after 12 bytes.
            {QStringLiteral("col1"),
             {118766, QByteArray("\xff\xfe"
                                 "some data")}},
        };
        const auto [offset, before] = fields.value(field);
        // The table lists B1 as plain text, 9 bytes long, while the page holds 18 bytes of UTF-16,
        // so the expected bytes are rebuilt here. An unknown field yields an empty `before` and is
        // refused. Comparing the old bytes first means that a changed sample makes the test fail
        // at once instead of being corrupted at the wrong place.
        const QByteArray expected = field == QLatin1String("B1") ? utf16(QStringLiteral("hijklmnop")) : before;
        if (before.isEmpty() || value.size() != expected.size() || bytes_.mid(offset, expected.size()) != expected)
            return false;
        // The sizes are equal, so nothing after the value moves and the other offsets in the table
        // remain good for further edits.
        bytes_.replace(offset, value.size(), value);
        return true;
    }

    // Renames a column in the table definition, moving what follows its name and keeping the page's counts.
    bool renameColumn(const QString& from, const QString& to) {
        const qsizetype page = 24 * 4096;
        const QByteArray old = named(from);
        // Searches for the name together with its length prefix, so that "A" does not match the
        // start of a longer name. The search begins past the fixed start of the definition and
        // could run on into later pages, so the check below also refuses a match that ends beyond
        // the definition's recorded length.
        const qsizetype at = bytes_.indexOf(old, page + 0x60);
        const qint32 length = qFromLittleEndian<qint32>(bytes_.constData() + page + 8);
        if (at < 0 || at + old.size() > page + length)
            return false;
        const QByteArray renamed = named(to);
        // From "A" to "CLINOM" the entry grows from 4 to 14 bytes, so `grow` is 10: the
        // definition's length at byte 8 rises by 10 and the 16-bit count at byte 2 falls by 10.
        const qsizetype grow = renamed.size() - old.size();
        QByteArray definition = bytes_.mid(page, 4096);
        definition.replace(at - page, old.size(), renamed);
        // Cuts off the padding that the longer name pushed past the end of the page, so that the
        // following pages keep their numbers. This relies on the new name being no shorter than
        // the old one: the page put back must still be exactly 4096 bytes.
        definition.truncate(4096);
        qToLittleEndian<qint32>(length + qint32(grow), definition.data() + 8);
        qToLittleEndian<quint16>(quint16(qFromLittleEndian<quint16>(definition.constData() + 2) - grow),
                                 definition.data() + 2);
        bytes_.replace(page, 4096, definition);
        return true;
    }

    // Renames Table1 in the catalog: its 12 bytes of UTF-16 become the same length of compressed text.
    bool renameTable(const QByteArray& compressed) {
        // All occurrences in the file are replaced, not just the first. The size check keeps later
        // offsets in place, which matters because unusualNames() renames columns and sets a value
        // after this call.
        const QByteArray old = utf16(QStringLiteral("Table1"));
        if (compressed.size() != old.size() || !bytes_.contains(old))
            return false;
        bytes_.replace(old, compressed);
        return true;
    }

    // Moves the memo "col1" of fixedNumericTestV2000.mdb out of its row onto pages of its own, appended to the
    // file: one page, or a chain (each part led by the address of the next; `loop` makes the last lead back to the
    // first before the memo's length is reached).
    bool moveMemo(const QString& text, int parts, bool loop = false) {
        // The 12 bytes before the memo's text are its header: a length with flag bits, then the
        // address of the text. The value checked below, 0x8000000b, is the in-row flag in the top
        // bit plus 11, the two marker bytes and the nine letters of "some data".
        const qsizetype header = 118766 - 12;
        const QByteArray raw = utf16(text);
        if (bytes_.size() % 4096 != 0 || qFromLittleEndian<quint32>(bytes_.constData() + header) != 0x8000000bu)
            return false;
        // Since the file is a whole number of pages, its size divided by 4096 is the number that
        // the first appended page will have.
        const int first = int(bytes_.size() / 4096);
        const bool chained = parts > 1;
        // Flag 0x40000000 says that the text lies on one other page, and no flag says that it is a
        // chain. For a loop the recorded length is 2 bytes more than the pages hold, so a reader
        // that trusts it still wants data after the last part and follows the link back to the
        // first. A loop therefore needs at least two parts.
        qToLittleEndian<quint32>(quint32(raw.size() + (loop ? 2 : 0)) | (chained ? 0 : 0x40000000u),
                                 bytes_.data() + header);
        // An address keeps the page number above the low byte and the row number in the low byte.
        // The text is row 0 of its page, so page 100 gives 0x6400.
        qToLittleEndian<quint32>(quint32(first << 8), bytes_.data() + header + 4);
        // Rounds up so that the last part is never left with a remainder that does not fit: 10024
        // bytes in 3 parts make 3342, 3342 and 3340. A page has room for 4080 bytes of row, or
        // 4076 of text when each part starts with a link, and the caller must ask for enough parts
        // to stay within that.
        const qsizetype piece = (raw.size() + parts - 1) / parts;
        for (int part = 0; part < parts; ++part) {
            QByteArray row = raw.mid(part * piece, piece);
            if (chained) {
                // Each part leads to the page appended right after it. The last one carries 0,
                // which ends the chain, or the first page's number when a loop is wanted.
                const int next = part + 1 < parts ? first + part + 1 : (loop ? first : 0);
                QByteArray lead(4, '\0');
                qToLittleEndian<quint32>(quint32(next == 0 ? 0 : next << 8), lead.data());
                row.prepend(lead);
            }
            // A data page of one row at its end: type 1, "LVAL" where a table's page names its table.
            QByteArray page(4096, '\0');
            // The row is placed against the end of the page. A chained part of 3012 bytes makes a
            // row of 3016 with its link, so it starts at 1080. The free space recorded at byte 2
            // is then 1064, the gap after the 16 bytes used by the page header and its one row
            // offset.
            const qsizetype start = page.size() - row.size();
            page[0] = 1;
            page[1] = 1;
            qToLittleEndian<quint16>(quint16(start - 16), page.data() + 2);
            page.replace(4, 4, "LVAL");
            qToLittleEndian<quint16>(1, page.data() + 12);
            qToLittleEndian<quint16>(quint16(start), page.data() + 14);
            page.replace(start, row.size(), row);
            bytes_ += page;
        }
        return true;
    }

    bool write(const QString& path) const { return writeFile(path, bytes_); }

    // Copies the double as the machine holds it, and utf16() does the same with its characters.
    // The file wants both in little-endian order, so these helpers expect a little-endian machine.
    static QByteArray real(double value) {
        QByteArray bytes(8, '\0');
        std::memcpy(bytes.data(), &value, 8);
        return bytes;
    }
    static QByteArray utf16(const QString& text) {
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    }

private:
    // A column name as the definition stores it: its length in bytes, not characters, in 16 bits,
    // then the UTF-16 text. "A" becomes 02 00 41 00.
    static QByteArray named(const QString& name) {
        QByteArray bytes(2, '\0');
        qToLittleEndian<quint16>(quint16(name.size() * 2), bytes.data());
        return bytes + utf16(name);
    }

    QByteArray bytes_;
};

QString missingSamples() {
    return QStringLiteral("No están las muestras de Access en %1 (se esperan en ../shared/jet-samples junto al "
                          "repositorio).")
        .arg(samples);
}

// QSKIP returns from the function it is written in, so this stays a macro.
#define REQUIRE_SAMPLES()                                                                                              \
    do {                                                                                                               \
        if (!QDir(samples).exists())                                                                                   \
            QSKIP(qPrintable(missingSamples()));                                                                       \
    } while (false)

} // namespace

// Qt Test calls each _data slot first and then runs the slot of the same name once per row. Every
// test makes its own temporary folders, so the rows can run alone or in any order; what the runs
// share is the log folder of withLogsApart().
class TestConvertSamples : public QObject {
    Q_OBJECT

private slots:
    void matchesMdbExport_data();
    void matchesMdbExport();
    void faultsLeaveNoDestination_data();
    void faultsLeaveNoDestination();
    void damagedFilesContained_data();
    void damagedFilesContained();
    void damagedFileEndsSoonByDefault();
    void interruptedRunLeavesNoTrace_data();
    void interruptedRunLeavesNoTrace();
    void killedWhileLoading();
    void leftoversRemovedOnlyWhenOurs_data();
    void leftoversRemovedOnlyWhenOurs();
    void unusualValues_data();
    void unusualValues();
    void longMemos_data();
    void longMemos();
    void unusualNames_data();
    void unusualNames();
    void existingDestinationUntouched();
    void usage_data();
    void usage();
    void terminalOutput();
};

// A file can be added here without other changes, since the tables and columns expected are taken
// from the mdbtools output. The test does assume that the file has no CLIENTES table, because it
// requires that no view be created.
void TestConvertSamples::matchesMdbExport_data() {
    QTest::addColumn<QString>("file");
    for (const char* file : {"testV1997.mdb", "testV2000.mdb", "testV2007.accdb", "testV2010.accdb",
                             "queryTestV2000.mdb", "delTestV2000.mdb", "fixedNumericTestV2000.mdb"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

// Converts one sample and compares the result with what mdbtools reads from the same source: first
// the list of tables, then for each table the column names and every cell in row order.
void TestConvertSamples::matchesMdbExport() {
    QFETCH(QString, file);
    REQUIRE_SAMPLES();

    const QString source = QDir(samples).filePath(file);
    const QByteArray before = fileHash(source);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));

    const Run conversion = importer({source, destination});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(QStringLiteral("Verificado")), qPrintable(conversion.out));
    // The hash shows that the source's content did not change. The listing that follows includes
    // hidden files because the importer's temporary files begin with a dot and would otherwise go
    // unnoticed.
    QCOMPARE(fileHash(source), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("clientes.mdb")});

    Store store(destination);
    QVERIFY(store.db.isOpen());
    // scripts/setup.sh installs mdbtools: without it the comparison fails, it is never skipped.
    const Run listed = vesk::test::mdbTables(source);
    QVERIFY2(listed.exitCode == 0, "mdb-tables (mdbtools) is needed");
    QStringList expectedTables = listed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // mdb-tables lists the tables in an order of its own while the query sorts them by name, so
    // this side is sorted too before the lists are compared.
    expectedTables.sort();
    QCOMPARE(store.column(QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")),
             expectedTables);
    // None of the samples holds CLIENTES, so no view is made up.
    QCOMPARE(store.column(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'view'")),
             QStringList{QStringLiteral("0")});

    for (const QString& table : expectedTables) {
        const Run exported = vesk::test::mdbExport(source, table);
        QCOMPARE(exported.exitCode, 0);
        const QList<QList<Cell>> csv = parseCsv(exported.out);
        QVERIFY(!csv.isEmpty());

        QStringList header;
        for (const Cell& c : csv.first())
            header.append(c.text);
        QCOMPARE(store.column(QStringLiteral("SELECT name FROM pragma_table_info(%1)")
                                  .arg(QStringLiteral("'%1'").arg(QString(table).replace('\'', "''")))),
                 header);

        QStringList quoted;
        for (const QString& column : header)
            quoted.append(vesk::data::quoteIdentifier(column));
        // The comparison goes by position. The rows have to come back in the order of their row
        // ids, which must match the order in which mdb-export prints them.
        vesk::sqlite::Statement read;
        QCOMPARE(read.prepare(store.db, QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid")
                                            .arg(quoted.join(QLatin1Char(',')), vesk::data::quoteIdentifier(table))
                                            .toUtf8()),
                 SQLITE_OK);
        // Row 0 of the CSV is the header, so the count starts at 1. After the last row it must
        // equal the CSV's size: a table of two rows gives a CSV of 3 entries and ends with `row`
        // at 3. A smaller number would mean that rows were lost.
        qsizetype row = 1;
        for (; read.step() == SQLITE_ROW; ++row) {
            QVERIFY2(row < csv.size(), qPrintable(QStringLiteral("%1: more rows than mdb-export").arg(table)));
            const QList<Cell>& expected = csv.at(row);
            QCOMPARE(expected.size(), header.size());
            for (int c = 0; c < header.size(); ++c) {
                const Value got = columnValue(read, c);
                const Cell& want = expected.at(c);
                const QString where = QStringLiteral("%1.%2, row %3").arg(table, header.at(c)).arg(row);
                // Checked before the text because cellText() turns NULL into an empty string, and
                // a NULL stored in place of an empty text would otherwise pass.
                QVERIFY2((got.kind == Value::Kind::Null) == want.null, qPrintable(where));
                if (got.kind == Value::Kind::Real) {
                    const double oracle = want.text.toDouble();
                    // The oracle is a decimal text that was parsed back, so it may differ in the
                    // last digits. The margin is relative for numbers above 1 and absolute below:
                    // for 444.555 it is about 4.4e-12, and for 0.001 it is 1e-14.
                    QVERIFY2(std::fabs(got.real - oracle) <= 1e-14 * std::max(1.0, std::fabs(oracle)),
                             qPrintable(where + QStringLiteral(": ") + cellText(got) + " vs " + want.text));
                } else {
                    QVERIFY2(cellText(got) == want.text,
                             qPrintable(where + QStringLiteral(": ") + cellText(got) + " vs " + want.text));
                }
            }
        }
        QCOMPARE(row, csv.size());
    }
}

void TestConvertSamples::faultsLeaveNoDestination_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("not an Access file") << "text"
                                        << "no es una base de datos de Access";
    QTest::newRow("empty file") << "empty"
                                << "no es una base de datos de Access";
    QTest::newRow("an SQLite file") << "sqlite"
                                    << "no es una base de datos de Access";
    QTest::newRow("truncated inside a page") << "half"
                                             << "truncado";
    QTest::newRow("truncated at a page boundary") << "pages"
                                                  << "truncado o dañado";
    QTest::newRow("truncated to its first pages") << "head"
                                                  << "truncado";
    // A Jet 4 file whose version byte says Jet 3: libmdb would read a password out of the wrong bytes.
    QTest::newRow("Jet 4 with the version byte of Jet 3") << "version"
                                                          << "está dañado: su encabezado no corresponde";
    QTest::newRow("missing source") << "missing"
                                    << "No existe el archivo de origen";
}

// Builds the faulty source that `kind` names, runs the importer on it and checks the refusal: exit
// code 1, the expected message, nothing on standard output, and a folder that looks as it did
// before the run.
void TestConvertSamples::faultsLeaveNoDestination() {
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.mdb"));
    const auto write = [&](const QByteArray& bytes) {
        QFile file(source);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // A copy of a real file cut short.
    const auto cut = [&](qint64 bytes) {
        QFile whole(QDir(samples).filePath(QStringLiteral("testV2000.mdb")));
        // Refuses a length that is not shorter than the sample, so a row cannot pass as a
        // truncation when nothing was cut.
        return whole.open(QIODevice::ReadOnly) && bytes < whole.size() && write(whole.read(bytes));
    };
    if (kind == QLatin1String("text")) {
        QVERIFY(write("CLICOD;CLINOM;CLIES\n1001;Ferretería López;A\n"));
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(write({}));
    } else if (kind == QLatin1String("sqlite")) {
        // The length 16 is given so that the NUL closing SQLite's signature is kept. With the 4080
        // zero bytes the file is one full page of 4096.
        QVERIFY(write(QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\0')));
    } else if (kind == QLatin1String("version")) {
        REQUIRE_SAMPLES();
        QByteArray bytes = sampleBytes(QStringLiteral("testV2000.mdb"));
        // Makes sure that the sample really carries the Jet 4 mark before it is changed to 0, the
        // value Jet 3 files have there.
        QCOMPARE(bytes.at(0x14), '\x01');
        bytes[0x14] = '\0';
        QVERIFY(write(bytes));
    } else if (kind != QLatin1String("missing")) {
        REQUIRE_SAMPLES();
        // 1521664 is 371 pages and a half (371 * 4096 + 2048), so the cut falls inside a page. The
        // other two lengths are whole pages, and there the size alone gives no hint of a partial
        // page.
        const QHash<QString, qint64> lengths = {{QStringLiteral("half"), 1521664},
                                                {QStringLiteral("pages"), 200 * 4096},
                                                {QStringLiteral("head"), 10 * 4096}};
        QVERIFY(cut(lengths.value(kind)));
    }
    // Taken before the run because the listing differs by row: it holds the source file, or
    // nothing when the source is the thing missing.
    const QStringList sourceFiles = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);

    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    const Run conversion = importer({source, destination});
    QCOMPARE(conversion.exitCode, 1);
    QVERIFY2(conversion.err.contains(message), qPrintable(conversion.err));
    QVERIFY(conversion.out.isEmpty());
    QVERIFY(!QFile::exists(destination));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), sourceFiles); // no temporary file left either
}

void TestConvertSamples::damagedFilesContained_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("edit"); // cut: keep the first `page` pages; zero: blank page `page`; twice: repeat it
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("memoryMb");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<QString>("reason");
    // Each of these makes libmdb loop and allocate without end while it reads the catalog.
    const QString memory = QStringLiteral("agotar la memoria");
    QTest::newRow("Jet 3 cut to 46 pages") << "testV1997.mdb"
                                           << "cut" << 46 << 64 << 20000 << memory;
    QTest::newRow("Jet 3 cut to 47 pages") << "testV1997.mdb"
                                           << "cut" << 47 << 64 << 20000 << memory;
    QTest::newRow("Jet 3 page 46 blank") << "testV1997.mdb"
                                         << "zero" << 46 << 64 << 20000 << memory;
    QTest::newRow("Jet 3 page 48 blank") << "testV1997.mdb"
                                         << "zero" << 48 << 64 << 20000 << memory;
    QTest::newRow("Jet 3 page 45 twice") << "testV1997.mdb"
                                         << "twice" << 45 << 64 << 20000 << "dañado";
    // With room to allocate, the loop is caught by its sending nothing.
    QTest::newRow("stalls before the memory runs out") << "testV1997.mdb"
                                                       << "cut" << 46 << 8192 << 500 << "dejó de avanzar";
}

// Whatever libmdb does on a damaged file, the run ends soon with exit 1, one Spanish line, no destination, no
// temporary file, and libmdb's diagnostics in a bounded log that the message names.
void TestConvertSamples::damagedFilesContained() {
    // Applies one kind of damage to a copy and runs the importer with the row's limits. The limits
    // are what end a reading that would not end by itself, so each row also names the reason that
    // the message must give.
    QFETCH(QString, file);
    QFETCH(QString, edit);
    QFETCH(int, page);
    QFETCH(int, memoryMb);
    QFETCH(int, stallMs);
    QFETCH(QString, reason);
    REQUIRE_SAMPLES();
    QByteArray bytes = sampleBytes(file);
    QVERIFY(!bytes.isEmpty());
    // The byte at 0x14 is 0 in a Jet 3 file, whose pages are 2048 bytes, so cutting testV1997.mdb
    // to 46 pages leaves 94208 bytes. The check below requires that the page edited exists and
    // that more follows it, so that each edit really changes the file.
    const qsizetype pageSize = bytes.at(0x14) == 0 ? 2048 : 4096;
    QVERIFY(bytes.size() > (page + 1) * pageSize);
    if (edit == QLatin1String("cut"))
        bytes.truncate(page * pageSize);
    else if (edit == QLatin1String("zero"))
        bytes.replace(page * pageSize, pageSize, QByteArray(pageSize, '\0'));
    else
        bytes.insert((page + 1) * pageSize, bytes.mid(page * pageSize, pageSize));

    QTemporaryDir dir;
    QTemporaryDir logs;
    QVERIFY(dir.isValid() && logs.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.mdb"));
    QVERIFY(writeFile(source, bytes));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    QElapsedTimer clock;
    clock.start();
    const Run conversion = importer({source, destination}, limitedReading(logs.path(), memoryMb, stallMs));
    QCOMPARE(conversion.exitCode, 1);
    // A broad limit that catches a run that hangs, not a measure of speed. It is three times the
    // 20 seconds that most rows allow for a stall.
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(conversion.out.isEmpty());
    QVERIFY2(conversion.err.contains(QStringLiteral("dañado")) && conversion.err.contains(reason),
             qPrintable(conversion.err));
    // Exactly one line break and no "Warning" show that libmdb's own diagnostics did not leak into
    // what the user sees.
    QVERIFY2(conversion.err.count(QLatin1Char('\n')) == 1 && !conversion.err.contains(QStringLiteral("Warning")),
             qPrintable(conversion.err.left(2000)));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("origen.mdb")});

    const QStringList kept = QDir(logs.path()).entryList(QDir::Files);
    // A log is not demanded, but if one was kept there must be just one, named in the message with
    // the system's own separators so that the user can find it, and no larger than 16 MB.
    if (!kept.isEmpty()) {
        QCOMPARE(kept.size(), 1);
        QVERIFY2(conversion.err.contains(QDir::toNativeSeparators(logs.filePath(kept.first()))),
                 qPrintable(conversion.err));
        QVERIFY(QFileInfo(logs.filePath(kept.first())).size() <= 16 * 1024 * 1024);
    }
}

// Under the default limits, which a real file of any size stays far below, a damaged file on which libmdb
// allocates without end is stopped after some tens of megabytes, within seconds, not after a gigabyte.
void TestConvertSamples::damagedFileEndsSoonByDefault() {
    // Uses measuredImporter() because this test is about the peak of memory as well as the
    // outcome. The source is the first 104 pages of the sample, 425984 bytes.
    REQUIRE_SAMPLES();
    const QByteArray whole = sampleBytes(QStringLiteral("testV2010.accdb"));
    QVERIFY(whole.size() > 104 * 4096);
    QTemporaryDir dir;
    QTemporaryDir logs;
    QVERIFY(dir.isValid() && logs.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.accdb"));
    QVERIFY(writeFile(source, whole.left(104 * 4096)));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variables may be set in the environment the tests were started from, so they are removed
    // to make sure that the importer's built-in limits apply.
    environment.remove(QStringLiteral("VESK_IMPORTAR_MEMORY_MB"));
    environment.remove(QStringLiteral("VESK_IMPORTAR_STALL_MS"));
    setTemporaryFolder(environment, logs.path());

    QElapsedTimer clock;
    clock.start();
    qint64 peak = 0;
    const Run conversion = measuredImporter({source, dir.filePath(QStringLiteral("clientes.mdb"))}, environment, &peak);
    QCOMPARE(conversion.exitCode, 1);
    QVERIFY2(conversion.err.contains(QStringLiteral("dañado")) && conversion.err.contains(QStringLiteral("memoria")),
             qPrintable(conversion.err));
    // On Windows the peak is -1, meaning not measured, and this check is passed over. Elsewhere
    // the bound is 256 MB; the shift by 20 turns bytes into megabytes for the message.
    if (peak >= 0)
        QVERIFY2(peak < 256 * 1024 * 1024, qPrintable(QStringLiteral("%1 MB").arg(peak >> 20)));
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("origen.accdb")});
}

void TestConvertSamples::interruptedRunLeavesNoTrace_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("leftover"); // whether the killed run leaves its temporary file for the next to remove
#ifdef _WIN32
    QTest::newRow("Ctrl+Break") << "break" << false;
    QTest::newRow("killed") << "kill" << true;
#else
    QTest::newRow("SIGTERM") << "SIGTERM" << false;
    QTest::newRow("SIGINT") << "SIGINT" << false;
    QTest::newRow("SIGKILL") << "kill" << true;
#endif
}

// A run stopped while it reads (here: libmdb looping on a damaged file) removes its temporary file where it can;
// where it cannot, the next run for the same destination does.
void TestConvertSamples::interruptedRunLeavesNoTrace() {
    QFETCH(QString, how);
    QFETCH(bool, leftover);
    REQUIRE_SAMPLES();
    QTemporaryDir dir;
    QTemporaryDir logs;
    QVERIFY(dir.isValid() && logs.isValid());
    const QString damaged = dir.filePath(QStringLiteral("dañado.mdb"));
    // The same cut as the first row of damagedFilesContained(): it keeps libmdb busy long enough
    // for the run to be interrupted while it is still reading.
    QVERIFY(writeFile(damaged, sampleBytes(QStringLiteral("testV1997.mdb")).left(46 * 2048)));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));

    // Lists the destination's temporary files at the moment of the call, so it can be polled. The
    // Hidden flag is needed because their names begin with a dot.
    const auto temporaries = [&] {
        return QDir(dir.path()).entryList({QStringLiteral(".clientes.mdb-*.tmp")}, QDir::Files | QDir::Hidden);
    };
#ifdef _WIN32
    if (how == QLatin1String("break")) {
        const Run interrupted = convertingChild(QStringLiteral("interrumpir"), damaged, destination, logs.path());
        // STATUS_CONTROL_C_EXIT has its top bit set and is negative as an int, hence the
        // comparison as unsigned.
        QVERIFY2(uint(interrupted.exitCode) == uint(STATUS_CONTROL_C_EXIT), qPrintable(interrupted.err));
    } else
#endif
    {
        // On Windows this block is the else of the test above, and elsewhere it stands alone and
        // runs for every row. The limits are loose, 1024 MB and 30 seconds, to leave time for the
        // interruption to arrive before the importer gives up by itself.
        QProcess process;
        process.setProcessEnvironment(limitedReading(logs.path(), 1024, 30000));
        process.start(QStringLiteral(VESK_IMPORTAR), {damaged, destination});
        QVERIFY(process.waitForStarted());
        // Waits until the temporary file exists. Interrupting earlier could hit the run before it
        // had made anything to clean up, and the test would then prove nothing. The next line
        // makes sure that the run did not end meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(temporaries().size(), 1, 10000);
        QCOMPARE(process.state(), QProcess::Running);
        if (how == QLatin1String("kill"))
            process.kill();
#ifndef _WIN32
        else
            ::kill(pid_t(process.processId()), how == QLatin1String("SIGINT") ? SIGINT : SIGTERM);
#endif
        QVERIFY(process.waitForFinished(10000));
        // Also demanded for SIGTERM and SIGINT: after cleaning up, the importer must still die by
        // the signal, so that a calling shell or script sees an interrupted program and not one
        // that exited normally.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    }
    QCOMPARE(temporaries().size(), leftover ? 1 : 0);
    QVERIFY(!QFile::exists(destination));

    const Run next = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination},
                              limitedReading(logs.path(), 1024, 30000));
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    // The notice about an interrupted conversion must appear exactly when there was a leftover to
    // remove. After a clean interruption the next run has nothing to report.
    QCOMPARE(next.out.contains(QStringLiteral("conversión interrumpida")), leftover);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("clientes.mdb"), QStringLiteral("dañado.mdb")}));
}

// A run killed outright while it loads, once SQLite has had to write rows to the file (more than its page cache
// holds) but before anything is committed, leaves its temporary file; the next run for the same destination
// removes it.
void TestConvertSamples::killedWhileLoading() {
    REQUIRE_SAMPLES();
    EditedSample sample(QStringLiteral("fixedNumericTestV2000.mdb"));
    // Four million characters take 8388608 bytes in UTF-16. At 4076 bytes of text to a page,
    // rounded up, that makes 2059 pages, the most text each page can take beside its link.
    const QString text = QString(4 * 1024 * 1024, QLatin1Char('n'));
    QVERIFY(sample.moveMemo(text, int((text.size() * 2 + 4075) / 4076)));
    QTemporaryDir dir;
    QTemporaryDir logs;
    QVERIFY(dir.isValid() && logs.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.mdb"));
    QVERIFY(sample.write(source));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));

    // The conversion as vesk-importar runs it, killed once the table's last row is in.
#ifdef _WIN32
    const Run killed = convertingChild(QStringLiteral("terminar"), source, destination, logs.path());
    QVERIFY2(uint(killed.exitCode) == killedCode, qPrintable(killed.err));
#else
    // The conversion runs inside a fork of the test and not in the importer, because the moment of
    // the kill has to be chosen from the progress callback.
    const pid_t child = fork();
    if (child == 0) {
        qputenv("TMPDIR", QFile::encodeName(logs.path()));
        ConversionReport report;
        QString error;
        convertDatabase(
            source, destination,
            [](const QString&, quint64 done, quint64 total) {
                // The condition on `done` leaves out a report of 0 rows out of 0, which would also
                // satisfy done == total. SIGKILL cannot be caught, so no cleanup code runs, as in
                // a real abrupt end.
                if (done > 0 && done == total)
                    raise(SIGKILL);
            },
            &report, &error);
        // Reached only if the callback never killed the process. Exiting with 0 makes the
        // WIFSIGNALED check in the parent fail, and _exit avoids the destructors that would delete
        // the parent's temporary folders.
        std::fprintf(stderr, "not killed: %s\n", qPrintable(error));
        _exit(0);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
#endif
    const QStringList left =
        QDir(dir.path()).entryList({QStringLiteral(".clientes.mdb-*.tmp")}, QDir::Files | QDir::Hidden);
    QCOMPARE(left.size(), 1);
    // The memo comes to about 4 MB once stored, so a file above 1 MB shows that part of it was
    // written out. A small file would be the easier case of a run killed before its first real
    // write.
    QVERIFY(QFileInfo(dir.filePath(left.first())).size() > 1024 * 1024); // the rows reached the file

    const Run next = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination});
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    QVERIFY2(next.out.contains(QStringLiteral("conversión interrumpida")) && next.out.contains(left.first()),
             qPrintable(next.out));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("clientes.mdb"), QStringLiteral("origen.mdb")}));
}

void TestConvertSamples::leftoversRemovedOnlyWhenOurs_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("locked"); // held by a run that still writes it
    QTest::addColumn<bool>("removed");
    // The signature plus 84 zeros make 100 bytes, the size of SQLite's file header. Rows with this
    // content differ only in name and lock, so each shows one condition at a time; the seven
    // characters after the dash in the last row break the six-character pattern.
    const QByteArray sqlite = QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\0');
    QTest::newRow("abandoned store") << ".clientes.mdb-Ab12Cd.tmp" << sqlite << false << true;
    QTest::newRow("abandoned before its first write") << ".clientes.mdb-Ab12Cd.tmp" << QByteArray() << false << true;
    QTest::newRow("still being written") << ".clientes.mdb-Ab12Cd.tmp" << sqlite << true << false;
    QTest::newRow("another destination's") << ".otro.mdb-Ab12Cd.tmp" << sqlite << false << false;
    QTest::newRow("not a store") << ".clientes.mdb-Ab12Cd.tmp" << QByteArray("notas") << false << false;
    QTest::newRow("not our pattern") << ".clientes.mdb-Ab12Cd7.tmp" << sqlite << false << false;
}

// Places one candidate file beside the destination, locked or not, and runs a normal conversion.
// The conversion must succeed in every row, whether or not the candidate is removed, and its
// summary must name the file exactly when it was removed.
void TestConvertSamples::leftoversRemovedOnlyWhenOurs() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, locked);
    QFETCH(bool, removed);
    REQUIRE_SAMPLES();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    QVERIFY(writeFile(path, content));
#ifdef _WIN32
    // Held as a running conversion holds it: open for deletion by others, and locked on the byte it locks.
    HANDLE holder = INVALID_HANDLE_VALUE;
    if (locked) {
        holder =
            CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(holder != INVALID_HANDLE_VALUE);
        // One byte is locked at offset 0x7fffffff00000000, far beyond any real content. As the
        // file is opened with FILE_SHARE_DELETE, the sharing mode does not prevent its removal, so
        // only this lock can tell the importer that the file is in use.
        OVERLAPPED at{};
        at.OffsetHigh = 0x7fffffff;
        QVERIFY(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    }
    // The QVERIFY and QCOMPARE macros return from the function when they fail, so the handle is
    // closed by a guard. The guard copies `holder` and must therefore come after the handle has
    // been opened.
    const auto release = qScopeGuard([holder] {
        if (holder != INVALID_HANDLE_VALUE)
            CloseHandle(holder);
    });
#else
    QFile holder(path);
    QVERIFY(holder.open(QIODevice::ReadOnly));
    // The lock belongs to this open file and lasts until `holder` is destroyed at the end of the
    // test, so it is in force during the whole conversion. The file is opened in every row, which
    // shows that being open without a lock does not protect it.
    if (locked)
        QCOMPARE(flock(holder.handle(), LOCK_EX | LOCK_NB), 0);
#endif

    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    const Run conversion = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QCOMPARE(QFile::exists(path), !removed);
    QCOMPARE(conversion.out.contains(name), removed);
    QVERIFY(QFile::exists(destination));
}

// Every replacement has exactly the size of the value it overwrites, as setValue() demands: 18
// bytes for B1, 9 for A1, 11 for col1 and 8 for the doubles. An empty `stored` means that the
// conversion must be refused, and `summaryHas` is then looked for in the error.
void TestConvertSamples::unusualValues_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("stored"); // typeof() and the value as SQLite returns it
    QTest::addColumn<QString>("summaryHas");
    using E = EditedSample;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("text beyond the BMP") << "B1" << E::utf16(QString::fromUtf8("Hola 😀 ñ")) << "text Hola 😀 ñ"
                                         << "Verificado";
    // Compressed: "ab", a 00 to switch to two bytes a character, U+1F601, a 00 back, "c".
    QTest::newRow("compressed text with a pair") << "A1"
                                                 << QByteArray("\xff\xfe"
                                                               "a\0\x3d\xd8\x01\xde\0",
                                                               9)
                                                 << QString::fromUtf8("text a😁") << "Verificado";
    // The bytes 3d d8 01 de are the little-endian units D83D and DE01, which together are U+1F601.
    // The 00 before them leaves the one-byte form and the 00 after them returns to it for the
    // final "x".
    QTest::newRow("memo with a pair") << "col1"
                                      << QByteArray("\xff\xfe"
                                                    "Hi\0\x3d\xd8\x01\xde\0x",
                                                    11)
                                      << QString::fromUtf8("text Hi😁x") << "Verificado";
    // Five characters, a high surrogate with no low one after it, and three more letters: nine
    // units, the 18 bytes of B1. No valid UTF-8 exists for the lone half, so the run has to fail
    // instead of altering the text.
    QTest::newRow("lone surrogate refused") << "B1" << E::utf16(QStringLiteral("Hola ") + QChar(0xd83d) + "abc") << ""
                                            << "texto UTF-16 no válido";
    QTest::newRow("negative zero") << "F1" << E::real(-0.0) << "real 0.0"
                                   << "1 valor -0 guardado como 0";
    // The expected text ends in a space because the query joins the type, a space and an empty
    // string for NULL.
    QTest::newRow("not a number") << "F1" << E::real(nan) << "null "
                                  << "1 valor NaN guardado como NULL";
    QTest::newRow("infinity") << "F1" << E::real(std::numeric_limits<double>::infinity()) << "real Inf"
                              << "Verificado";
    // Access counts days from 1899-12-30, and before that day the fraction still runs forward in
    // time. So -657434.5 is day -657434, which is 0100-01-01, plus half a day, and not noon of the
    // day before.
    QTest::newRow("noon of year 100") << "G1" << E::real(-657434.5) << "text 0100-01-01T12:00:00"
                                      << "Verificado";
    // 1.5 seconds are rounded up to 2, and the summary counts the change.
    QTest::newRow("a second and a half") << "G1" << E::real(1.5 / 86400) << "text 1899-12-30T00:00:02"
                                         << "1 fecha con fracciones de segundo, redondeada al segundo";
    // Day 36526 is 2000-01-01, and the fraction is 86399.9991 seconds. Rounded, that is a full
    // day, so the date has to move on as well and not stop at 24:00:00.
    QTest::newRow("just before midnight") << "G1" << E::real(36526.99999999) << "text 2000-01-02T00:00:00"
                                          << "redondeada al segundo";
    QTest::newRow("before year 100") << "G1" << E::real(-657435.0) << ""
                                     << "fecha fuera del intervalo";
}

// Values the samples do not hold, written into a copy, must arrive as written (or be refused in Spanish).
void TestConvertSamples::unusualValues() {
    QFETCH(QString, field);
    QFETCH(QByteArray, raw);
    QFETCH(QString, stored);
    QFETCH(QString, summaryHas);
    REQUIRE_SAMPLES();
    // The flag selects the sample here and the table and column name further down, because col1 is
    // in another file than the other fields.
    const bool memo = field == QLatin1String("col1");
    EditedSample sample(memo ? QStringLiteral("fixedNumericTestV2000.mdb") : QStringLiteral("testV2000.mdb"));
    QVERIFY(sample.valid());
    QVERIFY(sample.setValue(field, raw));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.mdb"));
    QVERIFY(sample.write(source));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    const Run conversion = importer({source, destination});
    if (stored.isEmpty()) {
        QCOMPARE(conversion.exitCode, 1);
        QVERIFY2(conversion.err.contains(summaryHas), qPrintable(conversion.err));
        QVERIFY(!QFile::exists(destination));
        return;
    }
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(summaryHas), qPrintable(conversion.out));
    // The digit in a field's name is its row: "B1" is column B of the first row. The fields used
    // by this test are all in the first row, which is why the query reads only that one.
    const QString column = memo ? field : field.left(1);
    Store store(destination);
    // Asking for typeof() together with the value tells a real NULL from an empty text and a
    // number from its written form. coalesce() is needed because joining NULL to a string would
    // make the whole result NULL.
    QCOMPARE(store.column(QStringLiteral("SELECT typeof(%1) || ' ' || coalesce(%1, '') FROM %2 ORDER BY rowid "
                                         "LIMIT 1")
                              .arg(column, memo ? QStringLiteral("test") : QStringLiteral("Table1"))),
             QStringList{stored});
    // The text of a zero need not show its sign, so the double itself is read and its sign bit
    // examined. NULL is let through for the NaN row.
    if (column == QLatin1String("F")) {
        vesk::sqlite::Statement read;
        QCOMPARE(read.prepare(store.db, "SELECT F FROM Table1 ORDER BY rowid LIMIT 1"), SQLITE_OK);
        QCOMPARE(read.step(), SQLITE_ROW);
        QVERIFY(read.columnType(0) == SQLITE_NULL || !std::signbit(read.columnDouble(0)));
    }
}

// The text is 12 units longer than `length`, at two bytes each. So 1500 gives 3024 bytes, which
// fit on one page; 3000 gives 6024, two parts of 3012; and 5000 gives 10024, which needs three.
void TestConvertSamples::longMemos_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("loop");
    QTest::newRow("on a page of its own") << 1500 << 1 << false;
    QTest::newRow("along a chain of pages") << 3000 << 2 << false;
    QTest::newRow("along a longer chain") << 5000 << 3 << false;
    QTest::newRow("a chain that loops") << 5000 << 3 << true;
}

void TestConvertSamples::longMemos() {
    QFETCH(int, length);
    QFETCH(int, parts);
    QFETCH(bool, loop);
    REQUIRE_SAMPLES();
    EditedSample sample(QStringLiteral("fixedNumericTestV2000.mdb"));
    // The emoji near the start is a surrogate pair that must survive the change to UTF-8, and the
    // closing " fin" shows that the last part of the chain was read to its end.
    const QString text = QString::fromUtf8("Nota 😀 ") + QString(length, QLatin1Char('n')) + QStringLiteral(" fin");
    QVERIFY(sample.moveMemo(text, parts, loop));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.mdb"));
    QVERIFY(sample.write(source));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    const Run conversion = importer({source, destination});
    // The recorded length is never satisfied by one pass over the pages, so the reader must notice
    // the problem and stop. A memo that cannot be read fails the whole conversion and is not
    // stored cut short.
    if (loop) {
        QCOMPARE(conversion.exitCode, 1);
        QVERIFY2(conversion.err.contains(QStringLiteral("no se puede leer el memo")), qPrintable(conversion.err));
        QVERIFY(!QFile::exists(destination));
        return;
    }
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QCOMPARE(Store(destination).column(QStringLiteral("SELECT col1 FROM test")), QStringList{text});
}

void TestConvertSamples::unusualNames_data() {
    QTest::addColumn<QByteArray>("table");    // Table1's new name, as 12 bytes of compressed text
    QTest::addColumn<QStringList>("columns"); // renames, "from=to"
    QTest::addColumn<QString>("sqliteTable");
    QTest::addColumn<QString>("summaryHas");
    // Compressed "CLIENTE", a 00, and "S" in two bytes: 12 bytes like the UTF-16 "Table1".
    const QByteArray clientes("\xff\xfe"
                              "CLIENTE\0S\0",
                              12);
    QTest::newRow("CLIENTES with a column rowid")
        << clientes << QStringList{"E=CLICOD", "A=CLINOM", "B=CLIES", "D=rowid"} << "CLIENTES"
        << "vista por defecto";
    // SQLite ignores the case of column names, so ROWID hides the built-in name just as rowid
    // does.
    QTest::newRow("CLIENTES with a column ROWID")
        << clientes << QStringList{"E=CLICOD", "A=CLINOM", "B=CLIES", "D=ROWID"} << "CLIENTES"
        << "vista por defecto";
    QTest::newRow("CLIENTES without CLINOM") << clientes << QStringList{"E=CLICOD", "B=CLIES"} << "CLIENTES"
                                             << "vesk no abrirá este archivo: a la tabla CLIENTES le falta la "
                                                "columna CLINOM";
    QTest::newRow("a table SQLite reserves") << QByteArray("\xff\xfe"
                                                           "sqlite_tab")
                                             << QStringList{"D=rowid"} << "access_sqlite_tab"
                                             << "«sqlite_tab» se llama «access_sqlite_tab»";
}

// Names that are valid in Access but mean something else to SQLite: the copy is still exact, VESK hands over
// each client's true row id, and the summary says what changed or why vesk will not open the store.
void TestConvertSamples::unusualNames() {
    // Edits the sample in steps that keep the file's size, converts it, and checks that the table
    // arrives under its expected name. It then checks the row ids through the VESK view, where
    // that view can be made.
    QFETCH(QByteArray, table);
    QFETCH(QStringList, columns);
    QFETCH(QString, sqliteTable);
    QFETCH(QString, summaryHas);
    REQUIRE_SAMPLES();
    EditedSample sample;
    QVERIFY(sample.valid());
    QVERIFY(sample.renameTable(table));
    for (const QString& rename : columns)
        QVERIFY2(sample.renameColumn(rename.section('=', 0, 0), rename.section('=', 1)), qPrintable(rename));
    // Little-endian for 0x13de4355. With the same client code in both rows, the code cannot tell
    // them apart, and only the row id can.
    QVERIFY(sample.setValue(QStringLiteral("E2"), QByteArray("\x55\x43\xde\x13", 4))); // both rows 333333333
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("origen.mdb"));
    QVERIFY(sample.write(source));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    const Run conversion = importer({source, destination});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(summaryHas), qPrintable(conversion.out));

    Store store(destination);
    const QString quoted = vesk::data::quoteIdentifier(sqliteTable);
    QCOMPARE(store.column(QStringLiteral("SELECT count(*) FROM %1").arg(quoted)), QStringList{QStringLiteral("2")});
    // Takes the new name from the rename whose right side is rowid in any case, so the query below
    // uses the spelling of that row. When there is none, value(0) gives an empty string and the
    // check is passed over.
    const QString rowidColumn = columns.filter(QRegularExpression("=rowid$", QRegularExpression::CaseInsensitiveOption))
                                    .value(0)
                                    .section('=', 1);
    if (!rowidColumn.isEmpty())
        QCOMPARE(store.column(QStringLiteral("SELECT %1 FROM %2 ORDER BY _rowid_").arg(rowidColumn, quoted)),
                 (QStringList{QStringLiteral("222"), QStringLiteral("0")}));
    // The rows with four renames are the ones that have all of CLICOD, CLINOM and CLIES. There the
    // view must give 1 and 2 as row ids; 222 and 0 would mean that it had picked up the column of
    // that name.
    if (sqliteTable == QLatin1String("CLIENTES") && columns.size() == 4) {
        QCOMPARE(store.column(QStringLiteral("SELECT rowid FROM VESK")),
                 (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(store.column(QStringLiteral("SELECT CLINOM FROM VESK")),
                 (QStringList{QStringLiteral("abcdefg"), QStringLiteral("a")}));
    }
}

void TestConvertSamples::existingDestinationUntouched() {
    REQUIRE_SAMPLES();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    {
        // The inner block closes the file, so that its bytes are on disk before they are hashed
        // and before the importer starts.
        QFile existing(destination);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("los datos de otro día");
    }
    const QByteArray before = fileHash(destination);
    const Run conversion = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination});
    QCOMPARE(conversion.exitCode, 1);
    QVERIFY2(conversion.err.contains(QStringLiteral("ya existe")), qPrintable(conversion.err));
    // The file must keep its content, and the listing after this shows that no temporary file was
    // left beside it.
    QCOMPARE(fileHash(destination), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("clientes.mdb")});
}

// The exit codes tell the cases apart: 0 for help, 2 for a command line that cannot be used, and 1
// for a fault met once the arguments were accepted.
void TestConvertSamples::usage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says"); // on standard output for exit 0, on standard error otherwise
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Uso: vesk-importar [--] ORIGEN DESTINO";
    QTest::newRow("help tells of --") << QStringList{"-h"} << 0 << "vesk-importar -- -a.mdb b";
    QTest::newRow("one argument") << QStringList{"solo-uno.mdb"} << 2 << "se esperan dos argumentos";
    QTest::newRow("none") << QStringList{} << 2 << "se esperan dos argumentos";
    QTest::newRow("three") << QStringList{"a.mdb", "b", "c"} << 2 << "se esperan dos argumentos";
    QTest::newRow("unknown long option") << QStringList{"--verbose", "a.mdb", "b"} << 2
                                         << "opción desconocida «--verbose»";
    QTest::newRow("unknown short option") << QStringList{"-x", "a.mdb", "b"} << 2 << "opción desconocida «-x»";
    QTest::newRow("empty names") << QStringList{"", ""} << 2 << "no pueden estar vacíos";
    // After "--" a name may start with a dash: it is then looked for as a file.
    QTest::newRow("dashed source after --")
        << QStringList{"--", "-datos.mdb", "b"} << 1 << "No existe el archivo de origen «-datos.mdb»";
}

void TestConvertSamples::usage() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Started directly and not through importer(), because it needs an empty working directory of
    // its own: names such as "b" are relative, and a file made by mistake would show up in the
    // final listing.
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(VESK_IMPORTAR), arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2((exitCode == 0 ? out : err).contains(says), qPrintable(out + err));
    // Help goes only to standard output and errors only to standard error, so that output sent to
    // a file or a pipe never mixes the two.
    QVERIFY(exitCode == 0 ? err.isEmpty() : out.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The converter's text reaches a file or a pipe as its UTF-8 bytes, and, on Windows, a console as characters, whatever
// the console's code page.
void TestConvertSamples::terminalOutput() {
    const QString text = QStringLiteral("Atención: Orígenes → ñ, 2 filas");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("salida.txt"));
#ifdef _WIN32
    // Opened in binary so that the C library changes no bytes on Windows, since the file is
    // compared byte for byte below.
    std::FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(name.utf16()), L"wb");
#else
    std::FILE* file = std::fopen(QFile::encodeName(name).constData(), "wb");
#endif
    QVERIFY(file);
    {
        // The object lives in a block of its own so that it is gone before the FILE it writes to
        // is closed. The value returned by write() counts bytes and not characters.
        vesk::convert::TerminalOutput out(file);
        QVERIFY(!out.isTerminal());
        QCOMPARE(out.write(text.toUtf8()), text.toUtf8().size());
    }
    std::fclose(file);
    QFile written(name);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), text.toUtf8());
#ifdef _WIN32
    // A screen buffer of this process's console, or of one made for it.
    const auto newScreen = [] {
        return CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
    };
    HANDLE screen = newScreen();
    // AllocConsole fails when the process already has a console, so the second attempt lets go of
    // the current one and asks for a new one.
    if (screen == INVALID_HANDLE_VALUE && (AllocConsole() || (FreeConsole() && AllocConsole())))
        screen = newScreen();
    QVERIFY2(screen != INVALID_HANDLE_VALUE, qPrintable(qt_error_string(int(GetLastError()))));
    const UINT codePage = GetConsoleOutputCP();
    // Under code page 850 raw UTF-8 bytes would show as other characters, so the text can only
    // come out right if it is written to the console as characters. The guard below puts the
    // former page back even when a check fails.
    SetConsoleOutputCP(850);
    const auto restore = qScopeGuard([codePage] { SetConsoleOutputCP(codePage); });
    // From here on the descriptor owns the screen handle and the FILE owns the descriptor, so the
    // single fclose at the end closes all three. The screen must be read before that.
    std::FILE* console = _fdopen(_open_osfhandle(intptr_t(screen), _O_WRONLY), "w");
    QVERIFY(console);
    {
        vesk::convert::TerminalOutput out(console);
        QVERIFY(out.isTerminal());
        // Cut inside a character: its bytes wait for the rest.
        const QByteArray bytes = text.toUtf8();
        // "Atenci" is 6 bytes, so the cut is at 7, between the two bytes of "ó". The first write
        // must report all 7 bytes as taken although the last one cannot be shown yet.
        const qsizetype cut = bytes.indexOf("ó") + 1;
        QCOMPARE(out.write(bytes.left(cut)), cut);
        QCOMPARE(out.write(bytes.mid(cut)), bytes.size() - cut);
    }
    std::vector<wchar_t> shown(size_t(text.size()));
    DWORD read = 0;
    // Reads as many cells as the text has UTF-16 units, from the top left corner. This works
    // because each of its characters is a single unit and fills one cell.
    QVERIFY(ReadConsoleOutputCharacterW(screen, shown.data(), DWORD(shown.size()), COORD{0, 0}, &read));
    QCOMPARE(QString::fromWCharArray(shown.data(), int(read)), text);
    std::fclose(console);
#endif
}

#ifdef _WIN32
// The child of convertingChild.
int convertAsChild(const QString& how, const QString& source, const QString& destination) {
    // The running program is this test and not the importer, so the conversion has to be told
    // which executable to start for its reading child.
    vesk::convert::ReadingChild::setReadingProgram(QStringLiteral(VESK_IMPORTAR));
    const bool terminate = how == QLatin1String("terminar");
    // The thread stands in for the console, which calls its handler on a separate thread while the
    // main one is busy converting. It is detached because the process is expected to end before
    // anyone could join it.
    if (!terminate)
        std::thread([] {
            Sleep(1000);
            vesk::convert::InterruptGuard::consoleEvent(CTRL_BREAK_EVENT);
        }).detach();
    ConversionReport report;
    QString error;
    convertDatabase(
        source, destination,
        [terminate](const QString&, quint64 done, quint64 total) {
            // TerminateProcess ends the child on the spot, without destructors or exit handlers,
            // which is what leaves the temporary file behind for the next run to find.
            if (terminate && done > 0 && done == total)
                TerminateProcess(GetCurrentProcess(), killedCode);
        },
        &report, &error);
    // Reached only when the expected end did not come. The 0 returned matches neither killedCode
    // nor the interruption status, so the waiting test fails and shows this message.
    std::fprintf(stderr, "neither killed nor interrupted: %s\n", qPrintable(error));
    return 0;
}
#endif

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
#ifdef _WIN32
    const QStringList arguments = app.arguments();
    // Five arguments are the program, the mode word, the way to end, the source and the
    // destination. The check comes before qExec, which would try to read them as options and test
    // names of its own.
    if (arguments.size() == 5 && arguments.at(1) == QLatin1String(childMode))
        return convertAsChild(arguments.at(2), arguments.at(3), arguments.at(4));
#endif
    TestConvertSamples test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_convert_samples.moc"
