/*
 * Serves a record source as a cursor in one of two modes and writes changes back to the clients
 * table. Reading goes through the SQLite handle borrowed from the Qt connection, while Delete()
 * and Update() run QSqlQuery on that same connection. In cached mode loadAll() fills rows_ with a
 * first batch and a timer drives readMore() until the statement is done; in probe mode probe()
 * replaces probed_. current() hides which of the two holds the row. Writes match a row by the
 * values it was read with, so a change made elsewhere meanwhile is reported, not overwritten.
 */
#include "recordset.h"

#include "code.h"
#include "names.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <sqlite3.h>

#include <climits>

namespace vesk::data {

namespace {

// Doubling the inner quotes keeps the whole name one SQL identifier: a"b becomes "a""b".
QString quoted(const QString& identifier) {
    return QLatin1Char('"') + QString(identifier).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// The order is a contract: rowOf() and TextReuse::row() read rowid from column 0 and code, name
// and state from columns 1 to 3.
QString selectList() {
    return QStringLiteral("rowid, %1, %2, %3").arg(CLICOD, CLINOM, CLIES);
}

// Rows read before load() returns: enough for the first screen of the grid.
constexpr int firstRows = 128;
// Longest step of the reading that follows, so that the window stays responsive.
constexpr qint64 stepBudgetNs = 4'000'000;
constexpr int firstStepDelayMs = 1;

// A value as Qt's SQLite driver hands it over, so that both ways of reading agree.
QVariant valueOf(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(statement, column));
    case SQLITE_NULL:
        // A null variant that still carries the QString type; isNull() is true for it, so bind()
        // sends it back as NULL.
        return QVariant(QMetaType::fromType<QString>());
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                          sqlite3_column_bytes(statement, column));
    default: {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        // The length is asked for after the conversion to UTF-8 above, so it counts the bytes of
        // that form.
        return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
    }
    }
}

Row rowOf(sqlite3_stmt* statement) {
    return {sqlite3_column_int64(statement, 0), valueOf(statement, 1), valueOf(statement, 2), valueOf(statement, 3)};
}

// While a source is read, a text equal to the one above it in the same column shares its copy: twins mostly
// repeat the name, and states are a few letters.
class TextReuse {
public:
    // Compares the raw UTF-8 before decoding, so a repeated text costs neither a conversion nor a
    // new string: the returned QVariant shares the earlier QString's data. A value that is not
    // text leaves the remembered one alone, so in "Ana", NULL, "Ana" the third row still shares
    // with the first.
    QVariant value(sqlite3_stmt* statement, int column) {
        if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
            return valueOf(statement, column);
        const QByteArrayView text(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                  sqlite3_column_bytes(statement, column));
        Last& last = last_[column];
        if (!last.value.isValid() || last.bytes != text) {
            // A deep copy is needed, since SQLite's buffer is only good until the next step of the
            // statement.
            last.bytes = text.toByteArray();
            last.value = QString::fromUtf8(text);
        }
        return last.value;
    }
    Row row(sqlite3_stmt* statement) {
        return {sqlite3_column_int64(statement, 0), value(statement, 1), value(statement, 2), value(statement, 3)};
    }

private:
    struct Last {
        QByteArray bytes;
        QVariant value;
    };
    // Indexed by result column; row() uses entries 1 to 3, as the rowid in column 0 is read
    // directly.
    Last last_[4];
};

// Parameter indexes start at 1, as in SQLite. Types other than integers and doubles are bound as
// their text.
int bind(sqlite3_stmt* statement, int index, const QVariant& value) {
    if (value.isNull())
        return sqlite3_bind_null(statement, index);
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
        return sqlite3_bind_int64(statement, index, value.toLongLong());
    case QMetaType::Double:
        return sqlite3_bind_double(statement, index, value.toDouble());
    default: {
        const QString text = value.toString();
        // The size is in bytes, so three UTF-16 units give 6. SQLITE_TRANSIENT makes SQLite take
        // its own copy, because text is gone when this function returns.
        return sqlite3_bind_text16(statement, index, text.utf16(), int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
    }
    }
}

