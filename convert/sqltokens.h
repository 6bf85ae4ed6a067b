#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace vesk::convert {

// The two SQL dialects a VESK query comes in.
enum class SqlDialect {
    Access, // names in [brackets], texts in '...' or "...", only the symbols of a plain select
    Sqlite, // names in "...", `...` or [...], texts in '...', any other character a symbol
};

struct SqlToken {
    enum class Kind { Word, Name, String, Number, Symbol, End };

    Kind kind = Kind::End;
    QString text;        // a word, number or symbol as written; a quoted name or a text without its delimiters
    qsizetype begin = 0; // where it stands in the SQL, delimiters included: [begin, end)
    qsizetype end = 0;
};

// Splits SQL into tokens, spaces left out and an End token last. Access SQL that cannot be split (an unclosed
// bracket or quote, a malformed number, an unknown sign) gives std::nullopt with *error in Spanish; SQLite's is
// read leniently, as the engine has read it already: a name or text left open runs to the end.
std::optional<std::vector<SqlToken>> tokenizeSql(const QString& sql, SqlDialect dialect, QString* error);

} // namespace vesk::convert
