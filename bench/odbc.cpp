/*
 * Does the bench's SQL work with direct ODBC calls, so that its times can stand beside the
 * program's. An Engine owns one Handles, which keeps a connection and a single statement handle
 * that the queries use in turn. Each query begins with reset, which closes whatever the previous
 * one left open, then binds, runs and fetches. Deletes and changes go through inTransaction, where
 * the record is read, altered and committed or rolled back before the view is read again. Failures
 * travel up as false or -1, and error holds the last text recorded.
 */
#include "bench/odbc.h"

#include <QDir>

#include <sql.h>
#include <sqlext.h>

#include <vector>

namespace vesk::bench::odbcapi {

namespace {

using Clock = std::chrono::steady_clock;

// wide and the fetch buffers reinterpret one type as the other, so with different sizes the text
// would be garbled at run time.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the wide ODBC API must be UTF-16");

// The statements the program's store sends to the SQLite driver: the driver names the row id _ROWID_ as the best
// row identifier, VESK hands it over as its column rowid, and identifiers are quoted with ".
const char16_t* const selectView = uR"(SELECT "rowid", "CLICOD", "CLINOM", "CLIES" FROM "VESK")";
// Ends in AND on purpose: bindRecord appends the test on CLIES, which differs for NULL and for a
// value. The text cannot run without it.
const char16_t* const deleteSql = uR"(DELETE FROM "CLIENTES" WHERE _ROWID_ = ? AND "CLICOD" = ? AND "CLINOM" = ? AND )";
// The new code's marker comes first, so it must be bound before bindRecord binds the key, code,
// name and state.
const char16_t* const updateSql =
    uR"(UPDATE "CLIENTES" SET "CLICOD" = ? WHERE _ROWID_ = ? AND "CLICOD" = ? AND "CLINOM" = ? AND )";
const char16_t* const recordSql =
    uR"(SELECT * FROM "CLIENTES" WHERE _ROWID_ = ? AND "CLICOD" = ? AND "CLINOM" = ? AND )";
const char16_t* const countSql = uR"(SELECT COUNT(*) FROM "CLIENTES" WHERE "CLICOD" = ?)";
const char16_t* const probeSql = uR"(SELECT "CLICOD" FROM "CLIENTES" WHERE "CLICOD" = ?)";

// SQL_SUCCESS_WITH_INFO counts as success; touch depends on this, since a text cut to fit the
// buffer is reported that way.
bool succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The ODBC prototypes take non-const pointers even for input text. Use this just for arguments the
// driver reads, never for a buffer it fills.
SQLWCHAR* wide(const char16_t* text) {
    return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(text));
}

// One environment for the process, as a client holds it.
SQLHENV environment() {
    // Made on the first call and kept until the process ends. A failure is kept too: later calls
    // get the same null handle, which connect reports.
    static const SQLHENV env = [] {
        SQLHENV handle = SQL_NULL_HENV;
        // The ODBC version has to be set before a connection is allocated on the environment; the
        // driver manager refuses the allocation otherwise.
        if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle)) ||
            !succeeded(SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
            return SQLHENV(SQL_NULL_HENV);
        return handle;
    }();
    return env;
}

// What a reader must do with a row: fetch every value. The sum keeps the compiler from skipping it.
volatile long long sink = 0;

} // namespace

QString connectionString(const QString& path) {
    return QStringLiteral("Driver={SQLite3};Database=%1").arg(QDir::toNativeSeparators(path));
}

struct Engine::Handles {
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    bool connected = false;
    QString error;
    std::u16string text; // a text value as read, reused
    // The parameters bound, alive until the statement has run; reserved, so that none moves.
    static constexpr std::size_t maxParameters = 8;
    // SQLBindParameter stores the addresses of these elements, not their values, so a reallocation
    // would leave the driver with dangling pointers. The longest list here is the update's, with
    // five parameters: new code, key, code, name and state.
    std::vector<long long> integers;
    std::vector<SQLLEN> indicators;
    SQLUSMALLINT bound = 0;

