// Measures the program against the bare engine doing the same SQL work, at several store sizes.
// Usage: vesk_bench [--sizes 10000,100000,1000000] [--json FILE] [--reps N]
#include "engine.h"
#include "store.h"

#include "existecli.h"
#include "grid.h"
#include "prompts.h"
#include "recordset.h"
#include "vesk.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

using namespace vesk;
using namespace vesk::bench;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

[[noreturn]] void fail(const QString& why) {
    std::fprintf(stderr, "vesk_bench: %s\n", qPrintable(why));
    std::exit(2);
}

// Answers every prompt as the user measured would: yes to "Borrar", the next code to "Cambiar".
class AnsweringPrompts : public ui::Prompts {
public:
    QString nextCode;
    QStringList alerts;

    bool confirm(QWidget*, const QString&, const QString&) override { return true; }
    QString askText(QWidget*, const QString&, const QString&) override { return nextCode; }
    void alert(QWidget*, const QString& title, const QString& text, const QString& = {}) override {
        alerts.append(title + ": " + text);
    }
};

// Notes when a widget has been painted.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

void processUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The program as the user starts it: the window, its data sources and the lookup holder.
struct Program {
    explicit Program(const QString& path)
        : existecli(path) {}
    AnsweringPrompts prompts;
    lookup::ExistecliHolder existecli;
    std::unique_ptr<ui::Vesk> window;

    data::Recordset& duplicates() { return window->Data1->recordset(); }
    int shownRows() { return window->DBGrid1->model()->rowCount(); }
    void waitUntilRead() {
        processUntil([this] { return !duplicates().isReading(); });
    }
};

// After the engine's own change, the window reads the list again (not measured), as it would on a user's
// next command.
void refresh(Program& program) {
    if (const data::Status status = program.window->Data1->Refresh(); !status.ok())
        fail(status.message());
    program.waitUntilRead();
}

sqlite3* connectionHandle(const QString& connection) {
    const QVariant handle = QSqlDatabase::database(connection, false).driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        fail(QStringLiteral("no SQLite handle behind ") + connection);
    return *static_cast<sqlite3* const*>(handle.constData());
}

struct WindowTimes {
    double firstMs = 0;
    double allMs = 0;
    int rows = 0;
};

// From creating the window to the grid's first paint with rows, and on to every row read.
WindowTimes openWindow(Program& program, const QString& path) {
    WindowTimes times;
    const auto start = Clock::now();
    program.window = std::make_unique<ui::Vesk>(path, program.prompts, program.existecli);
    PaintWatch watch(program.window->DBGrid1->viewport());
    if (!program.window->load())
        fail(QStringLiteral("the window did not open: ") + program.prompts.alerts.join(QLatin1Char('\n')));
    program.window->show();
    processUntil([&] { return watch.painted; });
    if (program.shownRows() == 0)
        fail(QStringLiteral("the grid was painted without rows"));
    times.firstMs = msSince(start);
    program.waitUntilRead();
    times.allMs = msSince(start);
    times.rows = program.shownRows();
    return times;
}

struct Result {
    QString measure;
    QString unit;
    int clients = 0;
    int viewRows = 0;
    double program = 0;
    double floor = 0;
    int reps = 0;
    QString note;
    double ratio() const { return floor > 0 ? program / floor : 0; }
};

struct Sample {
    std::vector<double> program, floor;
};

