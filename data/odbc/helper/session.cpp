#include "data/odbc/helper/session.h"

#include "data/odbc/helper/text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vesk::odbc::helper {

using wire::Writer;

namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the wide ODBC API must be UTF-16");

// A fetch reply takes no more rows once this big; the program asks again for the rest.
constexpr std::size_t fetchReplyBytes = 4u * 1024 * 1024;
constexpr SQLSMALLINT diagnosticsMost = 64;

bool succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

SQLWCHAR* wide(std::u16string& text) {
    return reinterpret_cast<SQLWCHAR*>(text.data());
}

std::u16string_view view(const SQLWCHAR* text, std::size_t length) {
    return {reinterpret_cast<const char16_t*>(text), length};
}

SQLPOINTER attribute(SQLULEN value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

std::string ok() {
    return Writer(std::uint8_t(wire::Reply::Ok)).payload();
}

std::string helperError(const std::string& message) {
    return wire::errorReply({{"HY000", 0, message}}).payload();
}

// The Error reply for a failed call: the handle's diagnostic records.
std::string failure(SQLSMALLINT type, SQLHANDLE handle, const char* function) {
    std::vector<wire::Diagnostic> records;
    std::u16string message(512, u'\0');
    for (SQLSMALLINT record = 1; record <= diagnosticsMost; ++record) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        auto get = [&] {
            return SQLGetDiagRecW(type, handle, record, state, &native, wide(message), SQLSMALLINT(message.size()),
                                  &length);
        };
        SQLRETURN rc = get();
        if (rc == SQL_SUCCESS_WITH_INFO && length >= SQLSMALLINT(message.size())) {
            message.resize(std::size_t(length) + 1);
            rc = get();
        }
        if (!succeeded(rc))
            break;
        const std::size_t shown = std::min(std::size_t(std::max<SQLSMALLINT>(length, 0)), message.size() - 1);
        records.push_back({utf8(view(state, 5)), native, utf8(std::u16string_view(message).substr(0, shown))});
    }
    if (records.empty())
        records.push_back({"HY000", 0, std::string(function) + " failed"});
    return wire::errorReply(records).payload();
}

std::u16string infoText(SQLHDBC connection, SQLUSMALLINT info, std::u16string fallback) {
    SQLWCHAR text[256] = {};
    SQLSMALLINT bytes = 0;
    if (!succeeded(SQLGetInfoW(connection, info, text, sizeof text, &bytes)))
        return fallback;
    return std::u16string(view(text, std::min<std::size_t>(std::max<SQLSMALLINT>(bytes, 0) / 2, 255)));
}

// A name as a catalog pattern that matches only itself.
std::u16string pattern(const std::u16string& name, const std::u16string& escape) {
    if (escape.empty() || escape == u" ")
        return name;
    std::u16string out;
    for (char16_t c : name) {
        if (c == u'_' || c == u'%' || escape.find(c) != std::u16string::npos)
            out += escape;
        out.push_back(c);
    }
    return out;
}

// Reads a value of any length in pieces into buffer, which grows as needed; *length is its size in units (bytes, or
// UTF-16 code units), -1 for a null.
template <typename Unit>
SQLRETURN readLong(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType, std::basic_string<Unit>& buffer,
                   std::ptrdiff_t* length) {
    const std::size_t terminator = cType == SQL_C_WCHAR ? 1 : 0;
    std::size_t used = 0;
    for (;;) {
        if (buffer.size() < used + 256)
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, used + 256));
        const std::size_t room = buffer.size() - used;
        SQLLEN indicator = 0;
        const SQLRETURN rc =
            SQLGetData(statement, column, cType, buffer.data() + used, SQLLEN(room * sizeof(Unit)), &indicator);
        if (rc == SQL_NO_DATA)
            break;
        if (!succeeded(rc))
            return rc;
        if (indicator == SQL_NULL_DATA) {
            *length = -1;
            return rc;
        }
        const std::size_t fits = room - terminator;
        const std::size_t left = indicator == SQL_NO_TOTAL ? 0 : std::size_t(indicator) / sizeof(Unit);
        if (indicator != SQL_NO_TOTAL && left <= fits) {
            used += left;
            break;
        }
        used += fits; // truncated: the rest comes on the next call
        if (indicator != SQL_NO_TOTAL)
            buffer.resize(std::max(buffer.size(), used - fits + left + terminator));
    }
    *length = std::ptrdiff_t(used);
    return SQL_SUCCESS;
}

} // namespace