// The engine's last error on a connection, told the way Qt's driver tells it.
Status engineError(sqlite3* db) {
    return Status::fromSqlError(QSqlError(QString(), QString::fromUtf8(sqlite3_errmsg(db)), QSqlError::StatementError,
                                          QString::number(sqlite3_extended_errcode(db))));
}

// Matches the client record a row was read from: same rowid and same shown values (NULL-safe).
QString sameRecord() {
    // IS is used rather than = because NULL = NULL is not true in SQL, and a client with an empty
    // name or state column would then never match.
    return QStringLiteral("rowid = ? AND %1 IS ? AND %2 IS ? AND %3 IS ?").arg(CLICOD, CLINOM, CLIES);
}

// Fills the four placeholders of sameRecord() by position, so the order must stay the same in
// both. Values for earlier placeholders, such as the new value in an UPDATE, have to be added
// before this call.
void bindRecord(QSqlQuery& query, const Row& row) {
    query.addBindValue(row.rowid);
    query.addBindValue(row.code);
    query.addBindValue(row.name);
    query.addBindValue(row.state);
}

Status rowChanged() {
    return {Status::Code::RowChanged,
            QStringLiteral("Otro programa ha cambiado o borrado este cliente desde que se leyó la lista. No se ha "
                           "hecho ningún cambio.")};
}

Status noCurrentRow() {
    return {Status::Code::NoCurrentRow, QStringLiteral("No hay ningún cliente seleccionado.")};
}

// A write transaction that rolls back unless committed. IMMEDIATE takes the write lock up front, so that a
// check made inside it still holds when the write commits.
class WriteTransaction {
public:
    explicit WriteTransaction(QSqlDatabase db)
        : db_(std::move(db)) {}
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    // After a failed commit() open_ is still true, so that case is rolled back here as well.
    ~WriteTransaction() {
        if (open_)
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    }

    Status begin() {
        QSqlQuery query(db_);
        if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return Status::fromSqlError(query.lastError());
        open_ = true;
        return {};
    }

    Status commit() {
        QSqlQuery query(db_);
        if (!query.exec(QStringLiteral("COMMIT")))
            return Status::fromSqlError(query.lastError());
        open_ = false;
        return {};
    }

private:
    QSqlDatabase db_;
    bool open_ = false;
};

} // namespace

QLatin1StringView fieldName(Field field) {
    switch (field) {
    case Field::Code:
        return CLICOD;
    case Field::Name:
        return CLINOM;
    case Field::State:
        return CLIES;
    }
    Q_UNREACHABLE();
}

const QVariant& Row::value(Field field) const {
    switch (field) {
    case Field::Code:
        return code;
    case Field::Name:
        return name;
    case Field::State:
        return state;
    }
    Q_UNREACHABLE();
}

Recordset::Recordset(QString connectionName, QString recordSource, Mode mode, QObject* parent)
    : QObject(parent)
    , connectionName_(std::move(connectionName))
    , recordSource_(std::move(recordSource))
    , mode_(mode)
    , readTimer_(new QTimer(this)) {
    readTimer_->setTimerType(Qt::PreciseTimer);
    connect(readTimer_, &QTimer::timeout, this, &Recordset::readMore);
}

Recordset::~Recordset() {
    releaseStatements();
}

// Borrows the engine's handle from the Qt driver and keeps it until releaseStatements(). The
// lookup passes false so that it does not open a closed connection, and the type name is checked
// before the cast, as other drivers return handles of other types. status is written only on
// failure.
sqlite3* Recordset::handle(Status& status) {
    if (!db_) {
        const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        const QVariant handle = db.isOpen() ? db.driver()->handle() : QVariant();
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            db_ = *static_cast<sqlite3* const*>(handle.constData());
        if (!db_)
            status = {Status::Code::Engine, QStringLiteral("La conexión con la base de datos no está abierta.")};
    }
    return db_;
}

