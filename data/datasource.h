#pragma once

#include "data/duplicatesmodel.h"
#include "data/status.h"
#include "data/store.h"

#include <QObject>
#include <QString>

#include <functional>
#include <limits>
#include <memory>

namespace vesk::data {

// A connection to the clients database over one record source. Opening never creates the file, checks that the
// record source has what the program needs, and changes nothing.
class DataSource : public QObject {
    Q_OBJECT

public:
    void setDatabaseName(const QString& name) { databaseName_ = name; }
    const QString& databaseName() const { return databaseName_; }
    QString recordSource() const;

    bool isOpen() const { return store_ && store_->isOpen(); }
    void close();

    // Runs a call to the connected store that may wait for another program's lock; by default right here. The
    // window runs them on a thread of its own so that it keeps painting meanwhile.
    using CallRunner = std::function<Status(const std::function<Status()>& call)>;
    void setCallRunner(CallRunner runner) { runner_ = std::move(runner); }

protected:
    DataSource(Store::Source source, QObject* parent);

    // Connects to the store unless it is connected.
    Status connectStore();
    Store& store() { return *store_; }
    Status run(const std::function<Status()>& call) { return runner_ ? runner_(call) : call(); }
    // Passes the status on, closing the store when it tells of a lost connection, so that the next command connects
    // again.
    Status closeIfLost(Status status);

private:
    Store::Source source_;
    QString databaseName_;
    std::unique_ptr<Store> store_;
    CallRunner runner_;
};

// The duplicates view: its rows as an item model, and the commands' writes to the client behind the current row.
class DuplicatesSource : public DataSource {
    Q_OBJECT

public:
    explicit DuplicatesSource(QObject* parent = nullptr);

    // Refresh, Recordset and Delete keep the original data source's names, against the house style.

    // Connects, checks VESK and starts reading it.
    Status open();
    // Reads the view again; its first row becomes current.
    Status Refresh();

    DuplicatesModel& Recordset() { return model_; }

    // Removes the client behind the current row. A reading still going on is ended first: its rows are to be
    // thrown away, and no write waits on it.
    Status Delete();
    // Gives the client behind the current row a new code, checked again in the same transaction.
    Status changeCode(double newCode);
    // The newest change of the journal not yet undone, older than the entry before, or none. A reading still going
    // on is ended first.
    Status lastChange(std::optional<Change>& change, qint64 before = std::numeric_limits<qint64>::max());
    // Undoes that change, in one write transaction.
    Status undo(const Change& change);
    // Why changes cannot be undone on this store, or empty; known once the source is open.
    QString journalNotice();

private:
    Status writeCurrent(const std::function<Status(const Row&)>& write);

    DuplicatesModel model_;
};

// The clients table, to ask whether a code is taken.
class ClientsSource : public DataSource {
    Q_OBJECT

public:
    explicit ClientsSource(QObject* parent = nullptr);

    // Connects and checks CLIENTES.
    Status open();
    // FindFirst and NoMatch keep the original data source's names, against the house style.
    // Searches the whole table for a criterion of the form "clicod = N"; NoMatch() tells whether none matched.
    Status FindFirst(QStringView criterion);
    bool NoMatch() const { return noMatch_; }

private:
    bool noMatch_ = false;
};

} // namespace vesk::data
