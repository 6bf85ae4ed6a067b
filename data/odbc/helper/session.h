#pragma once

// The helper's ODBC work: one environment, and the connections and statements the program opened, by the ids it gave
// them. Each request payload (see data/odbc/wire.h) gets its reply payload.

#include "data/odbc/wire.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::odbc::helper {

// What the helper does, for tests, before an Execute whose SQL holds text: nothing, abort, or hang.
struct Fault {
    enum class Kind { None, Crash, Hang } kind = Kind::None;
    std::string text;
};

class Session {
public:
    explicit Session(Fault fault);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The reply to one request; *quit is set by a Quit request.
    std::string handle(std::string_view request, bool* quit);

private:
    // How a column's values are fetched, from its SQL type.
    enum class Fetched { Integer, Real, Bytes, Text };

    struct Connection {
        SQLHDBC handle = SQL_NULL_HDBC;
        std::u16string escape; // SQL_SEARCH_PATTERN_ESCAPE, empty when the driver has none
        bool inTransaction = false;
    };
    struct Statement {
        SQLHSTMT handle = SQL_NULL_HSTMT;
        std::uint32_t connection = 0;
        std::vector<Fetched> columns;
        bool open = false; // a cursor to fetch from
    };

    std::string connect(std::uint32_t id, const std::string& text);
    std::string disconnect(std::uint32_t id);
    std::string drivers();
    std::string execute(std::uint32_t connection, std::uint32_t id, const std::string& sql,
                        const std::vector<wire::Value>& parameters, bool keyset = false);
    std::string deleteFirst(std::uint32_t connection, std::uint32_t id, const std::string& sql,
                            const std::vector<wire::Value>& parameters);
    std::string catalog(std::uint32_t connection, std::uint32_t id, wire::CatalogCall call, const std::string& table);
    std::string fetch(std::uint32_t id, std::uint32_t most);
    std::string transaction(std::uint32_t id, wire::TransactionStep step);
    void close(std::uint32_t id);

    Statement* newStatement(std::uint32_t connection, std::uint32_t id, std::string* error);
    std::string result(Statement& statement, bool noData);
    bool putValue(const Statement& statement, SQLUSMALLINT column, wire::Writer& out);

    Fault fault_;
    SQLHENV environment_ = SQL_NULL_HENV;
    std::map<std::uint32_t, Connection> connections_;
    std::map<std::uint32_t, Statement> statements_;
    // Reused by every fetch: a value as read, and a text as sent.
    std::u16string wide_;
    std::string bytes_;
    std::string utf8_;
};

} // namespace vesk::odbc::helper
