#include "tests/convert/convertsupport.h"

#include <QProcess>

namespace vesk::test {

Run run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QList<QList<Cell>> parseCsv(const QString& csv) {
    QList<QList<Cell>> rows;
    QList<Cell> row;
    Cell cell;
    bool any = false;
    for (qsizetype i = 0; i < csv.size(); ++i) {
        const QChar c = csv.at(i);
        if (c == QLatin1Char('"')) {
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
    if (any) {
        row.append(cell);
        rows.append(row);
    }
    return rows;
}

} // namespace vesk::test
