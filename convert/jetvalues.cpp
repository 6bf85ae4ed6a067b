/*
 * Turns raw Jet column values into the text and numbers the destination stores, and names the
 * SQLite type each Jet type lands in. The functions keep no state and take raw bytes or plain
 * numbers, so they can be called in any order. Text goes through jetTextUnits to undo the
 * compression and then through decodeJetText to check it. Currency and Decimal share withScale,
 * which places the point in a digit string so that no exact number passes through floating point.
 */
#include "convert/jetvalues.h"

#include <QDate>
#include <QStringView>
#include <QtEndian>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vesk::convert {

namespace {

using namespace jettypes;

// Expects digits without a sign. A scale of zero or less adds no point.
QString withScale(const QString& digits, int scale, bool negative) {
    QString text = digits;
    if (scale > 0) {
        // Pads so that at least one digit stays before the point: "5" with scale 4 becomes
        // "00005", then "0.0005".
        if (text.size() <= scale)
            text = QString(scale + 1 - text.size(), QLatin1Char('0')) + text;
        text.insert(text.size() - scale, QLatin1Char('.'));
    }
    // A zero with its sign bit set is written without the minus, so equal zeros give equal text.
    const bool zero = digits.count(QLatin1Char('0')) == digits.size();
    return negative && !zero ? QLatin1Char('-') + text : text;
}

} // namespace

// A type with readable false carries only its Access name; the SQLite type and the explanation
// stay empty.
TypeMapping mapJetType(int jetType, int precision, int scale) {
    const auto integer = [](const char* name) {
        return TypeMapping{true, QString::fromUtf8(name), QStringLiteral("INTEGER"), QStringLiteral("entero")};
    };
    switch (jetType) {
    case Boolean:
        return {true, QStringLiteral("Sí/No"), QStringLiteral("INTEGER"), QStringLiteral("0 o 1")};
    case Byte:
        return integer("Byte");
    case Integer:
        return integer("Entero");
    case LongInteger:
        return integer("Entero largo");
    case Currency:
        return {true, QStringLiteral("Moneda"), QStringLiteral("TEXT"),
                QStringLiteral("número decimal exacto en texto, con sus 4 decimales")};
    case Single:
        return {true, QStringLiteral("Simple"), QStringLiteral("REAL"),
                QStringLiteral("real, con los dígitos de Access")};
    case Double:
        return {true, QStringLiteral("Doble"), QStringLiteral("REAL"), QStringLiteral("real, exacto")};
    case DateTime:
        return {true, QStringLiteral("Fecha/Hora"), QStringLiteral("TEXT"),
                QStringLiteral("texto ISO 8601 (AAAA-MM-DDTHH:MM:SS), redondeada al segundo")};
    case Binary:
        return {true, QStringLiteral("Binario"), QStringLiteral("BLOB"), QStringLiteral("bytes, sin cambios")};
    case Text:
        return {true, QStringLiteral("Texto"), QStringLiteral("TEXT"), QStringLiteral("texto UTF-8")};
    case Ole:
        return {true, QStringLiteral("Objeto OLE"), QStringLiteral("BLOB"), QStringLiteral("bytes, sin cambios")};
    case Memo:
        return {true, QStringLiteral("Memo"), QStringLiteral("TEXT"), QStringLiteral("texto UTF-8")};
    case ReplicationId:
        return {true, QStringLiteral("Id. de réplica"), QStringLiteral("TEXT"),
                QStringLiteral("texto {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")};
    case Decimal:
        // Must follow the same rule as whatever writes the values: a Decimal(10,0) is declared
        // INTEGER, a Decimal(10,2) or Decimal(28,0) TEXT.
        if (decimalFitsInteger(precision, scale))
            return {true, QStringLiteral("Decimal"), QStringLiteral("INTEGER"),
                    QStringLiteral("entero (sin decimales, cabe sin pérdida)")};
        return {true, QStringLiteral("Decimal"), QStringLiteral("TEXT"),
                QStringLiteral("número decimal exacto en texto, con todos sus decimales")};
    case Complex:
        return {false, QStringLiteral("Datos adjuntos o valores múltiples"), {}, {}};
    default:
        return {false, QStringLiteral("tipo desconocido (código %1)").arg(jetType), {}, {}};
    }
}

// Eighteen nines stay below the signed 64-bit limit of about 9.22e18, while nineteen digits can
// pass it. A precision of zero is refused, since it gives no bound on the digits.
bool decimalFitsInteger(int precision, int scale) {
    return scale == 0 && precision > 0 && precision <= 18;
}

