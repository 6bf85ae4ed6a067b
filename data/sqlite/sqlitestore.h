#pragma once

#include "data/sqlite/kit.h"
#include "data/store.h"

#include <functional>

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

    sqlite::Connection& connection() { return connection_; }

private:
    Status checkSource(Source source);
    Status findRowidName();
    // Prepares a kept statement on its first use; its SQL is built only then.
    Status prepared(sqlite::Statement& statement, const std::function<QString()>& sql);
    Status bindRecord(sqlite::Statement& statement, int first, const Row& row);
    QString sameRecord() const;

    QString path_;
    sqlite::Connection connection_;
    // The name that reaches the rowid of CLIENTES: "rowid", unless a column of that name hides it.
    QString rowid_;
    sqlite::Statement find_;
    sqlite::Statement delete_;
    sqlite::Statement taken_;
    sqlite::Statement update_;
};

} // namespace vesk::data
