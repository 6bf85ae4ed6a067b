/*
 * Does with plain libpq the work the program is measured on, to give its times a floor, and fills
 * the PostgreSQL stores from SQLite files. loadStore comes first: it makes the table, view and
 * journal that the engine's statements count on, and schemaConninfo gives the connection string
 * that finds them. An Engine holds one connection; it reads the view, or writes a record with its
 * journal entry and then reads the view again. A command compares the row's old values as well as
 * its key, so a row altered meanwhile is a failure. An engine has to be connected before a lookup
 * or command is asked of it.
 */
#include "bench/postgres.h"

#include "data/names.h"
#include "data/postgres/pq.h"
#include "data/sqlite/kit.h"

#include <QFile>
#include <QStringList>
#include <QSysInfo>

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <vector>

namespace vesk::bench::pg {

namespace {

using Clock = std::chrono::steady_clock;

// The names are quoted because PostgreSQL folds bare ones to lower case. The order of the rows
// comes from the view.
const char* const selectView = R"(SELECT rowid, "CLICOD", "CLINOM", "CLIES" FROM "VESK")";
// The record a row was read from: its key and still the values shown; the update's new code comes first.
const char* const deleteSql =
    R"(DELETE FROM "CLIENTES" WHERE id = $1 AND "CLICOD" IS NOT DISTINCT FROM $2 AND "CLINOM" IS NOT DISTINCT )"
    R"(FROM $3 AND "CLIES" IS NOT DISTINCT FROM $4)";
// IS NOT DISTINCT FROM treats NULL as equal to NULL, where = would never match a row whose state
// is NULL. The row's own values sit one place later than in the delete, as $1 is the new code.
const char* const updateSql =
    R"(UPDATE "CLIENTES" SET "CLICOD" = $1 WHERE id = $2 AND "CLICOD" IS NOT DISTINCT FROM $3 AND "CLINOM" IS NOT )"
    R"(DISTINCT FROM $4 AND "CLIES" IS NOT DISTINCT FROM $5)";
const char* const probe = R"(SELECT 1 FROM "CLIENTES" WHERE "CLICOD" = $1 LIMIT 1)";
// The journal's entry for the records of a source r: who, what and the record whole (as JSON and as the table's own
// text), the program's second write of each command. Its parameters follow the row's.
std::string journalInsert(const char* source, int first) {
    // Numbers the entry's five parameters from first on: with first 5 they are $5 to $9, after the
    // row's four.
    const auto p = [&](int n) { return "$" + std::to_string(first + n); };
    return R"(INSERT INTO "VESK_DIARIO" (host, os_user, action, row_key, old_code, new_code, types, record, row_text) )"
           "SELECT " +
           p(0) + ", " + p(1) + ", " + p(2) + R"(, r.id::text, r."CLICOD"::text, )" + p(3) + ", " + p(4) +
           "::jsonb, to_jsonb(r), r::text FROM " + source + " AS r";
}
// One statement does both writes, so they take effect together or not at all. The entry is built
// from the rows the delete returns: if none matched, nothing is inserted, and the row count, which
// is that of the insert, is 0.
const std::string deleteJournaled =
    std::string("WITH gone AS (") + deleteSql + " RETURNING *) " + journalInsert("gone", 5);
// Has to run before the update: it copies the record as it stands, old code included. Afterwards
// the comparison with the code shown would find no row.
const std::string recordJournaled =
    journalInsert(R"((SELECT * FROM "CLIENTES" WHERE id = $1 AND "CLICOD" IS NOT DISTINCT FROM $2 AND "CLINOM" IS )"
                  R"(NOT DISTINCT FROM $3 AND "CLIES" IS NOT DISTINCT FROM $4))",
                  5);

// Who and what, as the program writes them.
struct EntryParameters {
    // Keeps newCode as a pointer, so that string must outlive the object. Null means there is no
    // new code, as for a delete.
    EntryParameters(const char* action, const std::string* newCode)
        : action(action)
        , host(QSysInfo::machineHostName().toStdString())
        , user(qEnvironmentVariable("USER").toStdString())
        , newCode(newCode) {}
    // The order is that of $5 to $9. The host, user and types pointers lead into this object, so
    // it must live until the statement has been sent.
    void appendTo(std::vector<const char*>& values) const {
        values.insert(values.end(),
                      {host.c_str(), user.c_str(), action, newCode ? newCode->c_str() : nullptr, types.c_str()});
    }
    const char* action;
    std::string host, user;
    const std::string* newCode;
    // Sent as text and cast to jsonb in the insert. The columns are those of schemaSql and have to
    // change with them.
    std::string types = R"({"id": "integer", "CLICOD": "integer", "CLINOM": "text", "CLIES": "text", "CLIDIR": )"
                        R"("text", "CLITEL": "text"})";
};

// The index is left to indexAndView, since indexing a filled table once is cheaper than updating
// an index for each copied row.
const char* const schemaSql = R"sql(
CREATE TABLE "CLIENTES" (id integer PRIMARY KEY, "CLICOD" integer, "CLINOM" text, "CLIES" text, "CLIDIR" text,
                         "CLITEL" text);
)sql";

// The view shows the clients whose code is held more than once: of codes 7, 7 and 9 it gives the
// two rows with 7. Rows with a NULL code stay out, because IN is never true for NULL.
const char* const indexAndView = R"sql(
CREATE INDEX "CLIENTES_CLICOD" ON "CLIENTES" ("CLICOD");
CREATE VIEW "VESK" AS SELECT id AS rowid, "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES"
WHERE "CLICOD" IN (SELECT "CLICOD" FROM "CLIENTES" GROUP BY "CLICOD" HAVING count(*) > 1) ORDER BY "CLICOD", id;
)sql";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a reader must do with a row: fetch every value. The sum keeps the compiler from skipping it.
volatile long long sink = 0;

