#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

namespace vesk::convert {

// One cell on its way from the source to SQLite, already in the SQLite storage class it will have.
struct Value {
    enum class Kind { Null, Integer, Real, Text, Blob };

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

// A digest of every value of a table in row order, tagged by storage class, so that a value that changed class
// (say, a decimal text turned into a real) counts as a difference.
class TableChecksum {
public:
    void add(const Value& value);
    void endRow() { ++rows_; }
    quint64 rows() const { return rows_; }
    QByteArray result() const { return hash_.result().toHex(); }

private:
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    quint64 rows_ = 0;
};

// An SQL identifier in double quotes, inner quotes doubled.
QString quoteIdentifier(const QString& name);

} // namespace vesk::convert