QList<Result> measureSize(const QString& path, int clients, int reps) {
    QList<Result> results;

    // Open and full list, program and floor taking turns after one warm-up each.
    Sample open, all;
    int viewRows = 0;
    constexpr int firstScreen = 40;
    for (int rep = -1; rep < reps; ++rep) {
        Program program(path);
        const WindowTimes window = openWindow(program, path);
        program.window.reset();
        const Engine::Reading floor = Engine::openAndRead(path, firstScreen);
        if (floor.rows < 0)
            fail(QStringLiteral("the engine could not read VESK"));
        if (floor.rows != window.rows)
            fail(QStringLiteral("the window shows %1 rows, the view has %2").arg(window.rows).arg(floor.rows));
        viewRows = floor.rows;
        if (rep < 0)
            continue;
        open.program.push_back(window.firstMs);
        open.floor.push_back(floor.firstMs);
        all.program.push_back(window.allMs);
        all.floor.push_back(floor.allMs);
    }
    const auto add = [&](const QString& measure, const QString& unit, const Sample& sample, const QString& note) {
        results.append({measure, unit, clients, viewRows, median(sample.program), median(sample.floor),
                        int(sample.program.size()), note});
    };
    add(QStringLiteral("open"), QStringLiteral("ms"), open,
        QStringLiteral("window created to first rows painted / engine: open, first %1 rows").arg(firstScreen));
    add(QStringLiteral("full list"), QStringLiteral("ms"), all,
        QStringLiteral("window created to every VESK row read / engine: open, every row"));

    // The commands on one open window; the engine works on the same file from a connection of its own.
    Program program(path);
    openWindow(program, path);
    Engine engine;
    if (!engine.open(path))
        fail(engine.error());
    // The lookup holder opens on its first use; the commands are measured once it has.
    program.existecli.get().isCodeTaken(0);

    Sample borrar, cambiar;
    qint64 freeCode = 2000000000;
    for (int rep = -1; rep < reps; ++rep) {
        program.duplicates().setPosition(program.shownRows() / 2);
        const int before = program.shownRows();
        auto start = Clock::now();
        program.window->Command1_Click();
        program.waitUntilRead();
        const double programMs = msSince(start);
        if (program.shownRows() >= before || !program.prompts.alerts.isEmpty())
            fail(QStringLiteral("Borrar did not delete: ") + program.prompts.alerts.join(QLatin1Char('\n')));

        const Engine::Row row = engine.rowAt(engine.readAll() / 2);
        start = Clock::now();
        if (!engine.deleteAndReread(row))
            fail(QStringLiteral("the engine's delete failed: ") + engine.error());
        const double floorMs = msSince(start);
        refresh(program);
        if (rep >= 0) {
            borrar.program.push_back(programMs);
            borrar.floor.push_back(floorMs);
        }
    }
    for (int rep = -1; rep < reps; ++rep) {
        program.duplicates().setPosition(program.shownRows() / 2);
        const int before = program.shownRows();
        program.prompts.nextCode = QString::number(++freeCode);
        auto start = Clock::now();
        program.window->Command3_Click();
        program.waitUntilRead();
        const double programMs = msSince(start);
        if (program.shownRows() >= before || !program.prompts.alerts.isEmpty())
            fail(QStringLiteral("Cambiar did not save: ") + program.prompts.alerts.join(QLatin1Char('\n')));

        const Engine::Row row = engine.rowAt(engine.readAll() / 2);
        start = Clock::now();
        if (!engine.changeAndReread(row, ++freeCode))
            fail(QStringLiteral("the engine's change failed: ") + engine.error());
        const double floorMs = msSince(start);
        refresh(program);
        if (rep >= 0) {
            cambiar.program.push_back(programMs);
            cambiar.floor.push_back(floorMs);
        }
    }
    add(QStringLiteral("Borrar"), QStringLiteral("ms"), borrar,
        QStringLiteral("confirm, delete, list read again in full"));
    add(QStringLiteral("Cambiar"), QStringLiteral("ms"), cambiar,
        QStringLiteral("lookup, save in one transaction, list read again in full"));

    // The lookup alone: codes held and codes free, in turn.
    std::vector<qint64> codes;
    for (int i = 0; i < 500; ++i) {
        codes.push_back(1000 + (qint64(i) * 7919) % clients);
        codes.push_back(clients + 5000 + i);
    }
    Sample lookups, lookupsKept;
    for (int rep = -1; rep < reps; ++rep) {
        auto start = Clock::now();
        int taken = 0;
        for (qint64 code : codes) {
            const lookup::Existecli::Answer answer = program.existecli.get().isCodeTaken(double(code));
            if (!answer.status.ok())
                fail(answer.status.message());
            taken += answer.taken;
        }
        const double programUs = msSince(start) * 1000 / codes.size();
        start = Clock::now();
        int floorTaken = 0;
        for (qint64 code : codes)
            floorTaken += engine.lookup(code);
        const double floorUs = msSince(start) * 1000 / codes.size();
        start = Clock::now();
        int keptTaken = 0;
        for (qint64 code : codes)
            keptTaken += engine.lookupKept(code);
        const double keptUs = msSince(start) * 1000 / codes.size();
        if (taken != floorTaken || taken != keptTaken)
            fail(QStringLiteral("the lookup found %1 codes, the engine %2").arg(taken).arg(floorTaken));
        if (rep >= 0) {
            lookups.program.push_back(programUs);
            lookups.floor.push_back(floorUs);
            lookupsKept.program.push_back(programUs);
            lookupsKept.floor.push_back(keptUs);
        }
    }
    add(QStringLiteral("lookup"), QStringLiteral("us"), lookups,
        QStringLiteral("one code, held or free / engine: one probe, prepared for it"));
    add(QStringLiteral("lookup (kept)"), QStringLiteral("us"), lookupsKept,
        QStringLiteral("the same / engine: one probe from a statement prepared once and kept"));

    // What the lookup asks the engine, and how the engine answers it.
    const QStringList asked = statementsRun(connectionHandle(program.existecli.get().Data1.connectionName()),
                                            [&] { program.existecli.get().isCodeTaken(double(codes.front())); });
    QStringList plans;
    for (const QString& sql : asked)
        plans.append(engine.queryPlan(sql));
    results.append({QStringLiteral("lookup plan"), QString(), clients, viewRows, double(asked.size()), 1, 0,
                    plans.join(QStringLiteral(" | "))});
    program.window.reset();
    return results;
}