Session::Session(Fault fault)
    : fault_(std::move(fault)) {
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_)) ||
        !succeeded(SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION, attribute(SQL_OV_ODBC3), 0))) {
        if (environment_ != SQL_NULL_HENV)
            SQLFreeHandle(SQL_HANDLE_ENV, environment_);
        environment_ = SQL_NULL_HENV;
    }
}

Session::~Session() {
    while (!connections_.empty())
        disconnect(connections_.begin()->first);
    if (environment_ != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, environment_);
}

namespace {

constexpr SQLULEN lockWaitSeconds = 5;

} // namespace

std::string Session::handle(std::string_view request, bool* quit) {
    using wire::Request;
    wire::Reader in(request);
    const Request kind = Request(in.u8());
    auto whole = [&in] { return in.ok() && in.atEnd(); };
    const char* const malformed = "Malformed request";
    if (environment_ == SQL_NULL_HENV && kind != Request::Quit)
        return helperError("No ODBC environment");
    switch (kind) {
    case Request::Connect: {
        const std::uint32_t id = in.u32();
        const std::string text = in.text();
        return whole() ? connect(id, text) : helperError(malformed);
    }
    case Request::Disconnect: {
        const std::uint32_t id = in.u32();
        return whole() ? disconnect(id) : helperError(malformed);
    }
    case Request::Drivers:
        return whole() ? drivers() : helperError(malformed);
    case Request::Execute: {
        const std::uint32_t connection = in.u32();
        const std::uint32_t id = in.u32();
        const std::string sql = in.text();
        std::vector<wire::Value> parameters(in.u16());
        for (wire::Value& value : parameters)
            value = in.value();
        return whole() ? execute(connection, id, sql, parameters) : helperError(malformed);
    }
    case Request::Catalog: {
        const std::uint32_t connection = in.u32();
        const std::uint32_t id = in.u32();
        const auto call = wire::CatalogCall(in.u8());
        const std::string table = in.text();
        return whole() ? catalog(connection, id, call, table) : helperError(malformed);
    }
    case Request::Fetch: {
        const std::uint32_t id = in.u32();
        const std::uint32_t most = in.u32();
        return whole() ? fetch(id, most) : helperError(malformed);
    }
    case Request::Close: {
        const std::uint32_t id = in.u32();
        if (!whole())
            return helperError(malformed);
        close(id);
        return ok();
    }
    case Request::Transaction: {
        const std::uint32_t id = in.u32();
        const auto step = wire::TransactionStep(in.u8());
        return whole() ? transaction(id, step) : helperError(malformed);
    }
    case Request::DeleteFirst: {
        const std::uint32_t connection = in.u32();
        const std::uint32_t id = in.u32();
        const std::string sql = in.text();
        std::vector<wire::Value> parameters(in.u16());
        for (wire::Value& value : parameters)
            value = in.value();
        return whole() ? deleteFirst(connection, id, sql, parameters) : helperError(malformed);
    }
    case Request::Quit:
        *quit = true;
        return ok();
    }
    return helperError("Unknown request " + std::to_string(int(kind)));
}

std::string Session::connect(std::uint32_t id, const std::string& text) {
    disconnect(id); // a reused id stands for the new connection
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, environment_, &handle)))
        return failure(SQL_HANDLE_ENV, environment_, "SQLAllocHandle");
    std::u16string in = utf16(text);
    SQLWCHAR out[1024];
    SQLSMALLINT outLength = 0;
    if (!succeeded(SQLDriverConnectW(handle, nullptr, wide(in), SQL_NTS, out, SQLSMALLINT(std::size(out)), &outLength,
                                     SQL_DRIVER_NOPROMPT))) {
        std::string reply = failure(SQL_HANDLE_DBC, handle, "SQLDriverConnectW");
        SQLFreeHandle(SQL_HANDLE_DBC, handle);
        return reply;
    }
    connections_[id] = {handle, infoText(handle, SQL_SEARCH_PATTERN_ESCAPE, u"")};
    SQLUSMALLINT capable = SQL_TC_ALL;
    const bool transactions =
        !succeeded(SQLGetInfoW(handle, SQL_TXN_CAPABLE, &capable, sizeof capable, nullptr)) || capable != SQL_TC_NONE;
    Writer reply(std::uint8_t(wire::Reply::Ok));
    reply.text(utf8(infoText(handle, SQL_IDENTIFIER_QUOTE_CHAR, u"\"")))
        .text(utf8(infoText(handle, SQL_DBMS_NAME, u"")))
        .text(utf8(infoText(handle, SQL_DRIVER_NAME, u"")))
        .u8(infoText(handle, SQL_DATA_SOURCE_READ_ONLY, u"N") == u"Y")
        .u8(transactions);
    return reply.payload();
}