// Forgetting db_ as well makes the next load or probe look the handle up again, so a connection
// that was closed and reopened is not used through its old pointer. The rows already read stay.
void Recordset::releaseStatements() {
    endReading();
    for (sqlite3_stmt* statement : std::as_const(probes_))
        sqlite3_finalize(statement);
    probes_.clear();
    db_ = nullptr;
}

// Forgets a pending edit and an earlier failed search even when the reading that follows fails.
Status Recordset::load() {
    pending_.reset();
    noMatch_ = false;
    if (mode_ == Mode::Probe)
        return MoveFirst();
    return loadAll();
}

// The new rows go to a local list first, so a failed prepare or first batch leaves the previous
// rows and position in place. What remains of an earlier reading is abandoned either way.
Status Recordset::loadAll() {
    endReading();
    Status status;
    sqlite3* db = handle(status);
    if (!db)
        return status;
    const QByteArray sql = QStringLiteral("SELECT %1 FROM %2").arg(selectList(), quoted(recordSource_)).toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &reading_, nullptr) != SQLITE_OK) {
        // The error is taken before endReading() finalizes the statement.
        status = engineError(db);
        endReading();
        return status;
    }

    QList<Row> rows;
    bool done = false;
    // A budget of 0 means no time limit; here only the row count bounds the batch. A source of
    // exactly 128 rows comes back with done still false, and the first readMore() then finds the
    // end.
    status = readRows(rows, firstRows, 0, done);
    if (!status.ok() || done)
        endReading(); // the statement is finalized here, releasing the read lock
    if (!status.ok())
        return status;

    rows_ = std::move(rows);
    // Set directly and not through setPosition(), which would stay silent when the index is
    // unchanged although the rows are new.
    position_ = rows_.isEmpty() ? -1 : 0;
    emit rowsReset();
    emit currentChanged();
    // The first step waits a moment, so that the window can paint the first rows before it.
    if (reading_)
        readTimer_->start(firstStepDelayMs);
    return {};
}

// Steps the open statement and appends to rows until the source ends, maxRows is reached or the
// time is used up; only the first of these sets done. On an error the rows gathered so far remain
// in the list, and the callers discard them.
Status Recordset::readRows(QList<Row>& rows, int maxRows, qint64 budgetNs, bool& done) {
    QElapsedTimer clock;
    clock.start();
    TextReuse texts;
    done = false;
    for (int n = 0; n < maxRows; ++n) {
        const int rc = sqlite3_step(reading_);
        if (rc == SQLITE_DONE) {
            done = true;
            return {};
        }
        // A failed step must not pass for the last row: the list would come back shorter.
        if (rc != SQLITE_ROW)
            return engineError(sqlite3_db_handle(reading_));
        rows.append(texts.row(reading_));
        // The clock is read only once every 256 rows (n = 255, 511 and so on) to keep its cost
        // down, so a step can run somewhat past its budget. The row was appended before this test,
        // so stopping here loses nothing.
        if (budgetNs > 0 && n % 256 == 255 && clock.nsecsElapsed() > budgetNs)
            break;
    }
    return {};
}

void Recordset::readMore() {
    if (!reading_)
        return;
    QList<Row> more;
    bool done = false;
    const Status status = readRows(more, INT_MAX, stepBudgetNs, done);
    // Closed before any signal goes out, so that slots see isReading() false once the last rows
    // arrive.
    if (!status.ok() || done)
        endReading();
    if (!status.ok()) {
        dropRows();
        emit readFailed(status);
        return;
    }
    // From the second step on the timer fires as soon as the event loop is free. If endReading()
    // has stopped it, setting the interval does not start it again.
    readTimer_->setInterval(0);
    if (!more.isEmpty()) {
        rows_.append(std::move(more));
        emit rowsAppended();
    }
}

