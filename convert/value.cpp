/*
 * Moves cells between the Value type, SQLite statements and a data stream, and writes reals as
 * text. The kind of a value decides which one of its fields counts, and every switch here follows
 * it. Writing to a stream and reading back must agree on the kind byte and the field after it.
 */
#include "convert/value.h"

#include "data/sqlite/kit.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

namespace vesk::convert {

namespace {

template <typename Real> QByteArray shortestText(Real value) {
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("Infinity") : QByteArrayLiteral("-Infinity");
    // Ample room: the shortest form of a double takes at most 24 characters, as in
    // -2.2250738585072014e-308.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, written.ptr - buffer);
}

} // namespace

QByteArray shortestReal(double value) {
    return shortestText(value);
}

QByteArray shortestReal(float value) {
    return shortestText(value);
}

// Changes the value in place and tells what was changed. Infinities pass through unaltered and
// give None.
RealChange storeAsSqliteKeepsIt(Value& value) {
    if (value.kind != Value::Kind::Real)
        return RealChange::None;
    if (std::isnan(value.real)) {
        value = Value::null();
        return RealChange::NotANumber;
    }
    // Both zeros compare equal to 0, so only the sign bit tells -0.0 from 0.0.
    if (value.real == 0 && std::signbit(value.real)) {
        value.real = 0;
        return RealChange::NegativeZero;
    }
    return RealChange::None;
}

int bindValue(sqlite::Statement& statement, int index, const Value& value) {
    switch (value.kind) {
    case Value::Kind::Null:
        return statement.bindNull(index);
    case Value::Kind::Integer:
        return statement.bindInt64(index, value.integer);
    case Value::Kind::Real:
        return statement.bindDouble(index, value.real);
    case Value::Kind::Text:
        return statement.bindUtf8(index, value.bytes);
    case Value::Kind::Blob:
        return statement.bindBlob(index, value.bytes);
    }
    // Reached only by a kind outside the five above; without a default, the compiler can warn when
    // a new kind is left out.
    return SQLITE_MISUSE;
}

Value columnValue(const sqlite::Statement& statement, int column) {
    switch (statement.columnType(column)) {
    case SQLITE_INTEGER:
        return Value::fromInteger(statement.columnInt64(column));
    case SQLITE_FLOAT:
        return Value::fromReal(statement.columnDouble(column));
    case SQLITE_TEXT:
        return Value::fromText(statement.columnUtf8(column).toByteArray());
    case SQLITE_BLOB:
        return Value::fromBlob(statement.columnBlob(column).toByteArray());
    default:
        return Value::null();
    }
}

// Writes the kind as one byte and then only the field it uses, so a Null takes a single byte. The
// byte is the enumerator's position, so reordering Kind changes what earlier streams mean.
QDataStream& operator<<(QDataStream& out, const Value& value) {
    out << quint8(value.kind);
    switch (value.kind) {
    case Value::Kind::Null:
        break;
    case Value::Kind::Integer:
        out << value.integer;
        break;
    case Value::Kind::Real:
        out << value.real;
        break;
    case Value::Kind::Text:
    case Value::Kind::Blob:
        out << value.bytes;
        break;
    }
    return out;
}

QDataStream& operator>>(QDataStream& in, Value& value) {
    quint8 kind = 0;
    in >> kind;
    // Clears the fields first, so nothing of the value's former content survives in those this
    // kind does not read.
    value = Value::null();
    value.kind = Value::Kind(kind);
    switch (value.kind) {
    case Value::Kind::Null:
        break;
    case Value::Kind::Integer:
        in >> value.integer;
        break;
    case Value::Kind::Real:
        in >> value.real;
        break;
    case Value::Kind::Text:
    case Value::Kind::Blob:
        in >> value.bytes;
        break;
    default:
        // A byte that names no kind, such as 9, marks the stream as corrupt; callers must check
        // its status before using the value.
        in.setStatus(QDataStream::ReadCorruptData);
    }
    return in;
}

} // namespace vesk::convert
