/*
 * Turns a Qt SQL error into a Status whose Spanish message ends with the engine's own words,
 * leaving detail() empty. The numeric code alone picks the case; the text is only shown. The
 * result is a failure whatever comes in, even an error with no code, so it is for calls already
 * known to have failed.
 */
#include "status.h"

#include <QSqlError>

namespace vesk::data {

Status Status::fromSqlError(const QSqlError& error) {
    // The native code is SQLite's extended result code; its low byte is the primary code.
    const int extended = error.nativeErrorCode().toInt();
    // toInt() gives 0 for an empty or non-numeric code, which falls to the default case. An
    // extended code such as 261, a form of busy, is 256 + 5 and masks to 5.
    const int primary = extended & 0xff;
    const QString reason = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    // Tested before the switch: 1032 is 4 * 256 + 8, so its low byte would pick the message of
    // case 8.
    if (extended == 1032) // SQLITE_READONLY_DBMOVED
        return {Code::ReadOnly, QStringLiteral("El archivo de la base de datos se ha borrado o movido mientras el "
                                               "programa lo tenía abierto. No se ha hecho ningún cambio.\n(%1)")
                                    .arg(reason)};
    switch (primary) {
    case 5: // SQLITE_BUSY
    case 6: // SQLITE_LOCKED
        return {Code::Busy, QStringLiteral("La base de datos está ocupada por otro programa. Inténtelo de nuevo "
                                           "dentro de un momento.\n(%1)")
                                .arg(reason)};
    case 8: // SQLITE_READONLY
        return {Code::ReadOnly,
                QStringLiteral("No se puede escribir en la base de datos: el archivo es de solo lectura.\n(%1)")
                    .arg(reason)};
    case 14: // SQLITE_CANTOPEN: here, mostly the journal beside the file
        return {Code::ReadOnly, QStringLiteral("No se puede escribir en la base de datos: no se puede crear su "
                                               "diario en la carpeta del archivo.\n(%1)")
                                    .arg(reason)};
    case 13: // SQLITE_FULL
        return {Code::Engine,
                QStringLiteral("El disco está lleno: no se ha podido guardar el cambio.\n(%1)").arg(reason)};
    case 10: // SQLITE_IOERR
        return {Code::Engine,
                QStringLiteral("Error de lectura o escritura en el archivo de la base de datos.\n(%1)").arg(reason)};
    case 11: // SQLITE_CORRUPT
        return {Code::NotDatabase, QStringLiteral("El archivo de la base de datos está dañado.\n(%1)").arg(reason)};
    case 26: // SQLITE_NOTADB
        return {Code::NotDatabase, QStringLiteral("El archivo no es una base de datos SQLite.\n(%1)").arg(reason)};
    // Codes without a case end here, such as a constraint failure: 2067 & 0xff is 19.
    default:
        return {Code::Engine, QStringLiteral("El motor de la base de datos lo ha rechazado: %1").arg(reason)};
    }
}

} // namespace vesk::data
