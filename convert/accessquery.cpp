/*
 * Turns the Access query behind VESK into a SQLite SELECT over CLIENTES, or refuses it with a
 * reason in Spanish. translateVeskQuery cuts the SQL into tokens, finds its clauses with
 * findTopLevel and rebuilds it: selectItem reads each column, translateTokens rewrites the WHERE
 * condition and the ORDER BY keys. A nullopt from one step ends the whole translation, so no
 * partial query comes out. Bare words and bracketed names are different token kinds, so a column
 * named like a keyword gets through when bracketed.
 */
#include "convert/accessquery.h"

#include "convert/sqltokens.h"
#include "data/names.h"

#include <QHash>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk::convert {

using data::quoteIdentifier;

namespace {

using Kind = SqlToken::Kind;
using Token = SqlToken;

// True only for a bare word, so a bracketed [From] is not taken for the keyword.
bool isWord(const Token& t, const char* word) {
    return t.kind == Kind::Word && t.text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool isSymbol(const Token& t, const char* symbol) {
    return t.kind == Kind::Symbol && t.text == QLatin1String(symbol);
}

bool isName(const Token& t, const char* name) {
    return (t.kind == Kind::Word || t.kind == Kind::Name) &&
           t.text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Words that pass through as SQL keywords, written upper-case.
const QStringList& keywords() {
    static const QStringList words = {
        QStringLiteral("AND"),    QStringLiteral("OR"),     QStringLiteral("NOT"),      QStringLiteral("IN"),
        QStringLiteral("IS"),     QStringLiteral("NULL"),   QStringLiteral("BETWEEN"),  QStringLiteral("SELECT"),
        QStringLiteral("FROM"),   QStringLiteral("WHERE"),  QStringLiteral("GROUP"),    QStringLiteral("BY"),
        QStringLiteral("HAVING"), QStringLiteral("ORDER"),  QStringLiteral("ASC"),      QStringLiteral("DESC"),
        QStringLiteral("AS"),     QStringLiteral("EXISTS"), QStringLiteral("DISTINCT"), QStringLiteral("LIKE"),
    };
    return words;
}

// Access functions with an SQLite function of the same meaning.
const QHash<QString, QString>& functions() {
    static const QHash<QString, QString> map = {
        {QStringLiteral("COUNT"), QStringLiteral("count")}, {QStringLiteral("SUM"), QStringLiteral("sum")},
        {QStringLiteral("MIN"), QStringLiteral("min")},     {QStringLiteral("MAX"), QStringLiteral("max")},
        {QStringLiteral("AVG"), QStringLiteral("avg")},     {QStringLiteral("UCASE"), QStringLiteral("upper")},
        {QStringLiteral("LCASE"), QStringLiteral("lower")}, {QStringLiteral("LEN"), QStringLiteral("length")},
        {QStringLiteral("TRIM"), QStringLiteral("trim")},   {QStringLiteral("LTRIM"), QStringLiteral("ltrim")},
        {QStringLiteral("RTRIM"), QStringLiteral("rtrim")}, {QStringLiteral("ABS"), QStringLiteral("abs")},
    };
    return map;
}

// Access words with no plain SQLite meaning here: met outside brackets, the query is not carried over.
const QStringList& refusedWords() {
    static const QStringList words = {
        QStringLiteral("UNION"),     QStringLiteral("JOIN"),  QStringLiteral("INNER"),
        QStringLiteral("LEFT"),      QStringLiteral("RIGHT"), QStringLiteral("OUTER"),
        QStringLiteral("INTO"),      QStringLiteral("TOP"),   QStringLiteral("DISTINCTROW"),
        QStringLiteral("TRANSFORM"), QStringLiteral("PIVOT"), QStringLiteral("PARAMETERS"),
        QStringLiteral("MOD"),       QStringLiteral("XOR"),   QStringLiteral("EQV"),
        QStringLiteral("IMP"),       QStringLiteral("WITH"),  QStringLiteral("OWNERACCESS"),
        QStringLiteral("ANY"),       QStringLiteral("SOME"),  QStringLiteral("ALL"),
    };
    return words;
}

QString sqlString(const QString& text) {
    // A quote inside the text is doubled, or it would end the literal early: D'Or becomes 'D''Or'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Access LIKE wildcards (* and ?) as SQLite's (% and _); nullopt where the pattern uses more than those.
std::optional<QString> likePattern(const QString& access) {
    QString pattern;
    for (QChar c : access) {
        // *A? becomes %A_. A literal % or _ is refused because SQLite would read it as a wildcard,
        // # and [ because its LIKE has no digit or character class.
        if (c == QLatin1Char('*'))
            pattern += QLatin1Char('%');
        else if (c == QLatin1Char('?'))
            pattern += QLatin1Char('_');
        else if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('#') || c == QLatin1Char('['))
            return std::nullopt;
        else
            pattern += c;
    }
    return pattern;
}

// Translates tokens [begin, end) of an expression, a subquery included, token by token; std::nullopt with *error
// set on anything it does not know.
std::optional<QString> translateTokens(const std::vector<Token>& tokens, size_t begin, size_t end, QString* error) {
    // Sets the reason and yields nullopt, so a refusal is a single return.
    const auto fail = [error](const QString& why) {
        *error = why;
        return std::nullopt;
    };
    QStringList out;
    bool glue = false; // the next piece attaches to the previous one without a space
    // A piece either starts a new entry of out or grows the last one; the final join puts spaces
    // between entries only. In Count(*)>1 the name and the opening parenthesis each glue what
    // follows, and the closing one attaches itself, giving count(*) > 1.
    const auto put = [&](const QString& piece, bool attachBefore, bool attachAfter) {
        if (!out.isEmpty() && (glue || attachBefore))
            out.last().append(piece);
        else
            out.append(piece);
        glue = attachAfter;
    };
    for (size_t i = begin; i < end; ++i) {
        const Token& t = tokens[i];
        switch (t.kind) {
        case Kind::Name:
            put(quoteIdentifier(t.text), false, false);
            break;
        case Kind::String:
            put(sqlString(t.text), false, false);
            break;
        case Kind::Number:
            put(t.text, false, false);
            break;
        case Kind::Word: {
            const QString upper = t.text.toUpper();
            // Tested before the function branch, so Left(...) is refused here too, as the word
            // LEFT.
            if (refusedWords().contains(upper))
                return fail(QStringLiteral("la palabra %1").arg(upper));
            // Keywords are left out, or the parenthesis in IN (...) and AND (...) would make them
            // look like function calls.
            if (i + 1 < end && isSymbol(tokens[i + 1], "(") && !keywords().contains(upper)) {
                const auto fn = functions().constFind(upper);
                if (fn == functions().constEnd())
                    return fail(QStringLiteral("la función %1()").arg(t.text));
                put(*fn, false, true);
            } else if (upper == QLatin1String("LIKE")) {
                // The wildcards are rewritten now, not when the query runs, so the pattern must be
                // a literal.
                if (i + 1 >= end || tokens[i + 1].kind != Kind::String)
                    return fail(QStringLiteral("un LIKE que no compara con un texto fijo"));
                const auto pattern = likePattern(tokens[i + 1].text);
                if (!pattern)
                    return fail(QStringLiteral("un patrón de LIKE con comodines de Access sin equivalente"));
                put(QStringLiteral("LIKE ") + sqlString(*pattern), false, false);
                // The pattern went out together with LIKE; without this step it would be written a
                // second time.
                ++i;
            } else if (upper == QLatin1String("TRUE") || upper == QLatin1String("YES")) {
                put(QStringLiteral("1"), false, false);
            } else if (upper == QLatin1String("FALSE") || upper == QLatin1String("NO")) {
                put(QStringLiteral("0"), false, false);
            } else if (keywords().contains(upper)) {
                put(upper, false, false);
            } else {
                put(quoteIdentifier(t.text), false, false);
            }
            break;
        }
        case Kind::Symbol:
            // translateVeskQuery has already dropped a closing semicolon, so one met here is not
            // the last token of the query.
            if (t.text == QLatin1String(";"))
                return fail(QStringLiteral("un punto y coma en medio de la consulta"));
            if (t.text == QLatin1String("(")) {
                put(t.text, false, true);
            } else if (t.text == QLatin1String(")") || t.text == QLatin1String(",")) {
                put(t.text, true, false);
            } else if (t.text == QLatin1String(".") || t.text == QLatin1String("!")) {
                // Access also writes table!column; both forms become table.column without spaces.
                put(QStringLiteral("."), true, true);
            } else if (t.text == QLatin1String("&")) {
                // In SQLite & is bitwise AND, so joining text needs its other operator.
                put(QStringLiteral("||"), false, false);
            } else {
                put(t.text, false, false);
            }
            break;
        case Kind::End:
            break;
        }
    }
    return out.join(QLatin1Char(' '));
}

// The index of the first token at parenthesis depth 0 in [begin, end) that `match` accepts, or end.
template <typename Match> size_t findTopLevel(const std::vector<Token>& tokens, size_t begin, size_t end, Match match) {
    // Only tokens at depth 0 reach match, so the FROM or GROUP BY of a subquery is passed over.
    // match gets the index, not the token, so that it can look at the next token too.
    int depth = 0;
    for (size_t i = begin; i < end; ++i) {
        if (isSymbol(tokens[i], "("))
            ++depth;
        else if (isSymbol(tokens[i], ")"))
            --depth;
        else if (depth == 0 && match(i))
            return i;
    }
    return end;
}

// expression goes into the new query as it is; name stays unquoted, for the check of required
// columns.
struct SelectItem {
    QString expression; // quoted column name, or *
    QString name;       // the column's name in the view, empty for *
};

// One item of the select list: *, CLIENTES.*, a column of CLIENTES, each optionally with AS alias.
std::optional<SelectItem> selectItem(const std::vector<Token>& tokens, size_t begin, size_t end, QString* error) {
    size_t i = begin;
    const auto isColumnToken = [](const Token& t) { return t.kind == Kind::Word || t.kind == Kind::Name; };
    // The prefix can go, as CLIENTES is the only table allowed at the top level. A column itself
    // called CLIENTES stays, having no . or ! after it.
    if (i + 1 < end && isName(tokens[i], "CLIENTES") && (isSymbol(tokens[i + 1], ".") || isSymbol(tokens[i + 1], "!")))
        i += 2;
    if (i < end && isSymbol(tokens[i], "*") && i + 1 == end)
        return SelectItem{QStringLiteral("*"), {}};
    // i can reach end when nothing follows the prefix, so that is tested before the token is read.
    if (i >= end || !isColumnToken(tokens[i]) ||
        (tokens[i].kind == Kind::Word && keywords().contains(tokens[i].text.toUpper()))) {
        *error = QStringLiteral("una columna calculada en la lista de campos");
        return std::nullopt;
    }
    const QString column = tokens[i].text;
    ++i;
    QString name = column;
    // An AS with no name after it is not consumed, and the check below refuses it.
    if (i + 1 < end && isWord(tokens[i], "AS") && isColumnToken(tokens[i + 1])) {
        name = tokens[i + 1].text;
        i += 2;
    }
    // Leftover tokens mean more than a plain column: Count(*) takes Count as the column and stops
    // at the parenthesis.
    if (i != end) {
        *error = QStringLiteral("una columna calculada en la lista de campos");
        return std::nullopt;
    }
    // Compared by case, so CLICOD AS Clicod keeps its alias and the spelling asked for.
    const QString expression = name.compare(column, Qt::CaseSensitive) == 0
                                   ? quoteIdentifier(column)
                                   : quoteIdentifier(column) + QStringLiteral(" AS ") + quoteIdentifier(name);
    return SelectItem{expression, name};
}

} // namespace

// Accepts SELECT list FROM CLIENTES, then optionally WHERE and ORDER BY. rowid is SQL text and
// goes in unquoted; error must point to a string, as refusals write through it. With "rowid" as
// that text, SELECT CLICOD FROM CLIENTES becomes, identifier quotes aside, SELECT rowid AS rowid,
// CLICOD, CLINOM, CLIES FROM CLIENTES ORDER BY CLICOD, rowid.
std::optional<QString> translateVeskQuery(const QString& accessSql, const QString& rowid, QString* error) {
    const auto fail = [error](const QString& why) {
        *error = why;
        return std::nullopt;
    };
    const auto tokenized = tokenizeSql(accessSql, SqlDialect::Access, error);
    if (!tokenized)
        return std::nullopt;
    const std::vector<Token>& tokens = *tokenized;

    // The closing semicolon, if any, must be the last token.
    size_t end = tokens.size() - 1;
    if (end > 0 && isSymbol(tokens[end - 1], ";"))
        --end;

    // Relies on the token list ending with a terminator: tokens[0] then exists even for empty
    // text, and tokens[1] after a lone SELECT.
    if (!isWord(tokens[0], "SELECT"))
        return fail(QStringLiteral("no es una consulta de selección"));
    size_t listBegin = 1;
    // Refused here by name; selectItem would report them as a calculated column.
    if (isWord(tokens[listBegin], "DISTINCT") || isWord(tokens[listBegin], "DISTINCTROW") ||
        isWord(tokens[listBegin], "TOP"))
        return fail(QStringLiteral("usa %1").arg(tokens[listBegin].text.toUpper()));

    const size_t from = findTopLevel(tokens, listBegin, end, [&](size_t i) { return isWord(tokens[i], "FROM"); });
    if (from == end)
        return fail(QStringLiteral("no tiene FROM"));
    if (from + 1 >= end || !isName(tokens[from + 1], "CLIENTES"))
        return fail(QStringLiteral("no selecciona de la tabla CLIENTES"));

    size_t clauseBegin = from + 2;
    size_t where = end;
    // ORDER counts only with BY after it. Without that clause order equals end, and the tests
    // below still hold.
    size_t order = findTopLevel(tokens, clauseBegin, end, [&](size_t i) {
        return isWord(tokens[i], "ORDER") && i + 1 < end && isWord(tokens[i + 1], "BY");
    });
    // Between CLIENTES and ORDER BY only a WHERE may start: an alias, a second table or a join is
    // refused, naming its first token.
    if (clauseBegin < end && isWord(tokens[clauseBegin], "WHERE")) {
        where = clauseBegin;
    } else if (clauseBegin < order) {
        return fail(QStringLiteral("tiene «%1» tras FROM CLIENTES").arg(tokens[clauseBegin].text));
    }
    const size_t conditionEnd = order;
    // translateTokens lets these keywords through because subqueries need them, so the top level
    // is checked here. With no WHERE the range is empty, as clauseBegin then equals order.
    const size_t stray = findTopLevel(tokens, where == end ? clauseBegin : where + 1, conditionEnd, [&](size_t i) {
        return isWord(tokens[i], "GROUP") || isWord(tokens[i], "HAVING") || isWord(tokens[i], "FROM") ||
               isWord(tokens[i], "WHERE");
    });
    if (stray != conditionEnd)
        return fail(QStringLiteral("usa %1 fuera de una subconsulta").arg(tokens[stray].text.toUpper()));

    // Columns: rowid first, then the query's, then whatever the store needs and the query left out.
    QStringList columns = {rowid + QStringLiteral(" AS rowid")};
    QStringList names;
    bool star = false;
    size_t itemBegin = listBegin;
    while (itemBegin < from) {
        // With no comma left this gives from, so the last item ends there and the loop stops.
        const size_t comma = findTopLevel(tokens, itemBegin, from, [&](size_t i) { return isSymbol(tokens[i], ","); });
        if (comma == itemBegin)
            return fail(QStringLiteral("una lista de campos vacía"));
        const std::optional<SelectItem> item = selectItem(tokens, itemBegin, comma, error);
        if (!item)
            return std::nullopt;
        // selectItem marks * by an empty name.
        star = star || item->name.isEmpty();
        columns.append(item->expression);
        names.append(item->name);
        itemBegin = comma + 1;
    }
    // The rowid column is there from the start, so a single entry means the query listed none.
    if (columns.size() == 1)
        return fail(QStringLiteral("una lista de campos vacía"));
    if (!star) {
        for (const char* required : {"CLICOD", "CLINOM", "CLIES"}) {
            // What counts is the name in the view, not the source column: a query with CLINOM AS
            // NOMBRE still gets CLINOM added.
            if (!names.contains(QLatin1String(required), Qt::CaseInsensitive))
                columns.append(QLatin1String(required));
        }
    }

    QString select = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM CLIENTES");
    if (where != end) {
        if (where + 1 == conditionEnd)
            return fail(QStringLiteral("un WHERE sin condición"));
        const std::optional<QString> condition = translateTokens(tokens, where + 1, conditionEnd, error);
        if (!condition)
            return std::nullopt;
        select += QStringLiteral(" WHERE ") + *condition;
    }
    if (order != end) {
        if (order + 2 == end)
            return fail(QStringLiteral("un ORDER BY sin campos"));
        const std::optional<QString> keys = translateTokens(tokens, order + 2, end, error);
        if (!keys)
            return std::nullopt;
        // rowid breaks ties, so clients with equal keys keep one fixed order: CLINOM DESC becomes
        // CLINOM DESC, rowid.
        select += QStringLiteral(" ORDER BY ") + *keys + QStringLiteral(", rowid");
    } else {
        // A query without an order of its own lists clients by code, so those that share one stand
        // together.
        select += QStringLiteral(" ORDER BY CLICOD, rowid");
    }
    return select;
}

} // namespace vesk::convert
