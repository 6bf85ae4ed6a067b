#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct pg_conn;
struct pg_result;

// Thin owners of libpq's connection and result, movable and not copyable, and the few calls the program makes.
namespace vesk::pq {

// How long a statement waits for another session's lock before the server gives up on it.
inline constexpr int lockTimeoutMs = 5000;
// How long a connection may take to come up when the connection string sets no connect_timeout.
inline constexpr int defaultConnectTimeoutS = 15;

// SQLSTATE of a failure that has none from the server: the connection is gone or never came.
inline constexpr char connectionFailure[] = "08006";

// A statement's parameters, as text; nullopt is NULL.
using Parameters = std::vector<std::optional<QByteArray>>;

class Result {
public:
    Result() = default;
    explicit Result(pg_result* result);

    bool isNull() const { return !result_; }
    pg_result* handle() const { return result_.get(); }
    // PGRES_COMMAND_OK or PGRES_TUPLES_OK (or a single row in single-row mode).
    bool ok() const;
    QByteArray sqlstate() const;
    QString errorMessage() const;

    int rows() const;
    bool isNull(int row, int column) const;
    QByteArray value(int row, int column) const;
    QString text(int row, int column) const { return QString::fromUtf8(value(row, column)); }
    // Rows a DELETE or UPDATE touched.
    int affected() const;

private:
    struct Clear {
        void operator()(pg_result* result) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
};

class Connection {
public:
    // Connects to a server named by a URI or a keyword string; a password, when given, overrides any in it. libpq's
    // environment variables, service and password files apply as libpq applies them. A failure to connect keeps the
    // server's SQLSTATE, which errorSqlstate() reads back.
    bool open(const QString& conninfo, const QByteArray& password = {});
    void close() { conn_.reset(); }

    bool isOpen() const { return conn_ != nullptr; }
    // Open, and not found broken by the last call.
    bool isUp() const;
    pg_conn* handle() const { return conn_.get(); }

    // The server asked for a password that was not there; the last attempt sent one.
    bool neededPassword() const { return neededPassword_; }
    bool usedPassword() const { return usedPassword_; }

    // Runs one statement. Parameters go as text, of the type their place in the statement asks for.
    Result exec(const QByteArray& sql, const Parameters& parameters = {});
    // Runs statements with no parameters, their rows unread.
    bool run(const char* sql, Result* failed = nullptr);
    // A statement prepared once under a name, its parameters of the types given (0: as their place asks), then run
    // by that name.
    Result prepare(const QByteArray& name, const QByteArray& sql, const std::vector<unsigned>& types);
    Result execPrepared(const QByteArray& name, const Parameters& parameters);
    // Prepares a statement and runs it, in one round trip.
    Result prepareAndExec(const QByteArray& name, const QByteArray& sql, const std::vector<unsigned>& types,
                          const Parameters& parameters);

    // Statements sent together and answered together, in one round trip (libpq's pipeline mode). A statement
    // marked syncAfter ends a group: a failure skips the rest of its group only. One result per statement, in
    // order; a skipped one is not ok() and has no SQLSTATE of its own. Empty when the connection fails.
    struct Query {
        QByteArray sql;
        Parameters parameters;
        bool syncAfter = false;
    };
    std::vector<Result> pipeline(const std::vector<Query>& queries);

    // Settings (SET statements) sent with the first statement after this call, instead of on a round trip of
    // their own; withSettings() puts them before a simple query's text.
    void deferSettings(const QByteArray& settings) { deferred_ = settings; }
    // The text to send as a simple query, with any deferred settings before it, which it takes.
    QByteArray withSettings(const QByteArray& sql);

    QString errorMessage() const;
    // SQLSTATE of the message the connection last failed with, or connectionFailure.
    QByteArray errorSqlstate() const;
    // A connection's own setting (host, port, dbname, user, sslmode, ...), as libpq resolved it.
    QString option(const char* keyword) const;

private:
    struct Finish {
        void operator()(pg_conn* conn) const;
    };
    std::unique_ptr<pg_conn, Finish> conn_;
    QByteArray deferred_;
    bool neededPassword_ = false;
    bool usedPassword_ = false;
    bool timedOut_ = false;
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection)
        : connection_(connection) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begin(Result* failed);
    bool commit(Result* failed);

private:
    Connection& connection_;
    bool open_ = false;
};

// Whether a store name is a server's connection: a postgresql:// or postgres:// URI, or libpq's keyword form.
bool isConnectionString(const QString& name);

// The values a connection string gives, completed by libpq's defaults and environment; never the password.
struct Target {
    QString host, port, dbname, user;
    QString service; // as given; what it stands for is read at connection time
};
Target describeTarget(const QString& conninfo);

// A text with any password that the connection string holds (in its URI's user part or as a keyword) masked: libpq
// quotes parts of a string it cannot read in its messages.
QString hidePassword(QString text, const QString& conninfo);

// SQLSTATE at the start of a message written with PQERRORS_VERBOSE ("FATAL:  28P01: ..."), or empty.
QByteArray sqlstateIn(const QString& message);

} // namespace vesk::pq
