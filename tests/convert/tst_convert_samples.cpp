// vesk-importar end to end on real Access files: what comes over against what mdb-export prints, the source left
// byte for byte as it was, and the faults that must leave no destination behind.

#include "kit.h"
#include "value.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <cmath>
#include <csignal>
#include <sys/file.h>

using namespace vesk::convert;

namespace {

const QString samples = QStringLiteral(VESK_JET_SAMPLES);

struct Cell {
    bool null = true;
    QString text;
};

// RFC 4180 as mdb-export writes it: text-like fields in double quotes (inner quotes doubled), NULL as nothing.
QList<QList<Cell>> parseCsv(const QString& csv) {
    QList<QList<Cell>> rows;
    QList<Cell> row;
    Cell cell;
    bool any = false;
    for (qsizetype i = 0; i < csv.size(); ++i) {
        const QChar c = csv.at(i);
        if (c == QLatin1Char('"')) {
            cell.null = false;
            any = true;
            for (++i; i < csv.size(); ++i) {
                if (csv.at(i) == QLatin1Char('"')) {
                    if (i + 1 < csv.size() && csv.at(i + 1) == QLatin1Char('"')) {
                        cell.text += QLatin1Char('"');
                        ++i;
                        continue;
                    }
                    break;
                }
                cell.text += csv.at(i);
            }
        } else if (c == QLatin1Char(',')) {
            row.append(cell);
            cell = {};
            any = true;
        } else if (c == QLatin1Char('\n')) {
            row.append(cell);
            rows.append(row);
            row.clear();
            cell = {};
            any = false;
        } else if (c != QLatin1Char('\r')) {
            cell.null = false;
            cell.text += c;
            any = true;
        }
    }
    if (any) {
        row.append(cell);
        rows.append(row);
    }
    return rows;
}

QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

Run importer(const QStringList& arguments,
             const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return run(QStringLiteral(VESK_IMPORTAR), arguments, environment);
}

// The reading's log goes to `logs`, and its limits are tight enough for a test.
QProcessEnvironment limitedReading(const QString& logs, int memoryMb, int stallMs) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), logs);
    environment.insert(QStringLiteral("VESK_IMPORTAR_MEMORY_MB"), QString::number(memoryMb));
    environment.insert(QStringLiteral("VESK_IMPORTAR_STALL_MS"), QString::number(stallMs));
    return environment;
}