// A child process: opens the store, reads it all and goes to the last row, then tells its memory.
int memoryChild(const QString& kind, const QString& path, int argc, char** argv) {
    if (kind == QLatin1String("floor")) {
        const long base = residentKiB();
        Engine engine;
        if (!engine.open(path))
            return 1;
        const std::vector<Engine::Row> rows = engine.keepAll();
        if (rows.empty())
            return 1;
        std::printf("%ld %ld %zu %s\n", peakKiB(), base, rows.size(), rows.back().name.c_str());
        return 0;
    }
    QApplication app(argc, argv);
    long base = 0;
    {
        // What any window costs before the data: platform, style, fonts, a painted table.
        QStandardItemModel model(1, 3);
        model.setItem(0, 0, new QStandardItem(QStringLiteral("Código Cliente Estado")));
        QTableView table;
        table.setModel(&model);
        PaintWatch watch(table.viewport());
        table.show();
        processUntil([&] { return watch.painted; });
        base = residentKiB();
    }
    Program program(path);
    openWindow(program, path);
    ui::Grid* grid = program.window->DBGrid1;
    program.duplicates().setPosition(program.shownRows() - 1);
    grid->scrollToBottom();
    PaintWatch watch(grid->viewport());
    grid->viewport()->update();
    processUntil([&] { return watch.painted; });
    std::printf("%ld %ld %d %s\n", peakKiB(), base, program.shownRows(),
                qPrintable(program.duplicates().value(data::Field::Name).toString()));
    return 0;
}

struct Memory {
    long peak = 0, base = 0;
    int rows = 0;
};

Memory runMemoryChild(const QString& kind, const QString& path) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-child"), kind, path});
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        fail(QStringLiteral("the %1 memory child failed: %2")
                 .arg(kind, QString::fromLocal8Bit(child.readAllStandardError())));
    const QStringList fields = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char(' '));
    if (fields.size() < 3)
        fail(QStringLiteral("the %1 memory child said nothing").arg(kind));
    return {fields[0].toLong(), fields[1].toLong(), fields[2].toInt()};
}

