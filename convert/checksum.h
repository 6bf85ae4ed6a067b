#pragma once

#include "convert/value.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <string>

namespace vesk::convert {

// A checksum over a table's values in row order, built once from what was read and once from what the destination
// returns. Each value is tagged, so that NULL and empty text differ: add(Value) by its storage class (a decimal
// text turned into a real counts as a difference), add(bytes) for a value written in a canonical form of its own
// (the server's). Values are gathered and hashed in large pieces, which gives the digest of the same bytes at a
// fraction of the calls; BLAKE2b is several times faster here than SHA-256.
class Checksum {
public:
    void addNull() { pending_.push_back('\0'); }
    void add(QByteArrayView canonical);
    void add(const Value& value);
    void endRow();
    quint64 rows() const { return rows_; }
    QByteArray result();

private:
    void flush();

    QCryptographicHash hash_{QCryptographicHash::Blake2b_256};
    std::string pending_;
    quint64 rows_ = 0;
};

// A digest of a table's text values as UTF-16 code units, row by row, built once from the bytes of the source and
// once from what the destination returns: a reading that loses or changes characters cannot agree with it.
class TextDigest {
public:
    void addNull() { hash_.addData("n"); }
    void addUtf16(QByteArrayView littleEndian);
    void addUtf8(QByteArrayView utf8);
    QByteArray result() const { return hash_.result().toHex(); }

private:
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

// What one table's copy came to, on the way in or read back.
struct Copied {
    QByteArray checksum;
    quint64 rows = 0;
    QByteArray textDigest; // Jet 4 text: from the source's UTF-16 on the way in, from the destination's on the way
                           // back; empty where the source brings none
};

// Compares a table read back from `destination` ("destino", "servidor") with what went in: empty where they agree,
// else why not, in Spanish.
QString verificationFailure(const QString& table, const Copied& in, const Copied& back, const QString& destination);

} // namespace vesk::convert
