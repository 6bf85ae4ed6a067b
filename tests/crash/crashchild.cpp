// Performs one "Borrar" or one "Cambiar" on a clients store with the window's own operations, and kills itself
// with SIGKILL at a chosen point of it:
//
//   vesk_crashchild <store> delete <rowid> [<point>]
//   vesk_crashchild <store> change <rowid> <new code> [<point>]
//   vesk_crashchild <store> undo [<point>]
//
// The store's duplicates view opens and is read to its end, the row of the client becomes current, and then, as
// the window's commands do: "Borrar" deletes the client behind it; "Cambiar" asks the lookup whether the code is
// taken and changes the client's code; "undo" undoes the newest change of the journal, as Ctrl+Z does; each reads
// the view again to its end.
//
// <point> is io:N (before the N-th write, sync, truncation or deletion of a file), torn:N (halfway through the
// N-th write), stmt:N (at the start of the N-th statement), full:N (the N-th write fails as on a full disk, and
// the process lives on) or fullfrom:N (so do the N-th write and every one after it). Points are counted from the start
// of the command, on every connection it opens. A run that is not killed prints "done io=<writes, syncs, truncations,
// deletions> torn=<writes> stmt=<statements>" and exits 0; a command that fails prints its message and exits 2; bad
// arguments or a store that does not open exit 1; a connection that does not go through the kill points exits 3. Before
// dying it writes the point to stderr.

#include "data/datasource.h"
#include "lookup/existecli.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

enum class PointKind { None, Io, Torn, Statement, Full, FullFrom };

struct KillPlan {
    PointKind kind = PointKind::None;
    long at = 0;
};

// The list is read on a thread of its own: the counts are shared with it.
KillPlan plan;
std::atomic<bool> armed = false;
std::atomic<long> ioCalls = 0;
std::atomic<long> writeCalls = 0;
std::atomic<long> statements = 0;
std::atomic<long> connections = 0;
std::atomic<bool> bypassed = false;
char runningStatement[256] = "-";

void die(const char* what, const char* file, sqlite3_int64 offset, int amount) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "kill %s %s offset=%lld amount=%d during %s\n", what, file,
                                static_cast<long long>(offset), amount, runningStatement);
    if (n > 0) [[maybe_unused]]
        ssize_t written = ::write(STDERR_FILENO, line, std::min<size_t>(n, sizeof line - 1));
    ::raise(SIGKILL);
}

// True when this file operation is the chosen io point.
bool ioPoint() {
    if (!armed)
        return false;
    ++ioCalls;
    return plan.kind == PointKind::Io && ioCalls == plan.at;
}

// A VFS over the default one whose file operations pass through the kill points.
sqlite3_vfs* realVfs = nullptr;

struct ShimFile {
    sqlite3_file base;
    sqlite3_io_methods methods;
    const char* role; // "db", "journal", "diario", "diario-journal", "super-journal", "wal", "diario-wal" or "other"
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* file) {
    return reinterpret_cast<ShimFile*>(file);
}

int shimClose(sqlite3_file* file) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xClose(real);
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xRead(real, buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    ShimFile* self = shim(file);
    sqlite3_file* real = self->real();
    if (armed) {
        if (ioPoint())
            die("before write", self->role, offset, amount);
        if (++writeCalls == plan.at && plan.kind == PointKind::Torn) {
            real->pMethods->xWrite(real, buffer, amount / 2, offset);
            die("halfway through write", self->role, offset, amount);
        }
        if ((writeCalls == plan.at && plan.kind == PointKind::Full) ||
            (writeCalls >= plan.at && plan.kind == PointKind::FullFrom))
            return SQLITE_FULL;
    }
    return real->pMethods->xWrite(real, buffer, amount, offset);
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size) {
    ShimFile* self = shim(file);
    if (ioPoint())
        die("before truncate", self->role, size, 0);
    return self->real()->pMethods->xTruncate(self->real(), size);
}

int shimSync(sqlite3_file* file, int flags) {
    ShimFile* self = shim(file);
    if (ioPoint())
        die("before sync", self->role, 0, 0);
    return self->real()->pMethods->xSync(self->real(), flags);
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xFileSize(real, size);
}

int shimLock(sqlite3_file* file, int level) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xLock(real, level);
}

int shimUnlock(sqlite3_file* file, int level) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xUnlock(real, level);
}

int shimCheckReservedLock(sqlite3_file* file, int* result) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xCheckReservedLock(real, result);
}

int shimFileControl(sqlite3_file* file, int op, void* arg) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xFileControl(real, op, arg);
}

int shimSectorSize(sqlite3_file* file) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xSectorSize(real);
}

int shimDeviceCharacteristics(sqlite3_file* file) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xDeviceCharacteristics(real);
}

int shimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xShmMap(real, region, size, extend, memory);
}

int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xShmLock(real, offset, n, flags);
}

