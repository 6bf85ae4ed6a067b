#include "status.h"

#include <QSqlError>

namespace vesk::data {

Status Status::fromSqlError(const QSqlError& error) {
    // The native code is SQLite's extended result code; its low byte is the primary code.
    const int primary = error.nativeErrorCode().toInt() & 0xff;
    const QString reason = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    switch (primary) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return {Code::Busy, QStringLiteral("La base de datos está ocupada por otro programa. Inténtelo de nuevo "
                                           "dentro de un momento.\n(%1)")
                                .arg(reason)};
    case 8: // SQLITE_READONLY
        return {Code::ReadOnly,
                QStringLiteral("No se puede escribir en la base de datos: el archivo o su carpeta son de solo "
                               "lectura.\n(%1)")
                    .arg(reason)};
    case 26: // SQLITE_NOTADB
        return {Code::NotDatabase, QStringLiteral("El archivo no es una base de datos SQLite.\n(%1)").arg(reason)};
    default:
        return {Code::Engine, QStringLiteral("El motor de la base de datos lo ha rechazado: %1").arg(reason)};
    }
}

} // namespace vesk::data
