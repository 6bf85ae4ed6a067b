#pragma once

#include "data/odbc/connection.h"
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

    // The database file a connection string names (DBQ, DATABASE), or empty.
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
    // The work in one transaction, committed only when it succeeds; refused at once on a read-only store.
    Status inTransaction(const std::function<Status()>& work);
    Status countCode(double code, qint64& holders);
    // The condition of the record a row shows, through key where given, as SQL and its parameters.
    QString recordCondition(const Row& row, const QVariant& key, odbc::Values& parameters) const;
    // In the open transaction: the one record behind the row changed by the statement made of its condition.
    Status changeOne(const Row& row, const std::function<QString(const QString& condition)>& statement,
                     const odbc::Values& first);

    QString databaseName_;
    bool accessFile_ = false;
    Source source_ = Source::Duplicates;
    std::shared_ptr<odbc::Channel> channel_;
    std::unique_ptr<odbc::Connection> connection_;
    QString connectionString_;
    bool readOnly_ = false;
    Shape shape_;
    QStringList viewColumns_;
};

} // namespace vesk::data
