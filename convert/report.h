#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace vesk::convert {

// What a conversion did, for its summary; either destination fills it.
struct ColumnReport {
    QString name;
    int jetType = 0;      // libmdb's type code; 0 where the source is not Access or the destination is a server
    QString sourceType;   // the source's type, in Spanish, for the summary
    QString declaredType; // the new column's declared type: SQLite's, or the server's
    QString how;          // what happens to the values, for the summary
    // Values stored the way SQLite keeps them, and dates rounded to the second.
    quint64 negativeZeros = 0; // -0.0 stored as 0
    quint64 notANumbers = 0;   // NaN stored as NULL
    quint64 roundedSeconds = 0;
};

struct TableReport {
    QString sourceName; // the name in Access
    QString name;       // the name in SQLite: the same unless SQLite reserves it
    std::vector<ColumnReport> columns;
    quint64 rows = 0;
};

struct ConversionReport {
    QString sourceFormat;
    std::vector<TableReport> tables;
    QStringList linkedTables;     // left out: their rows live in another file
    QStringList removedLeftovers; // temporary files of interrupted conversions, removed
    bool hasClients = false;
    QString vesk;     // what VESK became, in Spanish
    QString unopened; // where vesk will not open the store: why, in Spanish
    // On a server: the schema written to, CLIENTES' key, and further lines for the summary, in Spanish.
    QString schema;
    QString key;
    QStringList notes;
};

// Told as rows come over: the table, how many rows it declares, how many are done so far.
using ProgressFn = std::function<void(const QString& table, quint64 done, quint64 total)>;

} // namespace vesk::convert
