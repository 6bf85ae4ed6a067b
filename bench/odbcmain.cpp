// Measures the program on a SQLite file reached through the SQLite ODBC driver against bare ODBC calls in this process
// doing the same SQL work on the same driver. The program's time includes its helper process, vesk-odbc.
// Usage: vesk_bench_odbc [--sizes 100000,1000000] [--reps N] [--json FILE]
#include "bench/harness.h"
#include "bench/odbc.h"
#include "bench/store.h"

#include "data/odbc/channel.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace vesk;
using namespace vesk::bench;

namespace {

// Goes into the timed measures as their limit on program time divided by floor time. The gap
// measures carry 0 here and gapLimitMs instead.
constexpr double ratioLimit = 1.25;

// A null state is carried as a flag because toString turns it into an empty text, and comparing
// with an empty text would not find the NULL record.
odbcapi::Engine::Row engineRow(const data::Row& row) {
    odbcapi::Engine::Row engineRow;
    engineRow.key = row.key.toLongLong();
    engineRow.code = row.code.toLongLong();
    engineRow.name = row.name.toString().toStdU16String();
    engineRow.stateNull = row.state.isNull();
    engineRow.state = row.state.toString().toStdU16String();
    return engineRow;
}

QList<Result> measureStore(const QString& label, const QString& store, int reps, GapMeter& meter) {
    QList<Result> results;
    // Both lambdas capture this by reference, so a result gets the count known when it is added.
    // The command results therefore show the rows of the view as first opened, not what is left
    // after the deletes.
    int viewRows = 0;
    const auto add = [&](const QString& measure, const Sample& sample, const QString& note) {
        results.append({label, measure, QStringLiteral("ms"), viewRows, median(sample.program), median(sample.floor),
                        int(sample.program.size()), note, ratioLimit, 0});
    };
    const auto addGap = [&](const QString& measure, const std::vector<double>& gaps) {
        results.append({label, measure, QStringLiteral("ms"), viewRows, largest(gaps), 0, int(gaps.size()),
                        QStringLiteral("longest time the event loop did not turn, worst run"), 0, gapLimitMs});
    };

    // First rows and full list: the program and the floor taking turns, after one warm-up each.
    Sample first, all;
    std::vector<double> openGaps;
    // Round -1 is the warm-up: it runs and is checked like the others but is not recorded. With
    // reps at 5 there are six rounds and five samples.
    for (int rep = -1; rep < reps; ++rep) {
        // Declared outside the block so that the times outlive the program, which is destroyed
        // before the floor starts and so does not run beside it.
        WindowTimes window;
        {
            Program program(store);
            window = openWindow(program, store, meter);
        }
        const odbcapi::Engine::Reading floor = odbcapi::Engine::openAndRead(store, odbcapi::firstScreenRows);
        if (floor.rows < 0)
            fail(QStringLiteral("bare ODBC could not read VESK"));
        // The two times are comparable only if both sides read the same rows, so a different count
        // is a failure even in the warm-up.
        if (floor.rows != window.rows)
            fail(QStringLiteral("the window shows %1 rows, the view has %2").arg(window.rows).arg(floor.rows));
        viewRows = floor.rows;
        if (rep < 0)
            continue;
        first.program.push_back(window.firstMs);
        first.floor.push_back(floor.firstMs);
        all.program.push_back(window.allMs);
        all.floor.push_back(floor.allMs);
        openGaps.push_back(window.gapMs);
    }
    add(QStringLiteral("first rows"), first,
        QStringLiteral("window created to first rows painted, helper started / ODBC: connect, query, first %1 rows")
            .arg(odbcapi::firstScreenRows));
    add(QStringLiteral("full list"), all,
        QStringLiteral("window created to every VESK row read / ODBC: connect, every row, disconnect"));
    addGap(QStringLiteral("gap: open"), openGaps);

    // The commands on one open window; the floor works on the same file from a connection of its own, on the row in
    // the middle of the list the window has just read again.
    Program program(store);
    openWindow(program, store, meter);
    odbcapi::Engine engine;
    if (!engine.open(store))
        fail(engine.error());
    // The lookup holder connects on its first use; the commands are measured once it has.
    (void)program.existecli.get().isCodeTaken(0);

    Sample borrar, cambiar;
    std::vector<double> borrarGaps, cambiarGaps;
    // Incremented before each use, so no code is handed out twice. With reps at 5, Borrar's six
    // rounds take 2000000001 to 2000000006, though it needs none; Cambiar then gives 2000000007 to
    // the program and 2000000008 to the floor. The values also stay below the 32-bit limit of
    // 2147483647.
    long long freeCode = 2000000000;
    // Runs one command on both sides for every round. Each side works on its own record, so a
    // round uses up two, and the store must be large enough for both commands.
    const auto command = [&](bool change, Sample& sample, std::vector<double>& gaps) {
        for (int rep = -1; rep < reps; ++rep) {
            program.list().setCurrentRow(program.shownRows() / 2);
            const int before = program.shownRows();
            // Has to be set before the click, which is when the window asks for the code.
            program.prompts.nextCode = QString::number(++freeCode);
            meter.start();
            const auto start = Clock::now();
            change ? program.window->Command3_Click() : program.window->Command1_Click();
            // The time must include the reading of the list after the command, as the floor's
            // does, so the clock stops only after this wait.
            program.waitUntilRead();
            const double programMs = msSince(start);
            const double gapMs = meter.stop();
            // A shorter list is the proof that the command took effect, for Cambiar as well as for
            // Borrar.
            if (program.shownRows() >= before)
                fail(QStringLiteral("%1 changed nothing").arg(change ? "Cambiar" : "Borrar"));
            if (program.shownRows() == 0)
                fail(QStringLiteral("the store is too small for %1 runs").arg(reps));

            // Taken after the program's command, from the list it has read again. The floor's
            // WHERE clause compares every value of the row, so one from before the command could
            // match no record.
            const odbcapi::Engine::Row row = engineRow(program.list().row(program.shownRows() / 2));
            const auto floorStart = Clock::now();
            if (!(change ? engine.changeAndReread(row, ++freeCode) : engine.deleteAndReread(row)))
                fail(QStringLiteral("bare ODBC's command failed: ") + engine.error());
            const double floorMs = msSince(floorStart);
            // The window reads the list again (not measured), as on a user's next command.
            if (const data::Status status = program.window->Data1->Refresh(); !status.ok())
                fail(status.message());
            // The next round takes its row count and its middle row from this list, so it must be
            // complete and no longer hold the record the floor has just altered.
            program.waitUntilRead();
            if (rep < 0)
                continue;
            sample.program.push_back(programMs);
            sample.floor.push_back(floorMs);
            gaps.push_back(gapMs);
        }
    };
    // Cambiar works on what Borrar has left in the same store, so swapping the two changes the
    // list length each is measured on.
    command(false, borrar, borrarGaps);
    command(true, cambiar, cambiarGaps);
    add(QStringLiteral("Borrar"), borrar,
        QStringLiteral("click, confirm, in one transaction the record read and deleted, committed, list read again "
                       "in full; the program also enters the change in its journal file"));
    add(QStringLiteral("Cambiar"), cambiar,
        QStringLiteral("click, lookup, in one transaction the record read, saved and the code's holders counted, "
                       "committed, list read again in full; the program also enters the change in its journal file"));
    addGap(QStringLiteral("gap: Borrar"), borrarGaps);
    addGap(QStringLiteral("gap: Cambiar"), cambiarGaps);
    // Closes the window while the engine and the rest of the program still exist.
    program.window.reset();
    return results;
}

} // namespace

