#pragma once

#include "jetvalues.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace vesk::convert {

struct ColumnReport {
    QString name;
    TypeMapping mapping;
};

struct TableReport {
    QString name;
    std::vector<ColumnReport> columns;
    quint64 rows = 0;
};

struct ConversionReport {
    QString sourceFormat;
    std::vector<TableReport> tables;
    QStringList linkedTables; // left out: their rows live in another file
    bool hasClients = false;
    QString vesk; // what VESK became, in Spanish
};

struct ConversionResult {
    bool ok = false;
    QString error; // in Spanish, where !ok
    ConversionReport report;
};

// Told as rows come over: the table, how many rows it declares, how many are done so far.
using ProgressFn = std::function<void(const QString& table, quint64 done, quint64 total)>;

// Converts the Access file at `source` into a new SQLite store at `destination`, which must not exist. Writes a
// temporary file beside the destination and renames it into place only after every table's row count and
// checksum read back equal; on any failure no destination is left. The source is opened read-only.
ConversionResult convertDatabase(const QString& source, const QString& destination, const ProgressFn& progress);

} // namespace vesk::convert
