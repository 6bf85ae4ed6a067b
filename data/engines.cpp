/*
 * Sorts a database name into ODBC connection string, PostgreSQL name or file path, tested in that
 * order, and makes the matching store or display name. Only making a store looks into the file
 * itself.
 */
#include "data/engines.h"

#include "data/odbc/odbcstore.h"
#include "data/postgres/connect.h"
#include "data/postgres/postgresstore.h"
#include "data/postgres/pq.h"
#include "data/sqlite/sqlitestore.h"

#include <QDir>

namespace vesk::data {

bool isOdbcConnectionString(const QString& databaseName) {
    return odbc::isConnectionString(databaseName);
}

bool isServerName(const QString& databaseName) {
    // ODBC is ruled out first because both forms are keyword=value text.
    return !isOdbcConnectionString(databaseName) && pq::isConnectionString(databaseName);
}

std::unique_ptr<Store> makeStore(const QString& databaseName) {
    if (isOdbcConnectionString(databaseName))
        return std::make_unique<OdbcStore>(databaseName);
    if (isServerName(databaseName))
        return std::make_unique<PostgresStore>(databaseName);
    // An Access file is opened in place, through the Access driver.
    if (inspectDatabaseFile(databaseName).code() == Status::Code::AccessFile)
        return std::make_unique<OdbcStore>(databaseName);
    // Every other inspection result, errors included, ends here; the status itself is dropped.
    return std::make_unique<SqliteStore>(databaseName);
}

QString storeName(const QString& databaseName) {
    if (isOdbcConnectionString(databaseName))
        return odbc::displayName(databaseName);
    return isServerName(databaseName) ? serverName(databaseName) : QDir::toNativeSeparators(databaseName);
}

} // namespace vesk::data
