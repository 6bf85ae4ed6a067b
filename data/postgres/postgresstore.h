#pragma once

#include "data/postgres/pq.h"
#include "data/store.h"

#include <memory>
#include <mutex>

namespace vesk::data {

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
    struct IdleConnection {
        std::mutex mutex;
        pq::Connection connection;
    };

    // What every store of one server shares in this process: the connection of its Clients sources (the lookups),
    // and what the last check of the record sources found, so that each is checked once.
    struct Shared;

private:
    struct Column {
        QString name; // as the catalog holds it
        unsigned type = 0;
        int typmod = -1;
        QString sql() const;
    };
    // What the program needs to know of the record sources.
    struct Catalogue {
        QString clients; // CLIENTES as schema and name, quoted
        Column key, code, name, state;
        QByteArray viewSelect;    // the select of VESK's four columns; empty when VESK was not checked
        QString journal;          // VESK_DIARIO as schema and name, quoted; empty without it (or unchecked)
        QString journalElsewhere; // the schema of a VESK_DIARIO found through the search_path away from CLIENTES
        QStringList writable;     // the columns of CLIENTES an undo may write back (all but generated ones)
        QByteArray recordTypes;   // every column of CLIENTES and its type, as JSON
    };

    // The connection of this store's source: its own for the duplicates, the shared one for the lookups.
    pq::Connection& connection();
    // That connection, ready: the one back from the last pass over VESK, the shared one, or a new one.
    Status readyConnection();
    // A failure of a statement on that connection, as serverStatus tells it.
    Status failed(const pq::Result& result, const char* right = nullptr, QLatin1StringView object = {});

    // The record sources as the server has them, in one round trip when they have the usual names.
    Status check(Source source, Catalogue& catalogue);

    // Why the code cannot be written exactly as the type of CLICOD, or nothing.
    Status exactCode(double code, QByteArray& text) const;
    // The record the row was read from, as a condition on parameters from first on.
    QByteArray sameRecordSql(int first) const;
    // The row's key and the values it shows, as the parameters of sameRecordSql.
    pq::Parameters sameRecordParameters(const Row& row) const;

    // INSERT INTO VESK_DIARIO ... SELECT ... FROM a source of CLIENTES records (named r), with the entry's who and
    // what as parameters from first on (see journalParameters).
    QByteArray journalInsert(const QByteArray& source, int first) const;
    pq::Parameters journalParameters(QLatin1StringView action, const std::optional<QByteArray>& newCode) const;
    // A failure of a statement that also writes the journal: a refused right on it says so.
    Status journalFailed(const pq::Result& result, const char* right);
    // The statements in one round trip, in a transaction whose settings make a journal entry's texts exact (BEGIN
    // and exactTextSettings before them, COMMIT after); what a failure left open is rolled back. Gives the
    // statements' results and COMMIT's; a failure to send them, of BEGIN or of the settings is the status.
    Status inExactTransaction(std::vector<pq::Connection::Query> statements, std::vector<pq::Result>& results,
                              pq::Result& commit);
    // Whether the record of a deletion can come back as it was: the entry holds it whole, each of its columns is
    // still in CLIENTES with its type, and no record there has the same values. Gives the columns to write.
    Status restorable(const Change& change, const QByteArray& types, const QByteArray& record, QStringList& columns);

    QString conninfo_;
    Source source_ = Source::Duplicates;
    pq::Connection connection_;
    std::shared_ptr<Shared> shared_;
    Catalogue catalogue_;
    std::shared_ptr<IdleConnection> idleConnection_;
    bool opened_ = false;
};

} // namespace vesk::data
