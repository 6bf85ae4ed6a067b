#include "data/postgres/postgresstore.h"

#include "data/postgres/socket.h"

#include "data/code.h"
#include "data/journal.h"
#include "data/names.h"
#include "data/outcome.h"
#include "data/rowblock.h"
#include "data/system.h"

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

// Whether an idle connection is still there, without a round trip: a server that ended the session has said so and
// closed its end, which a read that does not wait sees.
bool stillAnswers(pq::Connection& connection) {
    if (!PQconsumeInput(connection.handle()) || !connection.isUp())
        return false;
    return pq::os::peerStillOpen(PQsocket(connection.handle()));
}

std::function<void(RowReader&)>& passEndHook() {
    static std::function<void(RowReader&)> hook;
    return hook;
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
        // A kept connection that the server has ended since is replaced; what the server said before it closed
        // is read without a round trip.
        if (connection_.isUp() && !stillAnswers(connection_))
            connection_.close();
        if (!connection_.isUp()) {
            if (Status connected = connectServer(conninfo, connection_); !connected.ok())
                return connected;
        }
        socket_ = PQsocket(connection_.handle());
        // A new connection's settings go in the same message, and answer first.
        const QByteArray query = connection_.withSettings(select);
        settingsFirst_ = query.size() != select.size();
        if (!PQsendQuery(connection_.handle(), query.constData()) || !PQsetSingleRowMode(connection_.handle()))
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
                if (passEndHook())
                    passEndHook()(*this);
                finish(true);
                return {};
            }
            const ExecStatusType status = PQresultStatus(result.handle());
            if (settingsFirst_ && (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK)) {
                settingsFirst_ = status != PGRES_TUPLES_OK;
                continue; // the settings' own answer
            }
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
            pq::os::shutdownSocket(socket_);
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

    // A cancel() sets cancelled_ before it takes the lock to cut the socket, so a connection it may have cut is
    // never kept, and one kept here is never cut.
    void finish(bool keep) {
        const std::lock_guard lock(socketMutex_);
        socket_ = -1;
        if (keep && !cancelled_ && idle_ && connection_.isUp() &&
            PQtransactionStatus(connection_.handle()) == PQTRANS_IDLE) {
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
    bool settingsFirst_ = false; // the connection's settings answer before the rows
};

} // namespace

void setPassEndHook(std::function<void(RowReader&)> hook) {
    passEndHook() = std::move(hook);
}

QString serverName(const QString& conninfo) {
    const pq::Target target = pq::describeTarget(conninfo);
    if (!target.service.isEmpty())
        return QStringLiteral("servicio %1 del servidor").arg(target.service);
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
            if (typed) {
                const QMutexLocker lock(&cache.mutex);
                cache.passwords.insert(conninfo, password);
            }
            // Sent with the connection's first statement. A reading cut short leaves its query to the server,
            // which notices the connection gone within a second (servers before 14 lack the setting, and notice at
            // their next row).
            QByteArray settings =
                "SELECT pg_catalog.set_config('lock_timeout', '" + QByteArray::number(pq::lockTimeoutMs) + "', false)";
            if (PQserverVersion(connection.handle()) >= 140000)
                settings += ", pg_catalog.set_config('client_connection_check_interval', '1000', false)";
            connection.deferSettings(settings);
            return {};
        }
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

Status serverStatus(const pq::Connection& connection, const pq::Result& result, const char* right,
                    const QString& object) {
    if (!connection.isUp())
        return connectionLost(result.isNull() ? connection.errorMessage() : result.errorMessage());
    return stateStatus(result.sqlstate(), result.errorMessage(), right, object);
}

QString PostgresStore::Column::sql() const {
    return quoteIdentifier(name);
}

struct PostgresStore::Shared {
    pq::Connection clients;
    int findPreparedOn = 0; // server process of the session that prepared the lookup
    std::optional<Catalogue> catalogue;
};

