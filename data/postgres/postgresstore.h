#pragma once

#include "data/postgres/pq.h"
#include "data/store.h"

#include <memory>
#include <mutex>

namespace vesk::data {

// Connects to a server, asking the user for a password when the server wants one that the connection does not give
// (a password accepted is kept in memory for the next connections to the same store, never anywhere else), and sets
// the lock timeout. A failure as a Status for the user.
Status connectServer(const QString& conninfo, pq::Connection& connection);

// A failure the server reported, as a Status: by its SQLSTATE, and by the connection's state when it is gone. A
// refused right is named: right on object (for instance UPDATE on CLIENTES).
Status serverStatus(const pq::Connection& connection, const pq::Result& result, const char* right = nullptr,
                    const QString& object = {});

// A clients store on a PostgreSQL server. CLIENTES is a table with a single-column primary key; VESK hands that key
// over in its column rowid. Names are found as written in quotes (upper case) or unquoted (folded to lower case), in
// the schemas of the connection's search_path.
class PostgresStore : public Store {
public:
    explicit PostgresStore(QString conninfo);

    Status open(Source source) override;
    void close() override;
    // Opened, and its connection not found broken (while a pass over VESK has it, as far as the store knows).
    bool isOpen() const override;

    std::unique_ptr<RowReader> readDuplicates(Status& status) override;
    Status deleteClient(const Row& row) override;
    Status changeCode(const Row& row, double newCode) override;
    Status findCode(double code, bool& found) override;
    Status lastChange(std::optional<Change>& change, qint64 before) override;
    Status undo(const Change& change) override;
    QString journalNotice() const override;

    // The store's connection while a pass over VESK has it, and after, kept idle.
    struct IdleReader {
        std::mutex mutex;
        pq::Connection connection;
    };

private:
    struct Relation {
        unsigned oid = 0;
        char kind = 0;
        QString sql; // schema and name, quoted
    };
    struct Column {
        QString name; // as the catalog holds it
        unsigned type = 0;
        int typmod = -1;
        QString sql() const;
    };

    Status findRelation(QLatin1StringView name, Relation& relation);
    Status findColumns(const Relation& relation, QLatin1StringView owner, const QList<QLatin1StringView>& wanted,
                       QList<Column>& found);
    Status checkClients();
    // Finds VESK_DIARIO; without it changes are made as ever, and cannot be undone.
    Status findJournal();
    // The columns of CLIENTES an undo writes back (all but generated ones), quoted, and their types as JSON.
    Status findRecordColumns(unsigned table);
    // INSERT INTO VESK_DIARIO ... SELECT ... FROM the rows source (alias r), with the entry's who and what as
    // parameters from first on.
    QByteArray journalInsert(const QByteArray& source, int first) const;
    pq::Parameters journalParameters(QLatin1StringView action, const std::optional<QByteArray>& newCode) const;
    // A failure of a statement that also writes the journal: a refused right names the table refused.
    Status journalFailed(const pq::Result& result, const char* right) const;
    Status checkView();
    // Why the code cannot be written exactly as the type of CLICOD, or nothing.
    Status exactCode(double code, QByteArray& text) const;
    pq::Parameters sameRecord(const Row& row) const;
    QByteArray sameRecordSql(int first) const;
    // The connection back from the last pass over VESK, or a new one.
    Status take();
    Status failed(const pq::Result& result, const char* right = nullptr, QLatin1StringView object = {}) const;

    QString conninfo_;
    pq::Connection connection_;
    QString clients_;
    QString journal_; // VESK_DIARIO, quoted with its schema; empty without it
    QString journalNotice_;
    QString recordColumns_;  // every column but generated ones, quoted, in order
    QByteArray recordTypes_; // {"column": "type", ...}
    Column key_, code_, name_, state_;
    QByteArray viewSelect_;
    std::shared_ptr<IdleReader> idleReader_;
    bool opened_ = false;
    int findPreparedOn_ = 0; // server process of the session that prepared the lookup
};

} // namespace vesk::data
