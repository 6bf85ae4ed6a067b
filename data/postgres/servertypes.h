#pragma once

#include <QByteArray>

// What the reading and the writes tell apart of the server's types and values.
namespace vesk::data {

// Type OIDs of pg_type that the program tells apart.
inline constexpr unsigned int2Oid = 21, int4Oid = 23, int8Oid = 20, float4Oid = 700, float8Oid = 701, numericOid = 1700;

inline bool isIntegerType(unsigned type) {
    return type == int2Oid || type == int4Oid || type == int8Oid;
}
inline bool isFloatType(unsigned type) {
    return type == float4Oid || type == float8Oid;
}

// A numeric as it reads plainly: no trailing zeros after the point (57.00 is 57).
inline QByteArray plainNumeric(QByteArray text) {
    if (!text.contains('.'))
        return text;
    while (text.endsWith('0'))
        text.chop(1);
    if (text.endsWith('.'))
        text.chop(1);
    return text == "-0" ? QByteArray("0") : text;
}

// Set in each transaction that writes or reads a journal entry, so that the record's text forms (dates, intervals,
// reals to the last bit) are the same whatever the session's own settings: a role's, a database's or PGOPTIONS.
inline constexpr const char* exactTextSettings =
    "SELECT pg_catalog.set_config('DateStyle', 'ISO, YMD', true), pg_catalog.set_config('IntervalStyle', 'postgres', "
    "true), pg_catalog.set_config('extra_float_digits', '1', true)";

} // namespace vesk::data
