// The journal of an SQLite store: a file of the program's own beside the store (clientes.mdb-diario), attached to the
// store's connection as "diario". Each entry holds who made the change, when, what it was, and every column of the
// CLIENTES record as it was, of SQLite's own type (NULL, integer, real, text, blob), so that an undo rebuilds it.
//
// How the two files stay consistent:
// - With both files in a rollback-journal mode (the store's usual one), the entry and the change are written in one
//   transaction over both files, which SQLite commits atomically through a super-journal: after a kill or a power
//   loss there is the change with its entry, or neither. An undo is one such transaction too.
// - With either file in WAL mode SQLite commits each file on its own, the store first. The entry is then committed
//   first, as pending, while the store's write lock is held; a second transaction checks that the record is still
//   as the entry holds it, makes the change and marks the entry done. An entry left pending is settled by looking at
//   the store: the change reached it when no record holds the key (a delete), or the record holds the new code (a
//   code change); otherwise it never happened and the entry is marked not done. An undo likewise marks its entry
//   undoing first, with the key the record comes back under (free at that moment, under the write lock), and is
//   settled by whether a record holds that key (a delete undone) or the old code (a code change undone).

#include "data/code.h"
#include "data/journal.h"
#include "data/names.h"
#include "data/outcome.h"
#include "data/sqlite/sqlitestore.h"
#include "data/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace vesk::data {

namespace {

// After how long an entry left pending or undoing is settled from the store.
constexpr int unfinishedAfterS = 60;

constexpr const char* journalSchema =
    "CREATE TABLE IF NOT EXISTS diario.entries (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    at TEXT NOT NULL,            -- UTC, ISO 8601\n"
    "    host TEXT NOT NULL,\n"
    "    user TEXT NOT NULL,\n"
    "    action TEXT NOT NULL,        -- 'delete' or 'change'\n"
    "    row_key INTEGER NOT NULL,    -- the record's rowid\n"
    "    old_code,\n"
    "    new_code,\n"
    "    state TEXT NOT NULL,         -- 'done', 'undone'; 'pending', 'undoing', 'not done' in WAL mode\n"
    "    undone_at TEXT,\n"
    "    undone_host TEXT,\n"
    "    undone_user TEXT,\n"
    "    restored_key INTEGER         -- the rowid the record came back under\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS diario.entry_columns (\n"
    "    entry INTEGER NOT NULL,\n"
    "    position INTEGER NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    value,                       -- as CLIENTES held it, of its own type\n"
    "    PRIMARY KEY (entry, position)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS diario.entry_anchors (\n"
    "    entry INTEGER NOT NULL,\n"
    "    position INTEGER NOT NULL,\n"
    "    code,                        -- a record beside the changed one, by rowid, as it was\n"
    "    name,\n"
    "    state,\n"
    "    PRIMARY KEY (entry, position)\n"
    ") WITHOUT ROWID;\n";

// How many records on each side of a changed one its entry keeps as anchors: the store the entry is offered on must
// still hold one of them as it was (anywhere: a table rebuilt or vacuumed may number its rowids anew), which a
// journal copied beside another store does not find.
constexpr int anchorsPerSide = 4;

// Two values are equal only when their storage types match too, so integer 1 and real 1.0 count as
// different. That strictness lets sameAs detect a record that another program rewrote with a value
// that merely looks the same.
bool sameValue(sqlite3_value* a, sqlite3_value* b) {
    const int type = sqlite3_value_type(a);
    if (type != sqlite3_value_type(b))
        return false;
    switch (type) {
    case SQLITE_NULL:
        return true;
    case SQLITE_INTEGER:
        return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    // Reals are compared by their bits, with no tolerance: 0.0 and -0.0 would differ.
    case SQLITE_FLOAT: {
        const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // Text and blobs share this branch. The pointer is fetched before the byte count because
    // fetching text may convert it to UTF-8 and so change its length. The test for n == 0 keeps
    // memcmp away from the null pointer SQLite gives for an empty blob.
    default: {
        const void* x = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
        const void* y = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
        const int n = sqlite3_value_bytes(a);
        return n == sqlite3_value_bytes(b) && (n == 0 || std::memcmp(x, y, n) == 0);
    }
    }
}

} // namespace

void SqliteStore::Record::Free::operator()(sqlite3_value* value) const {
    sqlite3_value_free(value);
}

bool SqliteStore::Record::sameAs(const Record& other) const {
    if (names != other.names)
        return false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!sameValue(values[i].get(), other.values[i].get()))
            return false;
    }
    return true;
}

const sqlite3_value* SqliteStore::Record::value(QLatin1StringView name) const {
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (QLatin1StringView(names[i]).compare(name, Qt::CaseInsensitive) == 0)
            return values[size_t(i)].get();
    }
    return nullptr;
}

QString SqliteStore::journalPath(const QString& storePath) {
    // Beside the real file: a store reached through a link has its target's journal.
    const QString real = QFileInfo(storePath).canonicalFilePath();
    return (real.isEmpty() ? storePath : real) + QStringLiteral("-diario");
}

