#include "data/postgres/postgresstore.h"

#include "data/code.h"
#include "data/journal.h"
#include "data/names.h"
#include "data/outcome.h"
#include "data/rowblock.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>

#include <libpq-fe.h>

#include <atomic>
#include <mutex>

#include <cmath>
#include <sys/socket.h>

namespace vesk::data {

namespace {

using data::quoteIdentifier;

// Type OIDs of pg_type that the program tells apart.
constexpr unsigned int2Oid = 21, int4Oid = 23, int8Oid = 20, float4Oid = 700, float8Oid = 701, numericOid = 1700;

bool isIntegerType(unsigned type) {
    return type == int2Oid || type == int4Oid || type == int8Oid;
}
bool isFloatType(unsigned type) {
    return type == float4Oid || type == float8Oid;
}

// Whole numbers up to 2^53 are exact in a double; a larger one may not be the number the user typed.
constexpr double exactIntegerLimit = 9007199254740992.0;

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

// A numeric as it reads plainly: no trailing zeros after the point (57.00 is 57).
QByteArray plainNumeric(QByteArray text) {
    if (!text.contains('.'))
        return text;
    while (text.endsWith('0'))
        text.chop(1);
    if (text.endsWith('.'))
        text.chop(1);
    return text == "-0" ? QByteArray("0") : text;
}

// Messages of libpq's verbose form end with the place in the server's source, of no use to anyone reading them.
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
    if (state.startsWith("08") || state == "57P01" || state == "57P02" || state == "57P03")
        return connectionLost(engineText);
    if (state == "53100")
        return {Status::Code::Engine,
                QStringLiteral("El servidor no tiene espacio en disco: no se ha podido guardar el cambio."),
                engineText};
    return {Status::Code::Engine, QStringLiteral("El servidor de la base de datos ha rechazado la operación."),
            engineText};
}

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
    const QString detail = pq::hidePassword(withoutLocation(connection.errorMessage()), conninfo);
    const QByteArray state = connection.errorSqlstate();
    const QString target = storeName(conninfo);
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

// One pass over VESK, in single-row mode: rows come as the server sends them. The pass takes the store's connection
// (or makes one), so that the store's writes, which end any pass first, never wait on it; a pass that reaches the end
// hands the connection, idle and in no transaction, back to the store, for its writes and the next pass, which so
// skip starting a server process and warming its caches. A pass cut short closes it.
class PostgresRowReader : public RowReader {
public:
    ~PostgresRowReader() override { finish(false); }