QString number(double value) {
    if (value >= 100)
        return QString::number(value, 'f', 0);
    if (value >= 10)
        return QString::number(value, 'f', 1);
    return QString::number(value, 'f', 2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && QByteArray(argv[1]) == "--memory-child")
        return memoryChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), argc, argv);

    QList<int> sizes{10000, 100000, 1000000};
    QString jsonPath = QStringLiteral("vesk-bench.json");
    int reps = 0; // by size, unless given
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--sizes") {
            sizes.clear();
            for (const QString& size : value.split(QLatin1Char(',')))
                sizes.append(size.toInt());
        } else if (option == "--json") {
            jsonPath = value;
        } else if (option == "--reps") {
            reps = value.toInt();
        } else {
            fail(QStringLiteral("unknown option ") + QString::fromLocal8Bit(option));
        }
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));

    const int cores = QThread::idealThreadCount();
    std::printf("vesk benchmark: %d cores, SQLite %s, Qt %s\n\n", cores, sqlite3_libversion(), qVersion());
    std::fflush(stdout);

    QList<Result> results;
    QJsonArray stores;
    QString largest;
    for (int clients : sizes) {
        const QString path = dir.filePath(QStringLiteral("clientes-%1.mdb").arg(clients));
        const auto start = Clock::now();
        if (const QString error = makeStore(path, clients); !error.isEmpty())
            fail(error);
        const double madeMs = msSince(start);
        std::printf("store of %d clients made in %.0f ms; measuring...\n", clients, madeMs);
        std::fflush(stdout);
        stores.append(QJsonObject{{"clients", clients}, {"made_ms", madeMs}});
        const int sizeReps = reps > 0 ? reps : clients >= 1000000 ? 7 : clients >= 100000 ? 11 : 15;
        results += measureSize(path, clients, sizeReps);
        largest = path;
    }

    // Peak memory: one child runs the program's path, one the engine's, each alone in its process.
    std::printf("memory: children on the %d-client store...\n", sizes.last());
    std::fflush(stdout);
    std::vector<Memory> programRuns, floorRuns;
    for (int run = 0; run < 3; ++run) {
        programRuns.push_back(runMemoryChild(QStringLiteral("program"), largest));
        floorRuns.push_back(runMemoryChild(QStringLiteral("floor"), largest));
    }
    const auto medianOf = [](const std::vector<Memory>& runs, long Memory::*field) {
        std::vector<double> values;
        for (const Memory& run : runs)
            values.push_back(double(run.*field));
        return median(values);
    };
    const double programPeak = medianOf(programRuns, &Memory::peak);
    const double programBase = medianOf(programRuns, &Memory::base);
    const double floorPeak = medianOf(floorRuns, &Memory::peak);
    const double floorBase = medianOf(floorRuns, &Memory::base);
    const int memoryRows = programRuns.front().rows;
    results.append({QStringLiteral("peak memory"), QStringLiteral("MiB"), sizes.last(), memoryRows, programPeak / 1024,
                    floorPeak / 1024, 3,
                    QStringLiteral("VmHWM of a process that opens the store and goes to the last row")});
    results.append({QStringLiteral("memory for rows"), QStringLiteral("MiB"), sizes.last(), memoryRows,
                    (programPeak - programBase) / 1024, (floorPeak - floorBase) / 1024, 3,
                    QStringLiteral("the same peak less what the process held before opening the store (program: "
                                   "Qt, a painted window; engine: the bare process)")});

    std::printf("\n%-10s %-10s %-16s %12s %12s %8s  %s\n", "clients", "VESK rows", "measure", "program", "floor",
                "ratio", "target");
    QJsonArray rows;
    for (const Result& r : results) {
        if (r.measure == QLatin1String("lookup plan")) {
            const bool probe = !r.note.contains(QLatin1String("SCAN")) && r.note.contains(QLatin1String("INDEX"));
            std::printf("%-10d %-10d %-16s %d statement(s): %s  %s\n", r.clients, r.viewRows, "lookup plan",
                        int(r.program), qPrintable(r.note), probe ? "holds (index probe)" : "misses (scan)");
            rows.append(QJsonObject{{"clients", r.clients},
                                    {"measure", r.measure},
                                    {"statements", int(r.program)},
                                    {"plan", r.note},
                                    {"target", probe ? "holds" : "misses"}});
            continue;
        }
        const bool memory = r.unit == QLatin1String("MiB");
        const double limit = memory ? 2.0 : 1.25;
        const bool judged = r.clients >= 100000;
        const QString target = !judged              ? QStringLiteral("-")
                               : r.ratio() <= limit ? QStringLiteral("holds (<= %1)").arg(limit)
                                                    : QStringLiteral("misses (> %1)").arg(limit);
        std::printf("%-10d %-10d %-16s %9s %-2s %9s %-2s %8.2f  %s\n", r.clients, r.viewRows, qPrintable(r.measure),
                    qPrintable(number(r.program)), qPrintable(r.unit), qPrintable(number(r.floor)), qPrintable(r.unit),
                    r.ratio(), qPrintable(target));
        rows.append(QJsonObject{{"clients", r.clients},
                                {"vesk_rows", r.viewRows},
                                {"measure", r.measure},
                                {"unit", r.unit},
                                {"program", r.program},
                                {"floor", r.floor},
                                {"ratio", r.ratio()},
                                {"reps", r.reps},
                                {"target", r.ratio() <= limit ? "holds" : "misses"},
                                {"what", r.note}});
    }
    std::printf("\nMedians of runs that take turns in one process; ratio = program / floor.\n");

    const QJsonObject report{{"machine", QJsonObject{{"cores", cores},
                                                     {"sqlite", QString::fromLatin1(sqlite3_libversion())},
                                                     {"qt", QString::fromLatin1(qVersion())}}},
                             {"stores", stores},
                             {"results", rows}};
    QFile json(jsonPath);
    if (!json.open(QIODevice::WriteOnly) || json.write(QJsonDocument(report).toJson()) < 0)
        fail(QStringLiteral("cannot write ") + jsonPath);
    std::printf("JSON: %s\n", qPrintable(jsonPath));
    return 0;
}
