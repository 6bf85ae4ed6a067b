/*
 * Keeps a journal of deleted and changed records in a SQLite file beside the store, so that a
 * change can be looked up and undone later. open() comes first, as the other methods use its
 * connection; when the file is absent and create is false it succeeds with no connection open.
 * enter() writes an entry as pending, together with its columns and anchors, and setState() moves
 * it on from there. newest() and unfinished() find entries by state, while anchors() and record()
 * read back what enter() stored. failure() words the last SQLite error for all of them.
 */
#include "data/odbc/filejournal.h"

#include "data/journal.h"
#include "data/names.h"
#include "data/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace vesk::data::odbc {

namespace {

// After how long an entry left pending or undoing is settled from the store.
constexpr int unfinishedAfterS = 60;

// IF NOT EXISTS lets this run at each opening without touching a journal already there. Keys,
// codes and values have no declared type, so SQLite stores them as bound: the text '007' stays
// text and does not become 7. The (entry, position) keys keep an entry's rows together and in
// order.
constexpr const char* schema = "CREATE TABLE IF NOT EXISTS entries (\n"
                               "    id INTEGER PRIMARY KEY,\n"
                               "    at TEXT NOT NULL,            -- UTC, ISO 8601\n"
                               "    host TEXT NOT NULL,\n"
                               "    user TEXT NOT NULL,\n"
                               "    action TEXT NOT NULL,        -- 'delete' or 'change'\n"
                               "    row_key,                     -- the record's key, where CLIENTES has one\n"
                               "    old_code,\n"
                               "    new_code,\n"
                               "    state TEXT NOT NULL,         -- 'pending', 'done', 'not done', 'undoing', "
                               "'undone'\n"
                               "    undone_at TEXT,\n"
                               "    undone_host TEXT,\n"
                               "    undone_user TEXT\n"
                               ");\n"
                               "CREATE TABLE IF NOT EXISTS entry_columns (\n"
                               "    entry INTEGER NOT NULL,\n"
                               "    position INTEGER NOT NULL,\n"
                               "    name TEXT NOT NULL,\n"
                               "    value,                       -- as CLIENTES held it, of the driver's type\n"
                               "    PRIMARY KEY (entry, position)\n"
                               ") WITHOUT ROWID;\n"
                               "CREATE TABLE IF NOT EXISTS entry_anchors (\n"
                               "    entry INTEGER NOT NULL,\n"
                               "    position INTEGER NOT NULL,\n"
                               "    code,                        -- a record beside the changed one, as it was\n"
                               "    name,\n"
                               "    state,\n"
                               "    PRIMARY KEY (entry, position)\n"
                               ") WITHOUT ROWID;\n";

} // namespace

FileJournal::FileJournal(const QString& storeFile)
    : path_(pathFor(storeFile)) {}

QString FileJournal::pathFor(const QString& storeFile) {
    // Links are resolved, so two paths to the same store share one journal: /datos/a.db gives
    // /datos/a.db-diario. The canonical path is empty for a file that does not exist, and the
    // absolute path then stands in.
    const QString real = QFileInfo(storeFile).canonicalFilePath();
    return (real.isEmpty() ? QFileInfo(storeFile).absoluteFilePath() : real) + QStringLiteral("-diario");
}

Status FileJournal::failure(const QString& why) const {
    // The low byte is SQLite's primary code, whatever extended code was set. This reads the
    // connection's last error, so it must be called before the connection is closed or used again.
    const int code = connection_.isOpen() ? connection_.errorCode() & 0xff : SQLITE_CANTOPEN;
    // A reason given by the caller goes ahead of the one worked out from the code.
    QString reason = why;
    if (reason.isEmpty())
        reason = code == SQLITE_FULL ? QStringLiteral("El disco está lleno.")
                 : code == SQLITE_BUSY || code == SQLITE_LOCKED
                     ? QStringLiteral("otro programa lo tiene ocupado.")
                     : QStringLiteral("el archivo o su carpeta no se pueden escribir.");
    const Status cause = connection_.isOpen()
                             ? Status(Status::Code::Engine, connection_.errorMessage())
                             : Status(Status::Code::ReadOnly, QStringLiteral("cannot open %1").arg(path_));
    // A busy journal keeps SQLite's message but gets Code::Busy, which tells a passing state from
    // a lasting one. SQLITE_LOCKED has the same reason text but stays Code::Engine.
    return journal::unwritable(QDir::toNativeSeparators(path_), reason,
                               code == SQLITE_BUSY ? Status(Status::Code::Busy, cause.message()) : cause);
}