// NULL and empty values need no case of their own: PQgetvalue gives an empty, zero-ended string
// for both, so value[0] can be read and is 0.
void touch(const PGresult* result, int row) {
    long long sum = 0;
    for (int column = 0; column < 4; ++column) {
        const char* value = PQgetvalue(result, row, column);
        sum += PQgetlength(result, row, column) + value[0] + PQgetisnull(result, row, column);
    }
    sink = sink + sum;
}

// Owns one PGresult and clears it once, hence no copying. A null result is allowed: PQresultStatus
// reports it as a fatal error and PQclear ignores it, so checking the status is enough.
struct Result {
    explicit Result(PGresult* r)
        : r(r) {}
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    ExecStatusType status() const { return PQresultStatus(r); }
    PGresult* r;
};

// A row's values as the statements take them, text, NULL as a null pointer.
struct RowParameters {
    // Fills the list in the order of the statements' parameters, with first, if given, ahead of
    // the row. The pointers lead into key, code and the caller's row, so the object must not be
    // copied or moved and the row must outlive it.
    explicit RowParameters(const Engine::Row& row, const std::string* first = nullptr) {
        if (first)
            add(first);
        key = std::to_string(row.key);
        code = std::to_string(row.code);
        add(&key);
        add(&code);
        add(&row.name);
        add(row.stateNull ? nullptr : &row.state);
    }
    void add(const std::string* text) { values.push_back(text ? text->c_str() : nullptr); }
    std::string key, code;
    std::vector<const char*> values;
};

// Text as COPY's text format takes it.
void copyField(QByteArray& line, QByteArrayView value, bool null) {
    // Keeps NULL apart from an empty text, which is written as an empty field.
    if (null) {
        line += "\\N";
        return;
    }
    // A bare tab would end the column and a bare line break the row, so each becomes a backslash
    // and a letter; a backslash is doubled.
    for (char c : value) {
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r')
            line += '\\';
        line += c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c;
    }
}

} // namespace

// Sets the search path on connecting, so the unqualified names in the statements find this schema.
// The server string must be in keyword form, as words are added to its end, and the schema a plain
// lower-case name, since it is not quoted here.
QString schemaConninfo(const QString& server, const QString& schema) {
    return server + QStringLiteral(" options='-c search_path=%1'").arg(schema);
}

