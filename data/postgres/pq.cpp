/*
 * Drives libpq for the rest of the program: it brings connections up, sends statements and hands
 * back results that free themselves. Connection::open runs the connection attempt step by step
 * under its own time limit; after that, statements go out singly, as a simple query, or grouped in
 * libpq's pipeline mode. Settings left by deferSettings wait in the connection until exec, run,
 * pipeline, prepareAndExec or withSettings takes them, once. A lost connection mostly shows as a
 * null Result, which counts as failed and reads as SQLSTATE 08006. The functions at the end read
 * connection strings without connecting.
 */
#include "data/postgres/pq.h"

#include "data/postgres/socket.h"
#include "data/system.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUrl>

#include <utility>

#include <libpq-fe.h>

namespace vesk::pq {

namespace {

// The parameters as libpq takes them; they live as long as the vectors built here.
struct Raw {
    // Keeps pointers into the parameters without copying them, so the Parameters must outlive this
    // object. A null pointer is how libpq is told NULL; an empty text stays a valid pointer with
    // length 0.
    explicit Raw(const Parameters& parameters) {
        for (const auto& parameter : parameters) {
            values.push_back(parameter ? parameter->constData() : nullptr);
            lengths.push_back(parameter ? int(parameter->size()) : 0);
        }
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
};

// The value of one option in a list libpq made, or empty.
QString optionIn(PQconninfoOption* options, const char* keyword) {
    // A null list is allowed, so callers can pass on what a failed parse returned.
    for (PQconninfoOption* option = options; option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, keyword) == 0 && option->val)
            return QString::fromUtf8(option->val);
    }
    return {};
}

// Reads a pipeline's results up to and with its next sync; false when the connection fails first.
bool readToSync(pg_conn* conn) {
    // A null result on a live connection only marks the end of one statement, so reading goes on
    // until the sync itself arrives.
    for (;;) {
        Result result(PQgetResult(conn));
        if (result.isNull() && PQstatus(conn) != CONNECTION_OK)
            return false;
        if (!result.isNull() && PQresultStatus(result.handle()) == PGRES_PIPELINE_SYNC)
            return true;
    }
}

} // namespace

Result::Result(pg_result* result)
    : result_(result) {}

void Result::Clear::operator()(pg_result* result) const {
    PQclear(result);
}

