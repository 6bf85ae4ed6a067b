// Measures the program against the bare engine doing the same SQL work, at several store sizes.
// Usage: vesk_bench [--sizes 10000,100000,1000000,1000000t] [--json FILE] [--reps N]
// A size ending in t is a store where every client has a twin, measured with each form of VESK.
#include "bench/engine.h"
#include "bench/harness.h"
#include "bench/store.h"

#include "lookup/existecli.h"
#include "ui/grid.h"
#include "ui/prompts.h"
#include "ui/vesk.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace vesk;
using namespace vesk::bench;

namespace {

// After the engine's own change, the window reads the list again (not measured), as it would on a user's
// next command.
void refresh(Program& program) {
    if (const data::Status status = program.window->Data1->Refresh(); !status.ok())
        fail(status.message());
    // The next round picks its row by the middle of this list, so the list has to be whole before
    // it starts.
    program.waitUntilRead();
}

// Carries a row of the window's list over to the engine, which finds the record by rowid and shown
// values. A null state needs its own flag: its text is empty, just like that of a state stored as
// an empty string.
Engine::Row engineRow(const data::Row& row) {
    Engine::Row engineRow;
    engineRow.rowid = row.key.toLongLong();
    engineRow.code = row.code.toLongLong();
    engineRow.name = row.name.toString().toStdString();
    engineRow.stateNull = row.state.isNull();
    engineRow.state = row.state.toString().toStdString();
    return engineRow;
}

// Statements run on connections opened while it is set.
QStringList* collecting = nullptr;

// SQLite calls this as a statement starts to run and passes the prepared statement itself.
// sqlite3_sql returns its text with the parameters not filled in, and that text goes to queryPlan
// later. While collecting is null nothing is noted.
int collectStatement(unsigned, void*, void* statement, void*) {
    if (collecting)
        collecting->append(QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))));
    return 0;
}

// Run by SQLite on each connection opened while it is registered as an automatic extension. A
// result other than SQLITE_OK would make that opening fail.
int watchConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, collectStatement, nullptr);
    return SQLITE_OK;
}

// The floor of opening: the engine's first rows in a bare table view, from the start to their first paint. The view
// has the size, font and row height of the window's grid, so that it paints the same rows.
double openAndPaint(const QString& path, const GridLook& look) {
    const auto start = Clock::now();
    const std::vector<Engine::Row> rows = Engine::openAndKeep(path, firstScreenRows);
    if (rows.empty())
        fail(QStringLiteral("the engine could not read VESK"));
    QStandardItemModel model(int(rows.size()), 3);
    for (int row = 0; row < int(rows.size()); ++row) {
        model.setItem(row, 0, new QStandardItem(QString::number(rows[row].code)));
        model.setItem(row, 1, new QStandardItem(QString::fromStdString(rows[row].name)));
        model.setItem(row, 2, new QStandardItem(QString::fromStdString(rows[row].state)));
    }
    QTableView view;
    view.resize(look.size);
    view.setFont(look.font);
    view.verticalHeader()->setDefaultSectionSize(look.rowHeight);
    // Set before show() so that the first paint cannot slip by. The condition can be plain true,
    // as the model already holds its rows when the view appears.
    PaintWatch painted(view.viewport(), [] { return true; });
    view.setModel(&model);
    view.show();
    processUntil([&painted] { return painted.painted.has_value(); });
    return msBetween(start, *painted.painted);
}

