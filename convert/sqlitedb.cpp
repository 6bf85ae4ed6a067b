/*
 * Wraps SQLite's C interface for code that works with Value: Statement prepares, binds, steps and
 * reads columns, and two free functions run plain SQL and fetch the last error. The constructor
 * does not report failure, so prepared() must be checked before anything else is called. To run a
 * statement again, call reset and then bind anew.
 */
#include "sqlitedb.h"

#include <sqlite3.h>

namespace vesk::convert {

Statement::Statement(sqlite3* db, const QString& sql) {
    const QByteArray text = sql.toUtf8();
    // The null last argument drops the rest of the text, so only the first statement in sql is
    // compiled.
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

bool Statement::bind(int index, const Value& value) {
    int rc = SQLITE_OK;
    switch (value.kind) {
    case Value::Kind::Null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
    case Value::Kind::Integer:
        rc = sqlite3_bind_int64(stmt_, index, value.integer);
        break;
    case Value::Kind::Real:
        rc = sqlite3_bind_double(stmt_, index, value.real);
        break;
    case Value::Kind::Text:
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the Value may change or go away
        // before step.
        rc = sqlite3_bind_text64(stmt_, index, value.bytes.constData(), sqlite3_uint64(value.bytes.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    case Value::Kind::Blob:
        // An empty blob needs a non-null pointer, or SQLite stores NULL.
        rc = value.bytes.isEmpty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                   : sqlite3_bind_blob64(stmt_, index, value.bytes.constData(),
                                                         sqlite3_uint64(value.bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    return rc == SQLITE_OK;
}

int Statement::step() {
    return sqlite3_step(stmt_);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings; clearing them makes a parameter not bound again NULL
    // instead of the previous row's value.
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

Value Statement::column(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
        return Value::fromInteger(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
        return Value::fromReal(sqlite3_column_double(stmt_, index));
    case SQLITE_TEXT: {
        // The pointer is fetched before the size, because fetching the text may convert it and
        // change its length.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return Value::fromText(QByteArray(text, sqlite3_column_bytes(stmt_, index)));
    }
    case SQLITE_BLOB: {
        // For an empty blob SQLite returns a null pointer with size 0, which gives an empty array;
        // the value is still a Blob, not Null.
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
        return Value::fromBlob(QByteArray(blob, sqlite3_column_bytes(stmt_, index)));
    }
    default:
        return Value::null();
    }
}

bool execute(sqlite3* db, const QString& sql, QString* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // SQLite may leave message null, for instance when memory runs out, hence the second source of
    // text.
    if (error)
        *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

QString lastError(sqlite3* db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}

} // namespace vesk::convert
