/*
 * Opens a clients database held in SQLite, checks that it has the columns and the rowid the
 * program relies on, and reads the duplicates view from it in blocks. open runs the checks in turn
 * and closes again on a refusal, so a store that stays open has passed them; clients_ then holds
 * the rowid's name that sameRecord puts into its SQL. The pass over the view runs on a second
 * connection to the same path, apart from the store's own statements. Those are prepared on first
 * use and must be dropped before their connection closes. Engine failures become a Status through
 * sqliteStatus.
 */
#include "data/sqlite/sqlitestore.h"

#include "data/code.h"
#include "data/names.h"
#include "data/outcome.h"
#include "data/rowblock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QThread>

#include <sqlite3.h>

#include <atomic>

namespace vesk::data {

namespace {

// The reader adds cells by position, so the order here is the order of the columns in a RowBlock.
// checkView prepares the same text, which makes its check cover exactly what the reader will run.
QString selectFromView() {
    return QStringLiteral("SELECT %1, %2, %3, %4 FROM %5")
        .arg(data::quoteIdentifier(ROWID), data::quoteIdentifier(CLICOD), data::quoteIdentifier(CLINOM),
             data::quoteIdentifier(CLIES), data::quoteIdentifier(VESK));
}

// One pass over VESK on a connection of its own, started by the store before it is handed over and finalized with
// the reader.
class SqliteRowReader : public RowReader {
public:
    Status start(const QString& path) {
        // Used by the reading thread alone, then closed on the window's once that thread has ended.
        if (connection_.openForOneThread(path) != SQLITE_OK)
            return sqliteStatus(connection_);
        // The reader's waits for a lock end when it is cancelled.
        sqlite3_busy_handler(connection_.handle(), &SqliteRowReader::busy, this);
        // Preparing can already meet a lock, since SQLite may have to read the schema first; that
        // is why the busy handler is in place before it.
        if (statement_.prepare(connection_, selectFromView().toUtf8()) != SQLITE_OK)
            return sqliteStatus(connection_);
        return {};
    }

    // Returns ok with done false when it merely pauses, at maxRows or past the budget: the
    // statement stays on its row and the next call goes on from there, holding the read lock in
    // between. With done true the statement is gone and the pass is over. On an error or a cancel,
    // the rows added so far stay in the block.
    Status read(RowBlock& block, int maxRows, qint64 budgetNs, bool& done) override {
        QElapsedTimer clock;
        clock.start();
        done = false;
        for (int n = 0; n < maxRows; ++n) {
            // An interrupt does nothing while no statement is running, so a cancel that comes
            // before the first step is caught only by this flag. Relaxed order is enough: no other
            // data is handed over with it.
            if (cancelled_.load(std::memory_order_relaxed))
                return outcome::cancelled();
            const int rc = statement_.step();
            if (rc == SQLITE_DONE) {
                done = true;
                statement_ = {}; // the read lock goes with the statement
                return {};
            }
            // A cancel can surface as an interrupted step or as a lock wait given up; asking the
            // flag first reports both as cancelled, not as an engine failure.
            if (rc != SQLITE_ROW)
                return cancelled_ ? outcome::cancelled() : sqliteStatus(connection_);
            for (int column = 0; column < RowBlock::columns; ++column)
                add(block, column);
            // The clock is looked at once in 256 rows, after rows 256, 512 and so on, so a call
            // with a smaller maxRows is bounded by its row count alone. A budget of zero or less
            // means no time limit.
            if (budgetNs > 0 && n % 256 == 255 && clock.nsecsElapsed() > budgetNs)
                break;
        }
        return {};
    }

    // Meant for a thread other than the reading one. The flag is set before the interrupt, so the
    // step that breaks off finds it already set. The reader must stay alive until this returns, as
    // the interrupt needs an open connection.
    void cancel() override {
        cancelled_ = true;
        sqlite3_interrupt(connection_.handle());
    }

private:
    // SQLite calls this while a lock is held elsewhere, with the number of earlier calls for the
    // same wait. Returning 1 tries again, 0 gives up with SQLITE_BUSY. With a timeout of 50, tries
    // 0 to 4 would sleep 10 ms each and try 5 would give up. A cancel is noticed after one sleep
    // at the latest.
    static int busy(void* self, int tries) {
        constexpr int stepMs = 10;
        if (static_cast<SqliteRowReader*>(self)->cancelled_ || tries * stepMs >= sqlite::busyTimeoutMs)
            return 0;
        QThread::msleep(stepMs);
        return 1;
    }