// Turns a failure on the journal into a message that names the journal file. A busy status passes
// through unchanged, so callers can still tell a lock held by another program from a file that
// cannot be written.
Status SqliteStore::journalFailure(const Status& cause) const {
    if (cause.code() == Status::Code::Busy)
        return cause;
    // The low byte of an extended result code is its primary code: 1032 (SQLITE_READONLY_DBMOVED)
    // & 0xff gives 8, SQLITE_READONLY. Without the mask the comparisons below would miss the
    // extended variants.
    const int code = connection_.errorCode() & 0xff;
    QString why = cause.message();
    if (cause.code() == Status::Code::ReadOnly || code == SQLITE_CANTOPEN || code == SQLITE_READONLY)
        why = QStringLiteral("el archivo o su carpeta no se pueden escribir.");
    else if (code == SQLITE_FULL)
        why = QStringLiteral("El disco está lleno.");
    return journal::unwritable(QDir::toNativeSeparators(journalPath(path_)), why, cause);
}

Status SqliteStore::attachJournal(bool create) {
    if (journalAttached_) {
        // A journal removed or renamed while attached is let go, and found or made anew, as another window would.
        int moved = 0;
        if (!sqlite3_get_autocommit(connection_.handle()) ||
            sqlite3_file_control(connection_.handle(), "diario", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
            return {};
        detachJournal();
    }
    const QString path = journalPath(path_);
    if (const QFileInfo info(path); info.isSymLink() || (info.exists() && !info.isFile()))
        return notAJournal();
    if (!QFile::exists(path)) {
        if (!create)
            return {};
        // Made new, never through a link (nor over a file another window has just made), and given its tables below.
        QFile made(path);
        if (!made.open(QIODevice::NewOnly) && !QFile::exists(path))
            return journalFailure({Status::Code::ReadOnly, made.errorString()});
    }
    sqlite::Statement attach;
    if (attach.prepare(connection_, "ATTACH DATABASE ? AS diario") != SQLITE_OK ||
        attach.bindUtf8(1, sqlite::fileUri(path)) != SQLITE_OK || attach.step() != SQLITE_DONE)
        return journalFailure(sqliteStatus(connection_));
    attach = {};
    journalAttached_ = true;
    // What was attached is the file named, not one a link made meanwhile leads to, and it holds a journal or nothing.
    sqlite::Statement foreign;
    if (foreign.prepare(connection_, "SELECT EXISTS (SELECT 1 FROM diario.sqlite_schema WHERE tbl_name NOT IN "
                                     "('entries', 'entry_columns', 'entry_anchors'))") != SQLITE_OK ||
        foreign.step() != SQLITE_ROW)
        return journalFailure(sqliteStatus(connection_));
    if (foreign.columnInt64(0) != 0 ||
        !sqlite::sameFile(QString::fromUtf8(sqlite3_db_filename(connection_.handle(), "diario")),
                          QFileInfo(path).absoluteFilePath())) {
        foreign = {};
        detachJournal();
        return notAJournal();
    }
    foreign = {};
    // A file just made, or left empty by a run killed while making it, gets its tables now.
    if (!sqlite3_db_readonly(connection_.handle(), "diario") && connection_.exec(journalSchema) != SQLITE_OK)
        return journalFailure(sqliteStatus(connection_));
    return {};
}

void SqliteStore::detachJournal() {
    entry_ = {};
    entryColumn_ = {};
    connection_.exec("DETACH DATABASE diario");
    journalAttached_ = false;
}

Status SqliteStore::notAJournal() const {
    return journal::unwritable(QDir::toNativeSeparators(journalPath(path_)),
                               QStringLiteral("no es un diario de cambios de este programa (es un enlace, otra base "
                                              "de datos u otra cosa que un archivo). Apártelo de ahí."),
                               {});
}

Status SqliteStore::journalModesCommitAsOne(bool& yes) {
    yes = true;
    for (const char* pragma : {"PRAGMA main.journal_mode", "PRAGMA diario.journal_mode"}) {
        sqlite::Statement mode;
        if (mode.prepare(connection_, pragma) != SQLITE_OK || mode.step() != SQLITE_ROW)
            return sqliteStatus(connection_);
        // Only a rollback journal with a file of its own takes part in a super-journal.
        const QByteArrayView name = mode.columnUtf8(0);
        yes = yes && (name == "delete" || name == "truncate" || name == "persist");
    }
    return {};
}

Status SqliteStore::readRecord(sqlite::Statement& statement, Record& record, bool& found) {
    const int rc = statement.step();
    found = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return sqliteStatus(connection_);
    if (!found)
        return {};
    record.names.clear();
    record.values.clear();
    for (int column = 0; column < statement.columnCount(); ++column) {
        record.names.append(sqlite3_column_name(statement.handle(), column));
        record.values.emplace_back(sqlite3_value_dup(sqlite3_column_value(statement.handle(), column)));
        if (!record.values.back())
            return sqliteStatus(SQLITE_NOMEM, QString::fromUtf8(sqlite3_errstr(SQLITE_NOMEM)));
    }
    return {};
}

Status SqliteStore::recordOf(const Row& row, Record& record, bool& found) {
    if (Status status = prepared(record_,
                                 [this] {
                                     return QStringLiteral("SELECT * FROM main.%1 WHERE %2")
                                         .arg(data::quoteIdentifier(CLIENTES), sameRecord());
                                 });
        !status.ok())
        return status;
    const auto reset = qScopeGuard([this] { record_.reset(); });
    if (Status bound = bindRecord(record_, 1, row); !bound.ok())
        return bound;
    return readRecord(record_, record, found);
}

Status SqliteStore::recordAt(const QVariant& key, Record& record, bool& found) {
    sqlite::Statement select;
    if (select.prepare(connection_, QStringLiteral("SELECT * FROM main.%1 WHERE %2 = ?")
                                        .arg(data::quoteIdentifier(CLIENTES), clients_.rowid)
                                        .toUtf8()) != SQLITE_OK ||
        select.bind(1, key) != SQLITE_OK)
        return sqliteStatus(connection_);
    return readRecord(select, record, found);
}

Status SqliteStore::journaledRecord(qint64 entry, Record& record, bool& complete) {
    sqlite::Statement select;
    if (select.prepare(connection_,
                       "SELECT name, value, position, value IS (SELECT old_code FROM diario.entries WHERE "
                       "id = ?1) FROM diario.entry_columns WHERE entry = ?1 ORDER BY position") != SQLITE_OK ||
        select.bindInt64(1, entry) != SQLITE_OK)
        return sqliteStatus(connection_);
    record.names.clear();
    record.values.clear();
    // Whole: every position from the first, the three fields the program names, and the code the entry had.
    complete = true;
    bool hasCode = false, hasName = false, hasState = false;
    int rc;
    while ((rc = select.step()) == SQLITE_ROW) {
        const QByteArray name = select.columnUtf8(0).toByteArray();
        complete = complete && select.columnInt64(2) == record.names.size();
        if (name.compare(CLICOD, Qt::CaseInsensitive) == 0)
            hasCode = select.columnInt64(3) == 1;
        hasName = hasName || name.compare(CLINOM, Qt::CaseInsensitive) == 0;
        hasState = hasState || name.compare(CLIES, Qt::CaseInsensitive) == 0;
        record.names.append(name);
        record.values.emplace_back(sqlite3_value_dup(sqlite3_column_value(select.handle(), 1)));
    }
    complete = complete && hasCode && hasName && hasState;
    return rc == SQLITE_DONE ? Status() : sqliteStatus(connection_);
}

Status SqliteStore::restorable(const Entry& entry, Record& was, std::vector<Restored>& restored) {
    bool complete = false;
    if (Status read = journaledRecord(entry.change.id, was, complete); !read.ok())
        return read;
    if (!complete)
        return journal::entryIncomplete(entry.change);
    // The columns of CLIENTES now, and which of them the engine generates.
    sqlite::Statement columns;
    if (columns.prepare(connection_, "SELECT upper(name), hidden IN (2, 3) FROM pragma_table_xinfo(?, 'main')") !=
            SQLITE_OK ||
        columns.bindText(1, QString(CLIENTES)) != SQLITE_OK)
        return sqliteStatus(connection_);
    QHash<QByteArray, bool> generated;
    int rc;
    while ((rc = columns.step()) == SQLITE_ROW)
        generated.insert(columns.columnUtf8(0).toByteArray(), columns.columnInt64(1) == 1);
    if (rc != SQLITE_DONE)
        return sqliteStatus(connection_);
    columns = {};
    // Every recorded column by its name; generated ones are left to the engine.
    restored.assign(was.values.size(), Restored::Value);
    QStringList same;
    for (qsizetype i = 0; i < was.names.size(); ++i) {
        const QString name = QString::fromUtf8(was.names[i]);
        const auto column = generated.constFind(was.names[i].toUpper());
        if (column == generated.constEnd())
            return journal::columnsNoLongerFit(entry.change, name);
        if (*column)
            restored[size_t(i)] = Restored::Generated;
        else if (name.compare(clients_.rowidColumn, Qt::CaseInsensitive) == 0)
            restored[size_t(i)] = Restored::Key;
        else
            same.append(data::quoteIdentifier(name) + QStringLiteral(" IS ?"));
    }
    // Never a second record of the same client (a store restored from a copy made before the change, say).
    sqlite::Statement there;
    if (there.prepare(connection_, QStringLiteral("SELECT EXISTS (SELECT 1 FROM main.%1 WHERE %2)")
                                       .arg(data::quoteIdentifier(CLIENTES), same.join(QLatin1String(" AND ")))
                                       .toUtf8()) != SQLITE_OK)
        return sqliteStatus(connection_);
    int place = 1;
    for (size_t i = 0; i < restored.size(); ++i) {
        if (restored[i] == Restored::Value)
            sqlite3_bind_value(there.handle(), place++, was.values[i].get());
    }
    if (there.step() != SQLITE_ROW)
        return sqliteStatus(connection_);
    return there.columnInt64(0) ? journal::alreadyThere(entry.change) : Status();
}

Status SqliteStore::writeEntry(const Record& record, const QVariant& key, QLatin1StringView action,
                               const QVariant& newCode, QLatin1StringView state, qint64& id) {
    std::vector<Anchor> anchors;
    if (Status near = anchorsNear(key, anchors); !near.ok())
        return near;
    if (Status status =
            prepared(entry_,
                     [] {
                         return QStringLiteral("INSERT INTO diario.entries (at, host, user, action, row_key, old_code, "
                                               "new_code, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
                     });
        !status.ok())
        return journalFailure(status);
    if (Status status = prepared(entryColumn_,
                                 [] { return QStringLiteral("INSERT INTO diario.entry_columns VALUES (?, ?, ?, ?)"); });
        !status.ok())
        return journalFailure(status);
    const auto reset = qScopeGuard([this] {
        entry_.reset();
        entryColumn_.reset();
    });
    static const QString host = system::hostName();
    static const QString user = system::userName();
    entry_.bindText(1, journal::nowUtc());
    entry_.bindText(2, host);
    entry_.bindText(3, user);
    entry_.bindUtf8(4, QByteArrayView(action.data(), action.size()));
    entry_.bind(5, key);
    sqlite3_bind_value(entry_.handle(), 6, record.value(CLICOD));
    entry_.bind(7, newCode);
    entry_.bindUtf8(8, QByteArrayView(state.data(), state.size()));
    if (entry_.step() != SQLITE_DONE)
        return journalFailure(sqliteStatus(connection_));
    id = sqlite3_last_insert_rowid(connection_.handle());
    for (qsizetype i = 0; i < record.names.size(); ++i) {
        entryColumn_.reset();
        entryColumn_.bindInt64(1, id);
        entryColumn_.bindInt64(2, i);
        entryColumn_.bindUtf8(3, record.names[i]);
        sqlite3_bind_value(entryColumn_.handle(), 4, record.values[size_t(i)].get());
        if (entryColumn_.step() != SQLITE_DONE)
            return journalFailure(sqliteStatus(connection_));
    }
    sqlite::Statement anchor;
    if (!anchors.empty() &&
        anchor.prepare(connection_, "INSERT INTO diario.entry_anchors VALUES (?, ?, ?, ?, ?)") != SQLITE_OK)
        return journalFailure(sqliteStatus(connection_));
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        anchor.reset();
        if (anchor.bindInt64(1, id) != SQLITE_OK || anchor.bindInt64(2, qint64(i)) != SQLITE_OK ||
            anchor.bind(3, anchors[i].code) != SQLITE_OK || anchor.bind(4, anchors[i].name) != SQLITE_OK ||
            anchor.bind(5, anchors[i].state) != SQLITE_OK || anchor.step() != SQLITE_DONE)
            return journalFailure(sqliteStatus(connection_));
    }
    return {};
}

Status SqliteStore::anchorsNear(const QVariant& key, std::vector<Anchor>& anchors) {
    anchors.clear();
    for (const char* side : {"< ?1 ORDER BY %2 DESC", "> ?1 ORDER BY %2"}) {
        sqlite::Statement select;
        if (select.prepare(connection_,
                           QStringLiteral("SELECT %3, %4, %5 FROM main.%1 WHERE %2 %6 LIMIT %7")
                               .arg(data::quoteIdentifier(CLIENTES), clients_.rowid, data::quoteIdentifier(CLICOD),
                                    data::quoteIdentifier(CLINOM), data::quoteIdentifier(CLIES),
                                    QString::fromLatin1(side).arg(clients_.rowid))
                               .arg(anchorsPerSide)
                               .toUtf8()) != SQLITE_OK ||
            select.bind(1, key) != SQLITE_OK)
            return sqliteStatus(connection_);
        int rc;
        while ((rc = select.step()) == SQLITE_ROW)
            anchors.push_back({select.columnVariant(0), select.columnVariant(1), select.columnVariant(2)});
        if (rc != SQLITE_DONE)
            return sqliteStatus(connection_);
    }
    return {};
}

Status SqliteStore::ofThisStore(qint64 entry, bool& yes) {
    // An entry without anchors (of a store that held no other record, or of an older journal) is taken as this one's.
    sqlite::Statement select;
    if (select.prepare(connection_, QStringLiteral("SELECT count(*), coalesce(max(EXISTS (SELECT 1 FROM main.%1 AS c "
                                                   "WHERE c.%2 IS a.code AND c.%3 IS a.name AND c.%4 IS a.state)), 0) "
                                                   "FROM diario.entry_anchors AS a WHERE a.entry = ?")
                                        .arg(data::quoteIdentifier(CLIENTES), data::quoteIdentifier(CLICOD),
                                             data::quoteIdentifier(CLINOM), data::quoteIdentifier(CLIES))
                                        .toUtf8()) != SQLITE_OK ||
        select.bindInt64(1, entry) != SQLITE_OK || select.step() != SQLITE_ROW)
        return sqliteStatus(connection_);
    yes = select.columnInt64(0) == 0 || select.columnInt64(1) != 0;
    return {};
}

Status SqliteStore::setState(qint64 id, QLatin1StringView state, const QVariant& restoredKey) {
    const bool undoing = state == journal::UNDONE || state == journal::UNDOING;
    sqlite::Statement update;
    if (update.prepare(connection_, undoing ? "UPDATE diario.entries SET state = ?, undone_at = ?, undone_host = ?, "
                                              "undone_user = ?, restored_key = ? WHERE id = ?"
                                            : "UPDATE diario.entries SET state = ? WHERE id = ?") != SQLITE_OK)
        return journalFailure(sqliteStatus(connection_));
    update.bindUtf8(1, QByteArrayView(state.data(), state.size()));
    if (undoing) {
        update.bindText(2, journal::nowUtc());
        update.bindText(3, system::hostName());
        update.bindText(4, system::userName());
        update.bind(5, restoredKey);
    }
    update.bindInt64(undoing ? 6 : 2, id);
    if (update.step() != SQLITE_DONE)
        return journalFailure(sqliteStatus(connection_));
    return {};
}

// Applies the change itself: a new code means an UPDATE, none means a DELETE. It must run inside
// the caller's transaction, which is what takes the write back when a later step fails.
Status SqliteStore::applyChange(const Row& row, const std::optional<double>& newCode) {
    sqlite::Statement& statement = newCode ? update_ : delete_;
    Status status =
        newCode ? prepared(update_,
                           [this] {
                               return QStringLiteral("UPDATE main.%1 SET %2 = ? WHERE %3")
                                   .arg(data::quoteIdentifier(CLIENTES), data::quoteIdentifier(CLICOD), sameRecord());
                           })
                : prepared(delete_, [this] {
                      return QStringLiteral("DELETE FROM main.%1 WHERE %2")
                          .arg(data::quoteIdentifier(CLIENTES), sameRecord());
                  });
    if (!status.ok())
        return status;
    const auto reset = qScopeGuard([&statement] { statement.reset(); });
    // The UPDATE has the new code as parameter 1, so the record's parameters start at 2; in the
    // DELETE they start at 1.
    int first = 1;
    if (newCode && statement.bind(first++, codeValue(*newCode)) != SQLITE_OK)
        return sqliteStatus(connection_);
    if (Status bound = bindRecord(statement, first, row); !bound.ok())
        return bound;
    if (statement.step() != SQLITE_DONE)
        return sqliteStatus(connection_);
    // A count of 0 means the record no longer matches what the caller saw. Returning an error
    // makes the caller leave without committing, so its transaction rolls back.
    return sqlite3_changes(connection_.handle()) == 1 ? Status() : outcome::rowChanged();
}

Status SqliteStore::journaledWrite(const Row& row, const std::optional<double>& newCode) {
    if (Status up = requireOpen(); !up.ok())
        return up;
    // A store that cannot be written says so as it always has, and no journal is made beside it.
    if (sqlite3_db_readonly(connection_.handle(), "main") == 1)
        return sqliteStatus(SQLITE_READONLY, QStringLiteral("attempt to write a readonly database"));
    if (Status attached = attachJournal(true); !attached.ok())
        return attached;
    const QVariant code = newCode ? codeValue(*newCode) : QVariant();
    const QLatin1StringView action = newCode ? journal::CODE_CHANGED : journal::DELETED;

    sqlite::Transaction transaction(connection_);
    if (transaction.begin() != SQLITE_OK)
        return sqliteStatus(connection_);
    bool both = true;
    if (Status mode = journalModesCommitAsOne(both); !mode.ok())
        return mode;
    bool taken = false;
    if (newCode) {
        if (Status checked = findCode(*newCode, taken); !checked.ok())
            return checked;
        if (taken)
            return outcome::codeTaken();
    }
    Record record;
    bool found = false;
    if (Status read = recordOf(row, record, found); !read.ok())
        return read;
    if (!found)
        return outcome::rowChanged();
    qint64 id = 0;
    if (Status written = writeEntry(record, row.key, action, code, both ? journal::DONE : journal::PENDING, id);
        !written.ok())
        return written;
    if (both) {
        if (Status applied = applyChange(row, newCode); !applied.ok())
            return applied;
        if (transaction.commit() != SQLITE_OK)
            return sqliteStatus(connection_);
        return {};
    }

    // Not one atomic commit: the pending entry first, then the change alone, then the entry marked done. No
    // transaction writes both files, so that none of their commits can come before the other's in part.
    if (transaction.commit() != SQLITE_OK)
        return journalFailure(sqliteStatus(connection_));
    bool committing = false;
    Status status = [&]() -> Status {
        sqlite::Transaction second(connection_);
        if (second.begin() != SQLITE_OK)
            return sqliteStatus(connection_);
        if (newCode) {
            if (Status checked = findCode(*newCode, taken); !checked.ok())
                return checked;
            if (taken)
                return outcome::codeTaken();
        }
        Record now;
        if (Status read = recordOf(row, now, found); !read.ok())
            return read;
        if (!found || !now.sameAs(record))
            return outcome::rowChanged();
        if (Status applied = applyChange(row, newCode); !applied.ok())
            return applied;
        committing = true;
        if (second.commit() != SQLITE_OK)
            return sqliteStatus(connection_);
        return {};
    }();
    // Rolled back before its commit, the change was not made; after a failed commit the store tells. A change that
    // was made is told as made, however its entry's marking goes: one left pending is settled from the store.
    bool made = status.ok();
    if (!made && committing) {
        Entry entry;
        entry.change.id = id;
        entry.change.kind = newCode ? Change::Kind::CodeChanged : Change::Kind::Deleted;
        entry.change.key = row.key;
        if (!reached(entry, made).ok())
            return outcome::uncertain(status);
    }
    // Unmarked, the entry stays pending for the store to settle.
    [[maybe_unused]] const Status marked = setState(id, made ? journal::DONE : journal::NOT_DONE);
    return made ? Status() : status;
}

Status SqliteStore::newest(std::optional<Entry>& found, bool settle, qint64 before) {
    found.reset();
    if (Status attached = attachJournal(false); !attached.ok() || !journalAttached_)
        return attached;
    qint64 below = before;
    for (;;) {
        sqlite::Statement select;
        if (select.prepare(connection_,
                           "SELECT id, at, host, user, action, row_key, old_code, new_code, state, restored_key, "
                           "(SELECT value FROM diario.entry_columns WHERE entry = id AND upper(name) = 'CLINOM') "
                           "FROM diario.entries WHERE state IN ('pending', 'done', 'undoing') AND id < ? "
                           "ORDER BY id DESC LIMIT 1") != SQLITE_OK ||
            select.bindInt64(1, below) != SQLITE_OK)
            return sqliteStatus(connection_);
        const int rc = select.step();
        if (rc == SQLITE_DONE)
            return {};
        if (rc != SQLITE_ROW)
            return sqliteStatus(connection_);
        Entry entry;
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
        entry.restoredKey = select.columnVariant(9);
        change.name = select.columnVariant(10);
        select = {};
        below = change.id;

        bool yes = false;
        // A journal copied beside another store holds that store's changes: they are not offered here.
        if (Status looked = ofThisStore(change.id, yes); !looked.ok())
            return looked;
        if (!yes)
            continue;
        if (entry.state == journal::PENDING) {
            if (Status looked = reached(entry, yes); !looked.ok())
                return looked;
            if (settle)
                if (Status marked = setState(change.id, yes ? journal::DONE : journal::NOT_DONE); !marked.ok())
                    return marked;
            if (!yes)
                continue;
        } else if (entry.state == journal::UNDOING) {
            if (Status looked = undoneAlready(entry, yes); !looked.ok())
                return looked;
            if (settle)
                if (Status marked = setState(change.id, yes ? journal::UNDONE : journal::DONE, entry.restoredKey);
                    !marked.ok())
                    return marked;
            if (yes)
                continue;
        }
        entry.state = journal::DONE;
        found = std::move(entry);
        return {};
    }
}

Status SqliteStore::settleUnfinished() {
    if (Status attached = attachJournal(false); !attached.ok() || !journalAttached_)
        return attached;
    if (sqlite3_db_readonly(connection_.handle(), "main") == 1 || sqlite3_db_readonly(connection_.handle(), "diario"))
        return {}; // what newest() finds is told from the store as it goes
    // Only entries no running window is still at: a change goes from its entry to its end within seconds.
    const QString before = QDateTime::currentDateTimeUtc().addSecs(-unfinishedAfterS).toString(Qt::ISODate);
    const char* const unfinished = "FROM diario.entries WHERE (state = 'pending' AND at < ?1) OR (state = "
                                   "'undoing' AND undone_at < ?1)";
    sqlite::Statement any;
    if (any.prepare(connection_, QByteArray("SELECT EXISTS (SELECT 1 ") + unfinished + ")") != SQLITE_OK ||
        any.bindText(1, before) != SQLITE_OK || any.step() != SQLITE_ROW)
        return sqliteStatus(connection_);
    if (any.columnInt64(0) == 0)
        return {};
    any = {};
    // Under the store's write lock, so that the store tells how far each got; only the journal is written.
    sqlite::Transaction transaction(connection_);
    if (transaction.begin() != SQLITE_OK)
        return sqliteStatus(connection_);
    std::vector<Entry> entries;
    {
        sqlite::Statement select;
        if (select.prepare(connection_, QByteArray("SELECT id, action, row_key, state, restored_key ") + unfinished) !=
                SQLITE_OK ||
            select.bindText(1, before) != SQLITE_OK)
            return sqliteStatus(connection_);
        int rc;
        while ((rc = select.step()) == SQLITE_ROW) {
            Entry entry;
            entry.change.id = select.columnInt64(0);
            entry.change.kind = journal::kindOf(QString::fromUtf8(select.columnUtf8(1)));
            entry.change.key = select.columnVariant(2);
            entry.state = QString::fromUtf8(select.columnUtf8(3));
            entry.restoredKey = select.columnVariant(4);
            entries.push_back(std::move(entry));
        }
        if (rc != SQLITE_DONE)
            return sqliteStatus(connection_);
    }
    for (const Entry& entry : entries) {
        bool yes = false;
        const bool pending = entry.state == journal::PENDING;
        if (Status looked = pending ? reached(entry, yes) : undoneAlready(entry, yes); !looked.ok())
            return looked;
        if (Status marked = setState(entry.change.id, journal::settledState(entry.state, yes), entry.restoredKey);
            !marked.ok())
            return marked;
    }
    if (transaction.commit() != SQLITE_OK)
        return sqliteStatus(connection_);
    return {};
}

Status SqliteStore::reached(const Entry& entry, bool& yes) {
    if (entry.change.kind == Change::Kind::CodeChanged)
        return holdsCode(entry, "new_code", yes);
    // A delete reached the store when no record holds the key. (Should another program give a new client that very
    // rowid before the entry is settled, the entry is taken as not done; its record stays in the journal.)
    Record now;
    bool found = false;
    if (Status read = recordAt(entry.change.key, now, found); !read.ok())
        return read;
    yes = !found;
    return {};
}

// Asks whether the record under the entry's key holds the code in the named journal column. The
// comparison uses IS, so a NULL code matches a NULL one, where = would not. The name in which is
// pasted into the SQL, so it must be a fixed column name, as both callers pass.
Status SqliteStore::holdsCode(const Entry& entry, const char* which, bool& yes) {
    sqlite::Statement select;
    if (select.prepare(connection_, QStringLiteral("SELECT EXISTS (SELECT 1 FROM main.%1 WHERE %2 = ?1 AND %3 IS "
                                                   "(SELECT %4 FROM diario.entries WHERE id = ?2))")
                                        .arg(data::quoteIdentifier(CLIENTES), clients_.rowid,
                                             data::quoteIdentifier(CLICOD), QLatin1String(which))
                                        .toUtf8()) != SQLITE_OK ||
        select.bind(1, entry.change.key) != SQLITE_OK || select.bindInt64(2, entry.change.id) != SQLITE_OK ||
        select.step() != SQLITE_ROW)
        return sqliteStatus(connection_);
    yes = select.columnInt64(0) != 0;
    return {};
}

Status SqliteStore::undoneAlready(const Entry& entry, bool& yes) {
    if (entry.change.kind == Change::Kind::CodeChanged)
        return holdsCode(entry, "old_code", yes);
    // The key was free when the entry was marked undoing, under the store's write lock.
    Record now;
    if (Status read = recordAt(entry.restoredKey, now, yes); !read.ok())
        return read;
    return {};
}

// Chooses the rowid for a deleted record. If its old key 12 has been taken and the highest rowid
// is 40, the target is 41. The answer holds only while the write lock does, so the two-step undo
// asks again.
Status SqliteStore::restoreTarget(const Entry& entry, QVariant& target) {
    sqlite::Statement select;
    if (select.prepare(connection_, QStringLiteral("SELECT EXISTS (SELECT 1 FROM main.%1 WHERE %2 = ?1), (SELECT "
                                                   "coalesce(max(%2), 0) + 1 FROM main.%1)")
                                        .arg(data::quoteIdentifier(CLIENTES), clients_.rowid)
                                        .toUtf8()) != SQLITE_OK ||
        select.bind(1, entry.change.key) != SQLITE_OK || select.step() != SQLITE_ROW)
        return sqliteStatus(connection_);
    // Under its own key when that is free; otherwise with a new rowid.
    target = select.columnInt64(0) ? QVariant(select.columnInt64(1)) : entry.change.key;
    return {};
}

Status SqliteStore::restore(const Entry& entry, const QVariant& target, const Record& was,
                            const std::vector<Restored>& restored) {
    if (entry.change.kind == Change::Kind::CodeChanged) {
        sqlite::Statement update;
        if (update.prepare(connection_,
                           QStringLiteral("UPDATE main.%1 SET %2 = (SELECT old_code FROM diario.entries WHERE id = ?1) "
                                          "WHERE %3 = ?2 AND %2 IS (SELECT new_code FROM diario.entries WHERE id = ?1)")
                               .arg(data::quoteIdentifier(CLIENTES), data::quoteIdentifier(CLICOD), clients_.rowid)
                               .toUtf8()) != SQLITE_OK ||
            update.bindInt64(1, entry.change.id) != SQLITE_OK || update.bind(2, entry.change.key) != SQLITE_OK ||
            update.step() != SQLITE_DONE)
            return sqliteStatus(connection_);
        return sqlite3_changes(connection_.handle()) == 1 ? Status() : journal::recordChanged(entry.change);
    }
    QStringList columns;
    QStringList places;
    if (clients_.rowidColumn.isEmpty()) {
        columns.append(clients_.rowid);
        places.append(QStringLiteral("?"));
    }
    for (size_t i = 0; i < restored.size(); ++i) {
        if (restored[i] == Restored::Generated)
            continue;
        columns.append(data::quoteIdentifier(QString::fromUtf8(was.names[qsizetype(i)])));
        places.append(QStringLiteral("?"));
    }
    sqlite::Statement insert;
    if (insert.prepare(connection_, QStringLiteral("INSERT INTO main.%1 (%2) VALUES (%3)")
                                        .arg(data::quoteIdentifier(CLIENTES), columns.join(QLatin1String(", ")),
                                             places.join(QLatin1String(", ")))
                                        .toUtf8()) != SQLITE_OK)
        return sqliteStatus(connection_);
    int place = 1;
    if (clients_.rowidColumn.isEmpty())
        insert.bind(place++, target);
    for (size_t i = 0; i < restored.size(); ++i) {
        if (restored[i] == Restored::Key)
            insert.bind(place++, target);
        else if (restored[i] == Restored::Value)
            sqlite3_bind_value(insert.handle(), place++, was.values[i].get());
    }
    if (insert.step() != SQLITE_DONE)
        return sqliteStatus(connection_);
    insert = {};
    // Back exactly as it was: a column whose type changed since would have converted its value.
    Record now;
    bool found = false;
    if (Status read = recordAt(target, now, found); !read.ok())
        return read;
    for (size_t i = 0; i < restored.size(); ++i) {
        if (restored[i] != Restored::Value)
            continue;
        const QByteArray& name = was.names[qsizetype(i)];
        const sqlite3_value* value = now.value(QLatin1StringView(name));
        if (!found || !value || !sameValue(const_cast<sqlite3_value*>(value), was.values[i].get()))
            return journal::columnsNoLongerFit(entry.change, QString::fromUtf8(name));
    }
    return {};
}

Status SqliteStore::lastChange(std::optional<Change>& change, qint64 before) {
    change.reset();
    if (Status up = requireOpen(); !up.ok())
        return up;
    if (Status settled = settleUnfinished(); !settled.ok())
        return settled;
    std::optional<Entry> entry;
    if (Status status = newest(entry, false, before); !status.ok())
        return status;
    if (entry)
        change = entry->change;
    return {};
}

Status SqliteStore::undo(const Change& change) {
    if (Status up = requireOpen(); !up.ok())
        return up;
    if (sqlite3_db_readonly(connection_.handle(), "main") == 1)
        return sqliteStatus(SQLITE_READONLY, QStringLiteral("attempt to write a readonly database"));
    if (Status attached = attachJournal(false); !attached.ok())
        return attached;
    if (!journalAttached_)
        return journal::journalMoved();

    sqlite::Transaction transaction(connection_);
    if (transaction.begin() != SQLITE_OK)
        return sqliteStatus(connection_);
    bool both = true;
    if (Status mode = journalModesCommitAsOne(both); !mode.ok())
        return mode;
    std::optional<Entry> entry;
    if (Status status = newest(entry, true, change.id + 1); !status.ok())
        return status;
    if (!entry || entry->change.id != change.id)
        return journal::journalMoved();
    QVariant target = entry->change.key;
    Record was;
    std::vector<Restored> columns;
    if (entry->change.kind == Change::Kind::Deleted) {
        if (Status fits = restorable(*entry, was, columns); !fits.ok())
            return fits;
        if (Status chosen = restoreTarget(*entry, target); !chosen.ok())
            return chosen;
    } else {
        bool holds = false;
        if (Status looked = reached(*entry, holds); !looked.ok())
            return looked;
        if (!holds)
            return journal::recordChanged(entry->change);
    }
    if (both) {
        if (Status restored = restore(*entry, target, was, columns); !restored.ok())
            return restored;
        if (Status marked = setState(change.id, journal::UNDONE, target); !marked.ok())
            return marked;
        if (transaction.commit() != SQLITE_OK)
            return sqliteStatus(connection_);
        return {};
    }

    // Not one atomic commit: the entry marked undoing first, with the key the record comes back under, then the
    // record alone, then the entry marked undone.
    if (Status marked = setState(change.id, journal::UNDOING, target); !marked.ok())
        return marked;
    if (transaction.commit() != SQLITE_OK)
        return journalFailure(sqliteStatus(connection_));
    bool committing = false;
    Status status = [&]() -> Status {
        sqlite::Transaction second(connection_);
        if (second.begin() != SQLITE_OK)
            return sqliteStatus(connection_);
        if (entry->change.kind == Change::Kind::Deleted) {
            QVariant now;
            if (Status chosen = restoreTarget(*entry, now); !chosen.ok())
                return chosen;
            if (now != target)
                return journal::journalMoved();
        }
        if (Status restored = restore(*entry, target, was, columns); !restored.ok())
            return restored;
        committing = true;
        if (second.commit() != SQLITE_OK)
            return sqliteStatus(connection_);
        return {};
    }();
    bool undone = status.ok();
    entry->restoredKey = target;
    if (!undone && committing && !undoneAlready(*entry, undone).ok())
        return outcome::uncertain(status);
    [[maybe_unused]] const Status marked = setState(change.id, undone ? journal::UNDONE : journal::DONE, target);
    return undone ? Status() : status;
}

} // namespace vesk::data
