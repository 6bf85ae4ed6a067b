#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace vesk::convert {

// libmdb's type codes (mdbtools.h), repeated here so that the value code stays free of libmdb; in a namespace of
// their own, for the files that name them.
namespace jettypes {
enum JetType {
    Boolean = 0x01,
    Byte = 0x02,
    Integer = 0x03,
    LongInteger = 0x04,
    Currency = 0x05,
    Single = 0x06,
    Double = 0x07,
    DateTime = 0x08,
    Binary = 0x09,
    Text = 0x0a,
    Ole = 0x0b,
    Memo = 0x0c,
    ReplicationId = 0x0f,
    Decimal = 0x10,
    Complex = 0x12,
};
} // namespace jettypes

// How one Access column type lands in SQLite.
struct TypeMapping {
    bool readable = false; // false: libmdb cannot give its content, the conversion stops
    QString accessName;    // the type as Access names it, in Spanish
    QString sqliteType;    // declared type of the new column
    QString how;           // what happens to the values, for the summary
};

// jetType is libmdb's MDB_* code; precision and scale matter for Decimal only.
TypeMapping mapJetType(int jetType, int precision, int scale);

// True where a Decimal fits an SQLite INTEGER without loss.
bool decimalFitsInteger(int precision, int scale);

// A Date/Time (days since 1899-12-30, the time as the fraction's absolute value) as ISO 8601 text
// "YYYY-MM-DDTHH:MM:SS", rounded to the nearest second as Access shows it; *rounded tells whether a fraction of a
// second was dropped. Empty when the day is outside Access's range (the years 100 to 9999).
QString jetDateToIso(double days, bool* rounded = nullptr);

// Jet 4 / ACE text: UTF-16LE, or after the mark FF FE "compressed", where each 00 byte switches between one byte
// per character (the high byte zero) and two. jetTextUnits gives the UTF-16LE bytes as stored, std::nullopt
// where they are not whole; decodeJetText decodes them, surrogate pairs included, std::nullopt where they are
// not valid UTF-16.
std::optional<QByteArray> jetTextUnits(QByteArrayView raw);
std::optional<QString> decodeJetText(QByteArrayView raw);

// Text and Memo: the types whose values come from UTF-16 in Jet 4 files.
bool isJetText(int jetType);

// Currency: a signed count of ten-thousandths, written with its four decimals.
QString currencyToDecimal(qint64 tenThousandths);

// Decimal: Access's 17 bytes (sign byte, then four little-endian 32-bit words, the most significant first),
// written with exactly `scale` decimals.
QString decimalToText(const unsigned char* bytes17, int scale);

// A Single as the shortest decimal that reads back as the same Single, widened to a double from that text,
// so 0.1f arrives as 0.1 and not as 0.100000001490116.
double singleToDouble(float value);

// A Replication ID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
QString guidToText(const unsigned char* bytes16);

} // namespace vesk::convert