// Returns an empty string on success, otherwise the error's text. An old schema of the same name
// is dropped in the transaction that fills the new one, so a failure while copying does not lose
// it.
QString loadStore(const QString& server, const QString& schema, const QString& sqlitePath) {
    sqlite::Connection source;
    if (source.open(sqlitePath) != SQLITE_OK)
        return source.errorMessage();
    sqlite::Statement rows;
    if (rows.prepare(source, "SELECT rowid, CLICOD, CLINOM, CLIES, CLIDIR, CLITEL FROM CLIENTES") != SQLITE_OK)
        return source.errorMessage();

    pq::Connection target;
    if (!target.open(server))
        return target.errorMessage();
    pq::Result failed;
    const QByteArray quoted = data::quoteIdentifier(schema).toUtf8();
    // The table made and filled in one transaction, so that COPY can write its rows frozen and all-visible: a
    // table at rest, as a server's autovacuum leaves it, whose index answers without visiting the table.
    if (!target.run(("SET client_min_messages = warning; BEGIN; DROP SCHEMA IF EXISTS " + quoted +
                     " CASCADE; CREATE SCHEMA " + quoted + "; SET search_path = " + quoted + ";" + schemaSql)
                        .constData(),
                    &failed))
        return failed.errorMessage();
    // The raw handle belongs to the connection whose transaction is open. COPY has to run there,
    // as FREEZE is refused for a table not created or truncated in the current transaction.
    pg_conn* conn = target.handle();
    Result copy(PQexec(conn, R"(COPY "CLIENTES" FROM STDIN (FREEZE))"));
    if (copy.status() != PGRES_COPY_IN)
        return QString::fromUtf8(PQerrorMessage(conn));
    // Gathers rows up to about 1 MiB, which saves a libpq call for each. A chunk is sent at the
    // end of a row, so it can be a little larger.
    QByteArray chunk;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        chunk += QByteArray::number(rows.columnInt64(0));
        for (int column = 1; column < 6; ++column) {
            chunk += '\t';
            copyField(chunk, rows.columnUtf8(column), rows.columnType(column) == SQLITE_NULL);
        }
        chunk += '\n';
        if (chunk.size() > (1 << 20)) {
            if (PQputCopyData(conn, chunk.constData(), int(chunk.size())) != 1)
                return QString::fromUtf8(PQerrorMessage(conn));
            chunk.clear();
        }
    }
    // The loop also ends on a read error. Returning here leaves the copy unfinished and the
    // transaction uncommitted.
    if (rc != SQLITE_DONE)
        return source.errorMessage();
    if ((!chunk.isEmpty() && PQputCopyData(conn, chunk.constData(), int(chunk.size())) != 1) ||
        PQputCopyEnd(conn, nullptr) != 1)
        return QString::fromUtf8(PQerrorMessage(conn));
    // PQputCopyEnd just sends the end; whether the server took the rows is known from this result.
    if (Result done(PQgetResult(conn)); done.status() != PGRES_COMMAND_OK)
        return QString::fromUtf8(PQresultErrorMessage(done.r));
    // For libpq a command is over when PQgetResult gives null, so the rest is fetched before the
    // connection is used again.
    while (PGresult* more = PQgetResult(conn))
        PQclear(more);
    QFile journal(QStringLiteral(VESK_DIARIO_SQL));
    if (!journal.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read ") + journal.fileName();
    QByteArray journalSql = journal.readAll();
    journalSql.truncate(journalSql.indexOf("\nGRANT")); // the program's role is the owner here
    // The order counts: VACUUM cannot run inside a transaction, so COMMIT comes first, and VACUUM
    // is a call of its own at the end.
    if (!target.run("COMMIT", &failed) || !target.run(indexAndView, &failed) ||
        !target.run(journalSql.constData(), &failed) || !target.run(R"(VACUUM ANALYZE "CLIENTES")", &failed))
        return failed.errorMessage();
    const pq::Result visible =
        target.exec(R"(SELECT relallvisible, relpages FROM pg_class WHERE oid = '"CLIENTES"'::regclass)");
    // Compares the two page counts as the texts the server sent: 1250 of 1250 passes, 1249 of 1250
    // is reported.
    if (!visible.ok() || visible.value(0, 0) != visible.value(0, 1))
        return QStringLiteral("the loaded table is not all-visible");
    return {};
}

