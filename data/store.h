#pragma once

#include "data/status.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace vesk::data {

class RowBlock;

// One row of the duplicates view: the key of the client record it stands for (SQLite's rowid, or a server table's
// primary key) and the three values it shows.
struct Row {
    QVariant key;
    QVariant code;
    QVariant name;
    QVariant state;
};

// One change of the store's journal that can be undone: what was done, when (UTC), on which PC and as which user, to
// which record, and that record's name. The journal itself holds the whole record as it was.
struct Change {
    enum class Kind { Deleted, CodeChanged };
    qint64 id = 0;
    Kind kind = Kind::Deleted;
    QDateTime at;
    QString host;
    QString user;
    QVariant key;
    QVariant name;
    QVariant oldCode;
    QVariant newCode; // a code change's
};

// One pass over the duplicates view, on a connection of its own. read() runs on one thread at a time; cancel()
// may come from any thread.
class RowReader {
public:
    virtual ~RowReader() = default;

    // Appends rows to the block until it holds maxRows of them or budgetNs has passed (0: no limit). done turns
    // true at the end of the view; an error ends the pass and is never taken for its end.
    virtual Status read(RowBlock& block, int maxRows, qint64 budgetNs, bool& done) = 0;
    // Makes a running or later read() return Status::Code::Cancelled soon.
    virtual void cancel() = 0;
};

// A connection to a clients store and every operation the program needs of it. Writes act on the client record
// behind a row: the one with the row's key and still the values the row shows, or none.
class Store {
public:
    enum class Source { Duplicates, Clients };

    virtual ~Store() = default;

    // Connects and checks that a record source has what the program needs. Nothing is created or changed.
    virtual Status open(Source source) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Starts a pass over the duplicates view.
    virtual std::unique_ptr<RowReader> readDuplicates(Status& status) = 0;

    virtual Status deleteClient(const Row& row) = 0;
    // In one write transaction: checks that no client holds the code, then gives it to the row's client.
    virtual Status changeCode(const Row& row, double newCode) = 0;
    // Whether any client holds the code.
    virtual Status findCode(double code, bool& found) = 0;

    // Every delete and code change is written to the store's journal with the whole record as it was, or not made.
    // The newest change not yet undone older than the entry before (newer ones a refused undo passes by), or none.
    virtual Status lastChange(std::optional<Change>& change, qint64 before) = 0;
    // In one write transaction: undoes the change if it is still not undone and the record allows it, and marks it
    // undone.
    virtual Status undo(const Change& change) = 0;
    // Why this store's changes cannot be undone, for the user once at start; empty when they can.
    virtual QString journalNotice() const { return {}; }
};

// Asks the user for the password a server wants, for the store named; wrong tells that the last one given was
// refused. False when the user declines. Called from whichever thread connects, the one that opens stores or the
// one a long call runs on.
using PasswordPrompt = std::function<bool(const QString& storeName, bool wrong, QString& password)>;
// The prompt every store uses from now on; none (the default) means a server's request for a password fails.
void setPasswordPrompt(PasswordPrompt prompt);
const PasswordPrompt& passwordPrompt();

} // namespace vesk::data