// Does in one go what readMore() would do in steps, with no limit on time. It returns at once when
// nothing is being read, which is also the case in probe mode. Errors go to the caller instead of
// through readFailed.
Status Recordset::finishReading() {
    if (!reading_)
        return {};
    QList<Row> more;
    bool done = false;
    const Status status = readRows(more, INT_MAX, 0, done);
    endReading();
    if (!status.ok()) {
        dropRows();
        return status;
    }
    if (!more.isEmpty()) {
        rows_.append(std::move(more));
        emit rowsAppended();
    }
    return {};
}

// Can be called at any time, as finalizing a null statement does nothing. It keeps rows_ as they
// are.
void Recordset::endReading() {
    readTimer_->stop();
    sqlite3_finalize(reading_);
    reading_ = nullptr;
}

void Recordset::dropRows() {
    pending_.reset();
    rows_.clear();
    position_ = -1;
    emit rowsReset();
    emit currentChanged();
}

// Runs a one-row query whose condition text is also the key of its prepared statement, so values
// must go in as parameters, not into the text. Finding no row is no error: noMatch_ is set and
// probed_ keeps the previous row.
Status Recordset::probe(const QString& where, const QVariantList& values) {
    Status status;
    sqlite3* db = handle(status);
    if (!db)
        return status;
    sqlite3_stmt*& statement = probes_[where];
    if (!statement) {
        const QByteArray sql = QStringLiteral("SELECT %1 FROM %2 %3 ORDER BY rowid LIMIT 1")
                                   .arg(selectList(), quoted(recordSource_), where)
                                   .toUtf8();
        if (sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK) {
            status = engineError(db);
            sqlite3_finalize(statement);
            // The lookup above inserted a null entry, which is taken out again so that the map
            // holds only usable statements.
            probes_.remove(where);
            return status;
        }
    }
    // Reset at once, whatever the outcome: a probe never stays open.
    const auto reset = qScopeGuard([statement] {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    });
    for (int i = 0; i < values.size(); ++i) {
        if (bind(statement, i + 1, values[i]) != SQLITE_OK)
            return engineError(db);
    }
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        // Set before setProbed() emits, so that slots reading NoMatch() get the new answer.
        noMatch_ = false;
        setProbed(rowOf(statement));
    } else if (rc == SQLITE_DONE) {
        noMatch_ = true;
    } else {
        return engineError(db);
    }
    return {};
}

void Recordset::setProbed(std::optional<Row> row) {
    probed_ = std::move(row);
    emit currentChanged();
}

Status Recordset::MoveFirst() {
    if (mode_ == Mode::Cached) {
        setPosition(rows_.isEmpty() ? -1 : 0);
        return {};
    }
    Status status = probe(QString(), {});
    if (status.ok() && noMatch_) {
        // An empty source: no current row.
        noMatch_ = false;
        setProbed(std::nullopt);
    }
    return status;
}

// Makes the first matching row current, or sets noMatch_ and leaves the current row where it was.
// Probe mode asks the database, cached mode scans rows_.
Status Recordset::FindFirst(QStringView criterion) {
    const std::optional<double> code = parseCodeCriterion(criterion);
    if (!code)
        return {Status::Code::BadCriterion,
                QStringLiteral("Criterio de búsqueda no válido: «%1». Se esperaba «clicod = número».")
                    .arg(criterion.toString())};

    if (mode_ == Mode::Probe)
        return probe(QStringLiteral("WHERE %1 = ?").arg(CLICOD), {codeValue(*code)});
    // Without the remaining rows, a client further down the source would be reported as not found.
    if (Status read = finishReading(); !read.ok())
        return read;

    for (int i = 0; i < rows_.size(); ++i) {
        const QVariant& value = rows_[i].code;
        const bool numeric = value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
        // Codes are compared as doubles, so an integer 12 and a real 12.0 both meet "clicod = 12".
        // Codes stored as text or NULL are passed over.
        if (numeric && value.toDouble() == *code) {
            noMatch_ = false;
            setPosition(i);
            return {};
        }
    }
    noMatch_ = true;
    return {};
}

const Row* Recordset::current() const {
    if (mode_ == Mode::Probe)
        return probed_ ? &*probed_ : nullptr;
    return position_ >= 0 ? &rows_[position_] : nullptr;
}