// Takes the timings of one store in the order opening, full list, commands, lookup, then asks for
// the query plans. Borrar and Cambiar write to the file at path, from the program and from the
// engine, so it must be a file the caller can spend.
QList<Result> measureStore(const QString& label, const QString& path, int clients, int reps, bool afterChange,
                           GapMeter& meter) {
    QList<Result> results;
    // The target for the full list and both commands: 1.1 times the engine for 100000 clients, 1.5
    // times for 10000. Opening and the kept lookup state their own figures.
    const double ratioLimit = clients >= 100000 ? 1.1 : 1.5;

    // Open and full list, program and floor taking turns after one warm-up each. Opening is short, so it takes more
    // turns of its own: the window closed once its first rows are painted.
    Sample open, all;
    std::vector<double> openGaps;
    int viewRows = 0;
    // Turn -1 is the warm-up and is thrown away. With reps at 5 this loop makes 32 turns and keeps
    // 31; with reps at 40 it makes 41 and keeps 40.
    for (int rep = -1; rep < std::max(reps, 31); ++rep) {
        Program program(path);
        const double programMs = openUntilPainted(program, path);
        const GridLook look = gridLook(program);
        // The look is copied out first, as the grid goes with the window; the engine's view is
        // then painted alone.
        program.window.reset();
        const double floorMs = openAndPaint(path, look);
        if (rep < 0)
            continue;
        open.program.push_back(programMs);
        open.floor.push_back(floorMs);
    }
    for (int rep = -1; rep < reps; ++rep) {
        Program program(path);
        const WindowTimes window = openWindow(program, path, meter);
        program.window.reset();
        const Engine::Reading floor = Engine::openAndRead(path, firstScreenRows);
        if (floor.rows < 0)
            fail(QStringLiteral("the engine could not read VESK"));
        // Different counts would mean that the two sides did not do the same work, and their ratio
        // would say nothing.
        if (floor.rows != window.rows)
            fail(QStringLiteral("the window shows %1 rows, the view has %2").arg(window.rows).arg(floor.rows));
        // The lambdas below read this by reference, so the results carry the length of the list
        // before the commands shorten it.
        viewRows = floor.rows;
        if (rep < 0)
            continue;
        all.program.push_back(window.allMs);
        all.floor.push_back(floor.allMs);
        openGaps.push_back(window.gapMs);
    }
    // Both sides are given as medians, so a single disturbed run hardly moves the figure. The
    // number of runs is the size of the program's sample and so leaves the warm-up out.
    const auto add = [&](const QString& measure, const QString& unit, const Sample& sample, const QString& note,
                         double ratio) {
        results.append({label, measure, unit, viewRows, median(sample.program), median(sample.floor),
                        int(sample.program.size()), note, ratio, 0});
    };
    const auto addGap = [&](const QString& measure, const std::vector<double>& gaps) {
        // The worst run counts here: one stall of 120 ms among fifteen runs of 20 ms gives 120,
        // above the limit of 100, where the median would give 20 and hide it.
        results.append({label, measure, QStringLiteral("ms"), viewRows, largest(gaps), 0, int(gaps.size()),
                        QStringLiteral("longest time the event loop did not turn, worst of the runs"), 0, gapLimitMs});
    };
    add(QStringLiteral("open"), QStringLiteral("ms"), open,
        QStringLiteral("window created to first rows painted / engine: open, first %1 rows in a bare table view "
                       "of the grid's size, font and row height, painted")
            .arg(firstScreenRows),
        1.5);
    add(QStringLiteral("full list"), QStringLiteral("ms"), all,
        QStringLiteral("window created to every VESK row read / engine: open, every row"), ratioLimit);
    addGap(QStringLiteral("gap: open"), openGaps);

    // The commands on one open window; the engine works on the same file from a connection of its own, on the row
    // in the middle of the list the window has just read again.
    Program program(path);
    openWindow(program, path, meter);
    Engine engine;
    if (!engine.open(path))
        fail(engine.error());
    // The lookup holder opens on its first use; the commands are measured once it has.
    (void)program.existecli.get().isCodeTaken(0);

    Sample borrar, cambiar, borrarFirst, cambiarFirst;
    std::vector<double> borrarGaps, cambiarGaps;
    // Raised before each use, so no number is given out twice. With reps at 5, Borrar's six turns
    // use up 2000000001 to 2000000006 for a prompt that never asks; Cambiar's first turn then
    // gives 2000000007 to the program and 2000000008 to the engine.
    qint64 freeCode = 2000000000;
    const auto command = [&](bool change, Sample& whole, Sample& first, std::vector<double>& gaps) {
        for (int rep = -1; rep < reps; ++rep) {
            // The click works on the current row, so that row is set anew each time; the middle
            // moves as the list gets shorter.
            program.list().setCurrentRow(program.shownRows() / 2);
            const int before = program.shownRows();
            program.prompts.nextCode = QString::number(++freeCode);
            meter.start();
            const auto start = Clock::now();
            change ? program.window->Command3_Click() : program.window->Command1_Click();
            // Forgets the paints of the old list, so that the wait below ends on one made after
            // the command returned.
            program.rowsPainted->rearm();
            program.waitForRowsPainted();
            // Counted from the moment the prompt was answered, while the whole command below is
            // counted from the click.
            const double firstMs = msBetween(program.prompts.answered, *program.rowsPainted->painted);
            program.waitUntilRead();
            const double programMs = msSince(start);
            // Stopped before the engine's turn: that runs on this same thread without turning the
            // event loop and would count as one long gap.
            const double gapMs = meter.stop();
            // A client that is deleted or moved to a free code leaves the list of duplicates, so a
            // list that is no shorter means the command did not work.
            if (program.shownRows() >= before)
                fail(QStringLiteral("%1 changed nothing").arg(change ? "Cambiar" : "Borrar"));

            // Taken from the list just read again, so its values match the file and it is not the
            // client the program has dealt with. With stale values the engine would find no match
            // and report failure.
            const Engine::Row row = engineRow(program.list().row(program.shownRows() / 2));
            double floorFirstMs = 0;
            const auto floorStart = Clock::now();
            if (!(change ? engine.changeAndReread(row, ++freeCode, &floorFirstMs)
                         : engine.deleteAndReread(row, &floorFirstMs)))
                fail(QStringLiteral("the engine's command failed: ") + engine.error());
            const double floorMs = msSince(floorStart);
            refresh(program);
            if (rep < 0)
                continue;
            whole.program.push_back(programMs);
            whole.floor.push_back(floorMs);
            first.program.push_back(firstMs);
            first.floor.push_back(floorFirstMs);
            gaps.push_back(gapMs);
        }
    };
    command(false, borrar, borrarFirst, borrarGaps);
    command(true, cambiar, cambiarFirst, cambiarGaps);
    add(QStringLiteral("Borrar"), QStringLiteral("ms"), borrar,
        QStringLiteral("click, confirm, record to the journal and delete, list read again in full"), ratioLimit);
    add(QStringLiteral("Cambiar"), QStringLiteral("ms"), cambiar,
        QStringLiteral("click, lookup, record to the journal and save in one transaction, list read again in full"),
        ratioLimit);
    addGap(QStringLiteral("gap: Borrar"), borrarGaps);
    addGap(QStringLiteral("gap: Cambiar"), cambiarGaps);
    // The times to the first rows are gathered in each run but reported only on request, and with
    // a ratio of 0 they have no target.
    if (afterChange) {
        add(QStringLiteral("Sí to rows"), QStringLiteral("ms"), borrarFirst,
            QStringLiteral("confirmed to first rows of the new list painted / engine: delete, first %1 rows")
                .arg(firstScreenRows),
            0);
        add(QStringLiteral("code to rows"), QStringLiteral("ms"), cambiarFirst,
            QStringLiteral("new code accepted to first rows painted / engine: lookup, save, first %1 rows")
                .arg(firstScreenRows),
            0);
    }

    // The lookup alone: codes held and codes free, in turn.
    std::vector<qint64> codes;
    // Makes 500 pairs, one code in the clients' range and one above it. For 10000 clients the
    // first kind goes 1000, 8919, 6838 and stays below 11000, jumping about the index instead of
    // walking along it; the second goes 15000, 15001, 15002.
    for (int i = 0; i < 500; ++i) {
        codes.push_back(1000 + (qint64(i) * 7919) % clients);
        codes.push_back(qint64(clients) + 5000 + i);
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
        // Milliseconds for the whole round become microseconds for one code: 5 ms over 1000 codes
        // is 5 us.
        const double programUs = msSince(start) * 1000 / double(codes.size());
        start = Clock::now();
        int floorTaken = 0;
        for (qint64 code : codes)
            floorTaken += engine.lookup(code);
        const double floorUs = msSince(start) * 1000 / double(codes.size());
        start = Clock::now();
        int keptTaken = 0;
        for (qint64 code : codes)
            keptTaken += engine.lookupKept(code);
        const double keptUs = msSince(start) * 1000 / double(codes.size());
        // All three ways must find the same number of held codes, or a quick but wrong answer
        // would pass for a good time.
        if (taken != floorTaken || taken != keptTaken)
            fail(QStringLiteral("the lookup found %1 codes, the engine %2").arg(taken).arg(floorTaken));
        if (rep >= 0) {
            lookups.program.push_back(programUs);
            lookups.floor.push_back(floorUs);
            // The program's figure is the same in both samples; only the floor it is set against
            // differs.
            lookupsKept.program.push_back(programUs);
            lookupsKept.floor.push_back(keptUs);
        }
    }
    add(QStringLiteral("lookup"), QStringLiteral("us"), lookups,
        QStringLiteral("one code, held or free / engine: one probe, prepared for it"), 0);
    add(QStringLiteral("lookup (kept)"), QStringLiteral("us"), lookupsKept,
        QStringLiteral("the same / engine: one probe from a statement prepared once and kept"), 1.1);

    // What the lookup asks the engine, and how the engine answers it: a lookup holder of its own, on a connection
    // whose statements are noted.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watchConnection));
    QStringList asked;
    {
        // Made after the hook is registered, because SQLite applies it only to connections opened
        // from then on.
        lookup::ExistecliHolder watched(path);
        (void)watched.get().isCodeTaken(0);
        // One lookup has been made by now, so the statements that opening the connection needs are
        // left out and only those of a plain lookup are noted.
        collecting = &asked;
        (void)watched.get().isCodeTaken(double(codes.front()));
        // Cleared while the list still exists: the pointer is global and the list is local to this
        // function.
        collecting = nullptr;
    }
    // Without this, the connections opened for the next store would be traced as well, and their
    // timings would include it.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watchConnection));
    QStringList plans;
    for (const QString& sql : asked)
        plans.append(engine.queryPlan(sql));
    // Holds only if a statement was noted, no step scans and at least one uses an index. A step
    // such as "SEARCH t USING INDEX i" passes; "SCAN t" fails even when it names an index. An
    // empty list fails too, as nothing would have been shown.
    const bool probe = !asked.isEmpty() && !plans.join(QString()).contains(QLatin1String("SCAN")) &&
                       plans.join(QString()).contains(QLatin1String("INDEX"));
    // A plan has no time to report, so the fields serve otherwise: the program's figure is the
    // number of statements, and a limit of -1 tells main that the plan misses its target.
    results.append({label, QStringLiteral("lookup plan"), QString(), viewRows, double(asked.size()), 0, 0,
                    plans.join(QStringLiteral(" | ")), 0, probe ? 0.0 : -1.0});
    results.append({label, QStringLiteral("view plan"), QString(), viewRows, 0, 0, 0,
                    engine.queryPlan(QStringLiteral("SELECT rowid, CLICOD, CLINOM, CLIES FROM VESK")), 0, 0});
    program.window.reset();
    return results;
}

