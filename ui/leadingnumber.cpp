/*
 * Turns the start of a typed reply into a double without using the locale. readLeadingNumber first
 * drops the ignored characters, so "1 2 3" is 123, then looks for a base prefix and hands the rest
 * to readBased or readDecimal. Both stop at the first character that does not fit and give no
 * value when the number is out of range.
 */
#include "ui/leadingnumber.h"

#include <QString>

#include <charconv>
#include <cmath>
#include <string>

namespace vesk::ui {

namespace {

bool isIgnored(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int digitValue(char16_t c, int base) {
    int value = -1;
    if (c >= u'0' && c <= u'9')
        value = c - u'0';
    else if (c >= u'a' && c <= u'f')
        value = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
        value = c - u'A' + 10;
    // In base 8 the character 9 has the value 9 and is turned down; a character that is no digit
    // stays -1.
    return value < base ? value : -1;
}

std::optional<double> readBased(std::u16string_view digits, int base) {
    double value = 0;
    for (char16_t c : digits) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            break;
        value = value * base + digit;
    }
    // Enough digits overflow to infinity. No digits at all leave 0, so "&H" alone gives 0.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> readDecimal(std::u16string_view text) {
    std::string number; // the ASCII of the leading number, for std::from_chars (which ignores the locale)
    size_t i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        // from_chars takes a minus but not a plus, so the plus is skipped without being copied.
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    bool hasDigits = false;
    for (; i < text.size() && isDigit(text[i]); ++i, hasDigits = true)
        number += char(text[i]);
    if (i < text.size() && text[i] == u'.') {
        number += '.';
        for (++i; i < text.size() && isDigit(text[i]); ++i, hasDigits = true)
            number += char(text[i]);
    }
    // A lone sign or point ends here, while ".5" has a digit and goes on.
    if (!hasDigits)
        return 0.0;

    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        size_t j = i + 1;
        std::string exponent = "e";
        if (j < text.size() && (text[j] == u'+' || text[j] == u'-'))
            exponent += char(text[j++]);
        const size_t digitsStart = j;
        for (; j < text.size() && isDigit(text[j]); ++j)
            exponent += char(text[j]);
        // An exponent without digits is dropped whole: "12e+" is 12, "12e+3" is 12000.
        if (j > digitsStart)
            number += exponent;
    }

    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    if (ec != std::errc())
        return 0.0;
    return value;
}

} // namespace

std::optional<double> readLeadingNumber(QStringView reply) {
    std::u16string text;
    text.reserve(reply.size());
    for (QChar c : reply) {
        if (!isIgnored(c.unicode()))
            text += c.unicode();
    }

    if (text.size() >= 2 && text[0] == u'&') {
        const char16_t prefix = text[1];
        if (prefix == u'H' || prefix == u'h')
            return readBased(std::u16string_view(text).substr(2), 16);
        if (prefix == u'O' || prefix == u'o')
            return readBased(std::u16string_view(text).substr(2), 8);
    }
    return readDecimal(text);
}

} // namespace vesk::ui