namespace {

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

// The column of a record source that a name stands for: as written, else folded to lower case, else the one that
// differs only in case. -1 when none.
struct CatalogueRow {
    QString source, schema, relation, column;
    char kind = 0;
    unsigned type = 0;
    int typmod = -1;
    bool isKey = false;
    bool readable = false;
    QString typeName;
    bool generated = false;
};

int columnFor(const QList<CatalogueRow>& rows, QLatin1StringView name) {
    for (const auto caseSensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        for (int i = 0; i < rows.size(); ++i) {
            const QString& column = rows[i].column;
            if (column.compare(name, caseSensitivity) == 0 ||
                (caseSensitivity == Qt::CaseSensitive && column == QString(name).toLower()))
                return i;
        }
    }
    return -1;
}

// Both record sources and the undo journal, every column with its type and whether this role may read it, and the
// primary key, found through the search_path by the quoted name first, then the one folded to lower case.
const char* const catalogueSql = R"(
SELECT r.name, n.nspname, c.relname, c.relkind, a.attname, a.atttypid, a.atttypmod,
       coalesce(a.attnum = ANY (i.indkey), false),
       a.attname IS NOT NULL AND pg_catalog.has_column_privilege(c.oid, a.attnum, 'SELECT'),
       pg_catalog.format_type(a.atttypid, a.atttypmod), a.attgenerated <> ''
FROM (VALUES ($1, $2, $3), ($4, $5, $6), ($7, $8, $9)) AS r (name, quoted, folded)
JOIN pg_catalog.pg_class c ON c.oid = coalesce(pg_catalog.to_regclass(r.quoted), pg_catalog.to_regclass(r.folded))
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary
WHERE r.name IS NOT NULL)";

} // namespace

PostgresStore::PostgresStore(QString conninfo)
    : conninfo_(std::move(conninfo))
    , idleReader_(std::make_shared<IdleReader>()) {}