// A child process: opens the store, reads it all and goes to the last row, then deletes that client and waits for
// the list to be read again; tells its memory at both points.
int memoryChild(const QString& kind, const QString& path, int argc, char** argv) {
    if (kind == QLatin1String("floor")) {
        // Read before the engine opens the store, and no QApplication is made on this path, so the
        // base is that of the bare process.
        const long base = residentKiB();
        Engine engine;
        if (!engine.open(path))
            return 1;
        const std::vector<Engine::Row> rows = engine.keepAll();
        if (rows.empty())
            return 1;
        // The first six fields stand in the order of Memory, with 0 for the counts the engine does
        // not have. The name comes after them, so spaces inside it cannot shift a field.
        std::printf("%ld %ld %zu 0 %ld 0 %s\n", peakKiB(), base, rows.size(), peakKiB(), rows.back().name.c_str());
        return 0;
    }
    QApplication app(argc, argv);
    GapMeter meter;
    long base = 0;
    {
        // What any window costs before the data: platform, style, fonts, a painted table.
        QStandardItemModel model(1, 3);
        model.setItem(0, 0, new QStandardItem(QStringLiteral("Código Cliente Estado")));
        QTableView table;
        table.setModel(&model);
        PaintWatch watch(table.viewport(), [] { return true; });
        table.show();
        processUntil([&] { return watch.painted.has_value(); });
        // Read while the painted table still exists, so its cost is in the base and not charged to
        // the rows.
        base = residentKiB();
    }
    Program program(path);
    openWindow(program, path, meter);
    ui::Grid* grid = program.window->DBGrid1;
    const auto paintBottom = [&] {
        program.list().setCurrentRow(program.shownRows() - 1);
        grid->scrollToBottom();
        PaintWatch watch(grid->viewport(), [] { return true; });
        // Asks for a paint outright: if the grid already stood at the bottom, scrolling alone
        // might cause none and the wait would not end.
        grid->viewport()->update();
        processUntil([&] { return watch.painted.has_value(); });
    };
    paintBottom();
    // The peak never goes down, so it has to be noted before the deletion and the second reading
    // of the list.
    const long shownPeak = peakKiB();
    const int shownRows = program.shownRows();
    const qsizetype shownBytes = program.list().memoryUsed();
    program.window->Command1_Click();
    program.waitUntilRead();
    if (program.shownRows() >= shownRows)
        return 1;
    paintBottom();
    std::printf("%ld %ld %d %lld %ld %lld\n", shownPeak, base, shownRows, qlonglong(shownBytes), peakKiB(),
                qlonglong(program.list().memoryUsed()));
    return 0;
}

