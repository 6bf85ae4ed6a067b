#include "value.h"

#include <QtEndian>

#include <cstring>

namespace vesk::convert {

void TableChecksum::add(const Value& value) {
    char tag = 'n';
    QByteArray payload;
    switch (value.kind) {
    case Value::Kind::Null:
        break;
    case Value::Kind::Integer: {
        tag = 'i';
        payload.resize(8);
        qToLittleEndian<qint64>(value.integer, payload.data());
        break;
    }
    case Value::Kind::Real: {
        tag = 'r';
        quint64 bits = 0;
        std::memcpy(&bits, &value.real, sizeof bits);
        payload.resize(8);
        qToLittleEndian<quint64>(bits, payload.data());
        break;
    }
    case Value::Kind::Text:
    case Value::Kind::Blob: {
        tag = value.kind == Value::Kind::Text ? 't' : 'b';
        payload.resize(8);
        qToLittleEndian<quint64>(quint64(value.bytes.size()), payload.data());
        payload += value.bytes;
        break;
    }
    }
    hash_.addData(QByteArrayView(&tag, 1));
    hash_.addData(payload);
}

QString quoteIdentifier(const QString& name) {
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace vesk::convert
