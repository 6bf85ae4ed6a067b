#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

// One small wrapper per SQLite resource. Each is movable and not copyable; every call returns SQLite's result
// code, and the connection's extended code and message tell the rest.
namespace vesk::sqlite {

// How long a statement waits for another program's lock before SQLite reports the database busy.
inline constexpr int busyTimeoutMs = 5000;

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens an existing file for reading and writing (for reading only if it is write-protected); a missing file
    // is an error, never created.
    int open(const QString& path);
    // The same, for a connection that one thread at a time uses: SQLite then takes no lock of its own around each
    // call (sqlite3_interrupt may still come from any thread).
    int openForOneThread(const QString& path);
    // Creates a new file, for writing a store from scratch.
    int create(const QString& path);
    // Opens an existing file for reading only, as a source to copy from, for use by one thread.
    int openReadOnly(const QString& path);
    void close();

    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Runs statements that return no rows.
    int exec(const char* sql);

    int errorCode() const; // extended result code of the last call
    QString errorMessage() const;

private:
    int openWith(const QString& path, int flags);

    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // A statement kept for many runs is prepared as persistent.
    int prepare(const Connection& connection, QByteArrayView sql, bool persistent = false);
    bool isPrepared() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }

    // Parameters count from 1.
    int bindNull(int index);
    int bindInt64(int index, qint64 value);
    int bindDouble(int index, double value);
    int bindText(int index, QStringView text);
    int bindUtf8(int index, QByteArrayView utf8);
    int bindBlob(int index, QByteArrayView bytes);
    // NULL, integers, reals, byte arrays as blobs, anything else as text.
    int bind(int index, const QVariant& value);

    int step();
    // Ready to run again, with no parameter bound; releases any lock the statement held.
    void reset();

    // Columns count from 0.
    int columnCount() const;
    int columnType(int column) const;
    qint64 columnInt64(int column) const;
    double columnDouble(int column) const;
    QByteArrayView columnUtf8(int column) const;
    QByteArrayView columnBlob(int column) const;
    // The value as the program holds one: integer, real, text, bytes or null.
    QVariant columnVariant(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction that rolls back unless committed. BEGIN IMMEDIATE takes the write lock up front, so that a
// check made inside it still holds when the write commits.
class Transaction {
public:
    explicit Transaction(Connection& connection)
        : connection_(connection) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int begin();
    int commit();

private:
    Connection& connection_;
    bool open_ = false;
};

// A file's path as an SQLite file: URI, so that no character of the path is read as an option. A UNC path
// (\\servidor\carpeta\clientes.mdb) keeps its server in the path, since SQLite takes no authority but localhost.
QByteArray fileUri(const QString& path);

// Whether two names of a file, as SQLite and the program write them, are the same.
bool sameFile(const QString& a, const QString& b);

// What the first bytes of a file say it is.
enum class FileKind { Empty, Sqlite, Access, Other };
FileKind fileKind(QByteArrayView head);

} // namespace vesk::sqlite
