/*
 * Does the reads, writes and lookups to be timed directly on SQLite. The reading methods step
 * through the same view query, either touching each value or copying the rows out. Such a copied
 * Row later identifies the record to delete or change, by its rowid and the values it had when
 * read. Both writes put the old record in the attached journal and alter the client in one
 * transaction, then read the list again on the same clock. An Engine must be opened before its
 * non-static methods are used, and it owns its connection and one kept statement.
 */
#include "bench/engine.h"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>
#include <QUrl>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace vesk::bench {

namespace {

// touch and rowOf fetch these columns by position, so their order here is fixed.
const char* const selectView = "SELECT rowid, CLICOD, CLINOM, CLIES FROM \"VESK\"";
// IS also matches NULL with NULL, which = would not: a client without a state can still be found.
// The parameters stand in the order bindRow fills them.
const char* const sameRecord = "rowid = ? AND CLICOD IS ? AND CLINOM IS ? AND CLIES IS ?";

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What a reader must do with a row: fetch every value. The sum keeps the compiler from skipping it.
volatile qint64 sink = 0;

// The text is fetched before its length: sqlite3_column_bytes then counts the bytes of that same
// UTF-8 form. A NULL gives a null pointer and adds 0.
void touch(sqlite3_stmt* statement) {
    qint64 sum = sqlite3_column_int64(statement, 0) + sqlite3_column_int64(statement, 1);
    for (int column = 2; column < 4; ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        sum += sqlite3_column_bytes(statement, column) + (text ? text[0] : 0);
    }
    sink = sink + sum;
}

class Statement {
public:
    // A failed prepare leaves s null. Stepping it then gives neither SQLITE_ROW nor SQLITE_DONE,
    // so callers that check the step's result see the failure there.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    sqlite3_stmt* s = nullptr;
};

// Fills four parameters from first on: 1 when the condition stands alone, 2 when a SET value
// precedes it. SQLITE_STATIC makes no copy of the texts, so the row must stay alive and unchanged
// while the statement is used.
void bindRow(sqlite3_stmt* s, int first, const Engine::Row& row) {
    sqlite3_bind_int64(s, first, row.rowid);
    sqlite3_bind_int64(s, first + 1, row.code);
    sqlite3_bind_text(s, first + 2, row.name.data(), int(row.name.size()), SQLITE_STATIC);
    // NULL and an empty state are different values to IS, hence the separate flag.
    if (row.stateNull)
        sqlite3_bind_null(s, first + 3);
    else
        sqlite3_bind_text(s, first + 3, row.state.data(), int(row.state.size()), SQLITE_STATIC);
}

// Copies the texts, since SQLite's pointers last only until the next step or the finalize.
Engine::Row rowOf(sqlite3_stmt* s) {
    Engine::Row row;
    row.rowid = sqlite3_column_int64(s, 0);
    row.code = sqlite3_column_int64(s, 1);
    row.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    row.stateNull = sqlite3_column_type(s, 3) == SQLITE_NULL;
    if (!row.stateNull)
        row.state = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    return row;
}

// Finds the line that begins with field and reads the number after it: "VmRSS:   5120 kB" gives
// 5120, as atol skips the blanks and stops at the unit. Gives -1 where the file or the field does
// not exist.
long statusKiB(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0) {
            value = std::atol(line + length);
            break;
        }
    }
    std::fclose(status);
    return value;
}

} // namespace

Engine::~Engine() {
    // Finalized first, because sqlite3_close refuses to close a connection that still has
    // statements.
    sqlite3_finalize(kept_);
    sqlite3_close(db_);
}