Status FileJournal::notAJournal() const {
    return journal::unwritable(QDir::toNativeSeparators(path_),
                               QStringLiteral("no es un diario de cambios de este programa (es un enlace, otra base "
                                              "de datos u otra cosa que un archivo). Apártelo de ahí."),
                               {});
}

Status FileJournal::open(bool create) {
    if (connection_.isOpen()) {
        // On Unix a deleted file can still be written through an open handle, and entries made
        // that way would be lost to everyone else. So the name is looked up each time, even with a
        // connection open.
        if (QFileInfo::exists(path_))
            return {};
        connection_.close(); // removed meanwhile: found or made anew, as another window would
    }
    // exists() follows links and is false for one that leads nowhere, so isSymLink() is asked
    // separately.
    if (const QFileInfo info(path_); info.isSymLink() || (info.exists() && !info.isFile()))
        return notAJournal();
    if (!QFile::exists(path_)) {
        if (!create)
            return {};
        // Made new, never through a link (nor over a file another window has just made).
        QFile made(path_);
        // NewOnly fails if the file already exists. That is no error when another window has just
        // made it, hence the second look. The empty file is closed at the end of this block,
        // before SQLite opens it, and SQLite takes it for a new database.
        if (!made.open(QIODevice::NewOnly) && !QFile::exists(path_))
            return failure();
    }
    if (connection_.open(path_) != SQLITE_OK) {
        const Status failed = failure();
        connection_.close();
        return failed;
    }
    // The file opened is the one named, and it holds a journal or nothing.
    sqlite::Statement foreign;
    // Indexes and triggers carry their table's name in tbl_name, so those on the journal's tables
    // are accepted. An empty database has no rows here and passes too. SQLite can put off reading
    // a file until its first query, so one that is no database may get past open() and fail only
    // here.
    if (foreign.prepare(connection_, "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE tbl_name NOT IN "
                                     "('entries', 'entry_columns', 'entry_anchors'))") != SQLITE_OK ||
        foreign.step() != SQLITE_ROW) {
        const Status failed = failure(QStringLiteral("no es un diario de cambios de este programa."));
        // The statement is released before the connection, because SQLite does not fully close a
        // connection that still has statements.
        foreign = {};
        connection_.close();
        return failed;
    }
    const bool other = foreign.columnInt64(0) != 0 ||
                       !sqlite::sameFile(QString::fromUtf8(sqlite3_db_filename(connection_.handle(), "main")), path_);
    // Released on the good path as well: a statement stopped on a row holds its read open while
    // the schema is created.
    foreign = {};
    if (other) {
        connection_.close();
        return notAJournal();
    }
    // A journal that can only be read is left as it is, without the schema, so that its entries
    // can still be looked up.
    if (!sqlite3_db_readonly(connection_.handle(), "main") && connection_.exec(schema) != SQLITE_OK) {
        const Status failed = failure();
        connection_.close();
        return failed;
    }
    return {};
}

