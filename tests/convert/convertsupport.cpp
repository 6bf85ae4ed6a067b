/*
 * Runs external programs and gathers their exit code and output, and reads Access samples through
 * the mdbtools commands or, on Windows, through files that hold what those commands printed. Both
 * ways end in the same Run, with exit code -1 when nothing could be had, so callers need not know
 * the platform. parseCsv turns the exported text into rows of cells that keep NULL apart from
 * empty text.
 */
#include "tests/convert/convertsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace vesk::test {

Run run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // A program that cannot start, outlasts two minutes or crashes gives the default Run; the
    // QProcess destructor kills one that is still running.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

namespace {

// Given for both -D and -T, so a date without a time still prints T00:00:00 and dates have one
// form to compare.
const QString iso = QStringLiteral("%Y-%m-%dT%H:%M:%S");

#ifdef _WIN32
// The fixture's folder for a sample: tables.txt, then N.csv for the Nth table listed there.
QString exported(const QString& sample, const QString& file) {
    QFile text(
        QDir(QStringLiteral(VESK_SAMPLE_EXPORTS)).filePath(QFileInfo(sample).fileName() + QLatin1Char('/') + file));
    if (!text.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(text.readAll());
}
#endif

} // namespace

Run mdbTables(const QString& sample) {
#ifdef _WIN32
    const QString tables = exported(sample, QStringLiteral("tables.txt"));
    return tables.isEmpty() ? Run{} : Run{0, tables, {}};
#else
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("mdb-tables"));
    return tool.isEmpty() ? Run{} : run(tool, {QStringLiteral("-1"), sample});
#endif
}

Run mdbExport(const QString& sample, const QString& table) {
#ifdef _WIN32
    const QStringList tables = mdbTables(sample).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const qsizetype at = tables.indexOf(table);
    // The files are numbered from 1 in the order of the list: the table at index 0 is in 1.csv.
    const QString csv = at < 0 ? QString() : exported(sample, QStringLiteral("%1.csv").arg(at + 1));
    return csv.isEmpty() ? Run{} : Run{0, csv, {}};
#else
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("mdb-export"));
    return tool.isEmpty() ? Run{}
                          : run(tool, {QStringLiteral("-D"), iso, QStringLiteral("-T"), iso, QStringLiteral("-b"),
                                       QStringLiteral("hex"), sample, table});
#endif
}

Run mdbQuery(const QString& sample, const QString& query) {
#ifdef _WIN32
    // Blank lines are kept here, unlike in the table list, so the file number is the line number
    // in queries.txt.
    const QStringList queries = exported(sample, QStringLiteral("queries.txt")).split(QLatin1Char('\n'));
    const qsizetype at = queries.indexOf(query);
    const QString sql = at < 0 ? QString() : exported(sample, QStringLiteral("q%1.sql").arg(at + 1));
    return sql.isEmpty() ? Run{} : Run{0, sql, {}};
#else
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("mdb-queries"));
    return tool.isEmpty() ? Run{} : run(tool, {sample, query});
#endif
}

QList<QList<Cell>> parseCsv(const QString& csv) {
    QList<QList<Cell>> rows;
    QList<Cell> row;
    Cell cell;
    bool any = false;
    for (qsizetype i = 0; i < csv.size(); ++i) {
        const QChar c = csv.at(i);
        if (c == QLatin1Char('"')) {
            // The opening quote alone makes the cell non-NULL, so "" is empty text.
            cell.null = false;
            any = true;
            for (++i; i < csv.size(); ++i) {
                if (csv.at(i) == QLatin1Char('"')) {
                    if (i + 1 < csv.size() && csv.at(i + 1) == QLatin1Char('"')) {
                        cell.text += QLatin1Char('"');
                        ++i;
                        continue;
                    }
                    break;
                }
                cell.text += csv.at(i);
            }
        } else if (c == QLatin1Char(',')) {
            row.append(cell);
            cell = {};
            any = true;
        } else if (c == QLatin1Char('\n')) {
            row.append(cell);
            rows.append(row);
            row.clear();
            cell = {};
            any = false;
        } else if (c != QLatin1Char('\r')) {
            cell.null = false;
            cell.text += c;
            any = true;
        }
    }
    // Takes in a last line without a newline; after a final newline any is false and no empty row
    // is added.
    if (any) {
        row.append(cell);
        rows.append(row);
    }
    return rows;
}

} // namespace vesk::test