    Status start(const QString& conninfo, const QByteArray& select, std::shared_ptr<PostgresStore::IdleReader> idle) {
        idle_ = std::move(idle);
        {
            const std::lock_guard lock(idle_->mutex);
            connection_ = std::move(idle_->connection);
        }
        // A reading cut short leaves its query to the server, which notices the connection gone within a second
        // (servers before 14 lack the setting, and notice at their next row). On a kept connection the setting is
        // also the check that it still answers; one that does not is replaced.
        const char* const checkInterval = "SET client_connection_check_interval = 1000";
        if (!connection_.isUp() || !connection_.run(checkInterval)) {
            if (Status connected = connectServer(conninfo, connection_); !connected.ok())
                return connected;
            connection_.run(checkInterval);
        }
        socket_ = PQsocket(connection_.handle());
        if (!PQsendQueryParams(connection_.handle(), select.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
            !PQsetSingleRowMode(connection_.handle()))
            return connectionLost(connection_.errorMessage());
        return {};
    }

    Status read(RowBlock& block, int maxRows, qint64 budgetNs, bool& done) override {
        QElapsedTimer clock;
        clock.start();
        done = false;
        for (int n = 0; n < maxRows;) {
            if (cancelled_.load(std::memory_order_relaxed))
                return outcome::cancelled();
            pq::Result result(PQgetResult(connection_.handle()));
            if (result.isNull()) {
                done = true;
                finish(true);
                return {};
            }
            const ExecStatusType status = PQresultStatus(result.handle());
            if (status == PGRES_TUPLES_OK)
                continue; // the end of the rows; the next call tells the end of the query
            if (status != PGRES_SINGLE_TUPLE)
                return cancelled_ ? outcome::cancelled() : serverStatus(connection_, result, "SELECT", VESK);
            add(block, result);
            ++n;
            if (budgetNs > 0 && n % 256 == 0 && clock.nsecsElapsed() > budgetNs)
                break;
        }
        return {};
    }

    // Cuts the connection under the reading rather than asking the server to cancel it, which would take a
    // connection and a round trip of its own: the reader is done with either way, and the server ends the query.
    void cancel() override {
        cancelled_ = true;
        const std::lock_guard lock(socketMutex_);
        if (socket_ >= 0)
            ::shutdown(socket_, SHUT_RDWR);
    }

private:
    void add(RowBlock& block, const pq::Result& result) {
        for (int column = 0; column < RowBlock::columns; ++column) {
            if (result.isNull(0, column)) {
                block.addNull();
                continue;
            }
            const unsigned type = PQftype(result.handle(), column);
            const char* text = PQgetvalue(result.handle(), 0, column);
            if (column <= 1 && isIntegerType(type))
                block.addInteger(std::strtoll(text, nullptr, 10));
            else if (column == 1 && isFloatType(type))
                block.addReal(std::strtod(text, nullptr)); // the server writes the shortest exact form
            else if (column == 1 && type == numericOid)
                block.addText(plainNumeric(result.value(0, column)));
            else
                block.addText(QByteArrayView(text, PQgetlength(result.handle(), 0, column)));
        }
    }

    void finish(bool keep) {
        const std::lock_guard lock(socketMutex_);
        socket_ = -1;
        if (keep && idle_ && connection_.isUp() && PQtransactionStatus(connection_.handle()) == PQTRANS_IDLE) {
            const std::lock_guard idleLock(idle_->mutex);
            idle_->connection = std::move(connection_);
        }
        connection_.close();
    }

    std::shared_ptr<PostgresStore::IdleReader> idle_;
    pq::Connection connection_;
    std::mutex socketMutex_;
    int socket_ = -1; // the connection's, until it closes
    std::atomic<bool> cancelled_{false};
};

} // namespace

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
            if (typed) {
                const QMutexLocker lock(&cache.mutex);
                cache.passwords.insert(conninfo, password);
            }
            pq::Result failed;
            if (!connection.run(QByteArray("SET lock_timeout = " + QByteArray::number(pq::lockTimeoutMs)).constData(),
                                &failed))
                return serverStatus(connection, failed);
            return {};
        }
        const bool refused = connection.usedPassword() && connection.errorSqlstate() == "28P01";
        const PasswordPrompt& prompt = passwordPrompt();
        if (!(connection.neededPassword() || refused) || !prompt)
            return connectFailure(connection, conninfo);
        QString answer;
        if (!prompt(storeName(conninfo), refused, answer))
            return {Status::Code::NoPassword, QStringLiteral("No se ha dado la contraseña que pide el servidor.")};
        password = answer.toUtf8();
        typed = true;
    }
}

Status serverStatus(const pq::Connection& connection, const pq::Result& result, const char* right,
                    const QString& object) {
    if (!connection.isUp())
        return connectionLost(result.isNull() ? connection.errorMessage() : result.errorMessage());
    return stateStatus(result.sqlstate(), result.errorMessage(), right, object);
}

QString PostgresStore::Column::sql() const {
    return quoteIdentifier(name);
}

PostgresStore::PostgresStore(QString conninfo)
    : conninfo_(std::move(conninfo))
    , idleReader_(std::make_shared<IdleReader>()) {}

Status PostgresStore::failed(const pq::Result& result, const char* right, QLatin1StringView object) const {
    return serverStatus(connection_, result, right, object);
}

Status PostgresStore::open(Source source) {
    close();
    Status status = connectServer(conninfo_, connection_);
    if (status.ok() && source == Source::Duplicates)
        status = checkView();
    if (status.ok())
        status = checkClients();
    if (status.ok() && source == Source::Duplicates)
        status = findJournal();
    if (!status.ok())
        close();
    opened_ = status.ok();
    return status;
}

void PostgresStore::close() {
    connection_.close();
    // A pass still going returns its connection to the old one, closed with that pass.
    idleReader_ = std::make_shared<IdleReader>();
    opened_ = false;
    findPreparedOn_ = 0;
}

