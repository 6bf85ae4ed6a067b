#pragma once

#include "data/sqlite/kit.h"
#include "data/status.h"
#include "data/store.h"

#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace vesk::data::odbc {

// The undo journal of a store that is a file reached through a driver (an Access file): an SQLite file of the
// program's own beside it (clientes.mdb-diario), on a connection of its own. Two engines share no transaction, so
// each change is entered first as pending and marked done after the store's commit; an undo is marked undoing first.
// The store itself then tells how far a change left unfinished got.
class FileJournal {
public:
    struct Column {
        QString name;
        QVariant value; // of the type the driver gave: integer, real, text, bytes or null
    };
    struct Entry {
        Change change;
        QString state;
    };
    // A record beside a changed one, as the entry keeps it to tell the store it was made on.
    struct Anchor {
        QVariant code, name, state;
    };

    explicit FileJournal(const QString& storeFile);
    // Beside the real file: a store reached through a link has its target's journal.
    static QString pathFor(const QString& storeFile);
    const QString& path() const { return path_; }

    // Opens the journal, making it first when create is set; without it, a missing journal leaves isOpen() false.
    Status open(bool create);
    bool isOpen() const { return connection_.isOpen(); }

    // Enters a change as pending, with the record as it was and the records beside it.
    Status enter(QLatin1StringView action, const QVariant& key, const std::vector<Column>& record,
                 const std::vector<Anchor>& anchors, const QVariant& oldCode, const QVariant& newCode, qint64& id);
    Status anchors(qint64 id, std::vector<Anchor>& anchors);
    Status setState(qint64 id, QLatin1StringView state);
    // The newest entry below before in one of the given states, or none.
    Status newest(qint64 before, std::optional<Entry>& entry);
    // Pending and undoing entries left for longer than a change takes.
    Status unfinished(std::vector<Entry>& entries);
    // The record an entry holds, in its order; complete tells whether the entry holds it whole.
    Status record(qint64 id, std::vector<Column>& columns, bool& complete);

private:
    Status failure(const QString& why = {}) const;
    Status notAJournal() const;

    QString path_;
    sqlite::Connection connection_;
};

} // namespace vesk::data::odbc
