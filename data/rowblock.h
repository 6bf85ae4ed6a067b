#pragma once

#include "data/store.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QVariant>

#include <vector>

namespace vesk::data {

// Rows of the duplicates view, kept compactly: key, code, name and state in nine bytes each (a type and a value),
// texts and bytes as UTF-8 in one buffer, each after its length. A text equal to the one above it in its column
// shares its bytes (twins mostly repeat the name, and states are a few letters).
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

    int rowCount() const { return int(types_.size() / columns); }
    bool isEmpty() const { return types_.empty(); }
    QVariant value(int row, int column) const;
    Row row(int row) const;

    // Bytes held, buffers included.
    qsizetype memoryUsed() const;
    void squeeze();

private:
    void addBytes(Type type, QByteArrayView bytes);
    // The text or bytes that start at an offset of the buffer.
    QByteArrayView bytes(quint64 offset) const;

    std::vector<Type> types_;
    // Integers as they are, reals by their bits, texts and bytes by their offset in bytes_.
    std::vector<quint64> values_;
    QByteArray bytes_;
};

} // namespace vesk::data
