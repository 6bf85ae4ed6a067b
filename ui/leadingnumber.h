#pragma once

#include <QStringView>

#include <optional>

namespace vesk::ui {

// Reads the number at the start of a reply, the way the new-code box reads it: blanks, tabs and line feeds
// anywhere are ignored; then an optional sign, digits with a point as the decimal separator and an optional
// exponent, or &H and hexadecimal digits, or &O and octal digits. Reading stops at the first character that
// cannot continue the number; a reply that does not start with one gives 0.
// Nothing when the number is beyond what a double holds.
std::optional<double> readLeadingNumber(QStringView reply);

} // namespace vesk::ui
