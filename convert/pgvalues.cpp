/*
 * Writes each value twice on its way in: as a COPY text field, and into a checksum in the form in
 * which the server will later give it back. The reading side picks an expression per column and
 * feeds the fields that return to a second checksum. The two sides must agree type by type, or
 * rows that were stored correctly would fail the verification.
 */
#include "convert/pgvalues.h"

#include "convert/pgcopy.h"
#include "data/names.h"

#include <QtEndian>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vesk::convert {

namespace {

void append(std::string& out, QByteArrayView bytes) {
    out.append(bytes.data(), size_t(bytes.size()));
}

// A real's bits as the server sends them in binary form; every NaN alike.
template <typename Real> QByteArray realBits(Real value) {
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    using Bits = std::conditional_t<sizeof(Real) == 4, quint32, quint64>;
    // 1.0 as a float gives the bytes 3F 80 00 00.
    const Bits big = qToBigEndian(std::bit_cast<Bits>(value));
    return QByteArray(reinterpret_cast<const char*>(&big), sizeof big);
}

// Takes an optional minus, digits and at most one point: -12.50 and .5 pass, while an empty text,
// a lone minus, +3, 1e5 and 1.2.3 do not.
bool isDecimalText(QByteArrayView text) {
    qsizetype i = text.startsWith('-') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            digits = true;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digits;
}

} // namespace

// False means the value does not fit the column's type; it is returned before anything is
// appended, so copy and checksum are then unchanged.
bool appendCopyField(ServerType type, const Value& value, std::string& copy, Checksum& checksum) {
    const bool integer = value.kind == Value::Kind::Integer;
    const bool text = value.kind == Value::Kind::Text;
    // The longest qint64, -9223372036854775808, has 20 characters. The view that number() returns
    // points in here and lasts until its next call.
    char digits[24];
    const auto number = [&digits](qint64 n) {
        const auto written = std::to_chars(digits, digits + sizeof digits, n);
        return QByteArrayView(digits, written.ptr - digits);
    };
    switch (type) {
    case ServerType::Boolean:
        if (!integer)
            return false;
        // COPY takes the short t or f, but boolean::text gives the whole word, so the checksum
        // gets that.
        copy.push_back(value.integer != 0 ? 't' : 'f');
        checksum.add(value.integer != 0 ? QByteArrayView("true") : QByteArrayView("false"));
        return true;
    case ServerType::SmallInt:
    case ServerType::Integer:
    case ServerType::BigInt: {
        if (!integer)
            return false;
        const QByteArrayView n = number(value.integer);
        append(copy, n);
        checksum.add(n);
        return true;
    }
    case ServerType::Real:
        if (value.kind != Value::Kind::Real)
            return false;
        // Rounded to float for both, since the column gives back only four bytes.
        append(copy, shortestReal(float(value.real)));
        checksum.add(realBits(float(value.real)));
        return true;
    case ServerType::Double: {
        if (value.kind != Value::Kind::Real && !integer)
            return false;
        // An integer beyond 2^53 may round here, 9007199254740993 to 9007199254740992; the
        // checksum takes the rounded double, as the server stores it.
        const double real = integer ? double(value.integer) : value.real;
        append(copy, shortestReal(real));
        checksum.add(realBits(real));
        return true;
    }
    case ServerType::Numeric: {
        const QByteArrayView n = integer ? number(value.integer) : QByteArrayView(value.bytes);
        if (!integer && !(text && isDecimalText(value.bytes)))
            return false;
        append(copy, n);
        checksum.add(n);
        return true;
    }
    case ServerType::Timestamp: {
        if (!text || value.bytes.size() != 19 || value.bytes.at(10) != 'T')
            return false;
        append(copy, value.bytes);
        char moment[19];
        std::memcpy(moment, value.bytes.constData(), sizeof moment);
        // timestamp::text puts a space where the source has the T.
        moment[10] = ' ';
        checksum.add(QByteArrayView(moment, sizeof moment));
        return true;
    }
    case ServerType::Text:
        if (!text || value.bytes.contains('\0'))
            return false;
        appendCopyText(copy, value.bytes);
        checksum.add(value.bytes);
        return true;
    case ServerType::Bytea:
        if (value.kind != Value::Kind::Blob)
            return false;
        // The literal is two backslashes and an x: COPY reads the pair as one, leaving bytea's \x
        // prefix. The bytes 01 FF travel as \\x01ff.
        copy.append("\\\\x");
        append(copy, value.bytes.toHex());
        checksum.add(value.bytes);
        return true;
    case ServerType::Uuid: {
        if (!text || value.bytes.size() != 38 || !value.bytes.startsWith('{') || !value.bytes.endsWith('}'))
            return false;
        // The braces go and the letters become lower case, as uuid::text writes them.
        const QByteArray uuid = value.bytes.mid(1, 36).toLower();
        append(copy, uuid);
        checksum.add(uuid);
        return true;
    }
    }
    return false;
}

// Reals and bytea are read in binary, the rest as text. A narrowed column is first made a
// timestamp again: the time 08:30:00 comes back as 1899-12-30 08:30:00.
QString readBackExpression(const ServerColumn& column, const QString& narrowed) {
    const QString name = data::quoteIdentifier(column.name);
    if (column.type == ServerType::Real || column.type == ServerType::Double || column.type == ServerType::Bytea)
        return name;
    if (narrowed == QLatin1String("date"))
        return QStringLiteral("%1::timestamp::text").arg(name);
    if (narrowed == QLatin1String("time"))
        return QStringLiteral("(DATE '1899-12-30' + %1)::text").arg(name);
    return name + QStringLiteral("::text");
}

// Reals pass through realBits again so that every NaN looks the same as on the way in.
void addReading(ServerType type, QByteArrayView field, Checksum& checksum) {
    if (type == ServerType::Real && field.size() == 4)
        checksum.add(realBits(std::bit_cast<float>(qFromBigEndian<quint32>(field.data()))));
    else if (type == ServerType::Double && field.size() == 8)
        checksum.add(realBits(std::bit_cast<double>(qFromBigEndian<quint64>(field.data()))));
    else
        checksum.add(field);
}

} // namespace vesk::convert
