#pragma once

// The conversation between the program and its ODBC helper (vesk-odbc), plain C++ so that both build it. The program
// writes one request frame and reads one reply frame, strictly in turn, over the helper's standard input and output.
//
// A frame is its payload's length (4 bytes, little-endian) and the payload. A payload starts with its kind (1 byte);
// numbers are little-endian; a text is UTF-8 after its length (4 bytes); a value is its tag (1 byte) and, by tag,
// nothing (null), 8 bytes (integer, real) or a text's form (text, bytes).
//
// Requests, by kind, and what an OK reply holds after its kind:
//   Connect     connection (u32), connection string (text)
//               -> identifier quote (text), DBMS name (text), driver name (text), read-only (u8), transactions (u8)
//   Disconnect  connection (u32) -> nothing
//   Drivers     nothing -> count (u32), that many driver descriptions (text)
//   Execute     connection (u32), statement (u32), SQL (text), count (u16), that many parameter values
//               -> a result (see below)
//   Catalog     connection (u32), statement (u32), catalog call (u8), table (text) -> a result
//   Fetch       statement (u32), at most so many rows (u32)
//               -> rows (u32), the end reached (u8), rows x columns values, row by row
//   Close       statement (u32) -> nothing
//   Transaction connection (u32), transaction step (u8) -> nothing
//   DeleteFirst connection (u32), statement (u32), SQL (text), count (u16), that many parameter values
//               -> a result (see below), then whether a row was deleted (u8) and, if so, its values
//               The SQL is a SELECT run on a keyset cursor; its first row is deleted where it stands (SQLSetPos). A
//               driver without such a cursor replies an error of SQLSTATE "HYC00".
//   Quit        nothing -> nothing; the helper ends
// A result: rows affected (i64, -1 when unknown), columns (u16), and for each its name (text) and ODBC SQL type (i16).
// With columns, the statement stays open for Fetch until Close (or its reuse by another Execute or Catalog).
//
// An Error reply holds the driver's diagnostic records: count (u16), and for each its SQLSTATE (text), native error
// (i32) and message (text). A failure of the helper itself comes as one record of SQLSTATE "HY000".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::odbc::wire {

enum class Request : std::uint8_t {
    Connect = 1,
    Disconnect,
    Drivers,
    Execute,
    Catalog,
    Fetch,
    Close,
    Transaction,
    Quit,
    DeleteFirst,
};

enum class Reply : std::uint8_t { Ok = 0, Error = 1 };

// The catalog calls a Catalog request makes, each on one table.
enum class CatalogCall : std::uint8_t {
    Columns = 1,       // SQLColumns: every column of the table
    BestRowid = 2,     // SQLSpecialColumns(SQL_BEST_ROWID, SQL_SCOPE_TRANSACTION, SQL_NULLABLE)
    UniqueIndexes = 3, // SQLStatistics(SQL_INDEX_UNIQUE, SQL_QUICK)
    Tables = 4,        // SQLTables: the tables and views of that name
};

enum class TransactionStep : std::uint8_t {
    Begin = 1,    // autocommit off
    Commit = 2,   // SQLEndTran(SQL_COMMIT), autocommit on again
    Rollback = 3, // SQLEndTran(SQL_ROLLBACK), autocommit on again
};

struct Null {};
struct Bytes {
    std::string bytes;
    bool operator==(const Bytes&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Bytes>;
enum class Tag : std::uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Bytes = 4 };

struct Diagnostic {
    std::string state;
    std::int32_t native = 0;
    std::string message;
};

struct Column {
    std::string name;
    std::int16_t type = 0;
};

// Builds a payload.
class Writer {
public:
    explicit Writer(std::uint8_t kind) { payload_.push_back(char(kind)); }
    Writer& u8(std::uint8_t value);
    Writer& u16(std::uint16_t value);
    Writer& u32(std::uint32_t value);
    Writer& i32(std::int32_t value);
    Writer& i64(std::int64_t value);
    Writer& real(double value);
    Writer& text(std::string_view value);
    Writer& value(const Value& value);
    const std::string& payload() const { return payload_; }
    // The payload with its length before it.
    std::string frame() const;

private:
    std::string payload_;
};

// Reads a payload; any read past its end, or a malformed value, makes ok() false and gives zeros from then on.
class Reader {
public:
    explicit Reader(std::string_view payload)
        : rest_(payload) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::int32_t i32();
    std::int64_t i64();
    double real();
    std::string text();
    Value value();
    bool ok() const { return ok_; }
    bool atEnd() const { return rest_.empty(); }

private:
    bool take(void* into, std::size_t size);
    std::string_view rest_;
    bool ok_ = true;
};

// The largest payload either side accepts.
inline constexpr std::uint32_t maxPayload = 64u * 1024 * 1024;

// The length at the start of a frame, from its first 4 bytes.
std::uint32_t payloadLength(const char* header);

Writer errorReply(const std::vector<Diagnostic>& diagnostics);
std::vector<Diagnostic> readDiagnostics(Reader& reader);

} // namespace vesk::odbc::wire