Status FileJournal::enter(QLatin1StringView action, const QVariant& key, const std::vector<Column>& record,
                          const std::vector<Anchor>& anchors, const QVariant& oldCode, const QVariant& newCode,
                          qint64& id) {
    // Entry, columns and anchors go in together: a return before commit() leaves none of them
    // committed.
    sqlite::Transaction transaction(connection_);
    if (transaction.begin() != SQLITE_OK)
        return failure();
    sqlite::Statement entry;
    if (entry.prepare(connection_, "INSERT INTO entries (at, host, user, action, row_key, old_code, new_code, state) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')") != SQLITE_OK ||
        entry.bindText(1, journal::nowUtc()) != SQLITE_OK || entry.bindText(2, system::hostName()) != SQLITE_OK ||
        entry.bindText(3, system::userName()) != SQLITE_OK || entry.bindText(4, QString(action)) != SQLITE_OK ||
        entry.bind(5, key) != SQLITE_OK || entry.bind(6, oldCode) != SQLITE_OK || entry.bind(7, newCode) != SQLITE_OK ||
        entry.step() != SQLITE_DONE)
        return failure();
    // Ties the column and anchor rows to their entry. It is set before the commit, so the caller
    // may use it only when the Status is ok.
    id = sqlite3_last_insert_rowid(connection_.handle());
    sqlite::Statement column;
    if (column.prepare(connection_, "INSERT INTO entry_columns (entry, position, name, value) VALUES (?, ?, ?, ?)") !=
        SQLITE_OK)
        return failure();
    for (std::size_t position = 0; position < record.size(); ++position) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        // Positions count up from 0 without gaps, which record() relies on to tell whether a
        // column is missing.
        column.reset();
        if (column.bindInt64(1, id) != SQLITE_OK || column.bindInt64(2, qint64(position)) != SQLITE_OK ||
            column.bindText(3, record[position].name) != SQLITE_OK ||
            column.bind(4, record[position].value) != SQLITE_OK || column.step() != SQLITE_DONE)
            return failure();
    }
    sqlite::Statement anchor;
    // No column names are listed, so the five values follow the order of entry_anchors in the
    // schema: entry, position, code, name, state. Without anchors the statement is not prepared
    // and the loop does not run.
    if (!anchors.empty() &&
        anchor.prepare(connection_, "INSERT INTO entry_anchors VALUES (?, ?, ?, ?, ?)") != SQLITE_OK)
        return failure();
    for (std::size_t position = 0; position < anchors.size(); ++position) {
        anchor.reset();
        if (anchor.bindInt64(1, id) != SQLITE_OK || anchor.bindInt64(2, qint64(position)) != SQLITE_OK ||
            anchor.bind(3, anchors[position].code) != SQLITE_OK ||
            anchor.bind(4, anchors[position].name) != SQLITE_OK ||
            anchor.bind(5, anchors[position].state) != SQLITE_OK || anchor.step() != SQLITE_DONE)
            return failure();
    }
    if (transaction.commit() != SQLITE_OK)
        return failure();
    return {};
}

Status FileJournal::setState(qint64 id, QLatin1StringView state) {
    // Starting an undo also notes when, where and by whom; unfinished() measures the age of an
    // undo by that time. Later states leave these fields alone.
    const bool undo = state == journal::UNDOING;
    sqlite::Statement update;
    if (update.prepare(connection_, undo ? "UPDATE entries SET state = ?, undone_at = ?, undone_host = ?, "
                                           "undone_user = ? WHERE id = ?"
                                         : "UPDATE entries SET state = ? WHERE id = ?") != SQLITE_OK ||
        update.bindText(1, QString(state)) != SQLITE_OK)
        return failure();
    // The id comes last in both statements: it is parameter 5 after the three undo fields and
    // parameter 2 without them.
    int next = 2;
    if (undo && (update.bindText(next++, journal::nowUtc()) != SQLITE_OK ||
                 update.bindText(next++, system::hostName()) != SQLITE_OK ||
                 update.bindText(next++, system::userName()) != SQLITE_OK))
        return failure();
    // An UPDATE that matches no row also ends in SQLITE_DONE, so an unknown id gives an ok Status.
    if (update.bindInt64(next, id) != SQLITE_OK || update.step() != SQLITE_DONE)
        return failure();
    return {};
}

namespace {

// entryOf() reads these columns by number, so the two must change together. The subquery, column
// 9, is null when the entry holds no CLINOM. The text ends in a space because callers append their
// WHERE to it.
constexpr const char* entryColumns =
    "SELECT id, at, host, user, action, row_key, old_code, new_code, state, "
    "(SELECT value FROM entry_columns WHERE entry = id AND upper(name) = 'CLINOM') FROM entries ";

// The statement must be standing on a row, that is, its last step() gave SQLITE_ROW.
FileJournal::Entry entryOf(const sqlite::Statement& select) {
    FileJournal::Entry entry;
    Change& change = entry.change;
    change.id = select.columnInt64(0);
    change.at = journal::parseUtc(QString::fromUtf8(select.columnUtf8(1)));
    change.host = QString::fromUtf8(select.columnUtf8(2));
    change.user = QString::fromUtf8(select.columnUtf8(3));
    change.kind = journal::kindOf(QString::fromUtf8(select.columnUtf8(4)));
    change.key = select.columnVariant(5);
    change.oldCode = select.columnVariant(6);
    change.newCode = select.columnVariant(7);
    entry.state = QString::fromUtf8(select.columnUtf8(8));
    change.name = select.columnVariant(9);
    return entry;
}

} // namespace

