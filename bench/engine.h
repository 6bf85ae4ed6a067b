#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::bench {

// Rows that fill the first screen of the grid: what "first rows" means on either side.
inline constexpr int firstScreenRows = 40;

// The floor: the SQL work of each measure done straight through the SQLite C API, each statement prepared for
// the occasion as a program of its own would, with nothing kept but what the work needs.
class Engine {
public:
    struct Row {
        qint64 rowid = 0;
        qint64 code = 0;
        bool stateNull = false;
        std::string name;
        std::string state;
    };
    struct Reading {
        double firstMs = 0; // open, prepare and the first rows
        double allMs = 0;   // and every other row
        int rows = 0;
    };

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    bool open(const QString& path);
    QString error() const;

    // Opens path and reads VESK: the first firstRows rows, then the rest. Closes again.
    static Reading openAndRead(const QString& path, int firstRows);
    // Every row of VESK; each value is read. -1 on error. firstMs, when given, gets the time from start to the
    // first screen of rows.
    int readAll(std::chrono::steady_clock::time_point start = {}, double* firstMs = nullptr);
    // Every row of VESK, kept in memory.
    std::vector<Row> keepAll();
    // Opens path and reads the first rows of VESK, kept. Closes again.
    static std::vector<Row> openAndKeep(const QString& path, int firstRows);

    // The same two writes as a journaled change: in one IMMEDIATE transaction over the store and the undo journal
    // beside it (attached on the first change), the same record found by rowid and shown values, read whole and
    // written to the journal with every column, then deleted; then VESK read again. False on error or no match.
    // firstMs gets the time from the start to the first screen of the new list.
    bool deleteAndReread(const Row& row, double* firstMs = nullptr);
    // Lookup of the new code, then in one IMMEDIATE transaction: check again, the record to the journal, save; then
    // VESK read again.
    bool changeAndReread(const Row& row, qint64 newCode, double* firstMs = nullptr);
    // Whether a client holds the code: one index probe.
    bool lookup(qint64 code);
    // The same probe from a statement prepared once and kept, as the program keeps its own.
    bool lookupKept(qint64 code);
    // What EXPLAIN QUERY PLAN says of a statement, its steps joined by " / ".
    QString queryPlan(const QString& sql);

private:
    bool exec(const char* sql);
    // The record to the journal, inside the open transaction; newCode < 0 for a delete.
    bool journal(const Row& row, qint64 newCode);

    QString path_;
    bool attached_ = false;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* kept_ = nullptr;
};

// Peak and starting resident memory of this process, in KiB (VmHWM, VmRSS).
long peakKiB();
long residentKiB();

} // namespace vesk::bench
