#include "data/code.h"

#include "data/names.h"

#include <QLocale>
#include <QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vesk::data {

bool isExactInteger(double value) {
    // Whole numbers up to 2^53 are exact in a double and in an integer alike.
    constexpr double limit = 9007199254740992.0;
    return std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= limit;
}

QString codeText(double code) {
    if (isExactInteger(code))
        return QString::number(static_cast<qint64>(code));
    // QString::number always uses the C locale; 'f' never switches to exponent notation.
    return QString::number(code, 'f', QLocale::FloatingPointShortest);
}

QString codeText(const QVariant& code) {
    if (code.isNull())
        return {};
    switch (code.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        return QString::number(code.toLongLong());
    case QMetaType::Double:
        return codeText(code.toDouble());
    default:
        return code.toString();
    }
}

QString codeCriterion(double code) {
    if (isExactInteger(code)) {
        // The usual whole code, written as codeText() would, straight after the field in one buffer.
        char text[32] = "clicod = ";
        constexpr qsizetype prefix = 9;
        const char* end = std::to_chars(text + prefix, text + sizeof text, static_cast<qint64>(code)).ptr;
        return QString::fromLatin1(text, end - text);
    }
    return QStringLiteral("clicod = ") + codeText(code);
}

std::optional<double> parseCodeCriterion(QStringView criterion) {
    const QStringView text = criterion.trimmed();
    if (!text.startsWith(CLICOD, Qt::CaseInsensitive))
        return std::nullopt;
    QStringView rest = text.mid(CLICOD.size()).trimmed();
    if (!rest.startsWith(u'='))
        return std::nullopt;
    rest = rest.mid(1).trimmed();

    // Plain decimal only: an optional minus, digits, optionally a point and more digits.
    qsizetype i = 0;
    if (i < rest.size() && rest[i] == u'-')
        ++i;
    const qsizetype intStart = i;
    while (i < rest.size() && rest[i].isDigit() && rest[i].unicode() < 128)
        ++i;
    const bool hasIntDigits = i > intStart;
    bool hasFracDigits = false;
    if (i < rest.size() && rest[i] == u'.') {
        ++i;
        const qsizetype fracStart = i;
        while (i < rest.size() && rest[i].isDigit() && rest[i].unicode() < 128)
            ++i;
        hasFracDigits = i > fracStart;
    }
    if ((!hasIntDigits && !hasFracDigits) || i != rest.size())
        return std::nullopt;

    // ASCII by now; copied without a heap allocation for the usual short number.
    QVarLengthArray<char, 64> ascii(rest.size());
    std::transform(rest.begin(), rest.end(), ascii.begin(), [](QChar c) { return char(c.unicode()); });
    double value = 0;
    const auto [end, ec] = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), value);
    if (ec != std::errc() || end != ascii.constData() + ascii.size())
        return std::nullopt;
    return value;
}

QVariant codeValue(double code) {
    if (isExactInteger(code))
        return QVariant::fromValue(static_cast<qlonglong>(code));
    return QVariant::fromValue(code);
}

} // namespace vesk::data
