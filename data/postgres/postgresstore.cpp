// A server store: opening, its connection, the writes and the lookup. The check is in catalogue.cpp, the reading in
// rowreader.cpp, the journal and the undo in postgresjournal.cpp.

#include "data/postgres/postgresstore.h"

#include "data/postgres/connect.h"
#include "data/postgres/serverstatus.h"
#include "data/postgres/servertypes.h"

#include "data/code.h"
#include "data/journal.h"
#include "data/names.h"
#include "data/outcome.h"

#include <QHash>
#include <QLocale>
#include <QMutex>

#include <libpq-fe.h>

#include <cmath>
#include <iterator>

namespace vesk::data {

struct PostgresStore::Shared {
    pq::Connection clientsConnection;
    int findPreparedOn = 0; // server process of the session that prepared the lookup
    std::optional<Catalogue> catalogue;
};

namespace {

// The shortest text that reads back as the same double.
QByteArray shortest(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1();
}

std::optional<QByteArray> parameter(const QVariant& value) {
    if (value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        return QByteArray::number(value.toLongLong());
    case QMetaType::Double:
        return shortest(value.toDouble());
    case QMetaType::QByteArray:
        return value.toByteArray();
    default:
        return value.toString().toUtf8();
    }
}

// The stores of one server in this process share their lookups' connection and what they found of the record
// sources. Stores live on the thread that opens them; the registry may be reached from any.
std::shared_ptr<PostgresStore::Shared> sharedFor(const QString& conninfo) {
    static QMutex mutex;
    static QHash<QString, std::weak_ptr<PostgresStore::Shared>> registry;
    const QMutexLocker lock(&mutex);
    std::shared_ptr<PostgresStore::Shared> shared = registry.value(conninfo).lock();
    if (!shared) {
        shared = std::make_shared<PostgresStore::Shared>();
        registry.insert(conninfo, shared);
    }
    return shared;
}

} // namespace

PostgresStore::PostgresStore(QString conninfo)
    : conninfo_(std::move(conninfo))
    , idleConnection_(std::make_shared<IdleConnection>()) {}

pq::Connection& PostgresStore::connection() {
    return source_ == Source::Clients ? shared_->clientsConnection : connection_;
}

Status PostgresStore::failed(const pq::Result& result, const char* right, QLatin1StringView object) {
    return serverStatus(connection(), result, right, object);
}

Status PostgresStore::open(Source source) {
    close();
    source_ = source;
    shared_ = sharedFor(conninfo_);
    Status status;
    if (source == Source::Clients) {
        // The lookups share one connection, and what a store of the same server found of CLIENTES.
        if (!shared_->clientsConnection.isUp()) {
            shared_->findPreparedOn = 0;
            status = connectServer(conninfo_, shared_->clientsConnection);
        }
        if (status.ok() && shared_->catalogue)
            catalogue_ = *shared_->catalogue;
        else if (status.ok())
            status = check(source, catalogue_);
    } else {
        status = connectServer(conninfo_, connection_);
        if (status.ok())
            status = check(source, catalogue_);
        if (status.ok())
            shared_->catalogue = catalogue_;
    }
    if (!status.ok())
        close();
    opened_ = status.ok();
    return status;
}

void PostgresStore::close() {
    connection_.close();
    // A pass still going returns its connection to the old one, closed with that pass.
    idleConnection_ = std::make_shared<IdleConnection>();
    opened_ = false;
    // The shared connection stays for the other stores; one found lost is replaced on its next use.
    shared_.reset();
}

bool PostgresStore::isOpen() const {
    if (!opened_)
        return false;
    const pq::Connection& connection = source_ == Source::Clients ? shared_->clientsConnection : connection_;
    return !connection.isOpen() || connection.isUp();
}

Status PostgresStore::readyConnection() {
    if (source_ == Source::Clients) {
        if (shared_->clientsConnection.isOpen())
            return {};
        shared_->findPreparedOn = 0;
        return connectServer(conninfo_, shared_->clientsConnection);
    }
    if (connection_.isOpen())
        return {};
    {
        const std::lock_guard lock(idleConnection_->mutex);
        connection_ = std::move(idleConnection_->connection);
    }
    if (connection_.isOpen())
        return {};
    return connectServer(conninfo_, connection_);
}
pq::Parameters PostgresStore::sameRecordParameters(const Row& row) const {
    return {parameter(row.key), parameter(row.code), parameter(row.name), parameter(row.state)};
}

QByteArray PostgresStore::sameRecordSql(int first) const {
    // The record the row was read from: the same key and still the values shown (NULL-safe).
    return QStringLiteral("%1 = $%5 AND %2 IS NOT DISTINCT FROM $%6 AND %3 IS NOT DISTINCT FROM $%7 AND %4 IS NOT "
                          "DISTINCT FROM $%8")
        .arg(catalogue_.key.sql(), catalogue_.code.sql(), catalogue_.name.sql(), catalogue_.state.sql())
        .arg(first)
        .arg(first + 1)
        .arg(first + 2)
        .arg(first + 3)
        .toUtf8();
}

Status PostgresStore::deleteClient(const Row& row) {
    if (Status ready = readyConnection(); !ready.ok())
        return ready;
    const QByteArray deleteSql = "DELETE FROM " + catalogue_.clients.toUtf8() + " WHERE " + sameRecordSql(1);
    if (catalogue_.journal.isEmpty()) {
        const pq::Result result = connection_.exec(deleteSql, sameRecordParameters(row));
        if (!result.ok())
            return failed(result, "DELETE", CLIENTES);
        return result.affected() == 1 ? Status() : outcome::rowChanged();
    }
    // One statement: the record goes and its entry is written, or neither; in one round trip with the settings that
    // make the entry's text forms exact.
    pq::Parameters parameters = sameRecordParameters(row);
    for (std::optional<QByteArray>& value : journalParameters(journal::DELETED, std::nullopt))
        parameters.push_back(std::move(value));
    std::vector<pq::Result> results;
    pq::Result commit;
    if (Status sent = inExactTransaction(
            {{"WITH gone AS (" + deleteSql + " RETURNING *) " + journalInsert("gone", 5), parameters}}, results,
            commit);
        !sent.ok())
        return sent;
    if (!results[0].ok())
        return journalFailed(results[0], "DELETE");
    if (!commit.ok())
        return failed(commit);
    return results[0].affected() == 1 ? Status() : outcome::rowChanged();
}

Status PostgresStore::inExactTransaction(std::vector<pq::Connection::Query> statements,
                                         std::vector<pq::Result>& results, pq::Result& commit) {
    const size_t count = statements.size();
    statements.insert(statements.begin(), {{"BEGIN", {}}, {exactTextSettings, {}}});
    statements.push_back({"COMMIT", {}});
    std::vector<pq::Result> all = connection_.pipeline(statements);
    // A failure leaves the transaction aborted until it is rolled back.
    if (connection_.isUp() && PQtransactionStatus(connection_.handle()) != PQTRANS_IDLE)
        connection_.run("ROLLBACK");
    if (all.size() != count + 3)
        return failed(pq::Result());
    if (!all[0].ok())
        return failed(all[0]);
    if (!all[1].ok())
        return failed(all[1]);
    commit = std::move(all.back());
    results.assign(std::make_move_iterator(all.begin() + 2), std::make_move_iterator(all.end() - 1));
    return {};
}

Status PostgresStore::exactCode(double code, QByteArray& text) const {
    const auto refused = [&](const QString& why) {
        return Status(Status::Code::BadCode, why + QStringLiteral(" No se ha hecho ningún cambio."));
    };
    const QString shown = codeText(code);
    if (isIntegerType(catalogue_.code.type)) {
        if (std::isfinite(code) && code != std::trunc(code))
            return refused(QStringLiteral("La columna %1 solo guarda números enteros: el código %2 tiene decimales.")
                               .arg(CLICOD, shown));
        if (catalogue_.code.type == int8Oid && std::isfinite(code) && !isExactInteger(code))
            return refused(QStringLiteral("El código %1 es demasiado grande para guardarlo exactamente.").arg(shown));
        const double limit = catalogue_.code.type == int2Oid   ? 32768.0
                             : catalogue_.code.type == int4Oid ? 2147483648.0
                                                               : 9.3e18;
        if (!std::isfinite(code) || code < -limit || code >= limit)
            return refused(
                QStringLiteral("El código %1 no cabe en la columna %2, que guarda números enteros de %3 a %4.")
                    .arg(shown, CLICOD, codeText(-limit), codeText(limit - 1)));
        text = QByteArray::number(qint64(code));
        return {};
    }
    if (catalogue_.code.type == numericOid) {
        if (!std::isfinite(code))
            return refused(QStringLiteral("El código %1 no cabe en la columna %2.").arg(shown, CLICOD));
        text = shown.toLatin1();
        if (catalogue_.code.typmod >= 4) {
            const int precision = ((catalogue_.code.typmod - 4) >> 16) & 0xffff;
            const int scale = qint16((catalogue_.code.typmod - 4) & 0xffff);
            const qsizetype point = text.indexOf('.');
            const qsizetype decimals = point < 0 ? 0 : text.size() - point - 1;
            QByteArray whole = text.left(point < 0 ? text.size() : point);
            whole.replace('-', "");
            while (whole.startsWith('0'))
                whole.remove(0, 1);
            if (decimals > scale)
                return refused(QStringLiteral("La columna %1 guarda como mucho %2 decimales: el código %3 no cabe tal "
                                              "cual.")
                                   .arg(CLICOD)
                                   .arg(qMax(scale, 0))
                                   .arg(shown));
            if (whole.size() > precision - scale)
                return refused(QStringLiteral("El código %1 no cabe en la columna %2, que guarda como mucho %3 cifras "
                                              "antes del punto.")
                                   .arg(shown, CLICOD)
                                   .arg(precision - scale));
        }
        return {};
    }
    if (catalogue_.code.type == float4Oid) {
        if (double(float(code)) != code)
            return refused(
                QStringLiteral("El código %1 no se puede guardar exactamente en la columna %2.").arg(shown, CLICOD));
        text = shortest(code);
        return {};
    }
    text = catalogue_.code.type == float8Oid ? shortest(code) : shown.toUtf8();
    return {};
}

Status PostgresStore::changeCode(const Row& row, double newCode) {
    QByteArray code;
    if (Status exact = exactCode(newCode, code); !exact.ok())
        return exact;
    if (Status ready = readyConnection(); !ready.ok())
        return ready;
    const QByteArray clients = catalogue_.clients.toUtf8();
    const QByteArray codeColumn = catalogue_.code.sql().toUtf8();
    const QByteArray held = "SELECT 1 FROM " + clients + " WHERE " + codeColumn + " = $1";
    pq::Parameters parameters = sameRecordParameters(row);
    parameters.insert(parameters.begin(), code);
    QByteArray update = "UPDATE " + clients + " SET " + codeColumn + " = $1 WHERE " + sameRecordSql(2) +
                        " AND NOT EXISTS (" + held + ")";
    if (!catalogue_.journal.isEmpty()) {
        // The record as it was goes into the journal in the same statement as its change: the entry is there
        // exactly when the code was given.
        const QByteArray key = catalogue_.key.sql().toUtf8();
        update = "WITH was AS (SELECT * FROM " + clients + " WHERE " + sameRecordSql(2) + " AND NOT EXISTS (" + held +
                 ") FOR UPDATE), changed AS (UPDATE " + clients + " AS c SET " + codeColumn +
                 " = $1 FROM was WHERE c." + key + " = was." + key + " RETURNING was.*) " + journalInsert("changed", 6);
        for (std::optional<QByteArray>& value : journalParameters(journal::CODE_CHANGED, code))
            parameters.push_back(std::move(value));
    }
    // One round trip: no other session writes the table from the lock to the commit, so the check still holds when
    // the change is saved; the update gives the code only where no client holds it.
    std::vector<pq::Result> results;
    pq::Result commit;
    if (Status sent = inExactTransaction({{"LOCK TABLE " + clients + " IN SHARE ROW EXCLUSIVE MODE", {}},
                                          {"SELECT EXISTS (" + held + ")", {code}},
                                          {update, parameters}},
                                         results, commit);
        !sent.ok())
        return sent;
    if (!results[0].ok())
        return failed(results[0], "UPDATE", CLIENTES);
    if (!results[1].ok())
        return failed(results[1], "SELECT", CLIENTES);
    if (const pq::Result& updated = results[2]; !updated.ok()) {
        if (connection_.isUp() && updated.sqlstate().startsWith("22"))
            return {Status::Code::BadCode,
                    QStringLiteral("El servidor no admite el código %1 en la columna %2. No se ha hecho ningún cambio.")
                        .arg(codeText(newCode), CLICOD),
                    updated.errorMessage()};
        return journalFailed(updated, "UPDATE");
    }
    if (!commit.ok())
        return failed(commit);
    if (results[1].value(0, 0) == "t")
        return outcome::codeTaken();
    if (results[2].affected() != 1)
        return outcome::rowChanged();
    return {};
}

Status PostgresStore::findCode(double code, bool& found) {
    found = false;
    unsigned type = 0;
    QByteArray text;
    if (isIntegerType(catalogue_.code.type)) {
        // No whole number equals a fraction, and a double beyond the exact ones is not a code the user could mean.
        if (!isExactInteger(code))
            return {};
        type = int8Oid;
        text = QByteArray::number(qint64(code));
    } else if (isFloatType(catalogue_.code.type)) {
        type = float8Oid;
        text = shortest(code);
    } else if (catalogue_.code.type == numericOid) {
        if (!std::isfinite(code))
            return {};
        type = numericOid;
        text = codeText(code).toLatin1();
    } else {
        text = codeText(code).toUtf8();
    }
    if (Status ready = readyConnection(); !ready.ok())
        return ready;
    // The statement lives with the server session that prepared it; it is prepared with its first use.
    pq::Connection& server = connection();
    const int session = PQbackendPID(server.handle());
    const pq::Result result = shared_->findPreparedOn == session
                                  ? server.execPrepared("vesk_find", {text})
                                  : server.prepareAndExec("vesk_find",
                                                          "SELECT 1 FROM " + catalogue_.clients.toUtf8() + " WHERE " +
                                                              catalogue_.code.sql().toUtf8() + " = $1 LIMIT 1",
                                                          {type}, {text});
    if (!result.ok())
        return failed(result, "SELECT", CLIENTES);
    shared_->findPreparedOn = session;
    found = result.rows() > 0;
    return {};
}

} // namespace vesk::data