    // SQLite types each value, not each column, so the type is asked for cell by cell: one row may
    // hold its code as an integer and the next as text, and each is kept as it is.
    void add(RowBlock& block, int column) {
        switch (statement_.columnType(column)) {
        case SQLITE_INTEGER:
            return block.addInteger(statement_.columnInt64(column));
        case SQLITE_FLOAT:
            return block.addReal(statement_.columnDouble(column));
        case SQLITE_TEXT:
            return block.addText(statement_.columnUtf8(column));
        case SQLITE_BLOB:
            return block.addBlob(statement_.columnBlob(column));
        default:
            return block.addNull();
        }
    }

    // Declared before the statement so that it is destroyed after it: members go in reverse order,
    // and a statement must be finalized before its connection closes.
    sqlite::Connection connection_;
    sqlite::Statement statement_;
    std::atomic<bool> cancelled_{false};
};

} // namespace

Status sqliteStatus(int code, const QString& engineText) {
    // Tested on the whole extended code, before the mask below: 1032 & 0xff is 8, plain
    // SQLITE_READONLY, which would give the wrong explanation.
    if (code == SQLITE_READONLY_DBMOVED)
        return {Status::Code::ReadOnly,
                QStringLiteral("El archivo de la base de datos se ha borrado o movido mientras el programa lo tenía "
                               "abierto. No se ha hecho ningún cambio."),
                engineText};
    // The low byte of an extended code is its primary code, so one case serves a whole family:
    // SQLITE_IOERR_READ, 266, gives 10, SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return outcome::busy(engineText);
    case SQLITE_READONLY:
        return {Status::Code::ReadOnly,
                QStringLiteral("No se puede escribir en la base de datos: el archivo es de solo lectura."), engineText};
    case SQLITE_CANTOPEN: // with the file there, mostly the journal beside it
        return {Status::Code::ReadOnly,
                QStringLiteral("No se puede escribir en la base de datos: no se puede crear su diario en la carpeta "
                               "del archivo."),
                engineText};
    case SQLITE_FULL:
        return {Status::Code::Engine, QStringLiteral("El disco está lleno: no se ha podido guardar el cambio."),
                engineText};
    case SQLITE_IOERR:
        return {Status::Code::Engine, QStringLiteral("Error de lectura o escritura en el archivo de la base de datos."),
                engineText};
    case SQLITE_CORRUPT:
        return {Status::Code::NotDatabase, QStringLiteral("El archivo de la base de datos está dañado."), engineText};
    case SQLITE_NOTADB:
        return {Status::Code::NotDatabase, QStringLiteral("El archivo no es una base de datos SQLite."), engineText};
    case SQLITE_INTERRUPT:
        return outcome::cancelled(engineText);
    default:
        return {Status::Code::Engine, QStringLiteral("El motor de la base de datos ha rechazado la operación."),
                engineText};
    }
}

// The connection keeps only its latest error, so call this before anything else is run on it.
Status sqliteStatus(const sqlite::Connection& connection) {
    return sqliteStatus(connection.errorCode(), connection.errorMessage());
}

Status inspectDatabaseFile(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return {Status::Code::NoFile, QStringLiteral("No existe el archivo.")};
    if (!file.open(QIODevice::ReadOnly))
        return {Status::Code::Engine, QStringLiteral("No se puede leer el archivo."), file.errorString()};
    // SQLite's header takes 100 bytes; a shorter file just yields fewer. Empty files need their
    // own answer because SQLite itself accepts a file of 0 bytes as a database without tables.
    switch (sqlite::fileKind(file.read(100))) {
    case sqlite::FileKind::Empty:
        return {Status::Code::EmptyFile, QStringLiteral("El archivo está vacío (0 bytes).")};
    case sqlite::FileKind::Access:
        return {Status::Code::AccessFile,
                QStringLiteral("El archivo es una base de datos de Access (Jet). Esta versión de la utilidad lee "
                               "archivos SQLite. Para convertirla, cámbiele el nombre (por ejemplo, a "
                               "clientes-access.mdb) y ejecute: vesk-importar clientes-access.mdb clientes.mdb")};
    case sqlite::FileKind::Other:
        return {Status::Code::NotDatabase, QStringLiteral("El archivo no es una base de datos SQLite.")};
    case sqlite::FileKind::Sqlite:
        return {};
    }
    Q_UNREACHABLE();
}

SqliteStore::SqliteStore(QString path)
    : path_(std::move(path)) {}

// Can be called on an open store: it starts again from a closed one, and a failure does not bring
// the earlier connection back.
Status SqliteStore::open(Source source) {
    close();
    Status status = connect();
    if (status.ok() && source == Source::Duplicates)
        status = checkView();
    // The duplicates' writes reach CLIENTES too: it is checked on either source.
    if (status.ok())
        status = checkClients();
    if (!status.ok())
        close();
    return status;
}

