#include "data/engines.h"

#include "data/postgres/connect.h"
#include "data/postgres/postgresstore.h"
#include "data/postgres/pq.h"
#include "data/sqlite/sqlitestore.h"

#include <QDir>

namespace vesk::data {

bool isServerName(const QString& databaseName) {
    return pq::isConnectionString(databaseName);
}

std::unique_ptr<Store> makeStore(const QString& databaseName) {
    if (isServerName(databaseName))
        return std::make_unique<PostgresStore>(databaseName);
    return std::make_unique<SqliteStore>(databaseName);
}

QString storeName(const QString& databaseName) {
    return isServerName(databaseName) ? serverName(databaseName) : QDir::toNativeSeparators(databaseName);
}

} // namespace vesk::data