bool Result::ok() const {
    // No result at all counts as a fatal error. A statement skipped in a pipeline has a status
    // outside the three below, so it is not ok either.
    const ExecStatusType status = result_ ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

QByteArray Result::sqlstate() const {
    // A result without this field also reads as 08006, for example a statement skipped because an
    // earlier one in its group failed. Look at the first failed result of a group for the real
    // cause.
    const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
    return state ? QByteArray(state) : QByteArray(connectionFailure);
}

QString Result::errorMessage() const {
    return result_ ? QString::fromUtf8(PQresultErrorMessage(result_.get())).trimmed() : QString();
}

int Result::rows() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

bool Result::isNull(int row, int column) const {
    return PQgetisnull(result_.get(), row, column);
}

QByteArray Result::value(int row, int column) const {
    // Copies the bytes, so the value may outlive the result. NULL comes back as empty too; only
    // isNull(row, column) tells them apart.
    return QByteArray(PQgetvalue(result_.get(), row, column), PQgetlength(result_.get(), row, column));
}

int Result::affected() const {
    // libpq gives the count as text, empty for commands that have none, which becomes 0.
    return result_ ? QByteArray(PQcmdTuples(result_.get())).toInt() : 0;
}

void Connection::Finish::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

// On failure the connection object is mostly kept, so that errorMessage() and the password flags
// can still be read: isOpen() may then be true while isUp() is false.
bool Connection::open(const QString& conninfo, const QByteArray& password) {
    close();
    const QByteArray info = conninfo.toUtf8();
    // Later entries override what the expanded connection string says.
    std::vector<const char*> keywords{"dbname", "client_encoding", "fallback_application_name"};
    // UTF8 is forced because names, values and messages are all decoded with fromUtf8. The
    // application name is a fallback, so one in the connection string wins.
    std::vector<const char*> values{info.constData(), "UTF8", "vesk"};
    if (!password.isEmpty()) {
        keywords.push_back("password");
        values.push_back(password.constData());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument makes libpq expand the dbname entry as a whole connection string.
    conn_.reset(PQconnectStartParams(keywords.data(), values.data(), 1));
    if (!conn_)
        return false;
    // Verbose messages name their SQLSTATE, the one way to tell a refused password from other failures at start.
    PQsetErrorVerbosity(conn_.get(), PQERRORS_VERBOSE);
    // connect_timeout as libpq's blocking connect applies it, or a default: a window must not hang on a server
    // that never answers.
    bool given = false;
    const int timeoutS = option("connect_timeout").toInt(&given);
    // Unset or not a number gives 15000 ms, 1 is raised to 2000 ms, 10 gives 10000 ms, and 0 or
    // less gives -1, no limit.
    const int timeoutMs = !given ? defaultConnectTimeoutS * 1000 : timeoutS > 0 ? qMax(timeoutS, 2) * 1000 : -1;
    QElapsedTimer clock;
    clock.start();
    timedOut_ = false;
    // libpq asks that a fresh attempt be treated as if the last poll had wanted to write.
    PostgresPollingStatusType polled =
        PQstatus(conn_.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
        // libpq makes a socket for each address it tries.
        os::keepToThisProcess(PQsocket(conn_.get()));
        // Clamped at 0, because a negative value would mean waiting without limit. The clock
        // starts once, so the limit covers all addresses tried together.
        const int left = timeoutMs < 0 ? -1 : int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
        const os::Wait waited = os::waitSocket(PQsocket(conn_.get()), polled != PGRES_POLLING_READING, left);
        if (waited == os::Wait::TimedOut) {
            timedOut_ = true;
            break;
        }
        if (waited == os::Wait::Failed)
            break;
        polled = PQconnectPoll(conn_.get());
    }
    // Read before the failure return, since a caller needs them most when the server has refused
    // the login.
    neededPassword_ = PQconnectionNeedsPassword(conn_.get());
    usedPassword_ = PQconnectionUsedPassword(conn_.get());
    if (timedOut_ || PQstatus(conn_.get()) != CONNECTION_OK)
        return false;
    // From here on messages carry no SQLSTATE; that of a failed statement comes from its Result
    // instead.
    PQsetErrorVerbosity(conn_.get(), PQERRORS_DEFAULT);
    return true;
}

bool Connection::isUp() const {
    return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

Result Connection::exec(const QByteArray& sql, const Parameters& parameters) {
    // PQexecParams takes a single command, so pending settings cannot be put before the text; a
    // pipeline sends both in one round trip. An empty answer becomes a null Result.
    if (!deferred_.isEmpty()) {
        std::vector<Result> results = pipeline({{sql, parameters}});
        return results.empty() ? Result() : std::move(results.front());
    }
    const Raw raw(parameters);
    return Result(PQexecParams(conn_.get(), sql.constData(), int(parameters.size()), nullptr, raw.values.data(),
                               raw.lengths.data(), nullptr, 0));
}

std::vector<Result> Connection::pipeline(const std::vector<Query>& queries) {
    pg_conn* conn = conn_.get();
    std::vector<Result> results;
    // The settings are taken only after this succeeds, so a refusal here leaves them pending.
    if (!conn || !PQenterPipelineMode(conn))
        return results;
    // Deferred settings go first, in a group of their own.
    const QByteArray settings = std::exchange(deferred_, {});
    const auto exitOnFailure = [this, conn] {
        // A connection left with answers unread is of no further use: it closes, as a lost one does.
        if (!PQexitPipelineMode(conn))
            close();
        return std::vector<Result>();
    };
    // The sync of their own keeps a refused setting from skipping the statements that follow. This
    // way of sending takes one command per text, so the settings must be a single statement here.
    if (!settings.isEmpty() &&
        (!PQsendQueryParams(conn, settings.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
         !PQpipelineSync(conn)))
        return exitOnFailure();
    std::vector<Raw> raws;
    raws.reserve(queries.size());
    for (const Query& query : queries) {
        const Raw& raw = raws.emplace_back(query.parameters);
        if (!PQsendQueryParams(conn, query.sql.constData(), int(query.parameters.size()), nullptr, raw.values.data(),
                               raw.lengths.data(), nullptr, 0) ||
            (query.syncAfter && !PQpipelineSync(conn)))
            return exitOnFailure();
    }
    // The last group needs a sync, or the server would not end it and the reading below would
    // wait. None is added when the last statement already brought one.
    if ((queries.empty() || !queries.back().syncAfter) && !PQpipelineSync(conn))
        return exitOnFailure();

    // Each statement's result, then the null that ends it; each sync's own result.
    if (!settings.isEmpty()) {
        Result set(PQgetResult(conn));
        if (set.isNull() || !readToSync(conn))
            return exitOnFailure();
    }
    // The reads must follow the sends exactly. For A with syncAfter, then B and C, they are: A,
    // null, sync, B, null, C, null, sync. If B fails, C still yields a result, marked as skipped,
    // so results[i] belongs to queries[i].
    for (size_t i = 0; i < queries.size(); ++i) {
        Result result(PQgetResult(conn));
        if (result.isNull())
            return exitOnFailure();
        // The rows of a statement come in one result; the null after it ends the statement.
        Result end(PQgetResult(conn));
        if (!end.isNull())
            return exitOnFailure();
        results.push_back(std::move(result));
        if ((queries[i].syncAfter || i + 1 == queries.size()) && !readToSync(conn))
            return exitOnFailure();
    }
    PQexitPipelineMode(conn);
    return results;
}

QByteArray Connection::withSettings(const QByteArray& sql) {
    // Taken even if the caller never sends the text. "SET x = 1" pending before "BEGIN" gives "SET
    // x = 1; BEGIN".
    const QByteArray settings = std::exchange(deferred_, {});
    return settings.isEmpty() ? sql : settings + "; " + sql;
}

bool Connection::run(const char* sql, Result* failed) {
    // PQexec gives one result for the whole text: the last command's, or that of the one that
    // failed, after which the rest is not run.
    Result result(PQexec(conn_.get(), withSettings(sql).constData()));
    if (result.ok())
        return true;
    if (failed)
        *failed = std::move(result);
    return false;
}

Result Connection::prepare(const QByteArray& name, const QByteArray& sql, const std::vector<unsigned>& types) {
    return Result(PQprepare(conn_.get(), name.constData(), sql.constData(), int(types.size()), types.data()));
}

Result Connection::execPrepared(const QByteArray& name, const Parameters& parameters) {
    const Raw raw(parameters);
    return Result(PQexecPrepared(conn_.get(), name.constData(), int(parameters.size()), raw.values.data(),
                                 raw.lengths.data(), nullptr, 0));
}

// The name must stand for one SQL text on a connection: if it is already prepared, the earlier
// statement is the one that runs.
Result Connection::prepareAndExec(const QByteArray& name, const QByteArray& sql, const std::vector<unsigned>& types,
                                  const Parameters& parameters) {
    pg_conn* conn = conn_.get();
    const QByteArray settings = std::exchange(deferred_, {});
    const Raw raw(parameters);
    if (!PQenterPipelineMode(conn))
        return Result();
    // Each in a group of its own, so that a statement prepared already is still run.
    const bool sent = (settings.isEmpty() ||
                       (PQsendQueryParams(conn, settings.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                        PQpipelineSync(conn))) &&
                      PQsendPrepare(conn, name.constData(), sql.constData(), int(types.size()), types.data()) &&
                      PQpipelineSync(conn) &&
                      PQsendQueryPrepared(conn, name.constData(), int(parameters.size()), raw.values.data(),
                                          raw.lengths.data(), nullptr, 0) &&
                      PQpipelineSync(conn);
    Result prepared, answer;
    // Group 0 is the settings, 1 the preparing, 2 the run. Without settings counting starts at 1,
    // so the numbers keep their meaning.
    for (int group = settings.isEmpty() ? 1 : 0; sent && group < 3; ++group) {
        Result result(PQgetResult(conn));
        if (result.isNull())
            break;
        if (group == 1)
            prepared = std::move(result);
        else if (group == 2)
            answer = std::move(result);
        // The null that ends the statement, then its group's sync.
        if (!readToSync(conn))
            break;
    }
    // Fails when answers are still unread, for instance after a send that stopped halfway; the
    // connection cannot be used further.
    if (!PQexitPipelineMode(conn))
        close();
    constexpr char duplicatePrepared[] = "42P05";
    // Any other failure to prepare is the real cause, while the run after it would only report a
    // missing statement.
    if (!prepared.isNull() && !prepared.ok() && prepared.sqlstate() != duplicatePrepared)
        return prepared;
    return answer;
}

QString Connection::errorMessage() const {
    if (!conn_)
        return QStringLiteral("out of memory");
    // The wait was given up here and not by libpq, so libpq has no message for it.
    if (timedOut_)
        return QStringLiteral("timeout expired");
    return QString::fromUtf8(PQerrorMessage(conn_.get())).trimmed();
}

QByteArray Connection::errorSqlstate() const {
    // Useful after a failed open(), whose messages are verbose. A timeout has no code in its text
    // and gives 08006.
    const QByteArray state = sqlstateIn(errorMessage());
    return state.isEmpty() ? QByteArray(connectionFailure) : state;
}

QString Connection::option(const char* keyword) const {
    if (!conn_)
        return {};
    // libpq allocates this list anew for each call; the value is copied out before it is freed.
    PQconninfoOption* options = PQconninfo(conn_.get());
    const QString value = optionIn(options, keyword);
    PQconninfoFree(options);
    return value;
}

Transaction::~Transaction() {
    // Nothing is sent when BEGIN failed or commit() was called. The connection must outlive this
    // object.
    if (open_)
        connection_.run("ROLLBACK");
}

bool Transaction::begin(Result* failed) {
    open_ = connection_.run("BEGIN", failed);
    return open_;
}

bool Transaction::commit(Result* failed) {
    // Cleared before the outcome is known, so the destructor sends no ROLLBACK even when COMMIT
    // fails.
    open_ = false;
    return connection_.run("COMMIT", failed);
}

bool isConnectionString(const QString& name) {
    if (name.startsWith(QLatin1String("postgresql://")) || name.startsWith(QLatin1String("postgres://")))
        return true;
    // An equals sign is not enough, as a file name may hold one: "host=db1" parses, but
    // "data=x.db" does not, since data is no libpq keyword.
    if (!name.contains(QLatin1Char('=')))
        return false;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(name.toUtf8().constData(), &error);
    PQfreemem(error);
    PQconninfoFree(options);
    return options != nullptr;
}

Target describeTarget(const QString& conninfo) {
    char* error = nullptr;
    // Null when the string cannot be read; every value then comes from the defaults.
    PQconninfoOption* given = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    PQfreemem(error);
    PQconninfoOption* defaults = PQconndefaults(); // the environment's PG* variables
    const auto pick = [&](const char* keyword) {
        const QString value = optionIn(given, keyword);
        return value.isEmpty() ? optionIn(defaults, keyword) : value;
    };
    Target target{pick("host"), pick("port"), pick("dbname"), pick("user"), optionIn(given, "service")};
    if (target.host.isEmpty())
        target.host = pick("hostaddr");
    PQconninfoFree(given);
    PQconninfoFree(defaults);
    if (target.host.isEmpty())
        target.host = os::defaultHost();
    if (target.port.isEmpty())
        target.port = QStringLiteral("5432");
    if (target.user.isEmpty())
        target.user = data::system::userName();
    // Must come after the user is settled. "host=db1 user=app" with no PG* variables gives port
    // 5432 and dbname app.
    if (target.dbname.isEmpty())
        target.dbname = target.user;
    return target;
}

QString hidePassword(QString text, const QString& conninfo) {
    QStringList passwords;
    // Works on the raw text, so it also finds the password in a URI that libpq cannot parse. Both
    // spellings are masked: p%40ss in the URI also hides p@ss.
    static const QRegularExpression uriPassword(QStringLiteral("^postgres(?:ql)?://[^:@/?]*:([^@/?]*)@"));
    if (const QRegularExpressionMatch match = uriPassword.match(conninfo); match.hasMatch()) {
        passwords.append(match.captured(1));
        passwords.append(QUrl::fromPercentEncoding(match.captured(1).toUtf8()));
    }
    char* error = nullptr;
    PQconninfoOption* given = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    PQfreemem(error);
    passwords.append(optionIn(given, "password"));
    PQconninfoFree(given);
    for (const QString& password : std::as_const(passwords)) {
        // An empty search text would match between all characters and fill the message with masks.
        if (!password.isEmpty())
            text.replace(password, QStringLiteral("****"));
    }
    return text;
}

QByteArray sqlstateIn(const QString& message) {
    // Not anchored to the start, because libpq may put its own words about the server before the
    // severity.
    static const QRegularExpression verbose(QStringLiteral("[A-Z]+:  ([0-9A-Z]{5}): "));
    const QRegularExpressionMatch match = verbose.match(message);
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

} // namespace vesk::pq