// Statements go first, since SQLite cannot fully close a connection that still has some. The
// journal's attachment ends with the connection, so its flag is cleared too.
void SqliteStore::close() {
    find_ = {};
    delete_ = {};
    update_ = {};
    record_ = {};
    entry_ = {};
    entryColumn_ = {};
    connection_.close();
    journalAttached_ = false;
}

Status SqliteStore::connect() {
    // SQLite opens a file without reading it, so a file of another kind would fail only at the
    // first query; looking at its first bytes gives the precise reason now.
    if (Status status = inspectDatabaseFile(path_); !status.ok())
        return status;
    if (connection_.open(path_) != SQLITE_OK) {
        // The message belongs to the connection and has to be taken before it is closed.
        const QString detail = connection_.errorMessage();
        connection_.close();
        return {Status::Code::Engine, QStringLiteral("No se puede abrir el archivo."), detail};
    }
    return {};
}

Status SqliteStore::requireOpen() const {
    if (!isOpen())
        return {Status::Code::Engine, QStringLiteral("La conexión con la base de datos no está abierta.")};
    return {};
}

namespace {

// The type of a table or view of that name, or none.
Status sourceKind(const sqlite::Connection& connection, const QString& name, bool& isView) {
    sqlite::Statement kind;
    if (kind.prepare(connection, "SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN "
                                 "('table', 'view')") != SQLITE_OK ||
        kind.bindText(1, name) != SQLITE_OK)
        return sqliteStatus(connection);
    // Tables and views share one set of names, compared without ASCII case, so a single step tells
    // all. isView is written only when a row is found.
    const int found = kind.step();
    if (found == SQLITE_DONE)
        return outcome::missingSource(name);
    if (found != SQLITE_ROW)
        return sqliteStatus(connection);
    isView = kind.columnUtf8(0) == "view";
    return {};
}

// The names must come in already in upper case, because contains compares exactly. The first field
// missing is the one reported.
Status missingFields(const QString& source, const QSet<QString>& names) {
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES}) {
        if (!names.contains(field))
            return outcome::missingField(source, field);
    }
    return {};
}

} // namespace

Status SqliteStore::checkView() {
    const QString name(VESK);
    bool isView = false;
    if (Status found = sourceKind(connection_, name, isView); !found.ok())
        return found;

    sqlite::Statement columns;
    if (columns.prepare(connection_, "SELECT name FROM pragma_table_info(?)") != SQLITE_OK ||
        columns.bindText(1, name) != SQLITE_OK)
        return sqliteStatus(connection_);
    QSet<QString> names;
    int rc;
    while ((rc = columns.step()) == SQLITE_ROW)
        names.insert(QString::fromUtf8(columns.columnUtf8(0)).toUpper());
    // The loop ends on a failure as well as on the last row; without this test a list cut short
    // would be reported as a missing field.
    if (rc != SQLITE_DONE)
        return sqliteStatus(connection_);
    if (Status fields = missingFields(name, names); !fields.ok())
        return fields;
    // A view must hand over the rowid as a column; a table has its own.
    if (isView && !names.contains(QLatin1String("ROWID")))
        return outcome::missingRowid(name);
    // The view must also run: one over a table since dropped fails here, not on its first row.
    sqlite::Statement select;
    if (select.prepare(connection_, selectFromView().toUtf8()) != SQLITE_OK)
        return sqliteStatus(connection_);
    return {};
}