void shimShmBarrier(sqlite3_file* file) {
    sqlite3_file* real = shim(file)->real();
    real->pMethods->xShmBarrier(real);
}

int shimShmUnmap(sqlite3_file* file, int deleteFlag) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xFetch(real, offset, amount, pointer);
}

int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* real = shim(file)->real();
    return real->pMethods->xUnfetch(real, offset, pointer);
}

constexpr sqlite3_io_methods shimMethods = {
    3,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    shimShmMap,
    shimShmLock,
    shimShmBarrier,
    shimShmUnmap,
    shimFetch,
    shimUnfetch,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    ShimFile* self = shim(file);
    self->base.pMethods = nullptr;
    const bool diario = name && std::strstr(name, "-diario");
    self->role = (flags & SQLITE_OPEN_MAIN_DB)         ? (diario ? "diario" : "db")
                 : (flags & SQLITE_OPEN_MAIN_JOURNAL)  ? (diario ? "diario-journal" : "journal")
                 : (flags & SQLITE_OPEN_SUPER_JOURNAL) ? "super-journal"
                 : (flags & SQLITE_OPEN_WAL)           ? (diario ? "diario-wal" : "wal")
                                                       : "other";
    const int rc = realVfs->xOpen(realVfs, name, self->real(), flags, outFlags);
    if (self->real()->pMethods == nullptr)
        return rc;
    self->methods = shimMethods;
    self->methods.iVersion = std::min(shimMethods.iVersion, self->real()->pMethods->iVersion);
    self->base.pMethods = &self->methods;
    return rc;
}

int shimDelete(sqlite3_vfs*, const char* name, int syncDir) {
    if (ioPoint())
        die("before delete",
            std::strstr(name, "-diario-journal") ? "diario-journal"
            : std::strstr(name, "-journal")      ? "journal"
            : std::strstr(name, "-mj")           ? "super-journal"
                                                 : "other",
            0, 0);
    return realVfs->xDelete(realVfs, name, syncDir);
}

int shimAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
    return realVfs->xAccess(realVfs, name, flags, result);
}

int shimFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return realVfs->xFullPathname(realVfs, name, size, out);
}

void* shimDlOpen(sqlite3_vfs*, const char* name) {
    return realVfs->xDlOpen(realVfs, name);
}

void shimDlError(sqlite3_vfs*, int size, char* out) {
    realVfs->xDlError(realVfs, size, out);
}

void (*shimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return realVfs->xDlSym(realVfs, handle, symbol);
}

void shimDlClose(sqlite3_vfs*, void* handle) {
    realVfs->xDlClose(realVfs, handle);
}

int shimRandomness(sqlite3_vfs*, int size, char* out) {
    return realVfs->xRandomness(realVfs, size, out);
}

int shimSleep(sqlite3_vfs*, int microseconds) {
    return realVfs->xSleep(realVfs, microseconds);
}

int shimCurrentTime(sqlite3_vfs*, double* now) {
    return realVfs->xCurrentTime(realVfs, now);
}

int shimGetLastError(sqlite3_vfs*, int size, char* out) {
    return realVfs->xGetLastError(realVfs, size, out);
}

int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    return realVfs->xCurrentTimeInt64(realVfs, now);
}

sqlite3_vfs shimVfs;

bool registerShim() {
    realVfs = sqlite3_vfs_find(nullptr);
    if (realVfs == nullptr || realVfs->iVersion < 2)
        return false;
    shimVfs = sqlite3_vfs{};
    shimVfs.iVersion = 2;
    shimVfs.szOsFile = int(sizeof(ShimFile)) + realVfs->szOsFile;
    shimVfs.mxPathname = realVfs->mxPathname;
    shimVfs.zName = "vesk-crash";
    shimVfs.xOpen = shimOpen;
    shimVfs.xDelete = shimDelete;
    shimVfs.xAccess = shimAccess;
    shimVfs.xFullPathname = shimFullPathname;
    shimVfs.xDlOpen = shimDlOpen;
    shimVfs.xDlError = shimDlError;
    shimVfs.xDlSym = shimDlSym;
    shimVfs.xDlClose = shimDlClose;
    shimVfs.xRandomness = shimRandomness;
    shimVfs.xSleep = shimSleep;
    shimVfs.xCurrentTime = shimCurrentTime;
    shimVfs.xGetLastError = shimGetLastError;
    shimVfs.xCurrentTimeInt64 = shimCurrentTimeInt64;
    return sqlite3_vfs_register(&shimVfs, 1) == SQLITE_OK;
}

int traceStatement(unsigned, void*, void* statement, void*) {
    if (!armed)
        return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    std::snprintf(runningStatement, sizeof runningStatement, "\"%s\"", sql ? sql : "?");
    if (++statements == plan.at && plan.kind == PointKind::Statement)
        die("before statement", "-", 0, 0);
    return 0;
}

