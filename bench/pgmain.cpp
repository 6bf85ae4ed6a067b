// Measures the program on a PostgreSQL server against bare libpq doing the same SQL work over the same socket.
// Usage: vesk_bench_pg --server CONNINFO [--sizes 100000,1000000] [--reps N] [--json FILE]
// CONNINFO reaches a database where the benchmark may make schemas of its own (scripts/bench-pg.sh starts a
// throwaway server for it). The stores hold the same rows as the SQLite benchmark's.
#include "bench/harness.h"
#include "bench/latencyproxy.h"
#include "bench/postgres.h"
#include "bench/store.h"

#include "data/postgres/pq.h"

#include "lookup/existecli.h"
#include "ui/grid.h"
#include "ui/prompts.h"
#include "ui/vesk.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

using namespace vesk;
using namespace vesk::bench;

namespace {

// Turns a row of the window's list into the form the bench engine takes. A null state travels as
// stateNull, because toString would make it the same as an empty text, and the engine's statements
// tell NULL from '' when they look for the record.
pg::Engine::Row engineRow(const data::Row& row) {
    pg::Engine::Row engineRow;
    engineRow.key = row.key.toLongLong();
    engineRow.code = row.code.toLongLong();
    engineRow.name = row.name.toString().toStdString();
    engineRow.stateNull = row.state.isNull();
    engineRow.state = row.state.toString().toStdString();
    return engineRow;
}

// The limit handed to add for program time over floor time: against a floor of 8 ms it stands for
// 10 ms. The comparison with one whole result passes 0 in its place.
constexpr double ratioLimit = 1.25;

// Times one store in steps: opening and reading the list, the two commands on a window kept open,
// then the lookup on fresh connections. The commands really delete and change rows, so the
// openings have to come first to meet the store as loaded. reps must be at least 1, since addGap
// takes the maximum of the kept runs.
QList<Result> measureStore(const QString& label, const QString& conninfo, int clients, int reps, GapMeter& meter) {
    QList<Result> results;
    int viewRows = 0;
    // Captures viewRows by reference, so it must not be called before the opening loop has set the
    // count. The medians of program and floor are taken separately, not over the ratio of each
    // pair of runs.
    const auto add = [&](const QString& measure, const QString& unit, const Sample& sample, const QString& note,
                         double limit) {
        results.append({label, measure, unit, viewRows, median(sample.program), median(sample.floor),
                        int(sample.program.size()), note, limit, 0});
    };
    // Reports the worst run, not the median: gaps of 4, 5 and 30 ms give 30. There is no floor to
    // compare with, so floor and ratio limit are 0 and gapLimitMs is passed instead.
    const auto addGap = [&](const QString& measure, const std::vector<double>& gaps) {
        results.append({label, measure, QStringLiteral("ms"), viewRows, *std::max_element(gaps.begin(), gaps.end()), 0,
                        int(gaps.size()), QStringLiteral("longest time the event loop did not turn, worst run"), 0,
                        gapLimitMs});
    };

    // Open and full list: the program and each floor taking turns, after one warm-up each.
    Sample open, all, whole;
    std::vector<double> openGaps;
    // Run -1 is the warm-up: it goes through the same work and checks, but its times are dropped.
    // With reps 5 the body runs six times and five are kept.
    for (int rep = -1; rep < reps; ++rep) {
        // Declared outside the block so that the times outlive the Program, which is gone before
        // libpq begins its turn.
        WindowTimes window;
        {
            Program program(conninfo);
            window = openWindow(program, conninfo, meter);
        }
        // Two ways of reading with libpq are set against the same opening: row by row, which can
        // fill a first screen early, and as one result. Each makes a connection of its own.
        const pg::Engine::Reading floor = pg::Engine::openAndRead(conninfo, pg::firstScreenRows);
        const pg::Engine::Reading oneResult = pg::Engine::openAndReadWhole(conninfo);
        if (floor.rows < 0 || oneResult.rows < 0)
            fail(QStringLiteral("libpq could not read VESK"));
        // The times can be compared only if the three read the same rows, so a different count is
        // a failure.
        if (floor.rows != window.rows || oneResult.rows != window.rows)
            fail(QStringLiteral("the window shows %1 rows, the view has %2").arg(window.rows).arg(floor.rows));
        viewRows = floor.rows;
        if (rep < 0)
            continue;
        open.program.push_back(window.firstMs);
        open.floor.push_back(floor.firstMs);
        all.program.push_back(window.allMs);
        all.floor.push_back(floor.allMs);
        // The program's time goes in a second time, since this measure differs from the one above
        // just in its floor.
        whole.program.push_back(window.allMs);
        whole.floor.push_back(oneResult.allMs);
        openGaps.push_back(window.gapMs);
    }
    add(QStringLiteral("open"), QStringLiteral("ms"), open,
        QStringLiteral("window created to first rows painted / libpq: connect, query, first %1 rows")
            .arg(pg::firstScreenRows),
        ratioLimit);
    add(QStringLiteral("full list"), QStringLiteral("ms"), all,
        QStringLiteral("window created to every VESK row read / libpq: connect, every row in single-row mode"),
        ratioLimit);
    add(QStringLiteral("full list (1 result)"), QStringLiteral("ms"), whole,
        QStringLiteral("the same / libpq: connect, every row as one result (no rows before the last)"), 0);
    addGap(QStringLiteral("gap: open"), openGaps);

    // The commands on one open window; libpq works on the same store from a connection of its own, on the row in
    // the middle of the list the window has just read again.
    Program program(conninfo);
    // The times returned here are not used; the call brings the window to a filled list for the
    // commands to act on.
    openWindow(program, conninfo, meter);
    pg::Engine engine;
    if (!engine.open(conninfo))
        fail(engine.error());
    // The lookup holder connects on its first use; the commands are measured once it has.
    (void)program.existecli.get().isCodeTaken(0);

    Sample borrar, cambiar;
    std::vector<double> borrarGaps, cambiarGaps;
    // Counted up before each use, so no code comes twice. With reps 5 the six deletes use up
    // 2000000001 to 2000000006, and the first change takes 2000000007 in the window and 2000000008
    // in libpq. The codes still fit the integer column, which ends at 2147483647.
    long long freeCode = 2000000000;
    // Times one command, a change or a delete, with the window and libpq each acting on a row of
    // its own. Every run alters the store, so the row and the count are taken anew each time.
    const auto command = [&](bool change, Sample& sample, std::vector<double>& gaps) {
        for (int rep = -1; rep < reps; ++rep) {
            program.list().setCurrentRow(program.shownRows() / 2);
            const int before = program.shownRows();
            program.prompts.nextCode = QString::number(++freeCode);
            meter.start();
            const auto start = Clock::now();
            change ? program.window->Command3_Click() : program.window->Command1_Click();
            // Waiting belongs to the timed part, so the time covers the whole reading of the list,
            // just as the engine's calls below return after their last row.
            program.waitUntilRead();
            const double programMs = msSince(start);
            const double gapMs = meter.stop();
            // A command that worked makes the list shorter: a deleted row is gone, and a row given
            // a code nobody else holds leaves VESK, which shows codes held more than once. If two
            // clients shared the old code, both rows go.
            if (program.shownRows() >= before)
                fail(QStringLiteral("%1 changed nothing").arg(change ? "Cambiar" : "Borrar"));

            // Taken after the window has read its list again, so the values are current. The
            // engine's statements match on id, code, name and state, and would find nothing for a
            // row with old values.
            const pg::Engine::Row row = engineRow(program.list().row(program.shownRows() / 2));
            const auto floorStart = Clock::now();
            if (!(change ? engine.changeAndReread(row, ++freeCode) : engine.deleteAndReread(row)))
                fail(QStringLiteral("libpq's command failed: ") + engine.error());
            const double floorMs = msSince(floorStart);
            // The window reads the list again (not measured), as on a user's next command.
            if (const data::Status status = program.window->Data1->Refresh(); !status.ok())
                fail(status.message());
            // libpq has just altered the row at the middle position, the one the next run selects.
            // Without this new reading the window would be pointed at a record that is no longer
            // as shown.
            program.waitUntilRead();
            if (rep < 0)
                continue;
            sample.program.push_back(programMs);
            sample.floor.push_back(floorMs);
            gaps.push_back(gapMs);
        }
    };
    command(false, borrar, borrarGaps);
    command(true, cambiar, cambiarGaps);
    add(QStringLiteral("Borrar"), QStringLiteral("ms"), borrar,
        QStringLiteral("click, confirm, delete with its journal entry, list read again in full"), ratioLimit);
    add(QStringLiteral("Cambiar"), QStringLiteral("ms"), cambiar,
        QStringLiteral("click, lookup, lock + check + journal + save in one transaction, list read again in full"),
        ratioLimit);
    addGap(QStringLiteral("gap: Borrar"), borrarGaps);
    addGap(QStringLiteral("gap: Cambiar"), cambiarGaps);

    // The lookup alone: codes held and codes free, in turn.
    std::vector<long long> codes;
    for (int i = 0; i < 200; ++i) {
        // Spreads the probes over the held codes instead of walking them in order: with 100000
        // clients the first three are 1000, 8919 and 16838.
        codes.push_back(1000 + (i * 7919LL) % clients);
        // Starts past the held range: with 100000 clients the free codes run from 105000 to
        // 105199, while the probes for held codes stay below 101000.
        codes.push_back(clients + 5000LL + i);
    }
    // Each code asked of the three in turn, so that all meet the machine in the same state. A round trip's time
    // depends on where the scheduler puts the server process of a connection, so each run has connections of its
    // own: the program's lookup holder and the floor's, made anew.
    Sample lookups, lookupsKept;
    // However small reps is, at least 15 runs are kept: with reps 5 the body runs 16 times, the
    // warm-up included.
    for (int rep = -1; rep < std::max(reps, 15); ++rep) {
        lookup::ExistecliHolder holder(conninfo);
        pg::Engine floor, kept;
        // Code 0 is asked outside the timing so that the holder has made its connection. kept has
        // not prepared its statement yet; its first timed probe does that, and the cost is spread
        // over 400 probes.
        if (!holder.get().isCodeTaken(0).status.ok() || !floor.open(conninfo) || !kept.open(conninfo))
            fail(QStringLiteral("the lookups could not connect"));
        double programNs = 0, floorNs = 0, keptNs = 0;
        int taken = 0, floorTaken = 0, keptTaken = 0;
        // Adds the time of one probe to the total of its side and hands the answer through. All
        // three go through the same std::function call, so its cost falls on each alike.
        const auto timed = [](double& ns, const std::function<bool()>& probe) {
            const auto start = Clock::now();
            const bool found = probe();
            ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            return found;
        };
        for (size_t i = 0; i < codes.size(); ++i) {
            const long long code = codes[i];
            // Each goes first in turn.
            for (size_t k = 0; k < 3; ++k) {
                // The starting side moves on with the code: the first goes program, floor, kept;
                // the second floor, kept, program; the third kept, program, floor. With a fixed
                // order the same side would bear the first visit to each code.
                switch ((i + k) % 3) {
                case 0:
                    taken += timed(programNs, [&] {
                        // The lookup takes a double, which holds whole numbers of this size
                        // exactly.
                        const lookup::Existecli::Answer answer = holder.get().isCodeTaken(double(code));
                        if (!answer.status.ok())
                            fail(answer.status.message());
                        return answer.taken;
                    });
                    break;
                case 1:
                    floorTaken += timed(floorNs, [&] { return floor.lookup(code); });
                    break;
                default:
                    keptTaken += timed(keptNs, [&] { return kept.lookupKept(code); });
                }
            }
        }
        // Equal counts of held codes are the check that the three answered alike; a lookup that is
        // quick but wrong would show here.
        if (taken != floorTaken || taken != keptTaken)
            fail(
                QStringLiteral("the lookup found %1 codes, libpq %2 and %3").arg(taken).arg(floorTaken).arg(keptTaken));
        if (rep >= 0) {
            // The number of codes times 1000 turns the summed nanoseconds into microseconds per
            // lookup: 400 codes in 20,000,000 ns give 50 us.
            const double count = double(codes.size()) * 1000;
            lookups.program.push_back(programNs / count);
            lookups.floor.push_back(floorNs / count);
            lookupsKept.program.push_back(programNs / count);
            lookupsKept.floor.push_back(keptNs / count);
        }
    }
    add(QStringLiteral("lookup"), QStringLiteral("us"), lookups,
        QStringLiteral("one code, held or free / libpq: one probe, its statement sent with it"), ratioLimit);
    add(QStringLiteral("lookup (kept)"), QStringLiteral("us"), lookupsKept,
        QStringLiteral("the same / libpq: one probe of a statement prepared once on the server"), ratioLimit);
    // Carries text, not a time: the plan sits in the note and the numbers are 0. main knows this
    // row by its measure name and prints it apart, so the name must stay the same in both places.
    results.append({label, QStringLiteral("lookup plan"), QString(), viewRows, 0, 0, 0, engine.lookupPlan(), 0, 0});
    program.window.reset();
    return results;
}

// The commands through a slow link: the program and the floor, each through the same proxy, at each one-way delay.
// A phase's round trips are those of its last run (they do not vary); its time the median.
struct LatencyRow {
    QString phase;
    int delayMs = 0;
    double programMs = 0, floorMs = 0;
    int programTrips = 0, floorTrips = 0;
    int programConnections = 0, floorConnections = 0;
    int sessionsAfter = 0; // the program's sessions open once the phase is over
};

// For each delay, goes through a short session: start, one delete, two changes, first by the
// program and then by libpq on the same store. Each run makes its Program and its engines anew, so
// that the start phase includes connecting and the first change is the first of its session.
QList<LatencyRow> measureLatency(const QString& server, const QString& schema, const QList<int>& delays, int reps) {
    const pq::Target target = pq::describeTarget(server);
    // The proxy passes traffic on to the server's Unix socket, so the server string has to name a
    // socket directory as its host. For host /tmp/pg and port 5433 the path is
    // /tmp/pg/.s.PGSQL.5433.
    LatencyProxy proxy(QStringLiteral("%1/.s.PGSQL.%2").arg(target.host, target.port));
    if (proxy.port() == 0)
        fail(QStringLiteral("the latency proxy could not listen"));
    // libpq lets the last of a repeated keyword win, so the host and port added here replace the
    // server's own. Encryption is off because libpq would otherwise ask for it first on a TCP
    // connection, and that question would count as a round trip.
    const QString conninfo = pg::schemaConninfo(
        server + QStringLiteral(" host=127.0.0.1 port=%1 sslmode=disable gssencmode=disable").arg(proxy.port()),
        schema);
    QList<LatencyRow> rows;
    // Lives outside the delay loop, since later delays work on the same store, where the codes
    // given under the earlier ones are already taken.
    long long freeCode = 2000000000;
    for (const int delay : delays) {
        proxy.setDelayMs(delay);
        LatencyRow start{QStringLiteral("start to window with rows"), delay};
        LatencyRow borrar{QStringLiteral("Borrar: Si to list again"), delay};
        LatencyRow first{QStringLiteral("first Cambiar"), delay};
        LatencyRow later{QStringLiteral("later Cambiar"), delay};
        Sample startMs, borrarMs, firstMs, laterMs;
        // Resets the proxy, runs one piece of work and stores what the proxy counted on the
        // program's or the floor's side of the row. The time is returned, not stored, so that the
        // caller can leave out the warm-up.
        const auto phase = [&](LatencyRow& row, bool program, const std::function<void()>& work) {
            proxy.reset();
            const auto begin = Clock::now();
            work();
            const double ms = msSince(begin);
            const LatencyProxy::Counts counts = proxy.counts();
            (program ? row.programTrips : row.floorTrips) = counts.roundTrips;
            (program ? row.programConnections : row.floorConnections) = counts.connections;
            if (program)
                row.sessionsAfter = counts.open;
            return ms;
        };
        for (int rep = -1; rep < reps; ++rep) {
            Sample one;
            {
                Program program(conninfo);
                GapMeter meter;
                const double opened = phase(start, true, [&] { openWindow(program, conninfo, meter); });
                // Choosing the row and the next code happens between the phases, so neither is
                // timed or counted.
                program.list().setCurrentRow(program.shownRows() / 2);
                const double deleted = phase(borrar, true, [&] {
                    program.window->Command1_Click();
                    program.waitUntilRead();
                });
                program.list().setCurrentRow(program.shownRows() / 2);
                program.prompts.nextCode = QString::number(++freeCode);
                const double changed = phase(first, true, [&] {
                    program.window->Command3_Click();
                    program.waitUntilRead();
                });
                program.list().setCurrentRow(program.shownRows() / 2);
                program.prompts.nextCode = QString::number(++freeCode);
                const double changedAgain = phase(later, true, [&] {
                    program.window->Command3_Click();
                    program.waitUntilRead();
                });
                if (rep >= 0) {
                    startMs.program.push_back(opened);
                    borrarMs.program.push_back(deleted);
                    firstMs.program.push_back(changed);
                    laterMs.program.push_back(changedAgain);
                }
                // The floor acts on the rows the window has, which stay as they are: the window reads no more.
                const pg::Engine::Row victim = engineRow(program.list().row(program.shownRows() / 2));
                // Each command gets a row of its own, because a delete or change spoils its row
                // for the next: with 480 rows shown they are 240, 241 and 242. The list needs at
                // least 5 rows for this. The statements look for the record in CLIENTES, so it
                // does not matter if a neighbour's change has taken a row out of VESK.
                const pg::Engine::Row changedRow = engineRow(program.list().row(program.shownRows() / 2 + 1));
                const pg::Engine::Row changedAgainRow = engineRow(program.list().row(program.shownRows() / 2 + 2));
                // startTwoSessions reads the list on reader; the three commands, with their
                // rereading, go over commands.
                pg::Engine reader, commands;
                const double floorOpened = phase(start, false, [&] {
                    if (pg::Engine::startTwoSessions(conninfo, reader, commands).rows <= 0)
                        fail(QStringLiteral("libpq could not start"));
                });
                const double floorDeleted = phase(borrar, false, [&] {
                    if (!commands.deleteAndReread(victim))
                        fail(QStringLiteral("libpq's delete failed: ") + commands.error());
                });
                // For the floor a first and a later change are the same work, since its second
                // connection stands from the start phase on.
                const double floorChanged = phase(first, false, [&] {
                    if (!commands.changePipelinedAndReread(changedRow, ++freeCode))
                        fail(QStringLiteral("libpq's change failed: ") + commands.error());
                });
                const double floorChangedAgain = phase(later, false, [&] {
                    if (!commands.changePipelinedAndReread(changedAgainRow, ++freeCode))
                        fail(QStringLiteral("libpq's change failed: ") + commands.error());
                });
                if (rep >= 0) {
                    startMs.floor.push_back(floorOpened);
                    borrarMs.floor.push_back(floorDeleted);
                    firstMs.floor.push_back(floorChanged);
                    laterMs.floor.push_back(floorChangedAgain);
                }
                program.window.reset();
            }
        }
        // The times are filled in here, once all runs of this delay are done, and the rows are
        // copied out in the order of the phases.
        for (auto [row, sample] :
             {std::pair{&start, &startMs}, {&borrar, &borrarMs}, {&first, &firstMs}, {&later, &laterMs}}) {
            row->programMs = median(sample->program);
            row->floorMs = median(sample->floor);
            rows.append(*row);
        }
    }
    return rows;
}

} // namespace

