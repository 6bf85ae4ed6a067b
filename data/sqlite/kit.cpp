/*
 * Wraps SQLite's connection, statement and transaction in owners that release them on destruction.
 * Every way of opening a Connection ends in openWith, which goes through fileUri and applies the
 * same settings; a Statement is then prepared on it, bound, stepped and read by column. Failures
 * come back as SQLite result codes, not exceptions, so callers must check them. Two free functions
 * tell a file's kind from its first bytes and compare paths.
 */
#include "data/sqlite/kit.h"

#include <QDir>

#include <QUrl>

#include <sqlite3.h>

#include <utility>

namespace vesk::sqlite {

Connection::~Connection() {
    close();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

int Connection::open(const QString& path) {
    return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
}

// Without SQLite's own mutex on the connection, two threads must not use it, or its statements, at
// the same time.
int Connection::openForOneThread(const QString& path) {
    return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

int Connection::create(const QString& path) {
    return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
}

int Connection::openReadOnly(const QString& path) {
    return openWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
}

// Reopening closes the former handle first. A failed open usually still leaves a handle in db_,
// which is kept so that errorCode() and errorMessage() can tell why; close() or the destructor
// releases it.
int Connection::openWith(const QString& path, int flags) {
    close();
    const QByteArray uri = fileUri(path);
    // The flag makes a failure of the open itself report its extended code; the call after success
    // covers the later ones.
    const int rc = sqlite3_open_v2(uri.constData(), &db_, flags | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busyTimeoutMs);
    }
    return rc;
}

void Connection::close() {
    // Statements are owned elsewhere and finalized first; v2 keeps the handle until they are.
    sqlite3_close_v2(std::exchange(db_, nullptr));
}

int Connection::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

// With no handle, SQLite has nowhere to keep an error, so out of memory is reported; a connection
// never opened, or already closed, reads the same.
int Connection::errorCode() const {
    return db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
}

QString Connection::errorMessage() const {
    return QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_NOMEM));
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// The former statement is finalized and its pointer cleared first, so after a failed prepare stmt_
// is null, not stale. The length is passed, so sql needs no terminating zero.
int Statement::prepare(const Connection& connection, QByteArrayView sql, bool persistent) {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    return sqlite3_prepare_v3(connection.handle(), sql.data(), int(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
}

int Statement::bindNull(int index) {
    return sqlite3_bind_null(stmt_, index);
}

int Statement::bindInt64(int index, qint64 value) {
    return sqlite3_bind_int64(stmt_, index, value);
}

int Statement::bindDouble(int index, double value) {
    return sqlite3_bind_double(stmt_, index, value);
}

int Statement::bindText(int index, QStringView text) {
    // The length is in bytes, not characters: "abc" passes 6. SQLite copies the text at once,
    // which bind() relies on, as the string it passes is a temporary.
    return sqlite3_bind_text16(stmt_, index, text.utf16(), int(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
}

int Statement::bindUtf8(int index, QByteArrayView utf8) {
    // A non-null pointer even for the empty text, which would otherwise bind as NULL.
    return sqlite3_bind_text64(stmt_, index, utf8.isNull() ? "" : utf8.data(), sqlite3_uint64(utf8.size()),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bindBlob(int index, QByteArrayView bytes) {
    // A null pointer would bind as NULL; a zeroblob of length 0 keeps an empty blob distinct from
    // it.
    if (bytes.isEmpty())
        return sqlite3_bind_zeroblob(stmt_, index, 0);
    return sqlite3_bind_blob64(stmt_, index, bytes.data(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
}

// Parameters count from 1, while the column readers count from 0. A type without a case of its own
// is stored as its text.
int Statement::bind(int index, const QVariant& value) {
    if (value.isNull())
        return bindNull(index);
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Bool:
        return bindInt64(index, value.toLongLong());
    case QMetaType::Double:
        return bindDouble(index, value.toDouble());
    case QMetaType::QByteArray:
        return bindBlob(index, value.toByteArray());
    default:
        return bindText(index, value.toString());
    }
}

int Statement::step() {
    return sqlite3_step(stmt_);
}

// Resetting alone keeps the bound values; clearing them makes a parameter left unbound in the next
// run NULL rather than the previous run's value.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

int Statement::columnType(int column) const {
    return sqlite3_column_type(stmt_, column);
}

qint64 Statement::columnInt64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::columnDouble(int column) const {
    return sqlite3_column_double(stmt_, column);
}

QByteArrayView Statement::columnUtf8(int column) const {
    // The text is fetched before its size, because fetching may convert the value and change its
    // length. The view points into SQLite's memory and lasts only until the next step, reset or
    // finalize, or a conversion of that column.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return {text, sqlite3_column_bytes(stmt_, column)};
}

QByteArrayView Statement::columnBlob(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    return {bytes, sqlite3_column_bytes(stmt_, column)};
}

Transaction::~Transaction() {
    if (open_)
        connection_.exec("ROLLBACK");
}

int Transaction::begin() {
    // Takes the write lock at once, so a competing writer is met here, before any work is done,
    // and not at the first write.
    const int rc = connection_.exec("BEGIN IMMEDIATE");
    open_ = rc == SQLITE_OK;
    return rc;
}

int Transaction::commit() {
    // When a failed COMMIT has already ended the transaction, autocommit is on again and open_
    // becomes false, so the destructor sends no second ROLLBACK.
    const int rc = connection_.exec("COMMIT");
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY): the destructor rolls it back then.
    open_ = rc != SQLITE_OK && !sqlite3_get_autocommit(connection_.handle());
    return rc;
}

QByteArray fileUri(const QString& path) {
    const QUrl url = QUrl::fromLocalFile(path);
    // Encoding keeps characters such as ? and # part of the file name; bare, SQLite would read
    // them as the start of the URI's query or fragment.
    if (url.host().isEmpty())
        return url.toString(QUrl::FullyEncoded).toUtf8();
    // file:////servidor/carpeta/clientes.mdb: an empty authority, and the UNC path whole.
    return "file://" + QUrl::toPercentEncoding(QStringLiteral("//") + url.host() + url.path(QUrl::FullyDecoded), "/");
}

FileKind fileKind(QByteArrayView head) {
    if (head.isEmpty())
        return FileKind::Empty;
    // The length is explicit so that the zero byte closing the header is compared too.
    if (head.startsWith(QByteArrayView("SQLite format 3\0", 16)))
        return FileKind::Sqlite;
    // The signature fills bytes 4 to 18, hence the 19 bytes needed; a shorter head leaves it empty
    // and ends as Other.
    const QByteArrayView signature = head.size() >= 19 ? head.sliced(4, 15) : QByteArrayView();
    if (signature == "Standard Jet DB" || signature == "Standard ACE DB")
        return FileKind::Access;
    return FileKind::Other;
}

QVariant Statement::columnVariant(int column) const {
    // The type is asked before any value is read, since a conversion by a column reader would make
    // it unreliable. Text and blobs are copied, so the result outlives the row.
    switch (columnType(column)) {
    case SQLITE_INTEGER:
        return columnInt64(column);
    case SQLITE_FLOAT:
        return columnDouble(column);
    case SQLITE_TEXT:
        return QString::fromUtf8(columnUtf8(column));
    case SQLITE_BLOB:
        return columnBlob(column).toByteArray();
    default:
        return {};
    }
}

// Compares the paths as text without looking at the disk: on Windows C:\Datos\a.mdb equals
// c:/datos/./A.mdb, but a link and its target differ.
bool sameFile(const QString& a, const QString& b) {
#ifdef _WIN32
    constexpr Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity sensitivity = Qt::CaseSensitive;
#endif
    return QDir::cleanPath(QDir::fromNativeSeparators(a))
               .compare(QDir::cleanPath(QDir::fromNativeSeparators(b)), sensitivity) == 0;
}

} // namespace vesk::sqlite
