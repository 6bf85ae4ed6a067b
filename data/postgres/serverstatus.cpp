/*
 * Turns a PostgreSQL failure into a Status that pairs a Spanish sentence for the user with the
 * engine's own text. serverStatus looks at the connection first, then passes the SQLSTATE to
 * stateStatus, which picks the sentence. Both end in connectionLost when the session is gone.
 * Nothing is kept between calls.
 */
#include "data/postgres/serverstatus.h"

#include "data/outcome.h"

#include <QStringList>

namespace vesk::data {

// The lines "ERROR: x" and "  LOCATION: y" come back as "ERROR: x"; trimming inside the test lets
// an indented line match too.
QString withoutLocation(const QString& message) {
    QStringList lines = message.split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) { return line.trimmed().startsWith(QLatin1String("LOCATION:")); });
    return lines.join(QLatin1Char('\n')).trimmed();
}

Status connectionLost(const QString& engineText) {
    return {Status::Code::ConnectionLost,
            QStringLiteral("Se ha perdido la conexión con el servidor de la base de datos. Ningún cambio queda a "
                           "medias: el servidor deshace lo que no llegó a terminar. La próxima orden volverá a "
                           "conectar."),
            engineText};
}

Status stateStatus(const QByteArray& state, const QString& engineText, const char* right, const QString& object) {
    // UPDATE and CLIENTES give "GRANT UPDATE ON CLIENTES". Both go in through one arg call, so a
    // percent sign in an object's name is not taken for a placeholder.
    if (state == "42501")
        return {Status::Code::Denied,
                QStringLiteral("El usuario de la base de datos no tiene permiso de %1 sobre %2 (GRANT %1 ON %2). No se "
                               "ha hecho ningún cambio.")
                    .arg(QLatin1String(right ? right : "acceso"),
                         object.isEmpty() ? QStringLiteral("la base de datos") : object),
                engineText};
    if (state == "55P03" || state == "40P01" || state == "40001")
        return outcome::busy(engineText);
    if (state == "57014")
        return outcome::cancelled(engineText);
    if (state == "25006")
        return {Status::Code::ReadOnly,
                QStringLiteral("No se puede escribir en la base de datos: el servidor solo admite lecturas."),
                engineText};
    // The shutdown states are compared whole because a cancelled query, 57014, shares their class;
    // class 08 is matched by its prefix.
    if (state.startsWith("08") || state == "57P01" || state == "57P02" || state == "57P03")
        return connectionLost(engineText);
    if (state == "53100")
        return {Status::Code::Engine,
                QStringLiteral("El servidor no tiene espacio en disco: no se ha podido guardar el cambio."),
                engineText};
    return {Status::Code::Engine, QStringLiteral("El servidor de la base de datos ha rechazado la operación."),
            engineText};
}

Status serverStatus(const pq::Connection& connection, const pq::Result& result, const char* right,
                    const QString& object) {
    // Tested before the SQLSTATE, since a dropped connection may leave no result to take one from.
    if (!connection.isUp())
        return connectionLost(result.isNull() ? connection.errorMessage() : result.errorMessage());
    return stateStatus(result.sqlstate(), result.errorMessage(), right, object);
}

} // namespace vesk::data
