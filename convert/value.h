#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>

namespace vesk::sqlite {
class Statement;
}

namespace vesk::convert {

// One cell on its way from the source to SQLite, already in the SQLite storage class it will have.
struct Value {
    enum class Kind : quint8 { Null, Integer, Real, Text, Blob };

    Kind kind = Kind::Null;
    qint64 integer = 0;
    double real = 0;
    QByteArray bytes; // UTF-8 for Text, raw for Blob

    static Value null() { return {}; }
    static Value fromInteger(qint64 v) { return {Kind::Integer, v, 0, {}}; }
    static Value fromReal(double v) { return {Kind::Real, 0, v, {}}; }
    static Value fromText(QByteArray utf8) { return {Kind::Text, 0, 0, std::move(utf8)}; }
    static Value fromText(const QString& text) { return fromText(text.toUtf8()); }
    static Value fromBlob(QByteArray raw) { return {Kind::Blob, 0, 0, std::move(raw)}; }
};

// What a real becomes so that it reads back from SQLite as stored: SQLite keeps -0.0 as 0 and a NaN as NULL.
enum class RealChange { None, NegativeZero, NotANumber };
RealChange storeAsSqliteKeepsIt(Value& value);

// A real as the shortest text that reads back as the same value; NaN, Infinity and -Infinity by name.
QByteArray shortestReal(double value);
QByteArray shortestReal(float value);

// A value as a parameter of a statement, and a column of the current row as a value.
int bindValue(sqlite::Statement& statement, int index, const Value& value);
Value columnValue(const sqlite::Statement& statement, int column);

QDataStream& operator<<(QDataStream& out, const Value& value);
QDataStream& operator>>(QDataStream& in, Value& value);

} // namespace vesk::convert
