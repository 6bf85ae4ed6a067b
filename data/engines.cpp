/*
 * Chooses the engine from the name alone: whatever isServerName() does not accept becomes a SQLite
 * path, unchecked here.
 */
#include "data/engines.h"

#include "data/postgres/postgresstore.h"
#include "data/sqlite/sqlitestore.h"

namespace vesk::data {

std::unique_ptr<Store> makeStore(const QString& databaseName) {
    if (isServerName(databaseName))
        return std::make_unique<PostgresStore>(databaseName);
    return std::make_unique<SqliteStore>(databaseName);
}

} // namespace vesk::data
