#pragma once

#include "data/duplicatesmodel.h"
#include "data/status.h"
#include "data/store.h"

#include <QObject>
#include <QString>

#include <functional>
#include <limits>
#include <memory>
#include <thread>

namespace vesk::data {

// A connection to the clients database over one record source. Opening never creates the file, checks that the
// record source has what the program needs, and changes nothing.
class DataSource : public QObject {
    Q_OBJECT

public:
    void setDatabaseName(const QString& name) { databaseName_ = name; }
    const QString& databaseName() const { return databaseName_; }
    QLatin1StringView connectString() const;
    QString recordSource() const;

    bool isOpen() const { return store_ && store_->isOpen(); }
    void close();

protected:
    DataSource(Store::Source source, QObject* parent);

    // Connects to the store unless it is connected.
    Status connectStore();
    // Takes over a store opened elsewhere.
    void adoptStore(std::unique_ptr<Store> store) { store_ = std::move(store); }
    Store& store() { return *store_; }
    // A lost connection is closed, so that the next command connects again.
    Status checked(Status status);

private:
    Store::Source source_;
    QString databaseName_;
    std::unique_ptr<Store> store_;
};

// The duplicates view: its rows as an item model, and the commands' writes to the client behind the current row.
class DuplicatesSource : public DataSource {
    Q_OBJECT

public:
    explicit DuplicatesSource(QObject* parent = nullptr);

    // Refresh, Recordset and Delete keep the original data source's names, against the house style.

    // Where the store allows it (see Store::readDuplicatesEarly), begins reading the view of that database before
    // open(), and checks it meanwhile on a thread of its own: the rows wait for open().
    void readAhead(const QString& databaseName);
    // Connects, checks VESK and starts reading it (where the store allows it, while it checks). Keeps what was begun
    // ahead of the database named if its check passed and its reading has met no error; else does it all afresh.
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
    // Drops a reading begun ahead, and its hold.
    void dropReadingAhead();
    // Takes over the store and the reading begun ahead, once the store's check has passed.
    Status keepAhead();

    // A reading begun ahead of open(), held, and the opening of its store meanwhile.
    struct Ahead {
        QString databaseName;
        std::unique_ptr<Store> store;
        Status opened;
        std::jthread opening; // joined before the rest goes
    };

    DuplicatesModel model_;
    std::unique_ptr<Ahead> ahead_;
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
