/*
 * Supplies the time stamps of journal entries and the refusals that stop an undo or a change, and
 * keeps no state. Each refusal pairs a code for the program to branch on with a Spanish sentence
 * for the user, which also says that nothing was changed.
 */
#include "data/journal.h"

#include "data/code.h"

#include <QTimeZone>

namespace vesk::data::journal {

QString nowUtc() {
    // Qt::ISODate leaves out milliseconds, so two entries of the same second carry equal text, and
    // the time alone cannot order them.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

QDateTime parseUtc(const QString& text) {
    QDateTime at = QDateTime::fromString(text, Qt::ISODate);
    // Text with no zone is parsed as local time. This relabels the clock reading without shifting
    // it: 21:40 stays 21:40 and becomes UTC.
    at.setTimeZone(QTimeZone::utc());
    return at;
}

Change::Kind kindOf(QStringView action) {
    // Any action other than "delete", an unknown word included, counts as a code change.
    return action == DELETED ? Change::Kind::Deleted : Change::Kind::CodeChanged;
}

Status recordChanged(const Change& change) {
    // Both values go into one arg() call, here and below, because it fills the places in a single
    // pass: a client name that contains "%2" stays as it is.
    return {Status::Code::RowChanged,
            QStringLiteral("El cliente «%1» ya no tiene el código %2 que se le dio: otro programa lo ha cambiado o "
                           "borrado desde entonces. No se ha deshecho nada.")
                .arg(change.name.toString(), codeText(change.newCode))};
}

Status keyTaken(const Change& change) {
    return {Status::Code::KeyTaken,
            QStringLiteral("No se puede devolver el cliente %1 «%2»: otro cliente tiene ya su clave (%3), que el "
                           "servidor no permite repetir. No se ha deshecho nada.")
                .arg(codeText(change.oldCode), change.name.toString(), change.key.toString())};
}

Status journalMoved() {
    // Same code as recordChanged(), so only the message tells a journal that moved on from a
    // client that did.
    return {Status::Code::RowChanged,
            QStringLiteral("Otro programa ha deshecho ese cambio o ha hecho otro más reciente desde que se preguntó. "
                           "No se ha deshecho nada.")};
}

Status entryIncomplete(const Change& change) {
    return {
        Status::Code::UndoRefused,
        QStringLiteral("La entrada del diario del borrado del cliente %1 «%2» está incompleta o dañada: no se puede "
                       "devolver el cliente tal como era. No se ha deshecho nada.")
            .arg(codeText(change.oldCode), change.name.toString())};
}

Status columnsNoLongerFit(const Change& change, const QString& column) {
    return {Status::Code::UndoRefused,
            QStringLiteral("No se puede devolver el cliente %1 «%2»: la tabla CLIENTES ha cambiado desde el borrado "
                           "(su columna %3 ya no está, o ya no guarda el valor tal como era). No se ha deshecho nada.")
                .arg(codeText(change.oldCode), change.name.toString(), column)};
}

Status alreadyThere(const Change& change) {
    return {Status::Code::UndoRefused,
            QStringLiteral("El cliente %1 «%2» ya está en la tabla CLIENTES, con los mismos datos: devolverlo otra vez "
                           "lo duplicaría. No se ha deshecho nada.")
                .arg(codeText(change.oldCode), change.name.toString())};
}

Status unwritable(const QString& where, const QString& why, const Status& cause) {
    // An Ok cause is turned into Engine, so this can never be returned as a success. The detail
    // falls back to the cause's message, which would otherwise be lost, since why takes its place
    // in the text.
    return {cause.code() == Status::Code::Ok ? Status::Code::Engine : cause.code(),
            QStringLiteral("No se puede escribir el diario de cambios «%1», que permite deshacerlos: %2 No se ha "
                           "hecho ningún cambio.")
                .arg(where, why),
            cause.detail().isEmpty() ? cause.message() : cause.detail()};
}

} // namespace vesk::data::journal