QByteArray sampleBytes(const QString& file) {
    QFile sample(QDir(samples).filePath(file));
    return sample.open(QIODevice::ReadOnly) ? sample.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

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

struct Store {
    vesk::sqlite::Connection db;
    explicit Store(const QString& path) { db.open(path); }
    QStringList column(const QString& sql) const {
        QStringList values;
        vesk::sqlite::Statement query;
        if (query.prepare(db, sql.toUtf8()) != SQLITE_OK)
            return {QStringLiteral("error: ") + db.errorMessage()};
        while (query.step() == SQLITE_ROW)
            values.append(cellText(columnValue(query, 0)));
        return values;
    }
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

class TestConvertSamples : public QObject {
    Q_OBJECT

private slots:
    void matchesMdbExport_data();
    void matchesMdbExport();
    void faultsLeaveNoDestination_data();
    void faultsLeaveNoDestination();
    void damagedFilesContained_data();
    void damagedFilesContained();
    void interruptedRunLeavesNoTrace_data();
    void interruptedRunLeavesNoTrace();
    void leftoversRemovedOnlyWhenOurs_data();
    void leftoversRemovedOnlyWhenOurs();
    void existingDestinationUntouched();
    void usage_data();
    void usage();
};

void TestConvertSamples::matchesMdbExport_data() {
    QTest::addColumn<QString>("file");
    for (const char* file : {"testV1997.mdb", "testV2000.mdb", "testV2007.accdb", "testV2010.accdb",
                             "queryTestV2000.mdb", "delTestV2000.mdb", "fixedNumericTestV2000.mdb"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

void TestConvertSamples::matchesMdbExport() {
    QFETCH(QString, file);
    REQUIRE_SAMPLES();
    const QString mdbExport = QStandardPaths::findExecutable(QStringLiteral("mdb-export"));
    const QString mdbTables = QStandardPaths::findExecutable(QStringLiteral("mdb-tables"));
    if (mdbExport.isEmpty() || mdbTables.isEmpty())
        QSKIP("Faltan mdb-export y mdb-tables (paquete mdbtools).");

    const QString source = QDir(samples).filePath(file);
    const QByteArray before = fileHash(source);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));

    const Run conversion = importer({source, destination});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QVERIFY2(conversion.out.contains(QStringLiteral("Verificado")), qPrintable(conversion.out));
    QCOMPARE(fileHash(source), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("clientes.mdb")});

    Store store(destination);
    QVERIFY(store.db.isOpen());
    QStringList expectedTables =
        run(mdbTables, {QStringLiteral("-1"), source}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    expectedTables.sort();
    QCOMPARE(store.column(QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")),
             expectedTables);
    // None of the samples holds CLIENTES, so no view is made up.
    QCOMPARE(store.column(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'view'")),
             QStringList{QStringLiteral("0")});

    const QString iso = QStringLiteral("%Y-%m-%dT%H:%M:%S");
    for (const QString& table : expectedTables) {
        const Run exported = run(mdbExport, {QStringLiteral("-D"), iso, QStringLiteral("-T"), iso, QStringLiteral("-b"),
                                             QStringLiteral("hex"), source, table});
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
            quoted.append(vesk::sqlite::quoteIdentifier(column));
        vesk::sqlite::Statement read;
        QCOMPARE(read.prepare(store.db, QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid")
                                            .arg(quoted.join(QLatin1Char(',')), vesk::sqlite::quoteIdentifier(table))
                                            .toUtf8()),
                 SQLITE_OK);
        qsizetype row = 1;
        for (; read.step() == SQLITE_ROW; ++row) {
            QVERIFY2(row < csv.size(), qPrintable(QStringLiteral("%1: more rows than mdb-export").arg(table)));
            const QList<Cell>& expected = csv.at(row);
            QCOMPARE(expected.size(), header.size());
            for (int c = 0; c < header.size(); ++c) {
                const Value got = columnValue(read, c);
                const Cell& want = expected.at(c);
                const QString where = QStringLiteral("%1.%2, row %3").arg(table, header.at(c)).arg(row);
                QVERIFY2((got.kind == Value::Kind::Null) == want.null, qPrintable(where));
                if (got.kind == Value::Kind::Real) {
                    const double oracle = want.text.toDouble();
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
    QTest::newRow("missing source") << "missing"
                                    << "No existe el archivo de origen";
}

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
        return whole.open(QIODevice::ReadOnly) && bytes < whole.size() && write(whole.read(bytes));
    };
    if (kind == QLatin1String("text")) {
        QVERIFY(write("CLICOD;CLINOM;CLIES\n1001;Ferretería López;A\n"));
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(write({}));
    } else if (kind == QLatin1String("sqlite")) {
        QVERIFY(write(QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\0')));
    } else if (kind != QLatin1String("missing")) {
        REQUIRE_SAMPLES();
        const QHash<QString, qint64> lengths = {{QStringLiteral("half"), 1521664},
                                                {QStringLiteral("pages"), 200 * 4096},
                                                {QStringLiteral("head"), 10 * 4096}};
        QVERIFY(cut(lengths.value(kind)));
    }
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
                                           << "cut" << 46 << 256 << 20000 << memory;
    QTest::newRow("Jet 3 cut to 47 pages") << "testV1997.mdb"
                                           << "cut" << 47 << 256 << 20000 << memory;
    QTest::newRow("Jet 3 page 46 blank") << "testV1997.mdb"
                                         << "zero" << 46 << 256 << 20000 << memory;
    QTest::newRow("Jet 3 page 48 blank") << "testV1997.mdb"
                                         << "zero" << 48 << 256 << 20000 << memory;
    QTest::newRow("Jet 3 page 45 twice") << "testV1997.mdb"
                                         << "twice" << 45 << 256 << 20000 << "dañado";
    // With room to allocate, the loop is caught by its sending nothing.
    QTest::newRow("stalls before the memory runs out") << "testV1997.mdb"
                                                       << "cut" << 46 << 8192 << 500 << "dejó de avanzar";
}

// Whatever libmdb does on a damaged file, the run ends soon with exit 1, one Spanish line, no destination, no
// temporary file, and libmdb's diagnostics in a bounded log that the message names.
void TestConvertSamples::damagedFilesContained() {
    QFETCH(QString, file);
    QFETCH(QString, edit);
    QFETCH(int, page);
    QFETCH(int, memoryMb);
    QFETCH(int, stallMs);
    QFETCH(QString, reason);
    REQUIRE_SAMPLES();
    QByteArray bytes = sampleBytes(file);
    QVERIFY(!bytes.isEmpty());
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
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(conversion.out.isEmpty());
    QVERIFY2(conversion.err.contains(QStringLiteral("dañado")) && conversion.err.contains(reason),
             qPrintable(conversion.err));
    QVERIFY2(conversion.err.count(QLatin1Char('\n')) == 1 && !conversion.err.contains(QStringLiteral("Warning")),
             qPrintable(conversion.err.left(2000)));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("origen.mdb")});

    const QStringList kept = QDir(logs.path()).entryList(QDir::Files);
    if (!kept.isEmpty()) {
        QCOMPARE(kept.size(), 1);
        QVERIFY2(conversion.err.contains(logs.filePath(kept.first())), qPrintable(conversion.err));
        QVERIFY(QFileInfo(logs.filePath(kept.first())).size() <= 16 * 1024 * 1024);
    }
}

void TestConvertSamples::interruptedRunLeavesNoTrace_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("leftover"); // whether the killed run leaves its temporary file for the next to remove
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGKILL") << int(SIGKILL) << true;
}

// A run stopped while it reads (here: libmdb looping on a damaged file) removes its temporary file where it can;
// where it cannot, the next run for the same destination does.
void TestConvertSamples::interruptedRunLeavesNoTrace() {
    QFETCH(int, signal);
    QFETCH(bool, leftover);
    REQUIRE_SAMPLES();
    QTemporaryDir dir;
    QTemporaryDir logs;
    QVERIFY(dir.isValid() && logs.isValid());
    const QString damaged = dir.filePath(QStringLiteral("dañado.mdb"));
    QVERIFY(writeFile(damaged, sampleBytes(QStringLiteral("testV1997.mdb")).left(46 * 2048)));
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));

    QProcess process;
    process.setProcessEnvironment(limitedReading(logs.path(), 1024, 30000));
    process.start(QStringLiteral(VESK_IMPORTAR), {damaged, destination});
    QVERIFY(process.waitForStarted());
    const auto temporaries = [&] {
        return QDir(dir.path()).entryList({QStringLiteral(".clientes.mdb-*.tmp")}, QDir::Files | QDir::Hidden);
    };
    QTRY_COMPARE_WITH_TIMEOUT(temporaries().size(), 1, 10000);
    QCOMPARE(process.state(), QProcess::Running);
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(temporaries().size(), leftover ? 1 : 0);
    QVERIFY(!QFile::exists(destination));

    const Run next = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination});
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    QCOMPARE(next.out.contains(QStringLiteral("conversión interrumpida")), leftover);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("clientes.mdb"), QStringLiteral("dañado.mdb")}));
}

