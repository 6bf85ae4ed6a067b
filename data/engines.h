#pragma once

#include "data/store.h"

#include <QString>

#include <memory>

// The one place that knows every engine: which store a database name stands for, and how messages name it.
namespace vesk::data {

// Whether a database name stands for a PostgreSQL server: a postgresql:// or postgres:// URI or libpq's keyword
// form ("host=... dbname=...", "service=clientes"); anything else is the path of an SQLite file.
bool isServerName(const QString& databaseName);

// Whether a database name is an ODBC connection string ("DSN=...", "Driver={...};...").
bool isOdbcConnectionString(const QString& databaseName);

// The store that a database name stands for: an ODBC data source, a PostgreSQL server, or the file at that path (an
// Access file through its ODBC driver, any other as SQLite's).
std::unique_ptr<Store> makeStore(const QString& databaseName);

// The store as messages name it: the file's native path, or the server, port, database and user (never a password).
QString storeName(const QString& databaseName);

} // namespace vesk::data
