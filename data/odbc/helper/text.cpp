/*
 * Converts between UTF-8 and UTF-16 one code point at a time, keeping nothing between calls. Both
 * directions put a replacement character where the input is malformed and go on from there, so no
 * text makes them fail. utf8() is assignUtf8() into a new string.
 */
#include "data/odbc/helper/text.h"

namespace vesk::odbc::helper {

namespace {

constexpr char16_t replacement = 0xfffd;

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool isLowSurrogate(char32_t unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

} // namespace

std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: one to three bytes give one unit, four give two, and each replacement
    // uses up at least one byte.
    out.reserve(utf8.size());
    std::size_t at = 0;
    while (at < utf8.size()) {
        const unsigned char lead = utf8[at++];
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        // The continuation bytes a lead byte wants, and the range its first one must fall in (no overlong forms,
        // no surrogates, nothing past U+10FFFF).
        int wanted = 0;
        char32_t code = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            wanted = 1;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            wanted = 2;
            code = lead & 0x0f;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            wanted = 3;
            code = lead & 0x07;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            out.push_back(replacement);
            continue;
        }
        for (; wanted > 0; --wanted) {
            // At the end of the input the 0 falls below low, so a sequence cut short there ends as
            // one with a bad byte does.
            const unsigned char next = at < utf8.size() ? utf8[at] : 0;
            if (next < low || next > high)
                break;
            code = code << 6 | (next & 0x3f);
            // Only the first continuation byte has a narrowed range; the later ones may be
            // anything from 0x80 to 0xbf.
            low = 0x80;
            high = 0xbf;
            ++at;
        }
        if (wanted > 0) {
            out.push_back(replacement); // the bytes taken so far; the offending byte starts afresh
        } else if (code >= 0x10000) {
            // U+1F600 leaves 0xf600: its upper ten bits, 0x3d, give 0xd83d and its lower ten,
            // 0x200, give 0xde00.
            code -= 0x10000;
            out.push_back(char16_t(0xd800 + (code >> 10)));
            out.push_back(char16_t(0xdc00 + (code & 0x3ff)));
        } else {
            out.push_back(char16_t(code));
        }
    }
    return out;
}

void assignUtf8(std::string& out, std::u16string_view utf16) {
    out.clear();
    for (std::size_t at = 0; at < utf16.size(); ++at) {
        char32_t code = utf16[at];
        if (code < 0x80) {
            out.push_back(char(code));
            continue;
        }
        // Only a whole pair takes a second unit, by the ++at below; after a lone half the next
        // unit is read on its own.
        if (isHighSurrogate(code) && at + 1 < utf16.size() && isLowSurrogate(utf16[at + 1]))
            code = 0x10000 + ((code - 0xd800) << 10) + (utf16[++at] - 0xdc00);
        else if (isHighSurrogate(code) || isLowSurrogate(code))
            code = replacement;
        // The lead byte holds the length mark and the top bits, and the last six bits are added
        // below for every length: U+00E9 becomes 0xc3 0xa9.
        if (code < 0x800) {
            out.push_back(char(0xc0 | code >> 6));
        } else if (code < 0x10000) {
            out.push_back(char(0xe0 | code >> 12));
            out.push_back(char(0x80 | (code >> 6 & 0x3f)));
        } else {
            out.push_back(char(0xf0 | code >> 18));
            out.push_back(char(0x80 | (code >> 12 & 0x3f)));
            out.push_back(char(0x80 | (code >> 6 & 0x3f)));
        }
        out.push_back(char(0x80 | (code & 0x3f)));
    }
}

std::string utf8(std::u16string_view utf16) {
    std::string out;
    assignUtf8(out, utf16);
    return out;
}

} // namespace vesk::odbc::helper