// What one child reports, in the order it prints it. The peaks and the base are in KiB, the two
// counts of bytes in bytes.
struct Memory {
    double peak = 0, base = 0, rows = 0, bytes = 0, peakAfter = 0, bytesAfter = 0;
};

// Starts this same executable again with --memory-child, since a peak belongs to a whole process
// and could not be told apart here from the earlier measures. A child that takes over ten minutes
// or ends with another code than 0 stops the benchmark.
Memory runMemoryChild(const QString& kind, const QString& path) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-child"), kind, path});
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        fail(QStringLiteral("the %1 memory child failed: %2")
                 .arg(kind, QString::fromLocal8Bit(child.readAllStandardError())));
    const QStringList fields = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char(' '));
    if (fields.size() < 6)
        fail(QStringLiteral("the %1 memory child said nothing").arg(kind));
    return {fields[0].toDouble(), fields[1].toDouble(), fields[2].toDouble(),
            fields[3].toDouble(), fields[4].toDouble(), fields[5].toDouble()};
}

QList<Result> measureMemory(const QString& label, const QString& path) {
    std::vector<Memory> programRuns, floorRuns;
    for (int run = 0; run < 3; ++run) {
        programRuns.push_back(runMemoryChild(QStringLiteral("program"), path));
        floorRuns.push_back(runMemoryChild(QStringLiteral("floor"), path));
    }
    const auto medianOf = [](const std::vector<Memory>& runs, const std::function<double(const Memory&)>& field) {
        std::vector<double> values;
        for (const Memory& run : runs)
            values.push_back(field(run));
        return median(values);
    };
    const int rows = int(programRuns.front().rows);
    // Turns KiB into MiB. The rows' bytes are first divided by 1024 in their own field function:
    // 52428800 bytes are 51200 KiB and then 50 MiB.
    constexpr double mib = 1024;
    // Applies the field function to each run and takes the median afterwards, so a difference such
    // as peak less base is made within one process. Without a floor the 0 means that there is none
    // to compare with.
    const auto result = [&](const QString& measure, const std::function<double(const Memory&)>& field, bool withFloor,
                            double limit, const QString& note) {
        return Result{label,
                      measure,
                      QStringLiteral("MiB"),
                      rows,
                      medianOf(programRuns, field) / mib,
                      withFloor ? medianOf(floorRuns, field) / mib : 0,
                      3,
                      note,
                      0,
                      limit};
    };
    return {
        result(
            QStringLiteral("peak memory"), [](const Memory& m) { return m.peak; }, true, 0,
            QStringLiteral("VmHWM of a process that opens the store and goes to the last row")),
        result(
            QStringLiteral("memory for rows"), [](const Memory& m) { return m.peak - m.base; }, true, 100,
            QStringLiteral("the same peak less what the process held before opening the store (program: Qt, a "
                           "painted window; engine: the bare process)")),
        result(
            QStringLiteral("rows' bytes"), [](const Memory& m) { return m.bytes / 1024; }, false, 100,
            QStringLiteral("what the list's rows hold, by the model's count")),
        result(
            QStringLiteral("memory after Borrar"), [](const Memory& m) { return m.peakAfter - m.base; }, false, 100,
            QStringLiteral("peak less the base, once the last client was deleted and the list read again: one "
                           "list at a time keeps it at the shown figure")),
    };
}

