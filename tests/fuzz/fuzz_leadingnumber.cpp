// Fuzzes the reader of the "Cambiar" reply. Every input is read twice, as UTF-8 and as raw UTF-16 code units,
// and each reading must hold the properties of the leading-number rule; a reference reader written from the rule
// (with strtod for the decimal conversion) must agree with it.
#include "ui/leadingnumber.h"

#include <QString>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

using vesk::ui::readLeadingNumber;

namespace {

using Result = std::optional<double>;

std::string show(const Result& r) {
    if (!r)
        return "nothing";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *r);
    return buffer;
}

// A reply in ASCII: printable characters as they are, any other code unit as \uXXXX.
std::string escaped(const QString& reply) {
    std::string text;
    for (QChar c : reply) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'\\') {
            text += char(c.unicode());
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(c.unicode()));
            text += buffer;
        }
    }
    return text;
}

[[noreturn]] void fail(const char* property, const QString& reply, const Result& got, const QString& other = {},
                       const Result& expected = {}) {
    std::fprintf(stderr, "property broken: %s\n  reply \"%s\" -> %s\n", property, escaped(reply).c_str(),
                 show(got).c_str());
    if (!other.isNull())
        std::fprintf(stderr, "  other \"%s\" -> %s\n", escaped(other).c_str(), show(expected).c_str());
    std::abort();
}

