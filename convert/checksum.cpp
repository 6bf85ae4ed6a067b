/*
 * Reduces a table's values to digests, so that two passes over it can be compared without keeping
 * the rows. Checksum encodes each value into pending_, which endRow and result hand to the hash;
 * TextDigest feeds its hash directly. Both sides must add the same values in the same order, and
 * verificationFailure then compares the results.
 */
#include "convert/checksum.h"

#include <QtEndian>

#include <bit>

namespace vesk::convert {

// The length in front keeps neighbours apart: "ab", "c" and "a", "bc" give different bytes. "ab"
// becomes 01, 00 00 00 02, 61 62.
void Checksum::add(QByteArrayView canonical) {
    const quint32 size = qToBigEndian(quint32(canonical.size()));
    pending_.push_back('\1');
    pending_.append(reinterpret_cast<const char*>(&size), sizeof size);
    pending_.append(canonical.data(), size_t(canonical.size()));
}

void Checksum::add(const Value& value) {
    const auto tagged = [this](char tag, quint64 word) {
        char bytes[8];
        qToLittleEndian<quint64>(word, bytes);
        pending_.push_back(tag);
        pending_.append(bytes, sizeof bytes);
    };
    switch (value.kind) {
    case Value::Kind::Null:
        pending_.push_back('n');
        break;
    case Value::Kind::Integer:
        tagged('i', quint64(value.integer));
        break;
    case Value::Kind::Real:
        // Hashes the bit pattern, so 0.0 and -0.0 differ although they compare equal.
        tagged('r', std::bit_cast<quint64>(value.real));
        break;
    case Value::Kind::Text:
    case Value::Kind::Blob:
        tagged(value.kind == Value::Kind::Text ? 't' : 'b', quint64(value.bytes.size()));
        pending_.append(value.bytes.constData(), size_t(value.bytes.size()));
        break;
    }
}

// Adds no bytes for the row's end, only to the count. Flushing waits for a whole row, so one large
// row can take pending_ well past 64 KiB.
void Checksum::endRow() {
    ++rows_;
    if (pending_.size() >= 64 * 1024)
        flush();
}

QByteArray Checksum::result() {
    flush();
    return hash_.result().toHex();
}

void Checksum::flush() {
    hash_.addData(QByteArrayView(pending_.data(), qsizetype(pending_.size())));
    pending_.clear(); // keeps its capacity
}

// The length is in bytes, not characters: "ñ" gives "u", a length of 2 in eight bytes, then F1 00.
void TextDigest::addUtf16(QByteArrayView littleEndian) {
    char length[8];
    qToLittleEndian<quint64>(quint64(littleEndian.size()), length);
    hash_.addData("u");
    hash_.addData(QByteArrayView(length, 8));
    hash_.addData(littleEndian);
}

// Rebuilds the little-endian UTF-16 bytes, whatever the machine's own order, so that both ways in
// give the same digest: C3 A9 becomes E9 00.
void TextDigest::addUtf8(QByteArrayView utf8) {
    const QString text = QString::fromUtf8(utf8);
    QByteArray units(text.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), units.data() + 2 * i);
    addUtf16(units);
}

QString verificationFailure(const QString& table, const Copied& in, const Copied& back, const QString& destination) {
    if (back.rows != in.rows)
        return QStringLiteral("Verificación fallida en «%1»: se leyeron %2 filas y el %3 tiene %4.")
            .arg(table, QString::number(in.rows), destination, QString::number(back.rows));
    if (back.checksum != in.checksum)
        return QStringLiteral("Verificación fallida en «%1»: los valores del %2 no coinciden con los leídos.")
            .arg(table, destination);
    // Jet 4 text compared with the UTF-16 the source stores, not only with our reading of it.
    if (!in.textDigest.isEmpty() && back.textDigest != in.textDigest)
        return QStringLiteral("Verificación fallida en «%1»: los textos del %2 no son los del origen.")
            .arg(table, destination);
    return {};
}

} // namespace vesk::convert
