#include "tests/fixture.h"

#include "data/names.h"
#include "data/sqlite/kit.h"

#include <QFile>
#include <QStringList>
#include <QTest>

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::test {

const char* const storeSchema = [] {
    static const QByteArray sql =
        QByteArray("CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, CLITEL TEXT);") +
        data::CLICOD_INDEX_SQL + ";" + data::defaultVeskSql().toUtf8() + ";";
    return sql.constData();
}();

const char* const duplicatedClients = R"sql(
INSERT INTO CLIENTES VALUES (10, 'Ana Pérez', 'A', '111'), (10, 'Ana Pérez', 'A', '222'),
                            (20, 'Luis Gil', 'B', NULL), (20, 'Eva Ruiz', NULL, NULL), (20, 'Pilar Díaz', 'C', NULL),
                            (30, 'Solo', 'A', NULL);
)sql";

namespace {

// A connection of the test's own, as another program would open it.
bool openOn(sqlite::Connection& connection, const QString& path, QString* error = nullptr) {
    if (connection.open(path) == SQLITE_OK)
        return true;
    if (error)
        *error = connection.errorMessage();
    return false;
}

} // namespace

bool execOn(const QString& path, const QByteArray& sql, QString* error) {
    sqlite::Connection connection;
    if (!openOn(connection, path, error))
        return false;
    const int rc = connection.exec(sql.constData());
    if (error && rc != SQLITE_OK)
        *error = connection.errorMessage();
    return rc == SQLITE_OK;
}

void writeDatabase(const QString& path, const QByteArray& sql) {
    sqlite::Connection connection;
    QVERIFY2(connection.create(path) == SQLITE_OK, "cannot create the fixture database");
    QVERIFY2(connection.exec(sql.constData()) == SQLITE_OK, qPrintable(connection.errorMessage()));
}

QString scalar(const QString& path, const QByteArray& sql) {
    sqlite::Connection connection;
    if (!openOn(connection, path))
        return QStringLiteral("<cannot open>");
    sqlite::Statement statement;
    if (statement.prepare(connection, sql) != SQLITE_OK)
        return QStringLiteral("<error: %1>").arg(connection.errorMessage());
    if (statement.step() != SQLITE_ROW)
        return {};
    if (statement.columnType(0) == SQLITE_NULL)
        return QStringLiteral("NULL");
    return QString::fromUtf8(statement.columnUtf8(0));
}

QString queryPlan(const QString& path, const QByteArray& sql) {
    sqlite::Connection connection;
    if (!openOn(connection, path))
        return QStringLiteral("<cannot open>");
    sqlite::Statement statement;
    if (statement.prepare(connection, "EXPLAIN QUERY PLAN " + sql) != SQLITE_OK)
        return QStringLiteral("<error: %1>").arg(connection.errorMessage());
    QStringList steps;
    while (statement.step() == SQLITE_ROW)
        steps.append(QString::fromUtf8(statement.columnUtf8(3)));
    return steps.join(QStringLiteral(" / "));
}

#ifdef _WIN32

constexpr Qt::CaseSensitivity pathCase = Qt::CaseInsensitive;

// Windows lists no process's handles by name: every handle value is copied here and asked for its file's path.
QStringList openFiles(qint64 pid) {
    QStringList files;
    const HANDLE self = GetCurrentProcess();
    const HANDLE process = pid == 0 ? self : OpenProcess(PROCESS_DUP_HANDLE, FALSE, DWORD(pid));
    if (!process)
        return files;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(process, HANDLE(value), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        wchar_t name[1024];
        if (GetFileType(copy) == FILE_TYPE_DISK) {
            const DWORD size = GetFinalPathNameByHandleW(copy, name, DWORD(std::size(name)), VOLUME_NAME_DOS);
            if (size > 0 && size < std::size(name)) {
                QString file = QString::fromWCharArray(name, int(size));
                if (file.startsWith(QLatin1String("\\\\?\\")))
                    file.remove(0, 4);
                files.append(QDir::fromNativeSeparators(file));
            }
        }
        CloseHandle(copy);
    }
    if (process != self)
        CloseHandle(process);
    return files;
}

#else

constexpr Qt::CaseSensitivity pathCase = Qt::CaseSensitive;

QStringList openFiles(qint64 pid) {
    QStringList files;
    const QDir fds(pid == 0 ? QStringLiteral("/proc/self/fd") : QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        files.append(fd.symLinkTarget());
    return files;
}

#endif

int openHandles(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    for (const QString& file : openFiles()) {
        if (!target.isEmpty() &&
            (file.compare(target, pathCase) == 0 || file.startsWith(target + QLatin1Char('-'), pathCase)))
            ++count;
    }
    return count;
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace vesk::test