void TestConvertSamples::leftoversRemovedOnlyWhenOurs_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("locked"); // held by a run that still writes it
    QTest::addColumn<bool>("removed");
    const QByteArray sqlite = QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\0');
    QTest::newRow("abandoned store") << ".clientes.mdb-Ab12Cd.tmp" << sqlite << false << true;
    QTest::newRow("abandoned before its first write") << ".clientes.mdb-Ab12Cd.tmp" << QByteArray() << false << true;
    QTest::newRow("still being written") << ".clientes.mdb-Ab12Cd.tmp" << sqlite << true << false;
    QTest::newRow("another destination's") << ".otro.mdb-Ab12Cd.tmp" << sqlite << false << false;
    QTest::newRow("not a store") << ".clientes.mdb-Ab12Cd.tmp" << QByteArray("notas") << false << false;
    QTest::newRow("not our pattern") << ".clientes.mdb-Ab12Cd7.tmp" << sqlite << false << false;
}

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
    QFile holder(path);
    QVERIFY(holder.open(QIODevice::ReadOnly));
    if (locked)
        QCOMPARE(flock(holder.handle(), LOCK_EX | LOCK_NB), 0);

    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    const Run conversion = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination});
    QVERIFY2(conversion.exitCode == 0, qPrintable(conversion.err));
    QCOMPARE(QFile::exists(path), !removed);
    QCOMPARE(conversion.out.contains(name), removed);
    QVERIFY(QFile::exists(destination));
}

void TestConvertSamples::existingDestinationUntouched() {
    REQUIRE_SAMPLES();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString destination = dir.filePath(QStringLiteral("clientes.mdb"));
    {
        QFile existing(destination);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("los datos de otro día");
    }
    const QByteArray before = fileHash(destination);
    const Run conversion = importer({QDir(samples).filePath(QStringLiteral("testV2000.mdb")), destination});
    QCOMPARE(conversion.exitCode, 1);
    QVERIFY2(conversion.err.contains(QStringLiteral("ya existe")), qPrintable(conversion.err));
    QCOMPARE(fileHash(destination), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("clientes.mdb")});
}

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
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(VESK_IMPORTAR), arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2((exitCode == 0 ? out : err).contains(says), qPrintable(out + err));
    QVERIFY(exitCode == 0 ? err.isEmpty() : out.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(TestConvertSamples)
#include "tst_convert_samples.moc"