Status FileJournal::newest(qint64 before, std::optional<Entry>& entry) {
    entry.reset();
    sqlite::Statement select;
    // The limit is exclusive, so passing the id just found walks back through the journal: with
    // entries 3, 5 and 8, before = 8 gives 5. Entries 'not done' or 'undone' are passed over. When
    // none is left the Status is ok and entry stays empty.
    if (select.prepare(connection_, QByteArray(entryColumns) + "WHERE state IN ('pending', 'done', 'undoing') AND "
                                                               "id < ? ORDER BY id DESC LIMIT 1") != SQLITE_OK ||
        select.bindInt64(1, before) != SQLITE_OK)
        return failure();
    const int rc = select.step();
    if (rc == SQLITE_ROW)
        entry = entryOf(select);
    else if (rc != SQLITE_DONE)
        return failure();
    return {};
}

Status FileJournal::unfinished(std::vector<Entry>& entries) {
    // Times are compared as text, which orders them rightly because UTC times in one ISO form sort
    // by date. At 10:05:00 the limit is 10:04:00: an entry of 10:03:59 is taken, one of 10:04:00
    // is not yet.
    const QString before = QDateTime::currentDateTimeUtc().addSecs(-unfinishedAfterS).toString(Qt::ISODate);
    sqlite::Statement select;
    if (select.prepare(connection_, QByteArray(entryColumns) + "WHERE (state = 'pending' AND at < ?1) OR (state = "
                                                               "'undoing' AND undone_at < ?1)") != SQLITE_OK ||
        select.bindText(1, before) != SQLITE_OK)
        return failure();
    int rc;
    // Entries are added to what the vector already holds; unlike anchors() and record(), this does
    // not clear it first.
    while ((rc = select.step()) == SQLITE_ROW)
        entries.push_back(entryOf(select));
    // The loop ends on the last row and on an error alike; only SQLITE_DONE means that all were
    // read.
    return rc == SQLITE_DONE ? Status() : failure();
}

Status FileJournal::anchors(qint64 id, std::vector<Anchor>& anchors) {
    anchors.clear();
    sqlite::Statement select;
    if (select.prepare(connection_, "SELECT code, name, state FROM entry_anchors WHERE entry = ? ORDER BY position") !=
            SQLITE_OK ||
        select.bindInt64(1, id) != SQLITE_OK)
        return failure();
    int rc;
    while ((rc = select.step()) == SQLITE_ROW)
        anchors.push_back({select.columnVariant(0), select.columnVariant(1), select.columnVariant(2)});
    return rc == SQLITE_DONE ? Status() : failure();
}

Status FileJournal::record(qint64 id, std::vector<Column>& columns, bool& complete) {
    columns.clear();
    sqlite::Statement select;
    if (select.prepare(connection_, "SELECT position, name, value FROM entry_columns WHERE entry = ? ORDER BY "
                                    "position") != SQLITE_OK ||
        select.bindInt64(1, id) != SQLITE_OK)
        return failure();
    int rc;
    complete = true;
    while ((rc = select.step()) == SQLITE_ROW) {
        // Each position must equal the number of columns read before it: with 0, 1, 3 the third
        // row finds two columns, not three, and the record is incomplete.
        complete = complete && select.columnInt64(0) == qint64(columns.size());
        columns.push_back({QString::fromUtf8(select.columnUtf8(1)), select.columnVariant(2)});
    }
    if (rc != SQLITE_DONE)
        return failure();
    // A column missing at the end leaves no gap in the positions, so the three fields are also
    // looked for by name. An entry with no columns at all is incomplete for this reason. The
    // Status stays ok in these cases, so callers must look at complete as well.
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES})
        complete = complete && std::any_of(columns.begin(), columns.end(), [&](const Column& column) {
                       return column.name.compare(field, Qt::CaseInsensitive) == 0;
                   });
    return {};
}

} // namespace vesk::data::odbc