bool PostgresStore::isOpen() const {
    return opened_ && (!connection_.isOpen() || connection_.isUp());
}

Status PostgresStore::take() {
    if (connection_.isOpen())
        return {};
    {
        const std::lock_guard lock(idleReader_->mutex);
        connection_ = std::move(idleReader_->connection);
    }
    if (connection_.isOpen())
        return {};
    findPreparedOn_ = 0;
    return connectServer(conninfo_, connection_);
}

Status PostgresStore::findRelation(QLatin1StringView name, Relation& relation) {
    // The quoted name first, then the one folded to lower case, each through the search_path.
    const pq::Result result = connection_.exec(
        "SELECT c.oid, c.relkind, n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
        "n.oid = c.relnamespace WHERE c.oid = coalesce(pg_catalog.to_regclass($1), pg_catalog.to_regclass($2))",
        {quoteIdentifier(name).toUtf8(), QByteArray(name.data(), name.size())});
    if (!result.ok())
        return failed(result);
    if (result.rows() == 0 || !QByteArrayView("rvmpf").contains(result.value(0, 1).at(0)))
        return {Status::Code::MissingSource,
                QStringLiteral("La base de datos no tiene la tabla o consulta %1.").arg(name)};
    relation.oid = result.value(0, 0).toUInt();
    relation.kind = result.value(0, 1).at(0);
    relation.sql = quoteIdentifier(result.text(0, 2)) + QLatin1Char('.') + quoteIdentifier(result.text(0, 3));
    return {};
}

Status PostgresStore::findColumns(const Relation& relation, QLatin1StringView owner,
                                  const QList<QLatin1StringView>& wanted, QList<Column>& found) {
    const pq::Result result = connection_.exec("SELECT attname, atttypid, atttypmod FROM pg_catalog.pg_attribute "
                                               "WHERE attrelid = $1 AND attnum > 0 AND NOT attisdropped",
                                               {QByteArray::number(relation.oid)});
    if (!result.ok())
        return failed(result);
    found.clear();
    for (QLatin1StringView name : wanted) {
        // As written, else folded to lower case, else the one that differs only in case.
        int match = -1;
        for (const auto caseSensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
            for (int row = 0; row < result.rows() && match < 0; ++row) {
                const QString column = result.text(row, 0);
                if (column.compare(name, caseSensitivity) == 0 ||
                    (caseSensitivity == Qt::CaseSensitive && column == QString(name).toLower()))
                    match = row;
            }
        }
        if (match < 0) {
            if (name == ROWID)
                return {Status::Code::MissingField,
                        QStringLiteral("A la consulta %1 le falta la columna rowid, que une cada fila con su cliente.")
                            .arg(owner)};
            return {Status::Code::MissingField, QStringLiteral("A %1 le falta el campo %2.").arg(owner, name)};
        }
        found.append({result.text(match, 0), result.value(match, 1).toUInt(), result.value(match, 2).toInt()});
    }
    return {};
}

Status PostgresStore::checkView() {
    Relation view;
    if (Status status = findRelation(VESK, view); !status.ok())
        return status;
    QList<Column> columns;
    if (Status status = findColumns(view, VESK, {ROWID, CLICOD, CLINOM, CLIES}, columns); !status.ok())
        return status;
    viewSelect_ = QStringLiteral("SELECT %1, %2, %3, %4 FROM %5")
                      .arg(columns[0].sql(), columns[1].sql(), columns[2].sql(), columns[3].sql(), view.sql)
                      .toUtf8();
    if (pq::Result result = connection_.exec(viewSelect_ + " LIMIT 0"); !result.ok())
        return failed(result, "SELECT", VESK);
    return {};
}