QString jetDateToIso(double days, bool* rounded) {
    // The day decides the range, so that a time on 0100-01-01 (a raw value down to -657434.99...) is in it.
    const double whole = std::trunc(days);
    // Returns before *rounded is written, so a caller that reads it must have set it first.
    if (!std::isfinite(days) || whole < -657434.0 || whole > 2958465.0)
        return {};
    // The fraction counts forward from midnight even for negative days: -1.25 is day -1,
    // 1899-12-29, at 06:00.
    const double seconds = std::fabs(days - whole) * 86400.0;
    qint64 second = std::llround(seconds);
    // Most times of day have no exact binary fraction, so a difference of up to half a millisecond
    // counts as representation noise and not as a dropped fraction.
    if (rounded)
        *rounded = std::fabs(seconds - double(second)) > 0.0005;
    QDate date = QDate(1899, 12, 30).addDays(qint64(whole));
    // A time within half a second of midnight rounds to 86400, which is no valid time of day; it
    // becomes 00:00:00 of the next day.
    if (second >= 86400) {
        second -= 86400;
        date = date.addDays(1);
    }
    // That carry can push 9999-12-31 into the year 10000, which the check on the day above cannot
    // see.
    if (date.year() > 9999)
        return {};
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(second * 1000));
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') + time.toString(QStringLiteral("HH:mm:ss"));
}

std::optional<QByteArray> jetTextUnits(QByteArrayView raw) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const qsizetype n = raw.size();
    const bool marked = n >= 2 && bytes[0] == 0xff && bytes[1] == 0xfe;
    // Unmarked text is already UTF-16LE and is copied as it is. Empty input gives an empty array,
    // not std::nullopt; an odd length gives std::nullopt.
    if (!marked)
        return n % 2 == 0 ? std::optional<QByteArray>(raw.toByteArray()) : std::nullopt;
    bool oneByte = true;
    QByteArray units;
    units.reserve(2 * n);
    for (qsizetype i = 2; i < n;) {
        // Tested before the mode, so a 00 in the low-byte position is a switch in two-byte mode
        // too. After the mark, 41 00 3A 04 gives "A", a switch, then U+043A.
        if (bytes[i] == 0) {
            oneByte = !oneByte;
            ++i;
        } else if (oneByte) {
            units.append(char(bytes[i++]));
            units.append('\0');
        } else if (n - i < 2) {
            // A single byte left over in two-byte mode is half a character.
            return std::nullopt;
        } else {
            units.append(reinterpret_cast<const char*>(bytes + i), 2);
            i += 2;
        }
    }
    return units;
}

std::optional<QString> decodeJetText(QByteArrayView raw) {
    const std::optional<QByteArray> units = jetTextUnits(raw);
    if (!units)
        return std::nullopt;
    QString text(units->size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(units->constData() + 2 * i));
    // Rejects a surrogate without its partner, which a QString would otherwise hold unnoticed.
    if (!QStringView(text).isValidUtf16())
        return std::nullopt;
    return text;
}

bool isJetText(int jetType) {
    return jetType == Text || jetType == Memo;
}

QString currencyToDecimal(qint64 tenThousandths) {
    const bool negative = tenThousandths < 0;
    // Negating in unsigned arithmetic keeps the lowest qint64 defined, as its magnitude does not
    // fit a qint64. -12345 gives 12345, then "-1.2345".
    const quint64 magnitude = negative ? 0 - quint64(tenThousandths) : quint64(tenThousandths);
    return withScale(QString::number(magnitude), 4, negative);
}

QString decimalToText(const unsigned char* bytes17, int scale) {
    unsigned __int128 magnitude = 0;
    for (int word = 0; word < 4; ++word)
        magnitude = (magnitude << 32) | qFromLittleEndian<quint32>(bytes17 + 1 + 4 * word);
    QString digits;
    // Runs at least once, so that a magnitude of zero gives "0" and not an empty string.
    do {
        digits.prepend(QLatin1Char(char('0' + int(magnitude % 10))));
        magnitude /= 10;
    } while (magnitude != 0);
    return withScale(digits, scale, (bytes17[0] & 0x80) != 0);
}

double singleToDouble(float value) {
    // Infinities and NaN have no decimal digits to go through, so they are widened directly.
    if (!std::isfinite(value))
        return double(value);
    char buffer[64];
    // The float overload is what yields the shortest digits for a Single; a double argument would
    // bring back the long tail. The last byte of the buffer is held back for the terminator.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *written.ptr = '\0';
    return std::strtod(buffer, nullptr);
}

// Reads 16 bytes. The first three groups are stored little-endian and are reversed, the last two
// are in reading order: 33 22 11 00 at the start is written 00112233.
QString guidToText(const unsigned char* b) {
    const auto hex = [b](std::initializer_list<int> order) {
        QString part;
        for (int i : order)
            part += QStringLiteral("%1").arg(b[i], 2, 16, QLatin1Char('0'));
        return part.toUpper();
    };
    return QLatin1Char('{') + hex({3, 2, 1, 0}) + QLatin1Char('-') + hex({5, 4}) + QLatin1Char('-') + hex({7, 6}) +
           QLatin1Char('-') + hex({8, 9}) + QLatin1Char('-') + hex({10, 11, 12, 13, 14, 15}) + QLatin1Char('}');
}

} // namespace vesk::convert
