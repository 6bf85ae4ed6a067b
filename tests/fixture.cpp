/*
 * Builds SQLite databases for tests and inspects them from outside. Each database helper opens a
 * connection of its own and closes it on return, so nothing stays locked between calls and only
 * committed data is seen. Failures come back as a bool, a marker text or a failed QVERIFY2,
 * depending on the helper. The rest reads raw file bytes and lists the files a process holds open,
 * with one implementation for Windows and one over /proc.
 */
#include "tests/fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <sqlite3.h>

#include <iterator>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::test {

// Written out, not taken from the program's own constants, so that a wrong constant fails a test instead of shaping
// its fixture.
const char* const storeSchema = R"sql(
CREATE TABLE CLIENTES (CLICOD INTEGER, CLINOM TEXT, CLIES TEXT, CLITEL TEXT);
CREATE INDEX CLIENTES_CLICOD ON CLIENTES (CLICOD);
CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES AS c
WHERE EXISTS (SELECT 1 FROM CLIENTES AS d WHERE d.CLICOD = c.CLICOD AND d.rowid <> c.rowid) ORDER BY CLICOD, rowid;
)sql";

// Run after storeSchema, this makes VESK return five of the six rows: two for 10 and three for 20,
// as 30 has no second row. The view leaves out CLITEL, so through it the two rows of 10 differ
// only in rowid.
const char* const duplicatedClients = R"sql(
INSERT INTO CLIENTES VALUES (10, 'Ana Pérez', 'A', '111'), (10, 'Ana Pérez', 'A', '222'),
                            (20, 'Luis Gil', 'B', NULL), (20, 'Eva Ruiz', NULL, NULL), (20, 'Pilar Díaz', 'C', NULL),
                            (30, 'Solo', 'A', NULL);
)sql";

namespace {

// The tests reach their files through SQLite's C API, as another program would, not through the program's own kit.
struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, Close>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Database openOn(const QString& path, int flags, QString* error = nullptr) {
    // Full encoding keeps characters such as '?', '#' or '%' in a path from being read as URI
    // syntax.
    const QByteArray uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toUtf8();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uri.constData(), &db, flags | SQLITE_OPEN_URI, nullptr);
    // SQLite usually hands back a connection even when opening fails, so it is owned before rc is
    // checked; it also holds the error message. It is null only when memory ran out.
    Database database(db);
    if (rc != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return {};
    }
    // Waits up to five seconds for a lock held by another connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    return database;
}

QString errorOf(const Database& database) {
    return QString::fromUtf8(sqlite3_errmsg(database.get()));
}

// Compiles only the first statement of sql. A null result means an error, whose message stays on
// the connection for errorOf.
Statement prepare(const Database& database, const QByteArray& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database.get(), sql.constData(), int(sql.size()), &statement, nullptr);
    return Statement(statement);
}

} // namespace

bool execOn(const QString& path, const QByteArray& sql, QString* error) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    const Database database = openOn(path, SQLITE_OPEN_READWRITE, error);
    if (!database)
        return false;
    // Statements commit one by one unless the script opens a transaction, so those before a
    // failing one stay applied.
    const int rc = sqlite3_exec(database.get(), sql.constData(), nullptr, nullptr, nullptr);
    if (error && rc != SQLITE_OK)
        *error = errorOf(database);
    return rc == SQLITE_OK;
}

void writeDatabase(const QString& path, const QByteArray& sql) {
    QString error;
    const Database database = openOn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &error);
    // QVERIFY2 returns from this function only: the test is marked as failed, but its caller
    // carries on.
    QVERIFY2(database, qPrintable("cannot create the fixture database: " + error));
    QVERIFY2(sqlite3_exec(database.get(), sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK,
             qPrintable(errorOf(database)));
}

QString scalar(const QString& path, const QByteArray& sql) {
    const Database database = openOn(path, SQLITE_OPEN_READWRITE);
    if (!database)
        return QStringLiteral("<cannot open>");
    const Statement statement = prepare(database, sql);
    if (!statement)
        return QStringLiteral("<error: %1>").arg(errorOf(database));
    if (sqlite3_step(statement.get()) != SQLITE_ROW)
        return {};
    // Tested before the text is fetched, since a NULL would otherwise look the same as an empty
    // string.
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL)
        return QStringLiteral("NULL");
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
}

QString queryPlan(const QString& path, const QByteArray& sql) {
    const Database database = openOn(path, SQLITE_OPEN_READWRITE);
    if (!database)
        return QStringLiteral("<cannot open>");
    const Statement statement = prepare(database, "EXPLAIN QUERY PLAN " + sql);
    if (!statement)
        return QStringLiteral("<error: %1>").arg(errorOf(database));
    QStringList steps;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
    while (sqlite3_step(statement.get()) == SQLITE_ROW)
        steps.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 3))));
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
    // Handle values are multiples of four, so this tries 4, 8, up to 0xFFFC; values not in use
    // fail to duplicate and are skipped.
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(process, HANDLE(value), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        wchar_t name[1024];
        if (GetFileType(copy) == FILE_TYPE_DISK) {
            const DWORD size = GetFinalPathNameByHandleW(copy, name, DWORD(std::size(name)), VOLUME_NAME_DOS);
            // A size of 0 is a failure, and one not below the buffer's 1024 is the length needed,
            // with no path written.
            if (size > 0 && size < std::size(name)) {
                QString file = QString::fromWCharArray(name, int(size));
                // Drops the prefix so that \\?\C:\t\a.db becomes C:/t/a.db, the form Qt gives
                // paths in.
                if (file.startsWith(QLatin1String("\\\\?\\")))
                    file.remove(0, 4);
                files.append(QDir::fromNativeSeparators(file));
            }
        }
        CloseHandle(copy);
    }
    // GetCurrentProcess returns a pseudo-handle that needs no closing; only a handle from
    // OpenProcess does.
    if (process != self)
        CloseHandle(process);
    return files;
}

#else

constexpr Qt::CaseSensitivity pathCase = Qt::CaseSensitive;

QStringList openFiles(qint64 pid) {
    QStringList files;
    const QDir fds(pid == 0 ? QStringLiteral("/proc/self/fd") : QStringLiteral("/proc/%1/fd").arg(pid));
    // Each entry is a link named after a descriptor. QDir::System keeps links whose target is not
    // an existing file, such as sockets or deleted files.
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        files.append(fd.symLinkTarget());
    return files;
}

#endif

int openHandles(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    for (const QString& file : openFiles()) {
        // The '-' suffix takes in companions such as a.db-journal, a.db-wal and a.db-shm but not
        // a.db2. A missing file has an empty canonical path and counts 0; a file opened twice
        // counts twice.
        if (!target.isEmpty() &&
            (file.compare(target, pathCase) == 0 || file.startsWith(target + QLatin1Char('-'), pathCase)))
            ++count;
    }
    return count;
}

// A file that cannot be opened gives the same empty array as an empty one.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace vesk::test