Status PostgresStore::checkClients() {
    Relation table;
    if (Status status = findRelation(CLIENTES, table); !status.ok())
        return status;
    QList<Column> columns;
    if (Status status = findColumns(table, CLIENTES, {CLICOD, CLINOM, CLIES}, columns); !status.ok())
        return status;
    code_ = columns[0];
    name_ = columns[1];
    state_ = columns[2];

    const pq::Result key = connection_.exec(
        "SELECT a.attname, a.atttypid, a.atttypmod FROM pg_catalog.pg_index i JOIN pg_catalog.pg_attribute a ON "
        "a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) WHERE i.indrelid = $1 AND i.indisprimary",
        {QByteArray::number(table.oid)});
    if (!key.ok())
        return failed(key);
    if (key.rows() != 1)
        return {
            Status::Code::MissingField,
            key.rows() == 0
                ? QStringLiteral("La tabla %1 no tiene clave primaria, que une cada fila de la lista con su cliente.")
                      .arg(CLIENTES)
                : QStringLiteral("La clave primaria de la tabla %1 tiene varias columnas; hace falta una sola, que "
                                 "une cada fila de la lista con su cliente.")
                      .arg(CLIENTES)};
    key_ = {key.text(0, 0), key.value(0, 1).toUInt(), key.value(0, 2).toInt()};
    clients_ = table.sql;
    if (Status status = findRecordColumns(table.oid); !status.ok())
        return status;
    if (pq::Result result = connection_.exec(QStringLiteral("SELECT %1, %2, %3, %4 FROM %5 LIMIT 0")
                                                 .arg(key_.sql(), code_.sql(), name_.sql(), state_.sql(), clients_)
                                                 .toUtf8());
        !result.ok())
        return failed(result, "SELECT", CLIENTES);
    return {};
}

std::unique_ptr<RowReader> PostgresStore::readDuplicates(Status& status) {
    if (connection_.isOpen()) {
        const std::lock_guard lock(idleReader_->mutex);
        if (!idleReader_->connection.isOpen())
            idleReader_->connection = std::move(connection_);
    }
    auto reader = std::make_unique<PostgresRowReader>();
    status = reader->start(conninfo_, viewSelect_, idleReader_);
    if (!status.ok())
        return nullptr;
    return reader;
}

pq::Parameters PostgresStore::sameRecord(const Row& row) const {
    return {parameter(row.key), parameter(row.code), parameter(row.name), parameter(row.state)};
}

QByteArray PostgresStore::sameRecordSql(int first) const {
    // The record the row was read from: the same key and still the values shown (NULL-safe).
    return QStringLiteral("%1 = $%5 AND %2 IS NOT DISTINCT FROM $%6 AND %3 IS NOT DISTINCT FROM $%7 AND %4 IS NOT "
                          "DISTINCT FROM $%8")
        .arg(key_.sql(), code_.sql(), name_.sql(), state_.sql())
        .arg(first)
        .arg(first + 1)
        .arg(first + 2)
        .arg(first + 3)
        .toUtf8();
}

Status PostgresStore::deleteClient(const Row& row) {
    if (Status taken = take(); !taken.ok())
        return taken;
    const QByteArray deleteSql = "DELETE FROM " + clients_.toUtf8() + " WHERE " + sameRecordSql(1);
    pq::Parameters parameters = sameRecord(row);
    if (journal_.isEmpty()) {
        const pq::Result result = connection_.exec(deleteSql, parameters);
        if (!result.ok())
            return failed(result, "DELETE", CLIENTES);
        return result.affected() == 1 ? Status() : outcome::rowChanged();
    }
    // One statement: the record goes and its entry is written, or neither.
    for (std::optional<QByteArray>& value : journalParameters(journal::DELETED, std::nullopt))
        parameters.push_back(std::move(value));
    const pq::Result result =
        connection_.exec("WITH gone AS (" + deleteSql + " RETURNING *) " + journalInsert("gone", 5), parameters);
    if (!result.ok())
        return journalFailed(result, "DELETE");
    return result.affected() == 1 ? Status() : outcome::rowChanged();
}