std::string Session::disconnect(std::uint32_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return ok();
    for (auto at = statements_.begin(); at != statements_.end();) {
        if (at->second.connection == id) {
            SQLFreeHandle(SQL_HANDLE_STMT, at->second.handle);
            at = statements_.erase(at);
        } else {
            ++at;
        }
    }
    const SQLHDBC handle = found->second.handle;
    connections_.erase(found);
    SQLEndTran(SQL_HANDLE_DBC, handle, SQL_ROLLBACK); // an open transaction would refuse the disconnect
    std::string reply = succeeded(SQLDisconnect(handle)) ? ok() : failure(SQL_HANDLE_DBC, handle, "SQLDisconnect");
    SQLFreeHandle(SQL_HANDLE_DBC, handle);
    return reply;
}

std::string Session::drivers() {
    std::vector<std::string> names;
    SQLWCHAR description[512];
    SQLWCHAR attributes[2048];
    SQLSMALLINT descriptionLength = 0, attributesLength = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;; direction = SQL_FETCH_NEXT) {
        const SQLRETURN rc =
            SQLDriversW(environment_, direction, description, SQLSMALLINT(std::size(description)), &descriptionLength,
                        attributes, SQLSMALLINT(std::size(attributes)), &attributesLength);
        if (rc == SQL_NO_DATA)
            break;
        if (!succeeded(rc))
            return failure(SQL_HANDLE_ENV, environment_, "SQLDriversW");
        names.push_back(utf8(view(description, std::clamp<SQLSMALLINT>(descriptionLength, 0, 511))));
    }
    Writer reply(std::uint8_t(wire::Reply::Ok));
    reply.u32(std::uint32_t(names.size()));
    for (const std::string& name : names)
        reply.text(name);
    return reply.payload();
}

Session::Statement* Session::newStatement(std::uint32_t connection, std::uint32_t id, std::string* error) {
    close(id);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) {
        *error = helperError("No connection " + std::to_string(connection));
        return nullptr;
    }
    SQLHSTMT handle = SQL_NULL_HSTMT;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, found->second.handle, &handle))) {
        *error = failure(SQL_HANDLE_DBC, found->second.handle, "SQLAllocHandle");
        return nullptr;
    }
    // A write waits for another program's lock as long as the program does on its own stores, where the driver can
    // be told so; a reading is never cut short.
    if (found->second.inTransaction)
        SQLSetStmtAttrW(handle, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(lockWaitSeconds)), 0);
    Statement& statement = statements_[id];
    statement = {handle, connection, {}, false};
    return &statement;
}

