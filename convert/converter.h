#pragma once

#include "convert/report.h"

#include <QString>
#include <QStringList>

namespace vesk::convert {

// Converts the Access file at `source` into a new SQLite store at `destination`, which must not exist. The source
// is read in a child process (see SourceReader). Writes a temporary file beside the destination, locked while it
// is written, and renames it into place only after every table's row count and checksum read back equal; on any
// failure no destination is left, and false comes back with *error in Spanish. Unlocked temporary files of
// earlier, interrupted runs for the same destination are removed first. *report tells what was done.
bool convertDatabase(const QString& source, const QString& destination, const ProgressFn& progress,
                     ConversionReport* report, QString* error);

// SQLite's names for the tables: each Access name, except that names SQLite keeps for itself ("sqlite_...", in
// any case) get the prefix "access_", kept apart from every other name.
QStringList sqliteTableNames(const QStringList& accessNames);

} // namespace vesk::convert