Status PostgresStore::exactCode(double code, QByteArray& text) const {
    const auto refused = [&](const QString& why) {
        return Status(Status::Code::BadCode, why + QStringLiteral(" No se ha hecho ningún cambio."));
    };
    const QString shown = codeText(code);
    if (isIntegerType(code_.type)) {
        if (std::isfinite(code) && code != std::trunc(code))
            return refused(QStringLiteral("La columna %1 solo guarda números enteros: el código %2 tiene decimales.")
                               .arg(CLICOD, shown));
        if (code_.type == int8Oid && std::isfinite(code) && std::fabs(code) > exactIntegerLimit)
            return refused(QStringLiteral("El código %1 es demasiado grande para guardarlo exactamente.").arg(shown));
        const double limit = code_.type == int2Oid ? 32768.0 : code_.type == int4Oid ? 2147483648.0 : 9.3e18;
        if (!std::isfinite(code) || code < -limit || code >= limit)
            return refused(
                QStringLiteral("El código %1 no cabe en la columna %2, que guarda números enteros de %3 a %4.")
                    .arg(shown, CLICOD, codeText(-limit), codeText(limit - 1)));
        text = QByteArray::number(qint64(code));
        return {};
    }
    if (code_.type == numericOid) {
        if (!std::isfinite(code))
            return refused(QStringLiteral("El código %1 no cabe en la columna %2.").arg(shown, CLICOD));
        text = shown.toLatin1();
        if (code_.typmod >= 4) {
            const int precision = ((code_.typmod - 4) >> 16) & 0xffff;
            const int scale = qint16((code_.typmod - 4) & 0xffff);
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
    if (code_.type == float4Oid) {
        if (double(float(code)) != code)
            return refused(
                QStringLiteral("El código %1 no se puede guardar exactamente en la columna %2.").arg(shown, CLICOD));
        text = shortest(code);
        return {};
    }
    text = code_.type == float8Oid ? shortest(code) : shown.toUtf8();
    return {};
}

Status PostgresStore::changeCode(const Row& row, double newCode) {
    QByteArray code;
    if (Status exact = exactCode(newCode, code); !exact.ok())
        return exact;
    if (Status taken = take(); !taken.ok())
        return taken;
    const QByteArray clients = clients_.toUtf8();

    pq::Transaction transaction(connection_);
    pq::Result result;
    if (!transaction.begin(&result))
        return failed(result);
    // No other session writes the table until this one ends: the check below still holds at the commit.
    if (!connection_.run("LOCK TABLE " + clients + " IN SHARE ROW EXCLUSIVE MODE", &result))
        return failed(result, "UPDATE", CLIENTES);
    result = connection_.exec("SELECT 1 FROM " + clients + " WHERE " + code_.sql().toUtf8() + " = $1 LIMIT 1", {code});
    if (!result.ok())
        return failed(result, "SELECT", CLIENTES);
    if (result.rows() > 0)
        return outcome::codeTaken();
    pq::Parameters parameters = sameRecord(row);
    if (!journal_.isEmpty()) {
        // The record as it was goes into the journal first, in the same transaction.
        pq::Parameters entry = parameters;
        for (std::optional<QByteArray>& value : journalParameters(journal::CODE_CHANGED, code))
            entry.push_back(std::move(value));
        result =
            connection_.exec(journalInsert("(SELECT * FROM " + clients + " WHERE " + sameRecordSql(1) + ")", 5), entry);
        if (!result.ok())
            return journalFailed(result, "UPDATE");
        if (result.affected() != 1)
            return outcome::rowChanged();
    }
    parameters.insert(parameters.begin(), code);
    result = connection_.exec("UPDATE " + clients + " SET " + code_.sql().toUtf8() + " = $1 WHERE " + sameRecordSql(2),
                              parameters);
    if (!result.ok()) {
        if (connection_.isUp() && result.sqlstate().startsWith("22"))
            return {Status::Code::BadCode,
                    QStringLiteral("El servidor no admite el código %1 en la columna %2. No se ha hecho ningún cambio.")
                        .arg(codeText(newCode), CLICOD),
                    result.errorMessage()};
        return failed(result, "UPDATE", CLIENTES);
    }
    if (result.affected() != 1)
        return outcome::rowChanged();
    if (!transaction.commit(&result))
        return failed(result);
    return {};
}

Status PostgresStore::findCode(double code, bool& found) {
    found = false;
    unsigned type = 0;
    QByteArray text;
    if (isIntegerType(code_.type)) {
        // No whole number equals a fraction; beyond 2^53 a double is not a code the user could mean exactly.
        if (!std::isfinite(code) || code != std::trunc(code) || std::fabs(code) > exactIntegerLimit)
            return {};
        type = int8Oid;
        text = QByteArray::number(qint64(code));
    } else if (isFloatType(code_.type)) {
        type = float8Oid;
        text = shortest(code);
    } else if (code_.type == numericOid) {
        if (!std::isfinite(code))
            return {};
        type = numericOid;
        text = codeText(code).toLatin1();
    } else {
        text = codeText(code).toUtf8();
    }
    if (Status taken = take(); !taken.ok())
        return taken;
    // The statement lives with the server session that prepared it.
    if (findPreparedOn_ != PQbackendPID(connection_.handle())) {
        const pq::Result prepared = connection_.prepare(
            "vesk_find", "SELECT 1 FROM " + clients_.toUtf8() + " WHERE " + code_.sql().toUtf8() + " = $1 LIMIT 1",
            {type});
        if (!prepared.ok())
            return failed(prepared, "SELECT", CLIENTES);
        findPreparedOn_ = PQbackendPID(connection_.handle());
    }
    const pq::Result result = connection_.execPrepared("vesk_find", {text});
    if (!result.ok())
        return failed(result, "SELECT", CLIENTES);
    found = result.rows() > 0;
    return {};
}

Status PostgresStore::findJournal() {
    journal_.clear();
    journalNotice_.clear();
    Relation journal;
    const Status found = findRelation(VESK_DIARIO, journal);
    if (found.code() == Status::Code::MissingSource) {
        journalNotice_ =
            QStringLiteral(
                "Los cambios que haga este programa en este servidor no se podrán deshacer: falta la tabla %1, el "
                "diario "
                "de cambios. Para poder deshacerlos, el administrador de la base de datos debe crearla y dar permisos "
                "sobre ella, como explica el apartado «Deshacer cambios» del archivo README.")
                .arg(VESK_DIARIO);
        return {};
    }
    if (!found.ok())
        return found;
    journal_ = journal.sql;
    return {};
}

Status PostgresStore::findRecordColumns(unsigned table) {
    const pq::Result result = connection_.exec(
        "SELECT attname, format_type(atttypid, atttypmod), attgenerated <> '' FROM pg_catalog.pg_attribute WHERE "
        "attrelid = $1 AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        {QByteArray::number(table)});
    if (!result.ok())
        return failed(result);
    QStringList columns;
    QJsonObject types;
    for (int row = 0; row < result.rows(); ++row) {
        types.insert(result.text(row, 0), result.text(row, 1));
        if (result.value(row, 2) != "t")
            columns.append(quoteIdentifier(result.text(row, 0)));
    }
    recordColumns_ = columns.join(QLatin1String(", "));
    recordTypes_ = QJsonDocument(types).toJson(QJsonDocument::Compact);
    return {};
}

QByteArray PostgresStore::journalInsert(const QByteArray& source, int first) const {
    // The record twice: as JSON to read, and in the table's own text form, which gives every value back exactly.
    return QStringLiteral(
               "INSERT INTO %1 (host, os_user, action, row_key, old_code, new_code, types, record, row_text) "
               "SELECT $%2, $%3, $%4, r.%5::text, r.%6::text, $%7, $%8::jsonb, to_jsonb(r), r::text FROM ")
               .arg(journal_)
               .arg(first)
               .arg(first + 1)
               .arg(first + 2)
               .arg(key_.sql(), code_.sql())
               .arg(first + 3)
               .arg(first + 4)
               .toUtf8() +
           source + " AS r";
}

pq::Parameters PostgresStore::journalParameters(QLatin1StringView action,
                                                const std::optional<QByteArray>& newCode) const {
    return {journal::hostName().toUtf8(), journal::systemUser().toUtf8(), QByteArray(action.data(), action.size()),
            newCode, recordTypes_};
}

Status PostgresStore::journalFailed(const pq::Result& result, const char* right) const {
    if (connection_.isUp() && result.sqlstate() == "42501" &&
        result.errorMessage().contains(QString(journal_).split(QLatin1Char('.')).last().remove(QLatin1Char('"')))) {
        return {Status::Code::Denied,
                QStringLiteral("El usuario de la base de datos no puede escribir en el diario de cambios: le falta "
                               "permiso de INSERT o UPDATE sobre %1 (GRANT SELECT, INSERT, UPDATE ON %1). No se ha "
                               "hecho ningún cambio.")
                    .arg(VESK_DIARIO),
                result.errorMessage()};
    }
    return failed(result, right, CLIENTES);
}

Status PostgresStore::lastChange(std::optional<Change>& change, qint64 before) {
    change.reset();
    if (journal_.isEmpty())
        return {};
    if (Status taken = take(); !taken.ok())
        return taken;
    const pq::Result result = connection_.exec(
        QStringLiteral("SELECT id, to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), host, os_user, "
                       "action, row_key, old_code, new_code, record ->> $2 FROM %1 WHERE state = 'done' AND id < $1 "
                       "ORDER BY id DESC LIMIT 1")
            .arg(journal_)
            .toUtf8(),
        {QByteArray::number(before), name_.name.toUtf8()});
    if (!result.ok())
        return failed(result, "SELECT", VESK_DIARIO);
    if (result.rows() == 0)
        return {};
    Change found;
    found.id = result.value(0, 0).toLongLong();
    found.at = journal::parseUtc(result.text(0, 1));
    found.host = result.text(0, 2);
    found.user = result.text(0, 3);
    found.kind = journal::kindOf(result.text(0, 4));
    found.key = result.text(0, 5);
    found.oldCode = result.isNull(0, 6) ? QVariant() : QVariant(QString::fromUtf8(plainNumeric(result.value(0, 6))));
    found.newCode = result.isNull(0, 7) ? QVariant() : QVariant(QString::fromUtf8(plainNumeric(result.value(0, 7))));
    found.name = result.isNull(0, 8) ? QVariant() : QVariant(result.text(0, 8));
    change = std::move(found);
    return {};
}

Status PostgresStore::undo(const Change& change) {
    if (journal_.isEmpty())
        return journal::journalMoved();
    if (Status taken = take(); !taken.ok())
        return taken;
    const QByteArray clients = clients_.toUtf8();
    const QByteArray id = QByteArray::number(change.id);

    pq::Transaction transaction(connection_);
    pq::Result result;
    if (!transaction.begin(&result))
        return failed(result);
    // The entry is held until the end, so that no other PC undoes it meanwhile.
    result = connection_.exec("SELECT action, row_text, new_code FROM " + journal_.toUtf8() +
                                  " WHERE id = $1 AND state = 'done' FOR UPDATE",
                              {id});
    if (!result.ok())
        return journalFailed(result, "UPDATE");
    if (result.rows() == 0)
        return journal::journalMoved();
    const QByteArray record = result.value(0, 1);
    const QByteArray given = result.value(0, 2);
    // The record as it was, rebuilt from the table's own text form.
    const QByteArray was = "($1::" + clients + ")";
    const QByteArray key = key_.sql().toUtf8();
    const QByteArray code = code_.sql().toUtf8();
    if (result.text(0, 0) == journal::DELETED) {
        result = connection_.exec("SELECT 1 FROM " + clients + " WHERE " + key + " = " + was + "." + key, {record});
        if (!result.ok())
            return failed(result, "SELECT", CLIENTES);
        if (result.rows() > 0)
            return journal::keyTaken(change);
        const QByteArray columns = recordColumns_.toUtf8();
        result = connection_.exec("INSERT INTO " + clients + " (" + columns + ") OVERRIDING SYSTEM VALUE SELECT " +
                                      columns + " FROM (SELECT " + was + ".*) AS r",
                                  {record});
        if (!result.ok())
            return result.sqlstate() == "23505" && connection_.isUp() ? journal::keyTaken(change)
                                                                      : failed(result, "INSERT", CLIENTES);
    } else {
        // Only while the record still holds the code it was given.
        result = connection_.exec("UPDATE " + clients + " SET " + code + " = " + was + "." + code + " WHERE " + key +
                                      " = " + was + "." + key + " AND " + code + " = $2",
                                  {record, given});
        if (!result.ok())
            return failed(result, "UPDATE", CLIENTES);
        if (result.affected() != 1)
            return journal::recordChanged(change);
    }
    result = connection_.exec("UPDATE " + journal_.toUtf8() +
                                  " SET state = 'undone', undone_at = now(), undone_host = $2, undone_user = $3, "
                                  "undone_role = current_user WHERE id = $1",
                              {id, journal::hostName().toUtf8(), journal::systemUser().toUtf8()});
    if (!result.ok())
        return journalFailed(result, "UPDATE");
    if (!transaction.commit(&result))
        return failed(result);
    return {};
}

QString PostgresStore::journalNotice() const {
    return journalNotice_;
}

} // namespace vesk::data