// One entry of --sizes: 1000000t gives 1000000 clients and twinned set.
struct StoreSize {
    int clients = 0;
    bool twinned = false;
};

} // namespace

// Makes each store in a temporary folder, sets a copy aside for the memory measure, takes the
// timings and deletes the store before the next one. The memory children run after that, and the
// table and the JSON report are written last from the results gathered.
int main(int argc, char** argv) {
    // Decided before anything else, so a child never starts a benchmark of its own. It inherits
    // the platform settings the parent put in its environment below.
    if (argc == 4 && QByteArray(argv[1]) == "--memory-child")
        return memoryChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), argc, argv);

    QList<StoreSize> sizes{{10000, false}, {100000, false}, {1000000, false}, {1000000, true}};
    QString jsonPath = QStringLiteral("vesk-bench.json");
    int reps = 0; // by size, unless given
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--sizes") {
            sizes.clear();
            for (QString size : value.split(QLatin1Char(','))) {
                const bool twinned = size.endsWith(QLatin1Char('t'));
                if (twinned)
                    size.chop(1);
                // Text that is no number becomes 0 here, so the test that follows refuses it
                // together with zero and negative sizes.
                sizes.append({size.toInt(), twinned});
                if (sizes.last().clients <= 0)
                    fail(QStringLiteral("not a size: ") + value);
            }
        } else if (option == "--json") {
            jsonPath = value;
        } else if (option == "--reps") {
            // A value that is no number becomes 0, which leaves the choice to the store's size.
            reps = value.toInt();
        } else {
            fail(QStringLiteral("unknown option ") + QString::fromLocal8Bit(option));
        }
    }

    // Both variables are set before QApplication is built, because it reads them then. A platform
    // chosen by the user is kept, while the theme is overwritten in any case.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    QApplication app(argc, argv);
    GapMeter meter;
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));

    const int cores = QThread::idealThreadCount();
    std::printf("vesk benchmark: %d cores, SQLite %s, Qt %s\n\n", cores, sqlite3_libversion(), qVersion());
    std::fflush(stdout);

    QList<Result> results;
    QJsonArray stores;
    QString memoryStore, memoryLabel;
    for (const StoreSize& size : sizes) {
        const QString name = QStringLiteral("clientes-%1%2.mdb").arg(size.clients).arg(size.twinned ? "t" : "");
        const QString path = dir.filePath(name);
        const auto start = Clock::now();
        if (const QString error =
                makeStore(path, size.clients, size.twinned ? Sharing::Twinned : Sharing::Some, ViewForm::Exists);
            !error.isEmpty())
            fail(error);
        const double madeMs = msSince(start);
        std::printf("store of %d clients%s made in %.0f ms; measuring...\n", size.clients,
                    size.twinned ? ", every one twinned," : "", madeMs);
        std::fflush(stdout);
        stores.append(QJsonObject{{"clients", size.clients}, {"twinned", size.twinned}, {"made_ms", madeMs}});
        // A positive --reps wins. Otherwise a store of 1000000 gets 5 turns, one of 100000 gets 11
        // and one of 10000 gets 15.
        const int sizeReps = reps > 0 ? reps : size.clients >= 1000000 ? 5 : size.clients >= 100000 ? 11 : 15;
        // 10000 is shown as 10k and 1000000 as 1M; the division drops the remainder, so 1500000
        // would be 1M as well.
        const QString label =
            QStringLiteral("%1%2").arg(size.clients >= 1000000 ? QStringLiteral("%1M").arg(size.clients / 1000000)
                                                               : QStringLiteral("%1k").arg(size.clients / 1000),
                                       size.twinned ? QStringLiteral(" twinned") : QString());
        // Copied before the measuring, since the commands take clients out of the store at path.
        const QString memoryPath = dir.filePath(QStringLiteral("memory-") + name);
        if (!QFile::copy(path, memoryPath))
            fail(QStringLiteral("cannot copy ") + path);
        // From a million clients on, each form of the view on the same rows, each on a copy of the store as made: the
        // default EXISTS form and the GROUP BY form beside it.
        const bool bothForms = size.twinned || size.clients >= 1000000;
        const QString inPath = dir.filePath(QStringLiteral("in-") + name);
        if (bothForms) {
            if (!QFile::copy(path, inPath))
                fail(QStringLiteral("cannot copy ") + path);
            if (const QString error = replaceView(inPath, ViewForm::In); !error.isEmpty())
                fail(error);
        }
        const QString existsLabel = bothForms ? label + QStringLiteral(" EXISTS") : label;
        results += measureStore(existsLabel, path, size.clients, sizeReps, bothForms, meter);
        QFile::remove(path);
        if (bothForms) {
            results += measureStore(label + QStringLiteral(" IN"), inPath, size.clients, sizeReps, true, meter);
            QFile::remove(inPath);
        }
        // The memory is measured on the longest list: the twinned store's if there is one, else the largest.
        if (memoryStore.isEmpty() || size.twinned || !memoryLabel.contains(QLatin1String("twinned"))) {
            // The copy held so far gives way to this one. With the default sizes that happens
            // three times, until the twinned store is left.
            if (!memoryStore.isEmpty())
                QFile::remove(memoryStore);
            memoryStore = memoryPath;
            memoryLabel = existsLabel;
        } else {
            // Reached only when a twinned store is already held and this one is not twinned.
            QFile::remove(memoryPath);
        }
    }

    // Memory: one child runs the program's path, one the engine's, each alone in its process, on the store with
    // the longest list.
    std::printf("memory: children on the %s store...\n", qPrintable(memoryLabel));
    std::fflush(stdout);
    results += measureMemory(memoryLabel, memoryStore);

    std::printf("\n%-18s %-9s %-20s %11s %11s %7s  %s\n", "store", "VESK rows", "measure", "program", "floor", "ratio",
                "target");
    QJsonArray rows;
    for (const Result& r : results) {
        if (r.measure.endsWith(QLatin1String(" plan"))) {
            const bool lookupPlan = r.measure == QLatin1String("lookup plan");
            // The view's plan is shown for information and has no target; the lookup's verdict
            // comes from the sign of the limit set in measureStore.
            const QString verdict = !lookupPlan   ? QStringLiteral("-")
                                    : r.limit < 0 ? QStringLiteral("misses (scan)")
                                                  : QStringLiteral("holds (index probe)");
            std::printf("%-18s %-9d %-20s %s  %s\n", qPrintable(r.store), r.viewRows, qPrintable(r.measure),
                        qPrintable(r.note), qPrintable(verdict));
            rows.append(QJsonObject{{"store", r.store}, {"measure", r.measure}, {"plan", r.note}, {"target", verdict}});
            continue;
        }
        // The widths repeat those of the heading printed above; change them together or the
        // columns no longer line up.
        printResult(r, 18, 20);
        rows.append(resultJson(r));
    }
    std::printf("\nMedians of runs that take turns in one process (gaps: the worst run); ratio = program / floor.\n");

    writeReport(jsonPath,
                QJsonObject{{"cores", cores},
                            {"sqlite", QString::fromLatin1(sqlite3_libversion())},
                            {"qt", QString::fromLatin1(qVersion())}},
                stores, rows);
    return 0;
}
