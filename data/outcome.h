#pragma once

#include "data/status.h"

// Refusals that read the same whatever the engine.
namespace vesk::data::outcome {

inline Status busy(const QString& engineText) {
    return {Status::Code::Busy,
            QStringLiteral("La base de datos está ocupada por otro programa. Inténtelo de nuevo dentro de un momento."),
            engineText};
}

// The PostgreSQL store returns this when its guarded write touched no row: the key is gone or a
// shown value differs.
inline Status rowChanged() {
    return {Status::Code::RowChanged,
            QStringLiteral("Otro programa ha cambiado o borrado este cliente desde que se leyó la lista. No se ha "
                           "hecho ningún cambio.")};
}

// A write whose commit failed, and whose outcome could not be read back from the store.
inline Status uncertain(const Status& cause) {
    return {Status::Code::Uncertain,
            QStringLiteral("No se ha podido comprobar si el cambio se ha guardado: %1 Se vuelve a leer la lista.")
                .arg(cause.message()),
            cause.detail()};
}

inline Status codeTaken() {
    return {Status::Code::CodeTaken, QStringLiteral("Ese Cliente ya existe, debe debe elegir otro número de cliente")};
}

// What a store must have for the program to open it.
inline Status missingSource(const QString& name) {
    return {Status::Code::MissingSource, QStringLiteral("La base de datos no tiene la tabla o consulta %1.").arg(name)};
}

inline Status missingField(const QString& owner, const QString& field) {
    return {Status::Code::MissingField, QStringLiteral("A %1 le falta el campo %2.").arg(owner, field)};
}

inline Status missingRowid(const QString& view) {
    // Shares its code with missingField(), so only the message tells the two apart.
    return {Status::Code::MissingField,
            QStringLiteral("A la consulta %1 le falta la columna rowid, que une cada fila con su cliente.").arg(view)};
}

// The engine text stays empty when the reader notices the cancellation itself, before any server
// error.
inline Status cancelled(const QString& engineText = {}) {
    return {Status::Code::Cancelled, QStringLiteral("Lectura interrumpida."), engineText};
}

} // namespace vesk::data::outcome