Status SqliteStore::checkClients() {
    const QString name(CLIENTES);
    bool isView = false;
    if (Status found = sourceKind(connection_, name, isView); !found.ok())
        return found;

    sqlite::Statement columns;
    // pk is the column's place in the primary key, counted from 1, and 0 outside it. The type must
    // be exactly INTEGER: an INT PRIMARY KEY is an ordinary column, not the rowid.
    if (columns.prepare(connection_, "SELECT name, upper(name), upper(type) = 'INTEGER', pk > 0 FROM "
                                     "pragma_table_info(?)") != SQLITE_OK ||
        columns.bindText(1, name) != SQLITE_OK)
        return sqliteStatus(connection_);
    QSet<QString> fields; // upper case as Qt has it
    QSet<QString> engine; // upper case as SQLite has it, which matches rowid names
    QString key;          // the primary key's column while it is a single INTEGER one
    int keyColumns = 0;
    int rc;
    while ((rc = columns.step()) == SQLITE_ROW) {
        const QString column = QString::fromUtf8(columns.columnUtf8(0));
        fields.insert(column.toUpper());
        engine.insert(QString::fromUtf8(columns.columnUtf8(1)));
        // Each key column is counted, but only the first can set key. A key of (A INTEGER, B TEXT)
        // leaves key as A with a count of 2, which the test for a single column below turns down;
        // a lone TEXT key counts 1 and leaves key empty.
        if (columns.columnInt64(3) == 1 && ++keyColumns == 1 && columns.columnInt64(2) == 1)
            key = column;
    }
    if (rc != SQLITE_DONE)
        return sqliteStatus(connection_);
    columns = {};
    if (Status missing = missingFields(name, fields); !missing.ok())
        return missing;

    // A single INTEGER PRIMARY KEY column is the rowid itself, under its own name.
    clients_ = {};
    if (keyColumns == 1)
        clients_.rowidColumn = key;
    // SQLite reaches a table's rowid by three names; a column of the same name hides one of them.
    for (QLatin1StringView alias : ROWID_NAMES) {
        // A column called RowId is listed here as ROWID, so the alias rowid is passed over and the
        // next one tried. If columns hide all the names, clients_.rowid stays empty and the table
        // is refused below.
        if (!engine.contains(QString(alias).toUpper())) {
            clients_.rowid = alias;
            break;
        }
    }
    sqlite::Statement probe;
    // LIMIT 0 reads no row; preparing is the test, and it fails on a WITHOUT ROWID table. The
    // alias stays unquoted because SQLite may take an unknown name in double quotes for a string,
    // and the probe would then pass.
    if (clients_.rowid.isEmpty() || probe.prepare(connection_, QStringLiteral("SELECT %1 FROM %2 LIMIT 0")
                                                                   .arg(clients_.rowid, data::quoteIdentifier(CLIENTES))
                                                                   .toUtf8()) != SQLITE_OK)
        return {
            Status::Code::MissingField,
            QStringLiteral("La tabla %1 no tiene rowid, que une cada fila de la lista con su cliente.").arg(CLIENTES),
            connection_.errorMessage()};
    return {};
}

// A kept statement must be reset by whoever ran it, as it is handed back here without a reset.
// Since close empties the statements, SQL that contains the rowid's name is built anew after each
// open.
Status SqliteStore::prepared(sqlite::Statement& statement, const std::function<QString()>& sql) {
    if (Status up = requireOpen(); !up.ok())
        return up;
    if (!statement.isPrepared() && statement.prepare(connection_, sql().toUtf8(), true) != SQLITE_OK)
        return sqliteStatus(connection_);
    return {};
}

// The comparison uses IS because = is never true for NULL: a record with no state still matches a
// row with no state. If a value has changed since it was read, no record matches. The four
// placeholders take their values from bindRecord, in its order.
QString SqliteStore::sameRecord() const {
    // The record the row was read from: the same rowid and still the values shown (NULL-safe).
    return QStringLiteral("%1 = ? AND %2 IS ? AND %3 IS ? AND %4 IS ?")
        .arg(clients_.rowid, data::quoteIdentifier(CLICOD), data::quoteIdentifier(CLINOM),
             data::quoteIdentifier(CLIES));
}

// first is the number of the first placeholder to fill, counted from 1; with first 2, the key,
// code, name and state go to 2, 3, 4 and 5. The order must stay that of sameRecord.
Status SqliteStore::bindRecord(sqlite::Statement& statement, int first, const Row& row) {
    for (const QVariant* value : {&row.key, &row.code, &row.name, &row.state}) {
        if (statement.bind(first++, *value) != SQLITE_OK)
            return sqliteStatus(connection_);
    }
    return {};
}

// Needs only the path, not an open store, and returns null exactly when status is a failure.
std::unique_ptr<RowReader> SqliteStore::readDuplicates(Status& status) {
    auto reader = std::make_unique<SqliteRowReader>();
    status = reader->start(path_);
    if (!status.ok())
        return nullptr;
    return reader;
}

// No new code is what marks the write as a deletion; a code of 0 is still a change of code.
Status SqliteStore::deleteClient(const Row& row) {
    return journaledWrite(row, std::nullopt);
}

Status SqliteStore::changeCode(const Row& row, double newCode) {
    return journaledWrite(row, newCode);
}

// found is written only on success, so look at the status first. One match is enough, hence LIMIT
// 1: the query asks whether the code is in use, not how often.
Status SqliteStore::findCode(double code, bool& found) {
    if (Status status = prepared(find_,
                                 [] {
                                     return QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ? LIMIT 1")
                                         .arg(data::quoteIdentifier(CLIENTES), data::quoteIdentifier(CLICOD));
                                 });
        !status.ok())
        return status;
    // Reset at once, whatever the outcome: the probe never stays open.
    const auto reset = qScopeGuard([this] { find_.reset(); });
    if (find_.bind(1, codeValue(code)) != SQLITE_OK)
        return sqliteStatus(connection_);
    const int rc = find_.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return sqliteStatus(connection_);
    found = rc == SQLITE_ROW;
    return {};
}

} // namespace vesk::data
