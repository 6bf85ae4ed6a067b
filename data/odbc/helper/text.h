#pragma once

// UTF-8 and UTF-16 (SQLWCHAR's form on every system), each way; bad input becomes U+FFFD, no locale is asked.

#include <string>
#include <string_view>

namespace vesk::odbc::helper {

std::u16string utf16(std::string_view utf8);
// out = utf16 as UTF-8, reusing out's storage.
void assignUtf8(std::string& out, std::u16string_view utf16);
std::string utf8(std::u16string_view utf16);

} // namespace vesk::odbc::helper
