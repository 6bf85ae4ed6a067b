#pragma once

#include "store.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QVariant>

#include <vector>

namespace vesk::data {

// Rows of the duplicates view, kept compactly: key, code, name and state in sixteen bytes each, texts and bytes as
// UTF-8 in one buffer. A text equal to the one above it in its column shares its bytes (twins mostly repeat the
// name, and states are a few letters).
class RowBlock {
public:
    static constexpr int columns = 4;
    enum class Type : quint8 { Null, Integer, Real, Text, Blob };

    // A row is complete once a value has been added for each of its four columns, in order.
    void addNull();
    void addInteger(qint64 value);
    void addReal(double value);
    void addText(QByteArrayView utf8);
    void addBlob(QByteArrayView bytes);

    int rowCount() const { return int(cells_.size() / columns); }
    bool isEmpty() const { return cells_.empty(); }
    QVariant value(int row, int column) const;
    Row row(int row) const;

    // Bytes held, buffers included.
    qsizetype memoryUsed() const;
    void squeeze();

private:
    struct Cell {
        Type type = Type::Null;
        quint32 size = 0;
        union {
            qint64 integer = 0;
            double real;
            quint64 offset;
        };
    };
    static_assert(sizeof(Cell) == 16);

    void addBytes(Type type, QByteArrayView bytes);
    QByteArrayView bytes(const Cell& cell) const {
        return QByteArrayView(bytes_).sliced(qsizetype(cell.offset), cell.size);
    }

    std::vector<Cell> cells_;
    QByteArray bytes_;
};

} // namespace vesk::data