// Checks the options and the server first, then measures a small store through the proxy and each
// size in turn. The stores' results are gathered meanwhile, so their table follows the progress
// lines in one piece.
int main(int argc, char** argv) {
    programName = "vesk_bench_pg";
    QList<int> sizes{100000, 1000000};
    QString server;
    QString jsonPath = QStringLiteral("vesk-bench-pg.json");
    int reps = 0; // by size, unless given
    QList<int> delays{0, 15};
    bool latencyOnly = false;
    // Options come in pairs, a name and its value, so the loop goes two words at a time. There are
    // no bare switches, which is why --latency-only takes the word yes.
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option(argv[i]);
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--server") {
            server = value;
        } else if (option == "--sizes") {
            sizes.clear();
            for (const QString& size : value.split(QLatin1Char(','))) {
                sizes.append(size.toInt());
                // toInt gives 0 for a text that is no number, so this catches such texts as well
                // as zero and negative sizes.
                if (sizes.last() <= 0)
                    fail(QStringLiteral("not a size: ") + value);
            }
        } else if (option == "--json") {
            jsonPath = value;
        } else if (option == "--reps") {
            // 0 or less, or a text that is no number, leaves the choice to the defaults further
            // down: 5 for the slow link, 11 or 5 by size.
            reps = value.toInt();
        } else if (option == "--delays") {
            delays.clear();
            for (const QString& delay : value.split(QLatin1Char(',')))
                delays.append(delay.toInt());
        } else if (option == "--latency-only") {
            latencyOnly = value == QLatin1String("yes");
        } else {
            fail(QStringLiteral("unknown option ") + QString::fromLocal8Bit(option));
        }
    }
    if (server.isEmpty())
        fail(QStringLiteral("no --server connection string"));

    // Both variables have to be set before QApplication is made, because it chooses its platform
    // plugin then. offscreen lets the windows open without a display; a platform named by the
    // caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    QApplication app(argc, argv);
    GapMeter meter;
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));

    // Connects before any store is made, so a wrong connection string shows at once, and supplies
    // the server's version for the heading.
    pg::Engine probe;
    if (!probe.open(server))
        fail(probe.error());
    const int cores = QThread::idealThreadCount();
    std::printf("vesk benchmark on PostgreSQL: %d cores, server %d, libpq %d, Qt %s\n\n", cores,
                PQserverVersion(probe.handle()), PQlibVersion(), qVersion());
    // Output to a pipe or file is buffered; without the flush the progress lines would come late.
    std::fflush(stdout);

    QList<Result> results;
    QJsonArray stores;
    QJsonArray latencyRows;
    {
        // A small office's list through a slow link: 10,000 clients, about 500 of them in VESK.
        const int clients = 10000;
        const QString sqlitePath = dir.filePath(QStringLiteral("clientes-latency.mdb"));
        const QString schema = QStringLiteral("clientes_latency");
        // The rows are made as a SQLite file and then copied to the server. The file can go as
        // soon as loadStore has read it, since the measuring uses the server's copy alone.
        if (const QString error = makeStore(sqlitePath, clients, Sharing::Some, ViewForm::In); !error.isEmpty())
            fail(error);
        if (const QString error = pg::loadStore(server, schema, sqlitePath); !error.isEmpty())
            fail(error);
        QFile::remove(sqlitePath);
        std::printf("through a latency proxy on 127.0.0.1 (TCP), %d clients; measuring...\n", clients);
        std::fflush(stdout);
        const QList<LatencyRow> latency = measureLatency(server, schema, delays, reps > 0 ? reps : 5);
        std::printf("\n%-26s %-8s %10s %10s %6s %9s %9s %6s %8s\n", "phase", "one way", "program", "floor", "ratio",
                    "trips", "floor's", "conns", "sessions");
        for (const LatencyRow& r : latency) {
            // A floor without time gives the ratio 0, which avoids a division by zero.
            const double ratio = r.floorMs > 0 ? r.programMs / r.floorMs : 0;
            std::printf("%-26s %5d ms %7.1f ms %7.1f ms %6.2f %9d %9d %6d %8d\n", qPrintable(r.phase), r.delayMs,
                        r.programMs, r.floorMs, ratio, r.programTrips, r.floorTrips, r.programConnections,
                        r.sessionsAfter);
            latencyRows.append(QJsonObject{{"phase", r.phase},
                                           {"one_way_ms", r.delayMs},
                                           {"program_ms", r.programMs},
                                           {"floor_ms", r.floorMs},
                                           {"ratio", ratio},
                                           {"round_trips", r.programTrips},
                                           {"floor_round_trips", r.floorTrips},
                                           {"connections", r.programConnections},
                                           {"sessions_after", r.sessionsAfter}});
        }
        std::printf("\nround trips: requests answered before the next request, every connection counted; conns: "
                    "connections the program made in the phase; sessions: its connections open after it.\n\n");
        std::fflush(stdout);
    }
    // With no sizes the loop below does nothing, and the report holds the latency rows alone.
    if (latencyOnly)
        sizes.clear();
    for (const int clients : sizes) {
        const QString sqlitePath = dir.filePath(QStringLiteral("clientes-%1.mdb").arg(clients));
        const QString schema = QStringLiteral("clientes_%1").arg(clients);
        const auto start = Clock::now();
        if (const QString error = makeStore(sqlitePath, clients, Sharing::Some, ViewForm::In); !error.isEmpty())
            fail(error);
        if (const QString error = pg::loadStore(server, schema, sqlitePath); !error.isEmpty())
            fail(error);
        QFile::remove(sqlitePath);
        // Covers both making the SQLite file and loading it into the server.
        const double madeMs = msSince(start);
        std::printf("store of %d clients loaded in %.0f ms; measuring...\n", clients, madeMs);
        std::fflush(stdout);
        stores.append(QJsonObject{{"clients", clients}, {"made_ms", madeMs}});
        const int sizeReps = reps > 0 ? reps : clients >= 1000000 ? 5 : 11;
        // 100000 becomes 100k and 1000000 becomes 1M. The division drops the rest, so 2500 is
        // labelled 2k.
        const QString label = clients >= 1000000 ? QStringLiteral("%1M").arg(clients / 1000000)
                                                 : QStringLiteral("%1k").arg(clients / 1000);
        // Each store has a schema of its own, reached through the search path in the connection
        // string, so the same statements serve every size.
        results += measureStore(label, pg::schemaConninfo(server, schema), clients, sizeReps, meter);
    }

    std::printf("\n%-6s %-9s %-21s %11s %11s %7s  %s\n", "store", "VESK rows", "measure", "program", "floor", "ratio",
                "target");
    QJsonArray rows;
    for (const Result& r : results) {
        if (r.measure == QLatin1String("lookup plan")) {
            std::printf("%-6s %-9d %-21s %s\n", qPrintable(r.store), r.viewRows, qPrintable(r.measure),
                        qPrintable(r.note));
            rows.append(QJsonObject{{"store", r.store}, {"measure", r.measure}, {"plan", r.note}});
            continue;
        }
        // The widths 6 and 21 are those of the store and measure columns in the heading above and
        // have to change with them.
        printResult(r, 6, 21);
        rows.append(resultJson(r));
    }
    std::printf("\nMedians of runs that take turns in one process (gaps: the worst run); ratio = program / floor.\n");

    // The latency rows join the same list in the report, after the others, with keys of their own
    // such as phase and one_way_ms.
    for (const QJsonValue& row : latencyRows)
        rows.append(row);
    writeReport(jsonPath,
                QJsonObject{{"cores", cores}, {"libpq", PQlibVersion()}, {"qt", QString::fromLatin1(qVersion())}},
                stores, rows);
    return 0;
}