bool Engine::open(const QString& path) {
    path_ = path;
    attached_ = false;
    // Encoding keeps a ? or # in the path from being read as part of the URI's syntax. With
    // mode=rw a missing file is an error and is not created.
    const QByteArray uri =
        (QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw")).toUtf8();
    if (sqlite3_open_v2(uri.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
        return false;
    // A lock held by another connection is waited for up to 5000 ms before the call fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    return true;
}

QString Engine::error() const {
    return db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("not open");
}

bool Engine::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Engine::Reading Engine::openAndRead(const QString& path, int firstRows) {
    Reading reading;
    const auto start = std::chrono::steady_clock::now();
    Engine engine;
    if (!engine.open(path))
        return {-1, -1, -1};
    {
        // The inner block finalizes the statement before allMs is taken; closing the connection
        // comes after it and is not counted.
        Statement view(engine.db_, selectView);
        // Starts as SQLITE_ROW so that the second loop runs when the first stops at its count.
        // With 25 rows and firstRows 40, the first loop meets SQLITE_DONE, the second is skipped,
        // and firstMs covers all 25.
        int rc = SQLITE_ROW;
        // The count is tested before stepping; the other way round, one row would be fetched and
        // never touched.
        while (reading.rows < firstRows && (rc = sqlite3_step(view.s)) == SQLITE_ROW) {
            touch(view.s);
            ++reading.rows;
        }
        reading.firstMs = msSince(start);
        while (rc == SQLITE_ROW && (rc = sqlite3_step(view.s)) == SQLITE_ROW) {
            touch(view.s);
            ++reading.rows;
        }
        if (rc != SQLITE_DONE)
            return {-1, -1, -1};
    }
    reading.allMs = msSince(start);
    return reading;
}

int Engine::readAll(std::chrono::steady_clock::time_point start, double* firstMs) {
    Statement view(db_, selectView);
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(view.s)) == SQLITE_ROW) {
        touch(view.s);
        // Noted once, as the 40th row has been read; a shorter list gets its time after the loop.
        if (++rows == firstScreenRows && firstMs)
            *firstMs = msSince(start);
    }
    if (rows < firstScreenRows && firstMs)
        *firstMs = msSince(start);
    return rc == SQLITE_DONE ? rows : -1;
}

std::vector<Engine::Row> Engine::openAndKeep(const QString& path, int firstRows) {
    std::vector<Row> rows;
    Engine engine;
    if (!engine.open(path))
        return rows;
    Statement view(engine.db_, selectView);
    // The rows are copies, so they outlast the local engine, which closes on return.
    while (int(rows.size()) < firstRows && sqlite3_step(view.s) == SQLITE_ROW) {
        Row row;
        row.rowid = sqlite3_column_int64(view.s, 0);
        row.code = sqlite3_column_int64(view.s, 1);
        row.name = reinterpret_cast<const char*>(sqlite3_column_text(view.s, 2));
        row.stateNull = sqlite3_column_type(view.s, 3) == SQLITE_NULL;
        if (!row.stateNull)
            row.state = reinterpret_cast<const char*>(sqlite3_column_text(view.s, 3));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Engine::Row> Engine::keepAll() {
    std::vector<Row> rows;
    Statement view(db_, selectView);
    while (sqlite3_step(view.s) == SQLITE_ROW)
        rows.push_back(rowOf(view.s));
    return rows;
}

bool Engine::journal(const Row& row, qint64 newCode) {
    // Attached once per connection, since a second ATTACH under the same name fails. The flag is
    // set only on success, so a failed attempt is made again next time.
    if (!attached_) {
        // The program's own journal, which its first change made.
        const QByteArray uri =
            QUrl::fromLocalFile(path_ + QStringLiteral("-diario")).toString(QUrl::FullyEncoded).toUtf8();
        Statement attach(db_, "ATTACH DATABASE ? AS diario");
        sqlite3_bind_text(attach.s, 1, uri.constData(), -1, SQLITE_STATIC);
        if (sqlite3_step(attach.s) != SQLITE_DONE)
            return false;
        attached_ = true;
    }
    // Read before the caller alters the client, while the old values are still there. No match
    // means the record is gone or differs from the row, and the caller rolls back.
    Statement record(db_, (std::string("SELECT * FROM \"CLIENTES\" WHERE ") + sameRecord).c_str());
    bindRow(record.s, 1, row);
    if (sqlite3_step(record.s) != SQLITE_ROW)
        return false;
    Statement entry(db_, "INSERT INTO diario.entries (at, host, user, action, row_key, old_code, new_code, state) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, 'done')");
    const QByteArray at = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8();
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const QByteArray user = qgetenv("USER");
    sqlite3_bind_text(entry.s, 1, at.constData(), -1, SQLITE_STATIC);
    sqlite3_bind_text(entry.s, 2, host.constData(), -1, SQLITE_STATIC);
    sqlite3_bind_text(entry.s, 3, user.constData(), -1, SQLITE_STATIC);
    sqlite3_bind_text(entry.s, 4, newCode < 0 ? "delete" : "change", -1, SQLITE_STATIC);
    sqlite3_bind_int64(entry.s, 5, row.rowid);
    sqlite3_bind_int64(entry.s, 6, row.code);
    // For a delete the parameter stays unbound, which SQLite stores as NULL.
    if (newCode >= 0)
        sqlite3_bind_int64(entry.s, 7, newCode);
    if (sqlite3_step(entry.s) != SQLITE_DONE)
        return false;
    // Taken before the column inserts, each of which would replace the last inserted rowid.
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
    Statement column(db_, "INSERT INTO diario.entry_columns VALUES (?, ?, ?, ?)");
    // record stays on its row throughout the loop, as its column values are valid only until it is
    // stepped again.
    for (int i = 0; i < sqlite3_column_count(record.s); ++i) {
        // A statement that has been stepped must be reset before it accepts new bindings.
        sqlite3_reset(column.s);
        sqlite3_bind_int64(column.s, 1, id);
        sqlite3_bind_int(column.s, 2, i);
        sqlite3_bind_text(column.s, 3, sqlite3_column_name(record.s, i), -1, SQLITE_STATIC);
        // Binding the value itself keeps its type: an integer, a text or a NULL goes into the
        // journal as such.
        sqlite3_bind_value(column.s, 4, sqlite3_column_value(record.s, i));
        if (sqlite3_step(column.s) != SQLITE_DONE)
            return false;
    }
    return true;
}

// The clock starts before the transaction, so firstMs includes the wait for the lock, the journal
// and the commit.
bool Engine::deleteAndReread(const Row& row, double* firstMs) {
    const auto start = std::chrono::steady_clock::now();
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    bool deleted = journal(row, -1);
    if (deleted) {
        Statement remove(db_, (std::string("DELETE FROM \"CLIENTES\" WHERE ") + sameRecord).c_str());
        bindRow(remove.s, 1, row);
        // No error is not enough: a DELETE that matches nothing also ends in SQLITE_DONE, with 0
        // changes. The rollback then takes the journal entry back too.
        deleted = sqlite3_step(remove.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    }
    if (!exec(deleted ? "COMMIT" : "ROLLBACK"))
        return false;
    return deleted && readAll(start, firstMs) >= 0;
}

bool Engine::changeAndReread(const Row& row, qint64 newCode, double* firstMs) {
    const auto start = std::chrono::steady_clock::now();
    // Turns down a code in use without taking the write lock.
    if (lookup(newCode))
        return false;
    if (!exec("BEGIN IMMEDIATE"))
        return false;
    // Asked again under the lock, because another connection may have taken the code since the
    // first lookup.
    bool saved = !lookup(newCode) && journal(row, newCode);
    if (saved) {
        Statement update(db_, (std::string("UPDATE \"CLIENTES\" SET CLICOD = ? WHERE ") + sameRecord).c_str());
        sqlite3_bind_int64(update.s, 1, newCode);
        // The new code is parameter 1, so the old row fills 2 to 5.
        bindRow(update.s, 2, row);
        saved = sqlite3_step(update.s) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    }
    if (!exec(saved ? "COMMIT" : "ROLLBACK"))
        return false;
    return saved && readAll(start, firstMs) >= 0;
}

bool Engine::lookup(qint64 code) {
    Statement probe(db_, "SELECT 1 FROM \"CLIENTES\" WHERE CLICOD = ? LIMIT 1");
    sqlite3_bind_int64(probe.s, 1, code);
    return sqlite3_step(probe.s) == SQLITE_ROW;
}

bool Engine::lookupKept(qint64 code) {
    if (!kept_)
        sqlite3_prepare_v3(db_, "SELECT 1 FROM \"CLIENTES\" WHERE CLICOD = ? LIMIT 1", -1, SQLITE_PREPARE_PERSISTENT,
                           &kept_, nullptr);
    sqlite3_bind_int64(kept_, 1, code);
    const bool found = sqlite3_step(kept_) == SQLITE_ROW;
    // Ends the read at once, so the kept statement holds no lock between calls and can be bound
    // again.
    sqlite3_reset(kept_);
    return found;
}

QString Engine::queryPlan(const QString& sql) {
    Statement plan(db_, ("EXPLAIN QUERY PLAN " + sql).toUtf8().constData());
    QStringList steps;
    // Column 3 of EXPLAIN QUERY PLAN is the text that describes the step.
    while (sqlite3_step(plan.s) == SQLITE_ROW)
        steps.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(plan.s, 3))));
    return steps.join(QStringLiteral(" / "));
}

long peakKiB() {
    return statusKiB("VmHWM:");
}

long residentKiB() {
    return statusKiB("VmRSS:");
}

} // namespace vesk::bench
