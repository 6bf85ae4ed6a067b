#pragma once

#include "data/store.h"

#include <QString>

#include <memory>

namespace vesk::data {

// The store that a database name stands for: a PostgreSQL server for a postgresql:// or postgres:// URI or libpq's
// keyword form ("host=... dbname=...", "service=clientes"), else the SQLite file at that path.
std::unique_ptr<Store> makeStore(const QString& databaseName);

} // namespace vesk::data