QVariant Recordset::value(Field field) const {
    const Row* row = current();
    return row ? row->value(field) : QVariant();
}

// Ignores an index outside -1 to the last row. A real move discards the pending edit, while
// setting the same position again keeps it and emits nothing.
void Recordset::setPosition(int position) {
    if (position < -1 || position >= rows_.size() || position == position_)
        return;
    pending_.reset();
    position_ = position;
    emit currentChanged();
}

Status Recordset::Delete() {
    // No write while this connection still reads: its lock would outlast the reading.
    if (Status read = finishReading(); !read.ok())
        return read;
    // Fetched only after finishReading(), which can append to rows_ and so move the rows a pointer
    // refers to.
    const Row* row = current();
    if (!row)
        return noCurrentRow();

    QSqlQuery query(QSqlDatabase::database(connectionName_, false));
    if (!query.prepare(QStringLiteral("DELETE FROM %1 WHERE %2").arg(quoted(CLIENTES), sameRecord())))
        return Status::fromSqlError(query.lastError());
    bindRecord(query, *row);
    if (!query.exec())
        return Status::fromSqlError(query.lastError());
    // Zero rows means that the record is gone or that one of its shown values differs from what
    // was read.
    if (query.numRowsAffected() != 1)
        return rowChanged();

    pending_.reset();
    if (mode_ == Mode::Probe) {
        setProbed(std::nullopt);
    } else {
        rows_.removeAt(position_);
        // The row that followed becomes current, or the new last one: deleting index 4 of five
        // rows gives min(4, 3) = 3, and deleting the only row gives -1.
        position_ = qMin(position_, int(rows_.size()) - 1);
        emit rowsReset();
        emit currentChanged();
    }
    return {};
}

Status Recordset::Edit(Field field, const QVariant& value) {
    const Row* row = current();
    if (!row)
        return noCurrentRow();
    // Keeps a copy of the whole row, so Update() still has the values to match against even if the
    // rows change in between. A second Edit() before Update() replaces the first.
    pending_ = PendingEdit{*row, field, value};
    return {};
}

Status Recordset::Update() {
    if (!pending_)
        return {};
    // Taken out first, so the edit is forgotten on every path below, and the copy survives
    // finishReading() dropping the rows.
    const PendingEdit edit = *std::exchange(pending_, std::nullopt);
    if (Status read = finishReading(); !read.ok())
        return read;

    // The lambda bounds the transaction's life: on failure the queries are destroyed first, then
    // the rollback runs, and only after that do slots of currentChanged read again.
    const Status status = [&]() -> Status {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        WriteTransaction transaction(db);
        if (Status begun = transaction.begin(); !begun.ok())
            return begun;

        if (edit.field == Field::Code) {
            QSqlQuery check(db);
            check.setForwardOnly(true);
            if (!check.prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ? LIMIT 1").arg(quoted(CLIENTES), CLICOD)))
                return Status::fromSqlError(check.lastError());
            check.addBindValue(edit.value);
            if (!check.exec())
                return Status::fromSqlError(check.lastError());
            if (check.next())
                return {Status::Code::CodeTaken,
                        QStringLiteral("Ese Cliente ya existe, debe debe elegir otro número de cliente")};
            // next() returns false both for no row and for an error, so the error has to be ruled
            // out before the code counts as free.
            if (check.lastError().isValid())
                return Status::fromSqlError(check.lastError());
            check.finish();
        }

        QSqlQuery update(db);
        const QString sql =
            QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3").arg(quoted(CLIENTES), fieldName(edit.field), sameRecord());
        if (!update.prepare(sql))
            return Status::fromSqlError(update.lastError());
        update.addBindValue(edit.value);
        bindRecord(update, edit.original);
        if (!update.exec())
            return Status::fromSqlError(update.lastError());
        if (update.numRowsAffected() != 1)
            return rowChanged();
        return transaction.commit();
    }();

    if (!status.ok())
        emit currentChanged(); // bound fields show the stored value again
    return status;
}

} // namespace vesk::data
