#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <string>

struct pg_conn;

namespace vesk::bench::pg {

// Rows that fill the first screen of the grid: what "first rows" means on either side.
inline constexpr int firstScreenRows = 40;

// A clients store on the server, in a schema of its own: CLIENTES (key id) with the rows of the SQLite store at
// sqlitePath, copied in by COPY, the index on CLICOD and the usual VESK view. Empty on success, else the message.
QString loadStore(const QString& server, const QString& schema, const QString& sqlitePath);

// The connection string that reaches a schema of the server.
QString schemaConninfo(const QString& server, const QString& schema);

// The floor: the SQL work of each measure done straight through libpq over the same socket, with nothing kept but
// what the work needs.
class Engine {
public:
    struct Row {
        long long key = 0;
        long long code = 0;
        bool stateNull = false;
        std::string name;
        std::string state;
    };
    struct Reading {
        double firstMs = 0; // connect, the query and the first rows
        double allMs = 0;   // and every other row
        int rows = 0;
    };

    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    bool open(const QString& conninfo);
    QString error() const;
    pg_conn* handle() const { return conn_.get(); }

    // Connects and reads VESK row by row (libpq's single-row mode, as a reader that shows rows early must): the
    // first firstRows rows, then the rest. Disconnects.
    static Reading openAndRead(const QString& conninfo, int firstRows);
    // Connects and reads VESK as one result, every row at once. Disconnects.
    static Reading openAndReadWhole(const QString& conninfo);
    // Every row of VESK, row by row; each value is read. -1 on error. firstMs, when given, gets the time from
    // start to the first screen of rows.
    int readAll(std::chrono::steady_clock::time_point start = {}, double* firstMs = nullptr);

    // The record with that key and the shown values deleted; then VESK read again. False on error or no match.
    bool deleteAndReread(const Row& row);
    // Lookup of the new code, then in one transaction: lock the table against writers, check again, save; then
    // VESK read again.
    bool changeAndReread(const Row& row, long long newCode);
    // Whether a client holds the code: one probe, its statement sent with it.
    bool lookup(long long code);
    // The same probe from a statement prepared once on the server and kept, as the program keeps its own.
    bool lookupKept(long long code);
    // What EXPLAIN says of the probe, its lines joined by " / ".
    QString lookupPlan();

    // The fewest round trips a careful client needs, for the benchmark through a slow link.
    // Start: two connections made at the same time, then on the first one query that checks both record sources and
    // one reading of VESK row by row. The second connection is kept in second, for the commands.
    static Reading startTwoSessions(const QString& conninfo, Engine& first, Engine& second);
    // The lookup, then the lock, the check and the save as one pipeline with one sync, then VESK read again.
    bool changePipelinedAndReread(const Row& row, long long newCode);

private:
    bool command(const char* sql);

    struct Finish {
        void operator()(pg_conn* conn) const;
    };
    std::unique_ptr<pg_conn, Finish> conn_;
    bool kept_ = false;
};

} // namespace vesk::bench::pg
