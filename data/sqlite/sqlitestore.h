#pragma once

#include "data/sqlite/kit.h"
#include "data/store.h"

#include <functional>
#include <memory>
#include <vector>

struct sqlite3_value;

namespace vesk::data {

// The engine's failure as a Status: the Spanish explanation by SQLite's extended code, its own text as the detail.
Status sqliteStatus(int code, const QString& engineText);
Status sqliteStatus(const sqlite::Connection& connection);

// What the start of the file says about it, before the engine sees it: a missing, empty or Access file, or one that
// is not SQLite's.
Status inspectDatabaseFile(const QString& path);

// A clients store in an SQLite file. Each row of the duplicates view hands over the rowid of its client record.
class SqliteStore : public Store {
public:
    explicit SqliteStore(QString path);

    Status open(Source source) override;
    void close() override;
    bool isOpen() const override { return connection_.isOpen(); }

    std::unique_ptr<RowReader> readDuplicates(Status& status) override;
    Status deleteClient(const Row& row) override;
    Status changeCode(const Row& row, double newCode) override;
    Status findCode(double code, bool& found) override;
    Status lastChange(std::optional<Change>& change, qint64 before) override;
    Status undo(const Change& change) override;

    // The store's journal, a file of the program's own beside it (made on the first change).
    static QString journalPath(const QString& storePath);

private:
    // What the program knows of CLIENTES once checked.
    struct ClientsShape {
        // The name that reaches the rowid: "rowid", unless a column of that name hides it.
        QString rowid;
        // The column that is the rowid under a name of its own (INTEGER PRIMARY KEY), if any.
        QString rowidColumn;
    };
    // A record of CLIENTES as read: every column's name and value, of the engine's own type.
    struct Record {
        struct Free {
            void operator()(sqlite3_value* value) const;
        };
        QList<QByteArray> names;
        std::vector<std::unique_ptr<sqlite3_value, Free>> values;
        // The same columns and values, of the same types.
        bool sameAs(const Record& other) const;
        const sqlite3_value* value(QLatin1StringView name) const;
    };
    // A journal entry as the undo needs it.
    struct Entry {
        Change change;
        QString state;
        QVariant restoredKey;
    };

    // The change behind deleteClient and changeCode, with its journal entry (see sqlitejournal.cpp).
    Status journaledWrite(const Row& row, const std::optional<double>& newCode);
    Status attachJournal(bool create);
    void detachJournal();
    // The file where the journal belongs is a link, another database or no file at all.
    Status notAJournal() const;
    Status journalFailure(const Status& cause) const;
    // Whether both files' journal modes let SQLite commit the change and its entry atomically, as one transaction.
    Status journalModesCommitAsOne(bool& yes);
    Status readRecord(sqlite::Statement& statement, Record& record, bool& found);
    Status recordOf(const Row& row, Record& record, bool& found);
    Status recordAt(const QVariant& key, Record& record, bool& found);
    // The record an entry holds; complete tells whether the entry holds it whole.
    Status journaledRecord(qint64 entry, Record& record, bool& complete);
    // How an undo writes a column of a record back: not at all (the engine generates it), as the rowid the record
    // comes back under (an INTEGER PRIMARY KEY column), or as the value it had.
    enum class Restored { Generated, Key, Value };
    // Whether a deleted record can come back as it was: its entry whole, each of its columns still in CLIENTES, and
    // no record there with the same values. Gives the record and how each of its columns is written back.
    Status restorable(const Entry& entry, Record& was, std::vector<Restored>& columns);
    // A record beside a changed one, by rowid, as its entry keeps it to tell the store the entry belongs to.
    struct Anchor {
        QVariant code, name, state;
    };
    Status anchorsNear(const QVariant& key, std::vector<Anchor>& anchors);
    // Whether the entry was made on this store: it keeps no anchors, or the store still holds one of them as it was.
    Status ofThisStore(qint64 entry, bool& yes);
    // Writes the entry, its record and its anchors.
    Status writeEntry(const Record& record, const QVariant& key, QLatin1StringView action, const QVariant& newCode,
                      QLatin1StringView state, qint64& id);
    Status setState(qint64 id, QLatin1StringView state, const QVariant& restoredKey = {});
    Status applyChange(const Row& row, const std::optional<double>& newCode);
    // The newest entry not undone whose change reached the store; settling writes what the store tells of the
    // entries passed on the way (inside the caller's write transaction).
    Status newest(std::optional<Entry>& entry, bool settle, qint64 before);
    // Settles, once and for all, the entries a run killed between its writes left pending or undoing.
    Status settleUnfinished();
    Status reached(const Entry& entry, bool& yes);
    Status undoneAlready(const Entry& entry, bool& yes);
    // Whether the record under the entry's key holds its old_code or new_code.
    Status holdsCode(const Entry& entry, const char* which, bool& yes);
    Status restoreTarget(const Entry& entry, QVariant& target);
    Status restore(const Entry& entry, const QVariant& target, const Record& was, const std::vector<Restored>& columns);

    // Opens the connection of an SQLite file, never anything else.
    Status connect();
    // A refusal unless the store is open.
    Status requireOpen() const;
    Status checkView();
    // CLIENTES has what the program needs, and the name of its rowid.
    Status checkClients();
    // Prepares a kept statement on its first use; its SQL is built only then.
    Status prepared(sqlite::Statement& statement, const std::function<QString()>& sql);
    Status bindRecord(sqlite::Statement& statement, int first, const Row& row);
    QString sameRecord() const;

    QString path_;
    sqlite::Connection connection_;
    ClientsShape clients_;
    bool journalAttached_ = false;
    sqlite::Statement find_;
    sqlite::Statement delete_;
    sqlite::Statement update_;
    sqlite::Statement record_;
    sqlite::Statement entry_;
    sqlite::Statement entryColumn_;
};

} // namespace vesk::data
