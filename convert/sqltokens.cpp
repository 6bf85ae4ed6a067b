/*
 * Cuts SQL text into tokens in one left-to-right pass. The first character of each token decides
 * its kind, and the dialect decides which quotes mean a text and which a name. Each token keeps
 * its place in the SQL beside its content, so a caller can get back to the exact source text.
 * Access input stops at the first thing it cannot split; SQLite input is taken as it comes.
 */
#include "convert/sqltokens.h"

#include <QStringList>

#include <algorithm>

namespace vesk::convert {

std::optional<std::vector<SqlToken>> tokenizeSql(const QString& sql, SqlDialect dialect, QString* error) {
    using Kind = SqlToken::Kind;
    const bool access = dialect == SqlDialect::Access;
    const auto isWordStart = [](QChar c) { return c.isLetter() || c == QLatin1Char('_'); };
    // A dollar sign continues a word only in SQLite. In Access it ends the word and is then
    // refused as an unknown sign.
    const auto isWordPart = [access](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_') || (!access && c == QLatin1Char('$'));
    };
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    std::vector<SqlToken> tokens;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        const qsizetype start = i;
        Kind kind = Kind::Symbol;
        QString text;
        // The double quote changes sides with the dialect: a text in Access, a name in SQLite.
        const bool string = c == QLatin1Char('\'') || (access && c == QLatin1Char('"'));
        const bool name = c == QLatin1Char('[') || (!access && (c == QLatin1Char('"') || c == QLatin1Char('`')));
        if (c.isSpace()) {
            ++i;
            continue;
        } else if (string || name) {
            kind = string ? Kind::String : Kind::Name;
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            const bool doubles = c != QLatin1Char('[') && c != QLatin1Char('`'); // "" inside "..." stands for "
            bool closed = false;
            // A doubled delimiter adds one character and skips two: for 'it''s' the inner i++
            // passes the first quote and the loop's ++i the second, giving it's with the range [0,
            // 7).
            for (++i; i < n && !closed; ++i) {
                if (sql.at(i) != close)
                    text += sql.at(i);
                else if (doubles && i + 1 < n && sql.at(i + 1) == close)
                    text += sql.at(i++);
                else
                    closed = true;
            }
            if (!closed && access)
                return fail(string ? QStringLiteral("un texto entre comillas sin cerrar")
                                   : QStringLiteral("un corchete sin cerrar"));
        } else if (c.isDigit()) {
            kind = Kind::Number;
            // Letters are swallowed too, so 12abc is one token rather than a number and a word;
            // Access then refuses it below.
            while (i < n && (isWordPart(sql.at(i)) || sql.at(i) == QLatin1Char('.')))
                text += sql.at(i++);
            if (access &&
                std::any_of(text.begin(), text.end(), [](QChar d) { return !d.isDigit() && d != QLatin1Char('.'); }))
                return fail(QStringLiteral("un número mal formado"));
        } else if (isWordStart(c)) {
            kind = Kind::Word;
            while (i < n && isWordPart(sql.at(i)))
                ++i;
            text = sql.mid(start, i - start);
        } else {
            static const QStringList twoChar = {QStringLiteral("<="), QStringLiteral(">="), QStringLiteral("<>")};
            // At the last character this yields a single character, which is not in the list and
            // so stays a one-character symbol.
            text = sql.mid(i, 2);
            if (!twoChar.contains(text))
                text = c;
            if (access && text.size() == 1 && !QStringLiteral("(),.*=<>+-/&;!").contains(c))
                return fail(c == QLatin1Char('#') ? QStringLiteral("una fecha entre almohadillas (#...#)")
                                                  : QStringLiteral("el signo «%1»").arg(c));
            i += text.size();
        }
        tokens.push_back({kind, text, start, i});
    }
    // The End token has an empty range at the end of the SQL, so even empty input yields one
    // token.
    tokens.push_back({Kind::End, {}, n, n});
    return tokens;
}

} // namespace vesk::convert