// Same result, down to the sign of a zero.
bool same(const Result& a, const Result& b) {
    if (!a || !b)
        return !a && !b;
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// Same number (a zero of either sign is zero).
bool equal(const Result& a, const Result& b) {
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

bool ignored(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int digitIn(char16_t c, int base) {
    int value = 99;
    if (isDigit(c))
        value = c - u'0';
    else if (c >= u'a' && c <= u'z')
        value = c - u'a' + 10;
    else if (c >= u'A' && c <= u'Z')
        value = c - u'A' + 10;
    return value < base ? value : -1;
}

std::u16string stripped(const QString& reply) {
    std::u16string text;
    for (QChar c : reply)
        if (!ignored(c.unicode()))
            text += c.unicode();
    return text;
}

enum class Mode { Empty, Ampersand, Hex, Octal, Decimal };

Mode modeOf(const std::u16string& text) {
    if (text.empty())
        return Mode::Empty;
    if (text[0] != u'&')
        return Mode::Decimal;
    if (text.size() == 1)
        return Mode::Ampersand;
    if (text[1] == u'H' || text[1] == u'h')
        return Mode::Hex;
    if (text[1] == u'O' || text[1] == u'o')
        return Mode::Octal;
    return Mode::Decimal;
}

// Whether c, put after a reply already read in this mode, can never become part of its number.
bool cannotContinue(Mode mode, char16_t c) {
    if (ignored(c))
        return false;
    switch (mode) {
    case Mode::Empty:
        return !isDigit(c) && c != u'.' && c != u'+' && c != u'-' && c != u'&';
    case Mode::Ampersand:
        return c != u'H' && c != u'h' && c != u'O' && c != u'o';
    case Mode::Hex:
        return digitIn(c, 16) < 0;
    case Mode::Octal:
        return digitIn(c, 8) < 0;
    case Mode::Decimal:
        return !isDigit(c) && c != u'.' && c != u'e' && c != u'E' && c != u'+' && c != u'-';
    }
    return false;
}

// The rule read afresh: the longest prefix of sign, digits, point, digits, exponent, converted by strtod; nothing
// when the value overflows, or when nonzero digits round to zero.
Result referenceDecimal(const std::u16string& text) {
    std::string number;
    size_t i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        number += char(text[i++]);
    bool digits = false, nonzero = false;
    auto takeDigits = [&] {
        for (; i < text.size() && isDigit(text[i]); ++i) {
            digits = true;
            nonzero = nonzero || text[i] != u'0';
            number += char(text[i]);
        }
    };
    takeDigits();
    if (i < text.size() && text[i] == u'.') {
        number += '.';
        ++i;
        takeDigits();
    }
    if (!digits)
        return 0.0;
    size_t j = i;
    if (j < text.size() && (text[j] == u'e' || text[j] == u'E')) {
        ++j;
        if (j < text.size() && (text[j] == u'+' || text[j] == u'-'))
            ++j;
        if (j < text.size() && isDigit(text[j])) {
            for (; j < text.size() && isDigit(text[j]); ++j) {
            }
            for (; i < j; ++i)
                number += char(text[i]);
        }
    }
    const double value = std::strtod(number.c_str(), nullptr);
    if (std::isinf(value) || (value == 0 && nonzero))
        return std::nullopt;
    return value;
}

// &H and &O: the digits' value, exact while below 2^53, summed in long double (64-bit mantissa) beyond.
void checkBased(const QString& reply, const std::u16string& text, int base, const Result& got) {
    long double reference = 0;
    for (size_t i = 2; i < text.size() && digitIn(text[i], base) >= 0; ++i)
        reference = reference * base + digitIn(text[i], base);
    const long double exactLimit = 9007199254740992.0L; // 2^53
    const long double doubleLimit = std::ldexp(1.0L, 1024);
    const long double tolerance = std::ldexp(1.0L, -50);
    if (reference < exactLimit) {
        if (!same(got, double(reference)))
            fail("&H/&O digits below 2^53 read exactly", reply, got, reply, double(reference));
    } else if (reference < DBL_MAX * (1 - tolerance)) {
        if (!got || std::fabs(*got - reference) > reference * tolerance)
            fail("&H/&O digits read within 2^-50", reply, got, reply, double(reference));
    } else if (reference > doubleLimit * (1 + tolerance)) {
        if (got)
            fail("&H/&O digits beyond a double give nothing", reply, got);
    } else if (got && std::fabs(*got - reference) > reference * tolerance) {
        fail("&H/&O digits near the top of a double", reply, got);
    }
}

void checkReply(const QString& reply) {
    const Result got = readLeadingNumber(reply);

    if (got && !std::isfinite(*got))
        fail("a result is finite", reply, got);

    // Blanks, tabs and line feeds anywhere change nothing: none at all, or one between any two characters.
    const std::u16string text = stripped(reply);
    const QString bare(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size())); // no byte-order guess
    if (const Result r = readLeadingNumber(bare); !same(got, r))
        fail("removing blanks changes nothing", reply, got, bare, r);
    QString spread;
    static const char16_t blanks[] = {u' ', u'\t', u'\n'};
    for (qsizetype i = 0; i < reply.size(); ++i)
        spread.append(QChar(blanks[i % 3])).append(reply[i]);
    spread.append(QChar(u'\n'));
    if (const Result r = readLeadingNumber(spread); !same(got, r))
        fail("inserting blanks changes nothing", reply, got, spread, r);

    // What the rule says of the first characters.
    const Mode mode = modeOf(text);
    if (mode == Mode::Hex || mode == Mode::Octal) {
        checkBased(reply, text, mode == Mode::Hex ? 16 : 8, got);
    } else {
        if (!same(got, referenceDecimal(text)))
            fail("agrees with the reference reader", reply, got, bare, referenceDecimal(text));
        const bool numberStart = !text.empty() && (isDigit(text[0]) || text[0] == u'.' || text[0] == u'+' ||
                                                   text[0] == u'-' || text[0] == u'&');
        if ((!numberStart || text[0] == u'&') && !same(got, 0.0))
            fail("a reply that does not start with a number gives 0", reply, got);
        if (!text.empty() && QChar(text[0]).isLetter() && !same(got, 0.0))
            fail("a reply that starts with a letter gives 0", reply, got);
    }

    // A sign before the reply: '-' negates and '+' keeps a number that starts with a digit or a point; before
    // anything else (another sign, '&', a letter, nothing) the reply no longer starts with a number.
    const QString minus = QStringLiteral("-") + reply;
    const QString plus = QStringLiteral("+") + reply;
    const Result negated = readLeadingNumber(minus);
    const Result kept = readLeadingNumber(plus);
    if (!text.empty() && (isDigit(text[0]) || text[0] == u'.')) {
        if (!equal(negated, got ? Result(-*got) : std::nullopt))
            fail("a leading '-' negates", minus, negated, reply, got);
        if (!same(kept, got))
            fail("a leading '+' keeps", plus, kept, reply, got);
    } else {
        if (!same(negated, 0.0))
            fail("a sign before no number gives 0", minus, negated);
        if (!same(kept, 0.0))
            fail("a sign before no number gives 0", plus, kept);
    }

    // A character that cannot continue the number ends it: whatever follows is not read.
    static const char16_t stoppers[] = {u'x', u'g', u'Z', u'8', u'a', u',',      u'\r',     u'$',      u'&',
                                        u'+', u'e', u'.', u'H', u'5', u'\u00a0', u'\u0661', u'\uff11', u'\xd800'};
    for (char16_t c : stoppers) {
        if (!cannotContinue(mode, c))
            continue;
        const QString longer = reply + QChar(c) + reply;
        if (const Result r = readLeadingNumber(longer); !same(got, r))
            fail("a character that cannot continue the number ends it", reply, got, longer, r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkReply(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    QString units(qsizetype(size / 2), Qt::Uninitialized);
    for (size_t i = 0; i + 1 < size; i += 2)
        units[qsizetype(i / 2)] = QChar(char16_t(data[i] | data[i + 1] << 8));
    checkReply(units);
    return 0;
}