// Run by SQLite on every connection it opens, the data layer's included: the statements pass the kill points,
// and the file must be reached through the VFS that has them.
int watchConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    ++connections;
    sqlite3_vfs* used = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &used) != SQLITE_OK || used != &shimVfs)
        bypassed = true;
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceStatement, nullptr);
    return SQLITE_OK;
}

bool parsePlan(const QString& text) {
    if (text.isEmpty())
        return true;
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok = false;
    if (parts.size() != 2 || (plan.at = parts[1].toLong(&ok)) < 1 || !ok)
        return false;
    if (parts[0] == QLatin1String("io"))
        plan.kind = PointKind::Io;
    else if (parts[0] == QLatin1String("torn"))
        plan.kind = PointKind::Torn;
    else if (parts[0] == QLatin1String("stmt"))
        plan.kind = PointKind::Statement;
    else if (parts[0] == QLatin1String("full"))
        plan.kind = PointKind::Full;
    else if (parts[0] == QLatin1String("fullfrom"))
        plan.kind = PointKind::FullFrom;
    else
        return false;
    return true;
}

int fail(int code, const QString& message) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
    return code;
}

// Runs the event loop until the list has been read to its end; its error otherwise.
vesk::data::Status waitForList(vesk::data::DuplicatesModel& list) {
    vesk::data::Status failure;
    if (list.isReading()) {
        QEventLoop loop;
        QObject::connect(&list, &vesk::data::DuplicatesModel::readingFinished, &loop, &QEventLoop::quit);
        QObject::connect(&list, &vesk::data::DuplicatesModel::readFailed, &loop, [&](const vesk::data::Status& status) {
            failure = status;
            loop.quit();
        });
        loop.exec();
    }
    if (failure.ok() && !list.isComplete())
        return {vesk::data::Status::Code::Engine, QStringLiteral("the list was not read to its end")};
    return failure;
}

} // namespace

int main(int argc, char** argv) {
    // Before any connection is opened, so that every connection of the data layer uses them.
    if (!registerShim() || sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watchConnection)) != SQLITE_OK)
        return fail(1, QStringLiteral("cannot install the kill points"));

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool change = args.value(1) == QLatin1String("change");
    const bool undo = args.value(1) == QLatin1String("undo");
    const int pointAt = change ? 4 : undo ? 2 : 3;
    if (args.size() < pointAt || (!change && !undo && args.value(1) != QLatin1String("delete")) ||
        !parsePlan(args.value(pointAt)))
        return fail(1, QStringLiteral("usage: vesk_crashchild <store> delete <rowid> [<point>] | "
                                      "<store> change <rowid> <new code> [<point>] | <store> undo [<point>]"));
    const qint64 rowid = undo ? 0 : args[2].toLongLong();
    const QString& path = args[0];

    using namespace vesk::data;
    DuplicatesSource duplicates;
    duplicates.setDatabaseName(path);
    DuplicatesModel& list = duplicates.Recordset();
    Status opened = duplicates.open();
    if (opened.ok())
        opened = waitForList(list);
    if (!opened.ok())
        return fail(1, opened.message());
    if (connections == 0 || bypassed)
        return fail(3, QStringLiteral("the connection does not go through the kill points"));

    int position = -1;
    for (int i = 0; i < list.rowCount(); ++i) {
        if (list.row(i).key.toLongLong() == rowid)
            position = i;
    }
    if (position < 0 && !undo)
        return fail(1, QStringLiteral("no listed client with rowid %1").arg(rowid));
    if (position >= 0)
        list.setCurrentRow(position);
    vesk::lookup::ExistecliHolder existecli(path);

    armed = true;
    Status status;
    if (undo) {
        std::optional<Change> last;
        status = duplicates.lastChange(last);
        if (status.ok() && !last)
            status = {Status::Code::Engine, QStringLiteral("nothing to undo")};
        if (status.ok())
            status = duplicates.undo(*last);
    } else if (change) {
        const double newCode = args[3].toDouble();
        const vesk::lookup::Existecli::Answer answer = existecli.get().isCodeTaken(newCode);
        status = answer.status;
        if (status.ok() && answer.taken)
            status = {Status::Code::CodeTaken, QStringLiteral("the code is taken")};
        if (status.ok())
            status = duplicates.changeCode(newCode);
    } else {
        status = duplicates.Delete();
    }
    if (status.ok())
        status = duplicates.Refresh();
    if (status.ok())
        status = waitForList(list);
    armed = false;
    if (!status.ok())
        return fail(2, status.message());
    if (connections == 0 || bypassed)
        return fail(3, QStringLiteral("the connection does not go through the kill points"));
    std::printf("done io=%ld torn=%ld stmt=%ld\n", ioCalls.load(), writeCalls.load(), statements.load());
    return 0;
}