pq::Connection& PostgresStore::connection() {
    return source_ == Source::Clients ? shared_->clients : connection_;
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
        if (!shared_->clients.isUp()) {
            shared_->findPreparedOn = 0;
            status = connectServer(conninfo_, shared_->clients);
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
    idleReader_ = std::make_shared<IdleReader>();
    opened_ = false;
    // The shared connection stays for the other stores; one found lost is replaced on its next use.
    shared_.reset();
}

bool PostgresStore::isOpen() const {
    if (!opened_)
        return false;
    const pq::Connection& connection = source_ == Source::Clients ? shared_->clients : connection_;
    return !connection.isOpen() || connection.isUp();
}

Status PostgresStore::take() {
    if (source_ == Source::Clients) {
        if (shared_->clients.isOpen())
            return {};
        shared_->findPreparedOn = 0;
        return connectServer(conninfo_, shared_->clients);
    }
    if (connection_.isOpen())
        return {};
    {
        const std::lock_guard lock(idleReader_->mutex);
        connection_ = std::move(idleReader_->connection);
    }
    if (connection_.isOpen())
        return {};
    return connectServer(conninfo_, connection_);
}

Status PostgresStore::check(Source source, Catalogue& catalogue) {
    pq::Connection& server = connection();
    const bool withView = source == Source::Duplicates;
    const auto name = [](QLatin1StringView name) { return QByteArray(name.data(), name.size()); };
    const auto nameParameters = [&](QLatin1StringView source) -> pq::Parameters {
        return {name(source), quoteIdentifier(source).toUtf8(), name(source)};
    };
    pq::Parameters parameters = nameParameters(CLIENTES);
    for (QLatin1StringView source : {VESK, VESK_DIARIO}) {
        if (withView) {
            const pq::Parameters more = nameParameters(source);
            parameters.insert(parameters.end(), more.begin(), more.end());
        } else {
            parameters.insert(parameters.end(), {std::nullopt, std::nullopt, std::nullopt});
        }
    }
    // The selects the program will run, as they read with the usual names, sent with the catalogue's query: where
    // the names are the usual ones, they are the check that the program may read both and that VESK runs.
    const QByteArray selectUsualView = R"(SELECT "rowid", "CLICOD", "CLINOM", "CLIES" FROM "VESK" LIMIT 0)";
    const QByteArray selectUsualClients = R"(SELECT "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES" LIMIT 0)";
    std::vector<pq::Connection::Query> queries{{catalogueSql, parameters, true}, {selectUsualClients, {}, true}};
    if (withView)
        queries.push_back({selectUsualView, {}, true});
    std::vector<pq::Result> results = server.pipeline(queries);
    if (results.empty())
        return failed(pq::Result());
    const pq::Result& found = results[0];
    if (!found.ok())
        return failed(found);

    QHash<QString, QList<CatalogueRow>> sources;
    for (int row = 0; row < found.rows(); ++row) {
        CatalogueRow entry{found.text(row, 0),          found.text(row, 1),         found.text(row, 2),
                           found.text(row, 4),          found.value(row, 3).at(0),  found.value(row, 5).toUInt(),
                           found.value(row, 6).toInt(), found.value(row, 7) == "t", found.value(row, 8) == "t",
                           found.text(row, 9),          found.value(row, 10) == "t"};
        sources[entry.source].append(entry);
    }
    const auto relationOf = [&](QLatin1StringView source, QString& sql) -> Status {
        const QList<CatalogueRow>& rows = sources.value(source);
        if (rows.isEmpty() || !QByteArrayView("rvmpf").contains(rows.first().kind))
            return outcome::missingSource(source);
        sql = quoteIdentifier(rows.first().schema) + QLatin1Char('.') + quoteIdentifier(rows.first().relation);
        return {};
    };
    const auto columnsOf = [&](QLatin1StringView source, const QList<QLatin1StringView>& wanted, QList<Column>& columns,
                               bool& usual) -> Status {
        const QList<CatalogueRow>& rows = sources.value(source);
        usual = rows.first().relation == source;
        for (QLatin1StringView field : wanted) {
            const int match = columnFor(rows, field);
            if (match < 0)
                return field == ROWID ? outcome::missingRowid(source) : outcome::missingField(source, field);
            columns.append({rows[match].column, rows[match].type, rows[match].typmod});
            usual = usual && rows[match].column == field;
        }
        return {};
    };
    // A probe of the program's own select where the names are not the usual ones.
    const auto probe = [&](const QString& select, const pq::Result* usual, bool usualNames, QLatin1StringView source) {
        if (usualNames && usual)
            return usual->ok() ? Status() : failed(*usual, "SELECT", source);
        const pq::Result result = server.exec(select.toUtf8() + " LIMIT 0");
        return result.ok() ? Status() : failed(result, "SELECT", source);
    };

    QString view;
    QList<Column> viewColumns;
    bool usualView = false;
    if (withView) {
        if (Status status = relationOf(VESK, view); !status.ok())
            return status;
        if (Status status = columnsOf(VESK, {ROWID, CLICOD, CLINOM, CLIES}, viewColumns, usualView); !status.ok())
            return status;
    }
    QString clients;
    if (Status status = relationOf(CLIENTES, clients); !status.ok())
        return status;
    QList<Column> columns;
    bool usualClients = false;
    if (Status status = columnsOf(CLIENTES, {CLICOD, CLINOM, CLIES}, columns, usualClients); !status.ok())
        return status;
    QList<CatalogueRow> keys = sources.value(CLIENTES);
    keys.removeIf([](const CatalogueRow& row) { return !row.isKey; });
    if (keys.size() != 1)
        return {
            Status::Code::MissingField,
            keys.isEmpty()
                ? QStringLiteral("La tabla %1 no tiene clave primaria, que une cada fila de la lista con su cliente.")
                      .arg(CLIENTES)
                : QStringLiteral("La clave primaria de la tabla %1 tiene varias columnas; hace falta una sola, que "
                                 "une cada fila de la lista con su cliente.")
                      .arg(CLIENTES)};

    catalogue = {
        clients, {keys[0].column, keys[0].type, keys[0].typmod}, columns[0], columns[1], columns[2], {}, {}, {}, {}};
    QStringList writable;
    QJsonObject types;
    for (const CatalogueRow& row : sources.value(CLIENTES)) {
        types.insert(row.column, row.typeName);
        if (!row.generated)
            writable.append(quoteIdentifier(row.column));
    }
    catalogue.recordColumns = writable.join(QLatin1String(", "));
    catalogue.recordTypes = QJsonDocument(types).toJson(QJsonDocument::Compact);
    // Without VESK_DIARIO changes are made as ever, and cannot be undone.
    if (withView && sources.contains(VESK_DIARIO) && !relationOf(VESK_DIARIO, catalogue.journal).ok())
        catalogue.journal.clear();
    if (withView) {
        catalogue.viewSelect =
            QStringLiteral("SELECT %1, %2, %3, %4 FROM %5")
                .arg(viewColumns[0].sql(), viewColumns[1].sql(), viewColumns[2].sql(), viewColumns[3].sql(), view)
                .toUtf8();
        if (Status status = probe(QString::fromUtf8(catalogue.viewSelect), results.size() > 2 ? &results[2] : nullptr,
                                  usualView, VESK);
            !status.ok())
            return status;
    }
    const QString select =
        QStringLiteral("SELECT %1, %2, %3, %4 FROM %5")
            .arg(catalogue.key.sql(), catalogue.code.sql(), catalogue.name.sql(), catalogue.state.sql(), clients);
    if (Status status = probe(select, &results[1], usualClients, CLIENTES); !status.ok())
        return status;
    // The usual select of CLIENTES leaves the key out: this role must be able to read it too.
    if (!keys[0].readable)
        return stateStatus("42501",
                           QStringLiteral("permission denied for column %1 of %2").arg(keys[0].column, clients),
                           "SELECT", CLIENTES);
    return {};
}

std::unique_ptr<RowReader> PostgresStore::readDuplicates(Status& status) {
    if (connection_.isOpen()) {
        const std::lock_guard lock(idleReader_->mutex);
        if (!idleReader_->connection.isOpen())
            idleReader_->connection = std::move(connection_);
    }
    auto reader = std::make_unique<PostgresRowReader>();
    status = reader->start(conninfo_, catalogue_.viewSelect, idleReader_);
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
        .arg(catalogue_.key.sql(), catalogue_.code.sql(), catalogue_.name.sql(), catalogue_.state.sql())
        .arg(first)
        .arg(first + 1)
        .arg(first + 2)
        .arg(first + 3)
        .toUtf8();
}

Status PostgresStore::deleteClient(const Row& row) {
    if (Status taken = take(); !taken.ok())
        return taken;
    const QByteArray deleteSql = "DELETE FROM " + catalogue_.clients.toUtf8() + " WHERE " + sameRecordSql(1);
    if (catalogue_.journal.isEmpty()) {
        const pq::Result result = connection_.exec(deleteSql, sameRecord(row));
        if (!result.ok())
            return failed(result, "DELETE", CLIENTES);
        return result.affected() == 1 ? Status() : outcome::rowChanged();
    }
    // One statement: the record goes and its entry is written, or neither.
    pq::Parameters parameters = sameRecord(row);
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
    if (Status taken = take(); !taken.ok())
        return taken;
    const QByteArray clients = catalogue_.clients.toUtf8();
    const QByteArray codeColumn = catalogue_.code.sql().toUtf8();
    const QByteArray held = "SELECT 1 FROM " + clients + " WHERE " + codeColumn + " = $1";
    pq::Parameters parameters = sameRecord(row);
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
    const std::vector<pq::Result> results = connection_.pipeline({
        {"BEGIN", {}},
        {"LOCK TABLE " + clients + " IN SHARE ROW EXCLUSIVE MODE", {}},
        {"SELECT EXISTS (" + held + ")", {code}},
        {update, parameters},
        {"COMMIT", {}},
    });
    if (results.size() != 5)
        return failed(pq::Result());
    // A failure leaves the transaction aborted until it is rolled back.
    const auto rollBack = qScopeGuard([this] {
        if (connection_.isUp() && PQtransactionStatus(connection_.handle()) != PQTRANS_IDLE)
            connection_.run("ROLLBACK");
    });
    if (!results[0].ok())
        return failed(results[0]);
    if (!results[1].ok())
        return failed(results[1], "UPDATE", CLIENTES);
    if (!results[2].ok())
        return failed(results[2], "SELECT", CLIENTES);
    if (const pq::Result& updated = results[3]; !updated.ok()) {
        if (connection_.isUp() && updated.sqlstate().startsWith("22"))
            return {Status::Code::BadCode,
                    QStringLiteral("El servidor no admite el código %1 en la columna %2. No se ha hecho ningún cambio.")
                        .arg(codeText(newCode), CLICOD),
                    updated.errorMessage()};
        return journalFailed(updated, "UPDATE");
    }
    if (!results[4].ok())
        return failed(results[4]);
    if (results[2].value(0, 0) == "t")
        return outcome::codeTaken();
    if (results[3].affected() != 1)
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
    if (Status taken = take(); !taken.ok())
        return taken;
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

QByteArray PostgresStore::journalInsert(const QByteArray& source, int first) const {
    // The record twice: as JSON to read, and in the table's own text form, which gives every value back exactly.
    return QStringLiteral(
               "INSERT INTO %1 (host, os_user, action, row_key, old_code, new_code, types, record, row_text) "
               "SELECT $%2, $%3, $%4, r.%5::text, r.%6::text, $%7, $%8::jsonb, to_jsonb(r), r::text FROM ")
               .arg(catalogue_.journal)
               .arg(first)
               .arg(first + 1)
               .arg(first + 2)
               .arg(catalogue_.key.sql(), catalogue_.code.sql())
               .arg(first + 3)
               .arg(first + 4)
               .toUtf8() +
           source + " AS r";
}

pq::Parameters PostgresStore::journalParameters(QLatin1StringView action,
                                                const std::optional<QByteArray>& newCode) const {
    return {system::hostName().toUtf8(), system::userName().toUtf8(), QByteArray(action.data(), action.size()), newCode,
            catalogue_.recordTypes};
}

Status PostgresStore::journalFailed(const pq::Result& result, const char* right) {
    if (connection_.isUp() && result.sqlstate() == "42501" &&
        result.errorMessage().contains(
            QString(catalogue_.journal).split(QLatin1Char('.')).last().remove(QLatin1Char('"')))) {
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
    if (catalogue_.journal.isEmpty())
        return {};
    if (Status taken = take(); !taken.ok())
        return taken;
    const pq::Result result = connection_.exec(
        QStringLiteral("SELECT id, to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), host, os_user, "
                       "action, row_key, old_code, new_code, record ->> $2 FROM %1 WHERE state = 'done' AND id < $1 "
                       "ORDER BY id DESC LIMIT 1")
            .arg(catalogue_.journal)
            .toUtf8(),
        {QByteArray::number(before), catalogue_.name.name.toUtf8()});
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
    if (catalogue_.journal.isEmpty())
        return journal::journalMoved();
    if (Status taken = take(); !taken.ok())
        return taken;
    const QByteArray clients = catalogue_.clients.toUtf8();
    const QByteArray id = QByteArray::number(change.id);

    pq::Transaction transaction(connection_);
    pq::Result result;
    if (!transaction.begin(&result))
        return failed(result);
    // The entry is held until the end, so that no other PC undoes it meanwhile.
    result = connection_.exec("SELECT action, row_text, new_code FROM " + catalogue_.journal.toUtf8() +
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
    const QByteArray key = catalogue_.key.sql().toUtf8();
    const QByteArray code = catalogue_.code.sql().toUtf8();
    if (result.text(0, 0) == journal::DELETED) {
        result = connection_.exec("SELECT 1 FROM " + clients + " WHERE " + key + " = " + was + "." + key, {record});
        if (!result.ok())
            return failed(result, "SELECT", CLIENTES);
        if (result.rows() > 0)
            return journal::keyTaken(change);
        const QByteArray columns = catalogue_.recordColumns.toUtf8();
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
    result = connection_.exec("UPDATE " + catalogue_.journal.toUtf8() +
                                  " SET state = 'undone', undone_at = now(), undone_host = $2, undone_user = $3, "
                                  "undone_role = current_user WHERE id = $1",
                              {id, system::hostName().toUtf8(), system::userName().toUtf8()});
    if (!result.ok())
        return journalFailed(result, "UPDATE");
    if (!transaction.commit(&result))
        return failed(result);
    return {};
}

QString PostgresStore::journalNotice() const {
    if (source_ != Source::Duplicates || !opened_ || !catalogue_.journal.isEmpty())
        return {};
    return QStringLiteral("Los cambios que haga este programa en este servidor no se podrán deshacer: falta la tabla "
                          "%1, el diario de cambios. Para poder deshacerlos, el administrador de la base de datos "
                          "debe crearla y dar permisos sobre ella, como explica el apartado «Undo: Ctrl+Z» del "
                          "archivo README.")
        .arg(VESK_DIARIO);
}

} // namespace vesk::data
