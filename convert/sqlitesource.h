#pragma once

#include "convert/rowsource.h"

namespace vesk::convert {

// An SQLite store as a source, opened for reading only. Each column's type on the server comes from its declared
// type's affinity and the values it holds, found by reading the table once first: integers (0 and 1 only under a
// declared BOOL type: boolean) as bigint, reals (with integers that a double holds exactly) as double precision,
// text as text, blobs as bytea, and a column holding several kinds as text. Null with *error in Spanish.
std::unique_ptr<RowSource> openSqliteSource(const QString& path, QString* error);

// SQLite's affinity of a declared type: "INTEGER", "TEXT", "BLOB", "REAL" or "NUMERIC".
QString sqliteAffinity(const QString& declaredType);

} // namespace vesk::convert
