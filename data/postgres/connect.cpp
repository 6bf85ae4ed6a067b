/*
 * Opens a session with the server a connection string names, and turns a failure into a Status the
 * user can read. connectServer starts with the password remembered for that string, if there is
 * one, and tries again with each answer the user types, until the session opens, the user gives
 * none or the failure is of another kind. Accepted answers go to one process-wide cache, whose
 * mutex is held for the lookup and the insert but not while connecting or asking.
 */
#include "data/postgres/connect.h"

#include "data/postgres/serverstatus.h"
#include "data/store.h"

#include <QHash>
#include <QMutex>

#include <libpq-fe.h>

namespace vesk::data {

namespace {

// Passwords the user gave, by connection string, for as long as the program runs.
struct PasswordCache {
    QMutex mutex;
    QHash<QString, QByteArray> passwords;
};
PasswordCache& passwordCache() {
    static PasswordCache cache;
    return cache;
}

Status connectFailure(const pq::Connection& connection, const QString& conninfo) {
    // Both filters run first, since this text leaves as the detail of whichever Status is
    // returned.
    const QString detail = pq::hidePassword(withoutLocation(connection.errorMessage()), conninfo);
    const QByteArray state = connection.errorSqlstate();
    const QString target = serverName(conninfo);
    if (state == "28P01" || state == "28000")
        return {Status::Code::Denied,
                QStringLiteral("El servidor ha rechazado el usuario o la contraseña (%1).").arg(target), detail};
    if (state == "3D000")
        return {Status::Code::NotDatabase, QStringLiteral("El servidor no tiene esa base de datos (%1).").arg(target),
                detail};
    if (state == "42501")
        return {Status::Code::Denied,
                QStringLiteral("El usuario no tiene permiso para conectarse a la base de datos (GRANT CONNECT) (%1).")
                    .arg(target),
                detail};
    const QString sslmode = connection.option("sslmode");
    // A failed TLS negotiation has no server SQLSTATE to go by, so it is known by its text, and
    // only under the modes that insist on encryption: require, verify-ca and verify-full.
    if ((sslmode == QLatin1String("require") || sslmode.startsWith(QLatin1String("verify"))) &&
        detail.contains(QLatin1String("SSL")))
        return {Status::Code::ConnectionLost,
                QStringLiteral("No se puede conectar con el servidor de la base de datos: la conexión pide cifrado "
                               "(sslmode=%1) y no se ha podido establecer (%2).")
                    .arg(sslmode, target),
                detail};
    return {Status::Code::ConnectionLost,
            QStringLiteral("No se puede conectar con el servidor de la base de datos (%1).").arg(target), detail};
}

} // namespace

QString serverName(const QString& conninfo) {
    const pq::Target target = pq::describeTarget(conninfo);
    if (!target.service.isEmpty())
        return QStringLiteral("servicio %1 del servidor").arg(target.service);
    // The four texts go in at one pass, so a "%2" inside a host or user name stays as it is.
    return QStringLiteral("servidor %1, puerto %2, base de datos %3, usuario %4")
        .arg(target.host, target.port, target.dbname, target.user);
}

Status connectServer(const QString& conninfo, pq::Connection& connection) {
    PasswordCache& cache = passwordCache();
    QByteArray password;
    {
        const QMutexLocker lock(&cache.mutex);
        password = cache.passwords.value(conninfo);
    }
    bool typed = false;
    for (;;) {
        if (connection.open(conninfo, password)) {
            // Only an answer typed here is stored, and only once the connection has opened; it
            // replaces a remembered one that no longer works.
            if (typed) {
                const QMutexLocker lock(&cache.mutex);
                cache.passwords.insert(conninfo, password);
            }
            // Sent with the connection's first statement. A reading cut short leaves its query to the server,
            // which notices the connection gone within a second (servers before 14 lack the setting, and notice at
            // their next row).
            QByteArray settings =
                "SELECT pg_catalog.set_config('lock_timeout', '" + QByteArray::number(pq::lockTimeoutMs) + "', false)";
            // 14.0 reports itself as 140000 and 13.4 as 130004. An older server would reject the
            // unknown setting and, with it, the whole SELECT, lock timeout included.
            if (PQserverVersion(connection.handle()) >= 140000)
                settings += ", pg_catalog.set_config('client_connection_check_interval', '1000', false)";
            connection.deferSettings(settings);
            return {};
        }
        // Tells a password sent and rejected from one not given, and the prompt is told which. A
        // remembered password since changed on the server comes through here too.
        const bool refused = connection.usedPassword() && connection.errorSqlstate() == "28P01";
        const PasswordPrompt& prompt = passwordPrompt();
        if (!(connection.neededPassword() || refused) || !prompt)
            return connectFailure(connection, conninfo);
        QString answer;
        if (!prompt(serverName(conninfo), refused, answer))
            return {Status::Code::NoPassword, QStringLiteral("No se ha dado la contraseña que pide el servidor.")};
        password = answer.toUtf8();
        typed = true;
    }
}

} // namespace vesk::data
