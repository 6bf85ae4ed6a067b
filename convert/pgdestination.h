#pragma once

#include "convert/report.h"
#include "convert/rowsource.h"

namespace vesk::convert {

// Converts the source (an Access file or an SQLite store) into the database of a PostgreSQL connection (a URI or
// libpq's keyword form; a password the server asks for and the connection lacks is asked on the terminal). Every
// table and view goes into the connection's first search_path schema, and none of them may exist there yet. All
// of it is one transaction: the tables, their rows through COPY, CLIENTES' key and index and VESK, then every
// table read back and compared (row counts and a checksum over every value), and only then the commit; on any
// failure, signal or lost connection nothing stays on the server. False with *error in Spanish.
bool convertToServer(const QString& source, const QString& conninfo, const ProgressFn& progress,
                     ConversionReport* report, QString* error);
bool convertIntoServer(RowSource& source, const QString& conninfo, const ProgressFn& progress, ConversionReport* report,
                       QString* error);

} // namespace vesk::convert
