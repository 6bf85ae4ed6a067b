/*
 * Runs the conversion's statements over one connection and turns their failures into Spanish
 * messages, masking the server's words before they are stored. open() must succeed first, since it
 * finds the schema that qualified() puts before names. Failures end in fail(), which keeps the
 * text and returns false, so a caller can return it directly.
 */
#include "convert/pgsession.h"

#include "data/names.h"
#include "data/postgres/connect.h"

namespace vesk::convert {

bool ServerSession::open() {
    const data::Status connected = data::connectServer(conninfo_, connection_);
    if (!connected.ok())
        return fail(connected.detail().isEmpty()
                        ? connected.message()
                        : QStringLiteral("%1 (%2)").arg(connected.message(), masked(connected.detail())));
    // The reading back goes in stored order: one process reads each table from its start.
    if (!connection_.run("SET DateStyle = 'ISO, YMD'; SET synchronize_seqscans = off; "
                         "SET max_parallel_workers_per_gather = 0; SET client_min_messages = warning")) {
        return serverFailed(QStringLiteral("preparar la sesión"), connection_.errorMessage());
    }
    pq::Result schema;
    if (!exec("SELECT current_schema()", QStringLiteral("buscar el esquema"), &schema))
        return false;
    // current_schema() gives NULL rather than an error when nothing in the search_path exists.
    if (schema.rows() != 1 || schema.isNull(0, 0))
        return fail(QStringLiteral("Ningún esquema del search_path de la conexión existe en el servidor: no hay "
                                   "dónde crear las tablas."));
    schema_ = schema.text(0, 0);
    schemaSql_ = data::quoteIdentifier(schema_).toUtf8();
    return true;
}

QByteArray ServerSession::qualified(const QString& name) const {
    return schemaSql_ + '.' + data::quoteIdentifier(name).toUtf8();
}

bool ServerSession::exec(const QByteArray& sql, const QString& doing, pq::Result* result,
                         const pq::Parameters& parameters) {
    pq::Result got = connection_.exec(sql, parameters);
    // With no result object at all, the only explanation is the connection's own message.
    if (!got.ok())
        return serverFailed(doing, got.isNull() ? connection_.errorMessage() : got.errorMessage());
    if (result)
        *result = std::move(got);
    return true;
}

// Needs an open transaction, as SAVEPOINT is refused outside one. A true return with *kept false
// means the body's work was undone and the session goes on.
bool ServerSession::attempt(const QByteArray& savepoint, const QString& preparing, const QString& doing,
                            const QString& undoing, const std::function<bool()>& body, bool* kept) {
    if (!exec("SAVEPOINT " + savepoint, preparing))
        return false;
    *kept = body();
    // Checked before *kept: a body may give false because the connection went, and then there is
    // nothing to roll back on.
    if (!connection_.isUp())
        return serverFailed(doing, connection_.errorMessage());
    // Rolling back also lifts the aborted state a failed statement leaves. The savepoint survives
    // it, so both paths release it.
    if (!*kept && !exec("ROLLBACK TO SAVEPOINT " + savepoint, undoing))
        return false;
    return exec("RELEASE SAVEPOINT " + savepoint, doing);
}

bool ServerSession::fail(const QString& message) {
    error_ = message;
    return false;
}

bool ServerSession::serverFailed(const QString& doing, const QString& detail) {
    const QString text = masked(detail);
    if (!connection_.isUp())
        return fail(QStringLiteral("Se perdió la conexión con el servidor al %1 (%2).").arg(doing, text));
    return fail(QStringLiteral("El servidor rechazó %1: %2").arg(doing, text));
}

} // namespace vesk::convert
