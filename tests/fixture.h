#pragma once

#include <QByteArray>
#include <QString>

namespace vesk::test {

// Clients table, index and duplicates view as the program expects them; rows come from each test.
extern const char* const storeSchema;

// Clients for that schema: twins on 10 that differ only in the phone (111, 222), three clients on 20 (Luis Gil,
// Eva Ruiz with a NULL state, Pilar Díaz) and one alone on 30.
extern const char* const duplicatedClients;

// Writes an SQLite database at path from an SQL script, through SQLite's C API (not the code under test).
void writeDatabase(const QString& path, const QByteArray& sql);

// Runs SQL on an existing database from a connection of its own, as another program would; false on error.
bool execOn(const QString& path, const QByteArray& sql, QString* error = nullptr);

// The first column of the first row of a query, as text ("NULL" for NULL, "" for no row).
QString scalar(const QString& path, const QByteArray& sql);

// What EXPLAIN QUERY PLAN says of a query, its steps joined by " / ".
QString queryPlan(const QString& path, const QByteArray& sql);

QByteArray fileBytes(const QString& path);

// How many of this process's file descriptors are open on a database file or on its journal.
int openHandles(const QString& path);

} // namespace vesk::test