    // The order matters: the statement goes before its connection, and a connection must be
    // disconnected before its handle can be freed. The connected flag skips SQLDisconnect when
    // only the allocation succeeded.
    ~Handles() {
        if (stmt != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        if (connected)
            SQLDisconnect(dbc);
        if (dbc != SQL_NULL_HDBC)
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }

    // Always returns false, so callers can write "succeeded(...) || failed(...)" as one
    // expression. It replaces any earlier error text.
    bool failed(SQLSMALLINT type, SQLHANDLE handle, const char* function) {
        error = QString::fromLatin1(function) + QStringLiteral(" failed");
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        // The length returned is that of the whole message even when the buffer cut it, so it is
        // limited to the 1023 characters that fit before the terminator.
        if (succeeded(
                SQLGetDiagRecW(type, handle, 1, state, &native, message, SQLSMALLINT(std::size(message)), &length)))
            error += QStringLiteral(": ") +
                     QString::fromUtf16(reinterpret_cast<const char16_t*>(message), std::min<qsizetype>(length, 1023));
        return false;
    }
    bool statementFailed(const char* function) { return failed(SQL_HANDLE_STMT, stmt, function); }

    bool connect(const QString& connectionString) {
        const SQLHENV env = environment();
        if (env == SQL_NULL_HENV) {
            error = QStringLiteral("no ODBC environment");
            return false;
        }
        if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
            return failed(SQL_HANDLE_ENV, env, "SQLAllocHandle");
        std::u16string in = connectionString.toStdU16String();
        SQLWCHAR out[1024];
        SQLSMALLINT outLength = 0;
        // SQL_DRIVER_NOPROMPT makes an incomplete connection string fail at once instead of
        // opening a dialog that would stall the run.
        if (!succeeded(SQLDriverConnectW(dbc, nullptr, wide(in.c_str()), SQL_NTS, out, SQLSMALLINT(std::size(out)),
                                         &outLength, SQL_DRIVER_NOPROMPT)))
            return failed(SQL_HANDLE_DBC, dbc, "SQLDriverConnectW");
        connected = true;
        if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
            return failed(SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
        return true;
    }

    // Needed before each new statement on the shared handle: it closes an open cursor and unbinds
    // the old parameters before their storage is cleared. The reserve calls then guarantee that
    // the addresses given out while binding stay valid.
    void reset() {
        SQLFreeStmt(stmt, SQL_CLOSE);
        SQLFreeStmt(stmt, SQL_RESET_PARAMS);
        integers.clear();
        indicators.clear();
        integers.reserve(maxParameters);
        indicators.reserve(maxParameters);
        bound = 0;
    }

    // Parameters are numbered from 1 in the order of the bind calls, so that order must follow the
    // question marks in the SQL. The indicator of 0 merely marks the value as not NULL.
    bool bindInteger(long long value) {
        integers.push_back(value);
        indicators.push_back(0);
        return succeeded(SQLBindParameter(stmt, ++bound, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0,
                                          &integers.back(), 0, &indicators.back())) ||
               statementFailed("SQLBindParameter");
    }
    // Binds the caller's own buffer, so the string must outlive run. Column size counts characters
    // and the indicator bytes: "Ana" gives 3 and 6. An empty text still declares size 1, because 0
    // is not a valid size for a variable-length type.
    bool bindText(const std::u16string& value) {
        indicators.push_back(SQLLEN(value.size() * sizeof(char16_t)));
        return succeeded(SQLBindParameter(stmt, ++bound, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                          std::max<SQLULEN>(value.size(), 1), 0, wide(value.c_str()), indicators.back(),
                                          &indicators.back())) ||
               statementFailed("SQLBindParameter");
    }
    // SQL_NO_DATA is what an UPDATE or DELETE that matches nothing may return. It passes here, and
    // changedOne then turns the zero count into an error.
    bool run(const std::u16string& sql) {
        const SQLRETURN rc = SQLExecDirectW(stmt, wide(sql.c_str()), SQLINTEGER(sql.size()));
        return succeeded(rc) || rc == SQL_NO_DATA || statementFailed("SQLExecDirectW");
    }
    bool changedOne() {
        SQLLEN rows = 0;
        if (!succeeded(SQLRowCount(stmt, &rows)))
            return statementFailed("SQLRowCount");
        if (rows != 1) {
            error = QStringLiteral("%1 records changed").arg(rows);
            return false;
        }
        return true;
    }

    // A column's value read as the helper reads it: integers as such, anything else as UTF-16 text.
    bool touch(SQLUSMALLINT column, bool integer, long long& sum) {
        SQLLEN indicator = 0;
        if (integer) {
            SQLBIGINT value = 0;
            if (!succeeded(SQLGetData(stmt, column, SQL_C_SBIGINT, &value, 0, &indicator)))
                return statementFailed("SQLGetData");
            sum += indicator == SQL_NULL_DATA ? 1 : value;
            return true;
        }
        // Long text arrives in pieces appended to the shared buffer. Take 300 characters and a
        // buffer of 256: the first call delivers 255 and a terminator, the buffer grows to 512,
        // and the second call delivers the other 45.
        std::size_t used = 0;
        for (;;) {
            if (text.size() < used + 256)
                text.resize(std::max<std::size_t>(text.size() * 2, used + 256));
            const std::size_t room = text.size() - used;
            const SQLRETURN rc =
                SQLGetData(stmt, column, SQL_C_WCHAR, text.data() + used, SQLLEN(room * sizeof(char16_t)), &indicator);
            if (rc == SQL_NO_DATA)
                break;
            if (!succeeded(rc))
                return statementFailed("SQLGetData");
            if (indicator == SQL_NULL_DATA) {
                sum += 1;
                return true;
            }
            // The indicator gives the bytes still to be read before this call. The comparison is
            // strict because one unit of room goes to the terminator: 255 characters fit in 256,
            // but 256 do not.
            if (indicator != SQL_NO_TOTAL && std::size_t(indicator) / sizeof(char16_t) < room) {
                used += std::size_t(indicator) / sizeof(char16_t);
                break;
            }
            // Steps over the characters but not the terminator, which the next piece must
            // overwrite.
            used += room - 1; // truncated: the rest comes on the next call
        }
        sum += SQLLEN(used) + (used ? text[0] : 0);
        return true;
    }

    // The columns of the result just made: true for each one fetched as an integer.
    bool integerColumns(std::vector<bool>& integers) {
        // The parameter integers hides the field of the same name here, so the clear below empties
        // the column list and leaves the bound parameters alone.
        SQLSMALLINT columns = 0;
        if (!succeeded(SQLNumResultCols(stmt, &columns)))
            return statementFailed("SQLNumResultCols");
        integers.clear();
        for (SQLUSMALLINT column = 1; column <= SQLUSMALLINT(columns); ++column) {
            SQLWCHAR name[256];
            SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            if (!succeeded(SQLDescribeColW(stmt, column, name, SQLSMALLINT(std::size(name)), &length, &type, &size,
                                           &digits, &nullable)))
                return statementFailed("SQLDescribeColW");
            integers.push_back(type == SQL_BIT || type == SQL_TINYINT || type == SQL_SMALLINT || type == SQL_INTEGER ||
                               type == SQL_BIGINT);
        }
        return true;
    }

    // Every row of VESK; firstMs, when given, gets the time from start to the first firstRows rows.
    int readView(Clock::time_point start, int firstRows, double* firstMs) {
        // Returns the row count, or -1 on error. The cursor stays open after an error until the
        // next reset or the destructor closes it.
        reset();
        std::vector<bool> integer;
        if (!run(selectView) || !integerColumns(integer))
            return -1;
        int rows = 0;
        long long sum = 0;
        for (;;) {
            const SQLRETURN rc = SQLFetch(stmt);
            if (rc == SQL_NO_DATA)
                break;
            if (!succeeded(rc))
                return statementFailed("SQLFetch"), -1;
            for (SQLUSMALLINT column = 1; column <= integer.size(); ++column)
                if (!touch(column, integer[column - 1], sum))
                    return -1;
            if (++rows == firstRows && firstMs)
                *firstMs = msSince(start);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        // A view shorter than firstRows never hits the equality in the loop, so its first-rows
        // time is that of the whole read: 12 rows against 40, for example.
        if (rows < firstRows && firstMs)
            *firstMs = msSince(start);
        sink = sink + sum;
        return rows;
    }

    // The condition of the record behind a row, bound after whatever the statement binds first.
    bool bindRecord(std::u16string& sql, const Row& row) {
        // "CLIES" = ? is never true for NULL, so a null state needs IS NULL and binds no
        // parameter, leaving three markers instead of four.
        sql += row.stateNull ? u"\"CLIES\" IS NULL" : u"\"CLIES\" = ?";
        return bindInteger(row.key) && bindInteger(row.code) && bindText(row.name) &&
               (row.stateNull || bindText(row.state));
    }

    bool setAutocommit(bool on) {
        return succeeded(SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT,
                                            reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
                                            SQL_IS_UINTEGER)) ||
               failed(SQL_HANDLE_DBC, dbc, "SQLSetConnectAttrW");
    }
    // The work in one transaction, committed when it succeeds, else rolled back.
    bool inTransaction(bool (Handles::*work)(const Row&, long long), const Row& row, long long code) {
        // With autocommit off, the first statement that work runs opens the transaction.
        if (!setAutocommit(false))
            return false;
        const bool done = (this->*work)(row, code);
        const bool ended = succeeded(SQLEndTran(SQL_HANDLE_DBC, dbc, done ? SQL_COMMIT : SQL_ROLLBACK)) ||
                           failed(SQL_HANDLE_DBC, dbc, "SQLEndTran");
        // setAutocommit stands first so that it runs even when the work failed; otherwise later
        // statements would stay in an open transaction.
        return setAutocommit(true) && done && ended;
    }

    // The record behind the row read whole, as the store reads it for its journal before the change: up to two rows,
    // so that twins without a key would show.
    bool readRecord(const Row& row) {
        reset();
        std::u16string sql = recordSql;
        std::vector<bool> integer;
        if (!bindRecord(sql, row) || !run(sql) || !integerColumns(integer))
            return false;
        int rows = 0;
        long long sum = 0;
        // The row limit is tested before the fetch, so a third row is never asked for. Ending with
        // 0 or 2 rows is an error below.
        for (SQLRETURN rc; rows < 2 && (rc = SQLFetch(stmt)) != SQL_NO_DATA; ++rows) {
            if (!succeeded(rc))
                return statementFailed("SQLFetch");
            for (SQLUSMALLINT column = 1; column <= integer.size(); ++column)
                if (!touch(column, integer[column - 1], sum))
                    return false;
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        sink = sink + sum;
        if (rows != 1)
            error = QStringLiteral("%1 records behind the row").arg(rows);
        return rows == 1;
    }

    // The unnamed parameter gives remove the same signature as change, so that inTransaction can
    // take either.
    bool remove(const Row& row, long long) {
        if (!readRecord(row))
            return false;
        reset();
        std::u16string sql = deleteSql;
        return bindRecord(sql, row) && run(sql) && changedOne();
    }
    bool change(const Row& row, long long newCode) {
        if (!readRecord(row))
            return false;
        reset();
        std::u16string sql = updateSql;
        if (!bindInteger(newCode) || !bindRecord(sql, row) || !run(sql) || !changedOne())
            return false;
        // Checked again in the same transaction: no other client holds the code now.
        reset();
        if (!bindInteger(newCode) || !run(countSql))
            return false;
        SQLBIGINT holders = 0;
        SQLLEN indicator = 0;
        if (!succeeded(SQLFetch(stmt)) || !succeeded(SQLGetData(stmt, 1, SQL_C_SBIGINT, &holders, 0, &indicator)))
            return statementFailed("SQLFetch");
        SQLFreeStmt(stmt, SQL_CLOSE);
        // After the update the record itself holds the code, so the count must be exactly 1. A 2
        // means another record has it too, and the false result makes inTransaction roll the
        // update back.
        return holders == 1;
    }
};

Engine::Engine() = default;
// Defined here, where Handles is complete, because unique_ptr needs the full type to delete it.
Engine::~Engine() = default;

// Opening again drops the previous connection. After a failure the new Handles stays, so that
// error can still give the reason.
bool Engine::open(const QString& connectionString) {
    h_ = std::make_unique<Handles>();
    return h_->connect(connectionString);
}

QString Engine::error() const {
    return h_ ? h_->error : QStringLiteral("not open");
}

QString Engine::describe() {
    const auto info = [this](SQLUSMALLINT what) {
        SQLWCHAR text[256] = {};
        SQLSMALLINT bytes = 0;
        if (!succeeded(SQLGetInfoW(h_->dbc, what, text, sizeof text, &bytes)))
            return QString();
        // SQLGetInfoW reports its length in bytes, hence the division by two; the limit of 255
        // leaves out the terminator if the text was cut.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), std::min<qsizetype>(bytes / 2, 255));
    };
    return QStringLiteral("driver manager %1, driver %2 %3, %4 %5")
        .arg(info(SQL_DM_VER), info(SQL_DRIVER_NAME), info(SQL_DRIVER_VER), info(SQL_DBMS_NAME), info(SQL_DBMS_VER));
}

Engine::Reading Engine::openAndRead(const QString& connectionString, int firstRows) {
    const auto start = Clock::now();
    Reading reading;
    {
        Engine engine;
        if (!engine.open(connectionString))
            return {-1, -1, -1};
        reading.rows = engine.h_->readView(start, firstRows, &reading.firstMs);
        if (reading.rows < 0)
            return {-1, -1, -1};
    }
    // Taken after the inner block has destroyed the engine, so the disconnect is part of the time.
    reading.allMs = msSince(start);
    return reading;
}

int Engine::readAll() {
    return h_->readView({}, 0, nullptr);
}

// An empty view still counts as success, since readAll returns 0 for it and -1 only on error.
bool Engine::deleteAndReread(const Row& row) {
    return h_->inTransaction(&Handles::remove, row, 0) && readAll() >= 0;
}

bool Engine::changeAndReread(const Row& row, long long newCode) {
    // A code already in use ends the call before a transaction is opened.
    if (lookup(newCode))
        return false;
    return h_->inTransaction(&Handles::change, row, newCode) && readAll() >= 0;
}

bool Engine::lookup(long long code) {
    h_->reset();
    if (!h_->bindInteger(code) || !h_->run(probeSql))
        return false;
    const SQLRETURN rc = SQLFetch(h_->stmt);
    long long sum = 0;
    const bool found = succeeded(rc) && h_->touch(1, true, sum);
    SQLFreeStmt(h_->stmt, SQL_CLOSE);
    sink = sink + sum;
    return found;
}

} // namespace vesk::bench::odbcapi
