#pragma once

#include "data/odbc/connection.h"
#include "data/odbc/filejournal.h"
#include "data/store.h"

#include <QString>
#include <QStringList>

#include <functional>

#include <memory>

namespace vesk::data {

namespace odbc {
// Whether a database name is an ODBC connection string: its first keyword is DSN, FILEDSN or DRIVER, in any case.
bool isConnectionString(const QString& databaseName);
// The connection string as messages show it: without a password (PWD, PASSWORD).
QString displayName(const QString& connectionString);
} // namespace odbc

// A clients store reached through an ODBC driver, in the helper program: an Access file through a driver that fits
// its kind, or any data source a connection string names. The driver's dialect is asked of the driver; every value
// is a parameter.
//
// The record behind a row is found by the key VESK hands over, where it has a column that is a unique key of
// CLIENTES; otherwise by the values the row shows, through the unique key of CLIENTES where it has one. Every write
// runs in a transaction that is rolled back unless it touched exactly one record.
class OdbcStore : public Store {
public:
    // An Access file's path, or a connection string.
    explicit OdbcStore(QString databaseName);
    ~OdbcStore() override;

    Status open(Source source) override;
    void close() override;
    bool isOpen() const override;

    std::unique_ptr<RowReader> readDuplicates(Status& status) override;
    Status deleteClient(const Row& row) override;
    Status changeCode(const Row& row, double newCode) override;
    Status findCode(double code, bool& found) override;
    Status lastChange(std::optional<Change>& change, qint64 before) override;
    Status undo(const Change& change) override;
    QString journalNotice() const override;

    // The database file a connection string names (DBQ, or DATABASE where it is a file's path), or empty.
    static QString namedFile(const QString& connectionString);

private:
    // What the program knows of the record sources once checked. Names are as the driver gives them.
    struct Shape {
        QString clients, code, name, state; // quoted for SQL
        QString key;                        // a unique key column of CLIENTES, quoted; empty when there is none
        QString viewKey;                    // VESK's column that hands that key over, quoted; or empty
        QString viewSelect;        // the select of VESK's columns: the key (where it has it), code, name, state
        std::int16_t codeType = 0; // the ODBC SQL type of CLICOD
    };

    Status connect();
    Status connectThrough(bool thirtyTwoBit, const QString& connectionString);
    // The driver for the Access file, asked of each helper in turn, and the connection string for it.
    Status accessConnectionString(QString& connectionString, bool& thirtyTwoBit);
    // The columns a record source gives, or why it cannot be read.
    Status describe(QLatin1StringView source, std::vector<odbc::wire::Column>& columns);
    Status checkView();
    Status checkClients();
    // A column that tells the records of CLIENTES apart: the driver's best row identifier, a unique index of one
    // column, an AutoNumber column, or SQLite's rowid; empty when there is none.
    Status uniqueKey(QString& key);
    Status requireOpen() const;
    bool isSqlite() const;
    Status countCode(double code, qint64& holders);
    // The condition of the record a row shows, through key where given, as SQL and its parameters.
    QString recordCondition(const Row& row, const QVariant& key, odbc::Values& parameters) const;
    // The key of the record behind the row: the one the row hands over, else one found by the row's values (null
    // where CLIENTES has no key).
    Status locate(const Row& row, QVariant& key);
    Status selectRows(const QString& sql, const odbc::Values& parameters, std::uint32_t maxRows, odbc::Values& values,
                      std::vector<odbc::wire::Column>* columns = nullptr);
    // Runs a statement that must change exactly one record.
    Status changeOne(const QString& sql, const odbc::Values& parameters);
    static Status twinsWithoutKey();
    static Status readOnlyRefusal();
    // Open and not read-only.
    Status writable() const;
    // Ends the open transaction: commits what succeeded, rolls back the rest.
    Status finished(Status status, bool& committed);

    // The change behind deleteClient and changeCode, with its journal entry (see odbcjournal.cpp).
    Status journaledWrite(const Row& row, const std::optional<double>& newCode);
    // The journal's file, for a store that is a file; opened (made when create is set) on first use.
    Status journal(bool create, odbc::FileJournal*& journal);
    // In the open transaction: one of the twins that hold the row's values, in a CLIENTES without any key, deleted
    // on a keyset cursor, and its entry; twinsWithoutKey() where the driver has no such cursor.
    Status deleteOneTwin(const QString& condition, const odbc::Values& where, odbc::FileJournal* entries,
                         const Row& row, qint64& id);
    // Enters a change in the journal's file (pending, with its anchors: id tells which entry) or, without one, in
    // the journal table, in the open transaction; nothing where the source has neither.
    Status enter(odbc::FileJournal* entries, QLatin1StringView action, const QVariant& key,
                 const std::vector<odbc::FileJournal::Column>& record, const QVariant& oldCode, const QVariant& newCode,
                 qint64& id);
    // Whether an entry's change, or its undo, reached the store.
    Status reached(const odbc::FileJournal::Entry& entry, bool& yes);
    Status undoneAlready(const odbc::FileJournal::Entry& entry, bool& yes);
    // Whether the record under the entry's key (or, without one, with its name and state) holds the code.
    Status holdsCode(const Change& change, const QVariant& code, bool& yes);
    // Counts the records that hold every value given, NULL-safe.
    Status countMatching(const std::vector<odbc::FileJournal::Column>& values, qint64& count);
    Status restore(const Change& change);
    // The record an entry holds, from the journal's file or table; complete tells whether it holds it whole.
    Status entryRecord(const Change& change, std::vector<odbc::FileJournal::Column>& record, bool& complete);

    // The journal table of a source that is not a file: whether it is there, with the columns the program writes.
    enum class TableJournal { Missing, OtherShape, Usable };
    Status checkTableJournal();
    // SQL with @J for the table and @NAME@ for its columns, quoted as the driver quotes.
    QString tableJournalSql(const char* sql) const;
    // Writes an entry in the open transaction, the change's own.
    Status enterInTable(QLatin1StringView action, const QVariant& key,
                        const std::vector<odbc::FileJournal::Column>& record, const QVariant& oldCode,
                        const QVariant& newCode);
    Status newestInTable(qint64 before, std::optional<Change>& change);
    // Marks the entry undone and brings the record back, in one transaction.
    Status undoInTable(const Change& change);
    Status settleUnfinished(odbc::FileJournal& journal);
    // The records beside a changed one that its entry keeps, and whether this store still holds one of an entry's.
    Status anchorsNear(const QVariant& key, std::vector<odbc::FileJournal::Anchor>& anchors);
    Status ofThisStore(qint64 entry, bool& yes);

    QString databaseName_;
    bool accessFile_ = false;
    Source source_ = Source::Duplicates;
    std::shared_ptr<odbc::Channel> channel_;
    std::unique_ptr<odbc::Connection> connection_;
    QString connectionString_;
    bool readOnly_ = false;
    Shape shape_;
    QStringList viewColumns_;
    QString file_; // the database file, where the store is one
    TableJournal tableJournal_ = TableJournal::Missing;
    std::unique_ptr<odbc::FileJournal> journal_;
};

} // namespace vesk::data
