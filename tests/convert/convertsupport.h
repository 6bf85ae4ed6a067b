#pragma once

// What the converter's tests share: running a program to its end, and reading mdb-export's CSV.
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vesk::test {

struct Run {
    int exitCode = -1; // -1: it did not end, or ended on a signal
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// What mdb-tables -1 lists for an Access sample, and what mdb-export prints for one of its tables (dates and
// times as ISO 8601, binary as hex): run here on Linux; under wine, which cannot start them, read from what the
// ctest fixture (export-samples.sh) had them print on the build machine. exitCode -1 where neither can be had.
Run mdbTables(const QString& sample);
Run mdbExport(const QString& sample, const QString& table);
// What mdb-queries prints for a stored query of an Access sample, the same way.
Run mdbQuery(const QString& sample, const QString& query);

struct Cell {
    bool null = true;
    QString text;
};

// RFC 4180 as mdb-export writes it: text-like fields in double quotes (inner quotes doubled), NULL as nothing.
QList<QList<Cell>> parseCsv(const QString& csv);

} // namespace vesk::test
