#pragma once

#include <QString>

#include <optional>

namespace vesk::convert {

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

// A Date/Time (days since 1899-12-30, the time as the fraction's absolute value) as ISO 8601 text:
// "YYYY-MM-DDTHH:MM:SS", with ".mmm" only where there are milliseconds. Empty when out of Access's range.
QString jetDateToIso(double days);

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
