/*
 * Does the work of DestinationFile with Win32 handles. create() keeps one handle open with a
 * single far byte locked, and removeLeftovers() tries to lock that same byte to find out whether a
 * run still writes the file. Checks and removal of leftovers go through one open handle, so they
 * concern the same file even if its name changes hands. publish() flushes, looks for an interrupt
 * and then moves the file; the destructor closes the handle and deletes the file unless that move
 * succeeded.
 */
#include "convert/destinationfile.h"

#include "convert/interrupt.h"
#include "convert/newfile_windows.h"
#include "data/sqlite/kit.h"

#include <aclapi.h>
#include <windows.h>

namespace vesk::convert {

namespace {

// The byte locked while a run writes the file: SQLite reads, writes and locks only far below it.
constexpr DWORD lockOffsetHigh = 0x7fffffff;

bool lockFile(HANDLE file) {
    // The offset's high half is set and its low half stays 0, so the lock covers one byte at
    // 0x7fffffff00000000. Windows lets a lock lie past the end of the file, and the call returns
    // false at once instead of waiting when another handle holds it.
    OVERLAPPED at{};
    at.OffsetHigh = lockOffsetHigh;
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

std::wstring wide(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// The owners this process gives what it creates: its user, or the group its token names (Administrators for an
// elevated one).
bool ownedByUs(HANDLE file) {
    // `owner` will point into `descriptor`, so the descriptor may be freed only after the last
    // comparison.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
            // The structure and the SID it points to both lie in this buffer, so the comparison
            // has to happen inside the loop.
            alignas(8) char buffer[256];
            DWORD size = 0;
            if (!GetTokenInformation(token, kind, buffer, sizeof buffer, &size))
                continue;
            const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid
                                               : reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner;
            // A match with the user is kept when the token's owner is compared next.
            ours = ours || EqualSid(sid, owner);
        }
        CloseHandle(token);
    }
    // GetSecurityInfo allocates the descriptor and leaves freeing it to the caller.
    LocalFree(descriptor);
    return ours;
}

} // namespace

// Owns the handle whose lock marks the file as in use; it is closed by the destructor of
// DestinationFile, not by this structure.
struct DestinationFile::Native {
    HANDLE file = INVALID_HANDLE_VALUE;
};

DestinationFile::DestinationFile(std::unique_ptr<Native> native, QString path)
    : native_(std::move(native))
    , path_(std::move(path)) {}

DestinationFile::~DestinationFile() {
    // Closed before the deletion, which could otherwise stay pending until this handle went.
    // Closing also gives up the lock.
    CloseHandle(native_->file);
    if (!published_)
        DeleteFileW(wide(path_).c_str());
}

QStringList DestinationFile::removeLeftovers(const QDir& folder, const QString& fileName) {
    QStringList removed;
    // Links are not filtered out here: the open below takes a reparse point itself rather than its
    // target, and its attributes then rule it out.
    const QStringList entries = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : entries) {
        if (!isTemporaryOf(name, fileName))
            continue;
        // Another run's SQLite connection shares no deletion: a file it holds open does not open here.
        const HANDLE file = CreateFileW(wide(folder.filePath(name)).c_str(), GENERIC_READ | DELETE | READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        BY_HANDLE_FILE_INFORMATION info{};
        char head[100] = {};
        DWORD got = 0;
        FILE_DISPOSITION_INFO remove{TRUE};
        // Attributes, owner and content are read through the handle that later deletes, so the
        // name cannot come to mean another file between check and removal.
        if (GetFileInformationByHandle(file, &info) &&
            !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) && ownedByUs(file) &&
            ReadFile(file, head, sizeof head, &got, nullptr)) {
            const sqlite::FileKind kind = sqlite::fileKind(QByteArrayView(head, qsizetype(got)));
            // The lock is tried only on a file that passed the checks; it fails while the run that
            // created the file still holds its byte, and the file then stays.
            if ((kind == sqlite::FileKind::Empty || kind == sqlite::FileKind::Sqlite) && lockFile(file) &&
                SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove))
                removed.append(name);
        }
        CloseHandle(file); // the last handle: the file goes with it
    }
    return removed;
}

std::unique_ptr<DestinationFile> DestinationFile::create(const QDir& folder, const QString& fileName, QString* error) {
    // Shared for deletion, so that the file can be renamed while this handle keeps it locked.
    QString path;
    const HANDLE file = createNewFile(folder.absoluteFilePath(QStringLiteral(".%1-XXXXXX.tmp").arg(fileName)),
                                      GENERIC_READ | GENERIC_WRITE, nullptr, &path);
    // ERROR_FILE_EXISTS is left to the general message at the end.
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
        const DWORD code = GetLastError();
        *error = QStringLiteral("No se puede crear un archivo temporal en «%1»: %2")
                     .arg(QDir::toNativeSeparators(folder.path()), qt_error_string(int(code)));
        return nullptr;
    }
    if (file != INVALID_HANDLE_VALUE && lockFile(file)) {
        // From here the handle belongs to the object, whose destructor closes it.
        auto native = std::make_unique<Native>();
        native->file = file;
        return std::unique_ptr<DestinationFile>(new DestinationFile(std::move(native), path));
    }
    // A file that was created but could not be locked must not stay behind, as no object will
    // remove it.
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        DeleteFileW(wide(path).c_str());
    }
    *error = QStringLiteral("No se puede reservar un archivo temporal en «%1».")
                 .arg(QDir::toNativeSeparators(folder.path()));
    return nullptr;
}

// The interrupt is looked at after the flush, which may take long, and right before the move. On
// each failure published_ stays false, so the destructor still removes the temporary file.
bool DestinationFile::publish(const QString& destination, const QString& shown, QString* error) {
    if (!FlushFileBuffers(native_->file)) {
        *error = QStringLiteral("No se puede escribir el archivo nuevo en el disco.");
        return false;
    }
    // Once interrupted, the handler waits for the file to go: it must not become the destination.
    if (InterruptGuard::interrupted()) {
        *error = QStringLiteral("La conversión se interrumpió.");
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING an existing destination is never replaced.
    if (!MoveFileExW(wide(path_).c_str(), wide(destination).c_str(), MOVEFILE_WRITE_THROUGH)) {
        // Read before the message is built, since other calls may overwrite the last error.
        const DWORD code = GetLastError();
        *error = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS
                     ? QStringLiteral("El destino «%1» apareció durante la conversión y no se sobrescribe.").arg(shown)
                     : QStringLiteral("No se puede dar al archivo nuevo el nombre «%1»: %2")
                           .arg(shown, qt_error_string(int(code)));
        return false;
    }
    // path_ still holds the temporary name, which is no longer this file's; the flag keeps the
    // destructor from deleting under it.
    published_ = true;
    return true;
}

} // namespace vesk::convert