void Engine::Finish::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

Engine::Engine() = default;
Engine::~Engine() = default;

bool Engine::open(const QString& conninfo) {
    // The handle is kept even when connecting fails, so that error can still read the reason from
    // it.
    conn_.reset(PQconnectdb(conninfo.toUtf8().constData()));
    // A prepared statement belongs to its session, so lookupKept has to prepare again on a new
    // one.
    kept_ = false;
    return PQstatus(conn_.get()) == CONNECTION_OK;
}

QString Engine::error() const {
    return conn_ ? QString::fromUtf8(PQerrorMessage(conn_.get())) : QStringLiteral("not open");
}

bool Engine::command(const char* sql) {
    const Result result(PQexec(conn_.get(), sql));
    return result.status() == PGRES_COMMAND_OK;
}

// The time covers connecting, the query, touching every row and closing. A failure gives -1 in all
// three fields.
Engine::Reading Engine::openAndRead(const QString& conninfo, int firstRows) {
    const auto start = Clock::now();
    Engine engine;
    if (!engine.open(conninfo))
        return {-1, -1, -1};
    pg_conn* conn = engine.conn_.get();
    // Single-row mode has to be set after the send and before the first result is fetched;
    // otherwise libpq gathers the whole result first.
    if (!PQsendQuery(conn, selectView) || !PQsetSingleRowMode(conn))
        return {-1, -1, -1};
    Reading reading;
    bool ok = false;
    while (PGresult* next = PQgetResult(conn)) {
        const Result result(next);
        if (result.status() == PGRES_SINGLE_TUPLE) {
            touch(result.r, 0);
            if (++reading.rows == firstRows)
                reading.firstMs = msSince(start);
        } else {
            // After the last row comes a result without rows, whose status tells whether the query
            // ran to its end. An error halfway arrives here too, so the rows read before it do not
            // pass as a success.
            ok = result.status() == PGRES_TUPLES_OK;
        }
    }
    if (!ok)
        return {-1, -1, -1};
    // A list shorter than the screen is complete with its last row: with 20 rows and a firstRows
    // of 50 the time is taken here.
    if (reading.rows < firstRows)
        reading.firstMs = msSince(start);
    engine.conn_.reset();
    reading.allMs = msSince(start);
    return reading;
}

Engine::Reading Engine::openAndReadWhole(const QString& conninfo) {
    const auto start = Clock::now();
    Engine engine;
    if (!engine.open(conninfo))
        return {-1, -1, -1};
    Reading reading;
    {
        const Result result(PQexec(engine.conn_.get(), selectView));
        if (result.status() != PGRES_TUPLES_OK)
            return {-1, -1, -1};
        reading.firstMs = msSince(start);
        reading.rows = PQntuples(result.r);
        for (int row = 0; row < reading.rows; ++row)
            touch(result.r, row);
    }
    engine.conn_.reset();
    reading.allMs = msSince(start);
    return reading;
}

// Reads the view on the open connection and returns the row count, or -1. start matters just when
// firstMs is given. Once the query is sent, the results are read up to the final null, which
// leaves the connection free for the next command.
int Engine::readAll(Clock::time_point start, double* firstMs) {
    pg_conn* conn = conn_.get();
    if (!PQsendQuery(conn, selectView) || !PQsetSingleRowMode(conn))
        return -1;
    int rows = 0;
    bool ok = false;
    while (PGresult* next = PQgetResult(conn)) {
        const Result result(next);
        if (result.status() == PGRES_SINGLE_TUPLE) {
            touch(result.r, 0);
            if (++rows == firstScreenRows && firstMs)
                *firstMs = msSince(start);
        } else {
            ok = result.status() == PGRES_TUPLES_OK;
        }
    }
    if (rows < firstScreenRows && firstMs)
        *firstMs = msSince(start);
    return ok ? rows : -1;
}

bool Engine::deleteAndReread(const Row& row) {
    RowParameters parameters(row);
    const EntryParameters entry("delete", nullptr);
    entry.appendTo(parameters.values);
    {
        // Nine values: four of the row, five of the entry. Outside a BEGIN the statement is its
        // own transaction. A count other than 1 means the record is gone or no longer as shown.
        const Result removed(PQexecParams(conn_.get(), deleteJournaled.c_str(), 9, nullptr, parameters.values.data(),
                                          nullptr, nullptr, 0));
        if (removed.status() != PGRES_COMMAND_OK || std::string(PQcmdTuples(removed.r)) != "1")
            return false;
    }
    return readAll() >= 0;
}