int main(int argc, char** argv) {
    programName = "vesk_bench_odbc";
    QList<int> sizes{100000, 1000000};
    QString jsonPath = QStringLiteral("vesk-bench-odbc.json");
    int reps = 0; // by size, unless given
    // Options come in pairs of name and value, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--sizes") {
            sizes.clear();
            for (const QString& size : value.split(QLatin1Char(','))) {
                sizes.append(size.toInt());
                // toInt gives 0 for text that is not a number, so this one test catches words,
                // zero and negative sizes.
                if (sizes.last() <= 0)
                    fail(QStringLiteral("not a size: ") + value);
            }
        } else if (option == "--json") {
            jsonPath = value;
        } else if (option == "--reps") {
            // Zero or text that is not a number leaves the choice by size in force.
            reps = value.toInt();
        } else {
            fail(QStringLiteral("unknown option ") + QString::fromLocal8Bit(option));
        }
    }

    // QApplication reads these variables when it is constructed, so they must be set before it. A
    // platform chosen by the user is kept; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    QApplication app(argc, argv);
    // Must come before the first Program is created in measureStore. The folder is fixed when the
    // bench is built.
    data::odbc::Channel::setProgramFolder(QStringLiteral(VESK_ODBC_FOLDER));
    GapMeter meter;
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));

    const int cores = QThread::idealThreadCount();
    QString driver;
    QList<Result> results;
    QJsonArray stores;
    for (const int clients : sizes) {
        const QString path = dir.filePath(QStringLiteral("clientes-%1.db").arg(clients));
        const auto start = Clock::now();
        if (const QString error = makeStore(path, clients, Sharing::Some, ViewForm::Exists); !error.isEmpty())
            fail(error);
        const double madeMs = msSince(start);
        const QString store = odbcapi::connectionString(path);
        // Asked once, on the first store, and kept for the report; the probe's connection is
        // closed before anything is measured.
        if (driver.isEmpty()) {
            odbcapi::Engine probe;
            if (!probe.open(store))
                fail(probe.error());
            driver = probe.describe();
            std::printf("vesk benchmark on ODBC: %d cores, %s, Qt %s\n\n", cores, qPrintable(driver), qVersion());
        }
        std::printf("store of %d clients made in %.0f ms; measuring...\n", clients, madeMs);
        // Shows the line before the long measurement begins, even when the output goes to a pipe
        // or file and is buffered.
        std::fflush(stdout);
        stores.append(QJsonObject{{"clients", clients}, {"made_ms", madeMs}});
        // An explicit count wins; otherwise 100000 clients get 11 runs and 1000000 get 5, as each
        // run on a large store takes longer.
        const int sizeReps = reps > 0 ? reps : clients >= 1000000 ? 5 : 11;
        const QString label = clients >= 1000000 ? QStringLiteral("%1M").arg(clients / 1000000)
                                                 : QStringLiteral("%1k").arg(clients / 1000);
        results += measureStore(label, store, sizeReps, meter);
        // The store's connections ended with measureStore, so the file can go now rather than take
        // up disk space while the next is made.
        QFile::remove(path);
    }

    std::printf("\n%-6s %-9s %-14s %11s %11s %7s  %s\n", "store", "VESK rows", "measure", "program", "floor", "ratio",
                "target");
    QJsonArray rows;
    for (const Result& r : results) {
        // The widths 6 and 14 match the store and measure columns of the heading printed above;
        // change them together.
        printResult(r, 6, 14);
        rows.append(resultJson(r));
    }
    std::printf("\nMedians of runs that take turns in one process (gaps: the worst run); ratio = program / floor.\n");

    writeReport(jsonPath, QJsonObject{{"cores", cores}, {"odbc", driver}, {"qt", QString::fromLatin1(qVersion())}},
                stores, rows);
    return 0;
}
