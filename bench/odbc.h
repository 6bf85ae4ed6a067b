#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace vesk::bench::odbcapi {

// Rows that fill the first screen of the grid: what "first rows" means on either side.
inline constexpr int firstScreenRows = 40;

// The connection string that reaches a SQLite file through the SQLite ODBC driver.
QString connectionString(const QString& path);

// The floor: the SQL work of each measure done straight through the ODBC API in this process, on the same driver and
// with the statements the program's store sends, with nothing kept but what the work needs.
class Engine {
public:
    struct Row {
        long long key = 0;
        long long code = 0;
        bool stateNull = false;
        std::u16string name;
        std::u16string state;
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

    bool open(const QString& connectionString);
    QString error() const;
    // The driver manager's and the driver's names and versions.
    QString describe();

    // Connects and reads VESK: the first firstRows rows, then the rest, each value read. Disconnects.
    static Reading openAndRead(const QString& connectionString, int firstRows);
    // Every row of VESK; each value is read. -1 on error.
    int readAll();

    // In one transaction the record with that key and the shown values read whole, then deleted, committed; then
    // VESK read again. False on error or no match.
    bool deleteAndReread(const Row& row);
    // Lookup of the new code, then in one transaction: the record read whole, saved, the code's holders counted,
    // committed; then VESK read again.
    bool changeAndReread(const Row& row, long long newCode);
    // Whether a client holds the code: one probe, its first row.
    bool lookup(long long code);

private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

} // namespace vesk::bench::odbcapi