bool Engine::changeAndReread(const Row& row, long long newCode) {
    if (lookup(newCode))
        return false;
    const std::string code = std::to_string(newCode);
    if (!command("BEGIN"))
        return false;
    // Another session could take the code between the first lookup and the lock, so it is asked
    // again. This lock mode keeps out writers and others asking for the same lock, while plain
    // readers go on.
    bool saved = command(R"(LOCK TABLE "CLIENTES" IN SHARE ROW EXCLUSIVE MODE)") && !lookup(newCode);
    if (saved) {
        RowParameters recorded(row);
        const EntryParameters entry("change", &code);
        entry.appendTo(recorded.values);
        const Result written(PQexecParams(conn_.get(), recordJournaled.c_str(), 9, nullptr, recorded.values.data(),
                                          nullptr, nullptr, 0));
        saved = written.status() == PGRES_COMMAND_OK && std::string(PQcmdTuples(written.r)) == "1";
    }
    if (saved) {
        const RowParameters parameters(row, &code);
        const Result updated(
            PQexecParams(conn_.get(), updateSql, 5, nullptr, parameters.values.data(), nullptr, nullptr, 0));
        saved = updated.status() == PGRES_COMMAND_OK && std::string(PQcmdTuples(updated.r)) == "1";
    }
    // A failed step leads to ROLLBACK, so no journal entry stays without its update.
    if (!command(saved ? "COMMIT" : "ROLLBACK"))
        return false;
    return saved && readAll() >= 0;
}

bool Engine::lookup(long long code) {
    const std::string text = std::to_string(code);
    const char* value = text.c_str();
    // Statement and value travel together: the server parses and plans anew each time, but one
    // round trip is enough.
    const Result found(PQexecParams(conn_.get(), probe, 1, nullptr, &value, nullptr, nullptr, 0));
    return found.status() == PGRES_TUPLES_OK && PQntuples(found.r) > 0;
}

bool Engine::lookupKept(long long code) {
    if (!kept_) {
        const Result prepared(PQprepare(conn_.get(), "probe", probe, 1, nullptr));
        if (prepared.status() != PGRES_COMMAND_OK)
            return false;
        kept_ = true;
    }
    const std::string text = std::to_string(code);
    const char* value = text.c_str();
    const Result found(PQexecPrepared(conn_.get(), "probe", 1, &value, nullptr, nullptr, 0));
    return found.status() == PGRES_TUPLES_OK && PQntuples(found.r) > 0;
}

