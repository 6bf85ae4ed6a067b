#pragma once

#include "value.h"

#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::convert {

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const QString& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return stmt_ != nullptr; }
    bool bind(int index, const Value& value); // index from 1
    int step();                               // SQLITE_ROW, SQLITE_DONE or an error code
    void reset();
    int columnCount() const;
    Value column(int index) const; // index from 0

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one or more statements that return no rows; on failure sets *error to SQLite's message.
bool execute(sqlite3* db, const QString& sql, QString* error);

QString lastError(sqlite3* db);

} // namespace vesk::convert