std::string Session::execute(std::uint32_t connection, std::uint32_t id, const std::string& sql,
                             const std::vector<wire::Value>& parameters, bool keyset) {
    if (fault_.kind != Fault::Kind::None && sql.find(fault_.text) != std::string::npos) {
        if (fault_.kind == Fault::Kind::Crash)
            std::abort();
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::string error;
    Statement* statement = newStatement(connection, id, &error);
    if (!statement)
        return error;
    if (keyset) {
        // A cursor whose rows can be deleted where they stand; a driver may give another kind instead, and say so.
        SQLSetStmtAttrW(statement->handle, SQL_ATTR_CURSOR_TYPE, attribute(SQL_CURSOR_KEYSET_DRIVEN), 0);
        SQLSetStmtAttrW(statement->handle, SQL_ATTR_CONCURRENCY, attribute(SQL_CONCUR_LOCK), 0);
        SQLULEN type = 0, concurrency = 0;
        if (!succeeded(SQLGetStmtAttrW(statement->handle, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr)) ||
            !succeeded(SQLGetStmtAttrW(statement->handle, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr)) ||
            (type != SQL_CURSOR_KEYSET_DRIVEN && type != SQL_CURSOR_DYNAMIC) || concurrency == SQL_CONCUR_READ_ONLY)
            return wire::errorReply({{"HYC00", 0, "The driver has no cursor whose rows can be deleted"}}).payload();
    }

    // The bound values, alive until the statement has run.
    struct Bound {
        SQLLEN indicator = 0;
        std::int64_t integer = 0;
        double real = 0;
        std::u16string text;
        std::string bytes;
        char none = 0;
    };
    std::vector<Bound> bound(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const wire::Value& value = parameters[i];
        Bound& b = bound[i];
        const auto number = SQLUSMALLINT(i + 1);
        SQLRETURN rc = SQL_SUCCESS;
        if (std::holds_alternative<wire::Null>(value)) {
            b.indicator = SQL_NULL_DATA;
            rc = SQLBindParameter(statement->handle, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, &b.none, 0,
                                  &b.indicator);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            b.integer = *integer;
            rc = SQLBindParameter(statement->handle, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0,
                                  &b.integer, 0, &b.indicator);
        } else if (const auto* real = std::get_if<double>(&value)) {
            b.real = *real;
            rc = SQLBindParameter(statement->handle, number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.real,
                                  0, &b.indicator);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            b.text = utf16(*text);
            b.indicator = SQLLEN(b.text.size() * sizeof(char16_t));
            const SQLSMALLINT type = b.text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
            rc = SQLBindParameter(statement->handle, number, SQL_PARAM_INPUT, SQL_C_WCHAR, type,
                                  std::max<SQLULEN>(b.text.size(), 1), 0, wide(b.text), b.indicator, &b.indicator);
        } else {
            b.bytes = std::get<wire::Bytes>(value).bytes;
            b.indicator = SQLLEN(b.bytes.size());
            const SQLSMALLINT type = b.bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
            rc = SQLBindParameter(statement->handle, number, SQL_PARAM_INPUT, SQL_C_BINARY, type,
                                  std::max<SQLULEN>(b.bytes.size(), 1), 0, b.bytes.data(), b.indicator, &b.indicator);
        }
        if (!succeeded(rc))
            return failure(SQL_HANDLE_STMT, statement->handle, "SQLBindParameter");
    }

    std::u16string text = utf16(sql);
    const SQLRETURN rc = SQLExecDirectW(statement->handle, wide(text), SQLINTEGER(text.size()));
    if (!succeeded(rc) && rc != SQL_NO_DATA)
        return failure(SQL_HANDLE_STMT, statement->handle, "SQLExecDirectW");
    std::string reply = result(*statement, rc == SQL_NO_DATA);
    SQLFreeStmt(statement->handle, SQL_RESET_PARAMS); // the bound values go now
    return reply;
}

std::string Session::deleteFirst(std::uint32_t connection, std::uint32_t id, const std::string& sql,
                                 const std::vector<wire::Value>& parameters) {
    std::string reply = execute(connection, id, sql, parameters, true);
    const auto found = statements_.find(id);
    if (reply.empty() || wire::Reply(std::uint8_t(reply[0])) != wire::Reply::Ok || found == statements_.end())
        return reply;
    Statement& statement = found->second;
    Writer row(0);
    SQLRETURN rc = SQLFetch(statement.handle);
    if (rc == SQL_NO_DATA) {
        close(id);
        return reply + Writer(0).u8(0).payload().substr(1);
    }
    if (!succeeded(rc))
        return failure(SQL_HANDLE_STMT, statement.handle, "SQLFetch");
    for (SQLUSMALLINT column = 1; column <= statement.columns.size(); ++column)
        if (!putValue(statement, column, row))
            return failure(SQL_HANDLE_STMT, statement.handle, "SQLGetData");
    if (!succeeded(SQLSetPos(statement.handle, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE)))
        return failure(SQL_HANDLE_STMT, statement.handle, "SQLSetPos");
    SQLLEN deleted = 0;
    if (!succeeded(SQLRowCount(statement.handle, &deleted)))
        deleted = -1;
    close(id);
    if (deleted != 1)
        return helperError("SQLSetPos deleted " + std::to_string(deleted) + " rows");
    return reply + Writer(0).u8(1).payload().substr(1) + row.payload().substr(1);
}

std::string Session::catalog(std::uint32_t connection, std::uint32_t id, wire::CatalogCall call,
                             const std::string& table) {
    using wire::CatalogCall;
    if (call < CatalogCall::Columns || call > CatalogCall::Tables)
        return helperError("Unknown catalog call " + std::to_string(int(call)));
    std::string error;
    Statement* statement = newStatement(connection, id, &error);
    if (!statement)
        return error;
    const SQLHSTMT handle = statement->handle;
    std::u16string name = utf16(table);
    std::u16string namePattern = pattern(name, connections_[connection].escape);
    SQLRETURN rc = SQL_SUCCESS;
    const char* function = "";
    switch (call) {
    case CatalogCall::Columns:
        function = "SQLColumnsW";
        rc = SQLColumnsW(handle, nullptr, 0, nullptr, 0, wide(namePattern), SQL_NTS, nullptr, 0);
        break;
    case CatalogCall::BestRowid:
        function = "SQLSpecialColumnsW";
        rc = SQLSpecialColumnsW(handle, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, wide(name), SQL_NTS,
                                SQL_SCOPE_TRANSACTION, SQL_NULLABLE);
        break;
    case CatalogCall::UniqueIndexes:
        function = "SQLStatisticsW";
        rc = SQLStatisticsW(handle, nullptr, 0, nullptr, 0, wide(name), SQL_NTS, SQL_INDEX_UNIQUE, SQL_QUICK);
        break;
    case CatalogCall::Tables:
        function = "SQLTablesW";
        rc = SQLTablesW(handle, nullptr, 0, nullptr, 0, wide(namePattern), SQL_NTS, nullptr, 0);
        break;
    }
    if (!succeeded(rc) && rc != SQL_NO_DATA)
        return failure(SQL_HANDLE_STMT, handle, function);
    return result(*statement, rc == SQL_NO_DATA);
}

// The reply to a statement just run: rows affected and the result's columns, whose types fetching keeps.
std::string Session::result(Statement& statement, bool noData) {
    SQLLEN rows = 0;
    SQLSMALLINT columns = 0;
    if (!noData) {
        if (!succeeded(SQLRowCount(statement.handle, &rows)))
            rows = -1;
        if (!succeeded(SQLNumResultCols(statement.handle, &columns)))
            return failure(SQL_HANDLE_STMT, statement.handle, "SQLNumResultCols");
    }
    Writer reply(std::uint8_t(wire::Reply::Ok));
    reply.i64(rows).u16(std::uint16_t(columns));
    std::u16string name(256, u'\0');
    for (SQLUSMALLINT column = 1; column <= SQLUSMALLINT(columns); ++column) {
        SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        auto describe = [&] {
            return SQLDescribeColW(statement.handle, column, wide(name), SQLSMALLINT(name.size()), &length, &type,
                                   &size, &digits, &nullable);
        };
        SQLRETURN rc = describe();
        if (succeeded(rc) && length >= SQLSMALLINT(name.size())) {
            name.resize(std::size_t(length) + 1);
            rc = describe();
        }
        if (!succeeded(rc))
            return failure(SQL_HANDLE_STMT, statement.handle, "SQLDescribeColW");
        const std::size_t shown = std::min(std::size_t(std::max<SQLSMALLINT>(length, 0)), name.size() - 1);
        reply.text(utf8(std::u16string_view(name).substr(0, shown))).u16(std::uint16_t(type));
        switch (type) {
        case SQL_BIT:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT:
            statement.columns.push_back(Fetched::Integer);
            break;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            statement.columns.push_back(Fetched::Real);
            break;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            statement.columns.push_back(Fetched::Bytes);
            break;
        default: // decimals too, as text: the program decides what they are
            statement.columns.push_back(Fetched::Text);
        }
    }
    statement.open = columns > 0;
    if (!statement.open)
        SQLFreeStmt(statement.handle, SQL_CLOSE);
    return reply.payload();
}

std::string Session::fetch(std::uint32_t id, std::uint32_t most) {
    const auto found = statements_.find(id);
    if (found == statements_.end())
        return helperError("No statement " + std::to_string(id));
    Statement& statement = found->second;
    Writer reply(std::uint8_t(wire::Reply::Ok));
    reply.u32(0).u8(0); // rows and the end, set below
    std::uint32_t rows = 0;
    while (statement.open && rows < most && reply.payload().size() < fetchReplyBytes) {
        const SQLRETURN rc = SQLFetch(statement.handle);
        if (rc == SQL_NO_DATA) {
            SQLFreeStmt(statement.handle, SQL_CLOSE);
            statement.open = false;
            break;
        }
        if (!succeeded(rc))
            return failure(SQL_HANDLE_STMT, statement.handle, "SQLFetch");
        for (SQLUSMALLINT column = 1; column <= statement.columns.size(); ++column) {
            if (!putValue(statement, column, reply))
                return failure(SQL_HANDLE_STMT, statement.handle, "SQLGetData");
        }
        ++rows;
    }
    if (reply.payload().size() > wire::maxPayload)
        return helperError("A row is too large to send");
    std::string payload = reply.payload();
    for (int i = 0; i < 4; ++i)
        payload[1 + i] = char(rows >> (8 * i) & 0xff);
    payload[5] = char(!statement.open);
    return payload;
}

bool Session::putValue(const Statement& statement, SQLUSMALLINT column, Writer& out) {
    const auto tag = [&out](wire::Tag tag) -> Writer& { return out.u8(std::uint8_t(tag)); };
    SQLLEN indicator = 0;
    std::ptrdiff_t length = 0;
    switch (statement.columns[column - 1]) {
    case Fetched::Integer: {
        SQLBIGINT integer = 0;
        if (!succeeded(SQLGetData(statement.handle, column, SQL_C_SBIGINT, &integer, 0, &indicator)))
            return false;
        if (indicator == SQL_NULL_DATA)
            tag(wire::Tag::Null);
        else
            tag(wire::Tag::Integer).i64(integer);
        return true;
    }
    case Fetched::Real: {
        double real = 0;
        if (!succeeded(SQLGetData(statement.handle, column, SQL_C_DOUBLE, &real, 0, &indicator)))
            return false;
        if (indicator == SQL_NULL_DATA)
            tag(wire::Tag::Null);
        else
            tag(wire::Tag::Real).real(real);
        return true;
    }
    case Fetched::Bytes:
        if (!succeeded(readLong(statement.handle, column, SQL_C_BINARY, bytes_, &length)))
            return false;
        if (length < 0)
            tag(wire::Tag::Null);
        else
            tag(wire::Tag::Bytes).text(std::string_view(bytes_.data(), std::size_t(length)));
        return true;
    case Fetched::Text:
        if (!succeeded(readLong(statement.handle, column, SQL_C_WCHAR, wide_, &length)))
            return false;
        if (length < 0) {
            tag(wire::Tag::Null);
        } else {
            assignUtf8(utf8_, std::u16string_view(wide_.data(), std::size_t(length)));
            tag(wire::Tag::Text).text(utf8_);
        }
        return true;
    }
    return false;
}

std::string Session::transaction(std::uint32_t id, wire::TransactionStep step) {
    using wire::TransactionStep;
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return helperError("No connection " + std::to_string(id));
    const SQLHDBC handle = found->second.handle;
    if (step == TransactionStep::Begin) {
        if (!succeeded(SQLSetConnectAttrW(handle, SQL_ATTR_AUTOCOMMIT, attribute(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER)))
            return failure(SQL_HANDLE_DBC, handle, "SQLSetConnectAttrW");
        found->second.inTransaction = true;
        return ok();
    }
    found->second.inTransaction = false;
    if (step != TransactionStep::Commit && step != TransactionStep::Rollback)
        return helperError("Unknown transaction step " + std::to_string(int(step)));
    std::string reply;
    if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, handle, step == TransactionStep::Commit ? SQL_COMMIT : SQL_ROLLBACK))) {
        reply = failure(SQL_HANDLE_DBC, handle, "SQLEndTran");
        // Autocommit on would commit what is left: a failed commit is rolled back first.
        if (step == TransactionStep::Commit)
            SQLEndTran(SQL_HANDLE_DBC, handle, SQL_ROLLBACK);
    }
    if (!succeeded(SQLSetConnectAttrW(handle, SQL_ATTR_AUTOCOMMIT, attribute(SQL_AUTOCOMMIT_ON), SQL_IS_UINTEGER)) &&
        reply.empty())
        reply = failure(SQL_HANDLE_DBC, handle, "SQLSetConnectAttrW");
    return reply.empty() ? ok() : reply;
}

void Session::close(std::uint32_t id) {
    const auto found = statements_.find(id);
    if (found == statements_.end())
        return;
    SQLFreeHandle(SQL_HANDLE_STMT, found->second.handle);
    statements_.erase(found);
}

} // namespace vesk::odbc::helper
