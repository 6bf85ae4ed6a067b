#include "rowblock.h"

namespace vesk::data {

void RowBlock::addNull() {
    cells_.push_back({});
}

void RowBlock::addInteger(qint64 value) {
    Cell cell;
    cell.type = Type::Integer;
    cell.integer = value;
    cells_.push_back(cell);
}

void RowBlock::addReal(double value) {
    Cell cell;
    cell.type = Type::Real;
    cell.real = value;
    cells_.push_back(cell);
}

void RowBlock::addText(QByteArrayView utf8) {
    addBytes(Type::Text, utf8);
}

void RowBlock::addBlob(QByteArrayView bytes) {
    addBytes(Type::Blob, bytes);
}

void RowBlock::addBytes(Type type, QByteArrayView value) {
    Cell cell;
    cell.type = type;
    cell.size = quint32(value.size());
    if (cells_.size() >= columns) {
        const Cell& above = cells_[cells_.size() - columns];
        if (above.type == type && above.size == cell.size && bytes(above) == value) {
            cell.offset = above.offset;
            cells_.push_back(cell);
            return;
        }
    }
    cell.offset = quint64(bytes_.size());
    bytes_.append(value.data(), value.size());
    cells_.push_back(cell);
}

QVariant RowBlock::value(int row, int column) const {
    const Cell& cell = cells_[size_t(row) * columns + size_t(column)];
    switch (cell.type) {
    case Type::Null:
        return {};
    case Type::Integer:
        return QVariant(qlonglong(cell.integer));
    case Type::Real:
        return QVariant(cell.real);
    case Type::Text:
        return QString::fromUtf8(bytes(cell));
    case Type::Blob:
        return bytes(cell).toByteArray();
    }
    Q_UNREACHABLE();
}

Row RowBlock::row(int row) const {
    return {value(row, 0), value(row, 1), value(row, 2), value(row, 3)};
}

qsizetype RowBlock::memoryUsed() const {
    return qsizetype(cells_.capacity() * sizeof(Cell)) + bytes_.capacity();
}

void RowBlock::squeeze() {
    cells_.shrink_to_fit();
    bytes_.squeeze();
}

} // namespace vesk::data
