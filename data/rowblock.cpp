/*
 * Packs rows of four cells into two parallel arrays, one of types and one of 64-bit values, plus a
 * shared byte buffer. Cells are added in row order and found again by arithmetic alone, so each
 * add call must append to both arrays. Texts and blobs store an offset, which bytes() turns back
 * into a view.
 */
#include "data/rowblock.h"

#include <bit>

namespace vesk::data {

void RowBlock::addNull() {
    types_.push_back(Type::Null);
    // A filler that keeps the two arrays aligned.
    values_.push_back(0);
}

void RowBlock::addInteger(qint64 value) {
    types_.push_back(Type::Integer);
    values_.push_back(quint64(value));
}

void RowBlock::addReal(double value) {
    types_.push_back(Type::Real);
    values_.push_back(std::bit_cast<quint64>(value));
}

void RowBlock::addText(QByteArrayView utf8) {
    addBytes(Type::Text, utf8);
}

void RowBlock::addBlob(QByteArrayView bytes) {
    addBytes(Type::Blob, bytes);
}

void RowBlock::addBytes(Type type, QByteArrayView value) {
    if (types_.size() >= columns) {
        // The same column one row up: with 6 cells stored, the next is row 1, column 2, and 6 - 4
        // = 2 is row 0, column 2.
        const size_t above = types_.size() - columns;
        if (types_[above] == type && bytes(values_[above]) == value) {
            types_.push_back(type);
            values_.push_back(values_[above]);
            return;
        }
    }
    types_.push_back(type);
    values_.push_back(quint64(bytes_.size()));
    // The length first, seven bits a byte, low bits first; the high bit says another byte follows.
    quint64 length = quint64(value.size());
    // A length of 300 is written as 0xAC 0x02 (44 with the high bit set, then 2), read back as 44
    // + 2 * 128. The do loop writes one zero byte for an empty value.
    do {
        const char low = char(length & 0x7f);
        length >>= 7;
        bytes_.append(length ? char(low | 0x80) : low);
    } while (length);
    bytes_.append(value.data(), value.size());
}

// The view points into bytes_, so it must be used or copied before more is added.
QByteArrayView RowBlock::bytes(quint64 offset) const {
    const char* at = bytes_.constData() + offset;
    quint64 length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = quint8(*at++);
        length |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    return {at, qsizetype(length)};
}

QVariant RowBlock::value(int row, int column) const {
    // Row 2, column 3 is cell 2 * 4 + 3 = 11.
    const size_t cell = size_t(row) * columns + size_t(column);
    const quint64 value = values_[cell];
    switch (types_[cell]) {
    case Type::Null:
        return {};
    case Type::Integer:
        return QVariant(qlonglong(value));
    case Type::Real:
        return QVariant(std::bit_cast<double>(value));
    case Type::Text:
        return QString::fromUtf8(bytes(value));
    case Type::Blob:
        return bytes(value).toByteArray();
    }
    Q_UNREACHABLE();
}

Row RowBlock::row(int row) const {
    return {value(row, 0), value(row, 1), value(row, 2), value(row, 3)};
}

qsizetype RowBlock::memoryUsed() const {
    // Counts capacity rather than size, so squeeze() can lower the result.
    return qsizetype(types_.capacity() * sizeof(Type) + values_.capacity() * sizeof(quint64)) + bytes_.capacity();
}

void RowBlock::squeeze() {
    types_.shrink_to_fit();
    values_.shrink_to_fit();
    bytes_.squeeze();
}

} // namespace vesk::data