// Connects two sessions at once, so that their round trips overlap instead of adding up, then
// checks the relations and reads the list on first. second is left idle for the commands. The
// times count from before the connecting.
Engine::Reading Engine::startTwoSessions(const QString& conninfo, Engine& first, Engine& second) {
    const auto start = Clock::now();
    const QByteArray info = conninfo.toUtf8();
    first.conn_.reset(PQconnectStart(info.constData()));
    second.conn_.reset(PQconnectStart(info.constData()));
    first.kept_ = second.kept_ = false;
    // libpq asks that a connection just started be treated as if it had last said it wants to
    // write.
    PostgresPollingStatusType polled[2] = {PGRES_POLLING_WRITING, PGRES_POLLING_WRITING};
    pg_conn* conns[2] = {first.conn_.get(), second.conn_.get()};
    for (;;) {
        // Built anew each round: a connection that is ready drops out, and libpq may change a
        // socket while it connects.
        std::vector<pollfd> fds;
        for (int i = 0; i < 2; ++i) {
            if (polled[i] == PGRES_POLLING_FAILED)
                return {-1, -1, -1};
            if (polled[i] != PGRES_POLLING_OK)
                fds.push_back({PQsocket(conns[i]), short(polled[i] == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0});
        }
        if (fds.empty())
            break;
        ::poll(fds.data(), nfds_t(fds.size()), -1);
        for (int i = 0; i < 2; ++i) {
            if (polled[i] != PGRES_POLLING_OK)
                polled[i] = PQconnectPoll(conns[i]);
        }
    }
    // Both record sources and their columns, and the table's key, in one answer.
    const Result checks(PQexec(conns[0], R"(
        SELECT c.relname, a.attname, a.atttypid, coalesce(i.indisprimary, false)
        FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0
        LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary AND a.attnum = ANY (i.indkey)
        WHERE c.oid IN (to_regclass('"VESK"'), to_regclass('"CLIENTES"')))"));
    // to_regclass gives NULL for an unknown name, not an error, so a schema with neither relation
    // shows as an empty answer.
    if (checks.status() != PGRES_TUPLES_OK || PQntuples(checks.r) == 0)
        return {-1, -1, -1};
    Reading reading;
    reading.rows = first.readAll(start, &reading.firstMs);
    reading.allMs = msSince(start);
    return reading;
}

// Makes the change of changeAndReread in fewer round trips: the lookup is one, the five statements
// of the transaction share another, and the list is read after that.
bool Engine::changePipelinedAndReread(const Row& row, long long newCode) {
    if (lookup(newCode))
        return false;
    pg_conn* conn = conn_.get();
    const std::string code = std::to_string(newCode);
    const RowParameters parameters(row, &code);
    RowParameters recorded(row);
    const EntryParameters entry("change", &code);
    entry.appendTo(recorded.values);
    // The code given only where no client holds it; the lock keeps it so until the commit.
    const char* const save = R"(UPDATE "CLIENTES" SET "CLICOD" = $1 WHERE id = $2 AND "CLICOD" IS NOT DISTINCT FROM )"
                             R"($3 AND "CLINOM" IS NOT DISTINCT FROM $4 AND "CLIES" IS NOT DISTINCT FROM $5 AND )"
                             R"(NOT EXISTS (SELECT 1 FROM "CLIENTES" WHERE "CLICOD" = $1::integer))";
    // No answer is waited for between the sends. PQpipelineSync marks the end of the batch and
    // flushes it to the server.
    if (!PQenterPipelineMode(conn) || !PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQsendQueryParams(conn, R"(LOCK TABLE "CLIENTES" IN SHARE ROW EXCLUSIVE MODE)", 0, nullptr, nullptr, nullptr,
                           nullptr, 0) ||
        !PQsendQueryParams(conn, recordJournaled.c_str(), 9, nullptr, recorded.values.data(), nullptr, nullptr, 0) ||
        !PQsendQueryParams(conn, save, 5, nullptr, parameters.values.data(), nullptr, nullptr, 0) ||
        !PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) || !PQpipelineSync(conn))
        return false;
    bool saved = true;
    // Results come in the order of sending. Number 2 is the journal entry and 3 the update, which
    // must each count one row; the others have no such count. The loop goes on after a failure,
    // because pipeline mode can be left only when every result has been fetched.
    for (int statement = 0; statement < 5; ++statement) {
        const Result result(PQgetResult(conn));
        saved = saved && result.status() == PGRES_COMMAND_OK &&
                ((statement != 2 && statement != 3) || std::string(PQcmdTuples(result.r)) == "1");
        PQclear(PQgetResult(conn)); // the end of that statement's results
    }
    // The sync point has a result of its own, after those of the five statements.
    const Result synced(PQgetResult(conn));
    saved = saved && synced.status() == PGRES_PIPELINE_SYNC && PQexitPipelineMode(conn);
    return saved && readAll() >= 0;
}

// EXPLAIN gives one line of text per row and does not run the query. If it fails there are no
// rows, and the text returned is empty.
QString Engine::lookupPlan() {
    const Result plan(PQexec(conn_.get(), R"(EXPLAIN SELECT 1 FROM "CLIENTES" WHERE "CLICOD" = 12345 LIMIT 1)"));
    QStringList lines;
    for (int row = 0; row < PQntuples(plan.r); ++row)
        lines.append(QString::fromUtf8(PQgetvalue(plan.r, row, 0)).trimmed());
    return lines.join(QStringLiteral(" / "));
}

} // namespace vesk::bench::pg
