#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace vesk::data {

// Whether a double is a whole number that an integer holds exactly, and every whole number up to it too: at most
// 2^53 in size. Beyond it a double may not be the number the user typed.
bool isExactInteger(double value);

// A client code as plain text whatever the locale: no digit grouping, no exponent, a point as the decimal
// separator, and whole reals without their fraction (57.0 gives 57). NULL gives the empty text.
QString codeText(const QVariant& code);

// The same for a number on the program's side.
QString codeText(double code);

// The find criterion for a code: "clicod = " and the code in plain decimal form.
QString codeCriterion(double code);

// The code that a criterion of the form codeCriterion() builds searches for; nothing for any other text.
std::optional<double> parseCodeCriterion(QStringView criterion);

// The value to bind for a code: whole numbers that a double holds exactly go in as integers.
QVariant codeValue(double code);

} // namespace vesk::data
