/*
 * Creates, locks, cleans up and publishes a conversion's temporary file through POSIX calls.
 * create() holds an flock on the open QTemporaryFile, and removeLeftovers() takes the same kind of
 * lock to tell whether a run still writes a file. The two can meet on one file, so both check
 * after locking that the name still leads to the inode they hold. publish() syncs the content,
 * renames without replacing and then syncs the folder; until that rename the QTemporaryFile
 * removes the file when the object goes.
 */
#include "convert/destinationfile.h"

#include "data/sqlite/kit.h"

#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::convert {

namespace {

// Renames without ever replacing an existing file; false with errno set.
bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These two codes are taken as a missing call or flag; another one, such as EEXIST, is the
    // answer itself and stays in errno for publish().
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: link() refuses an existing name as well.
    if (link(from.constData(), to.constData()) != 0)
        return false;
    // The file has both names at this point; dropping the temporary one completes the rename.
    unlink(from.constData());
    return true;
}

bool syncPath(const QByteArray& path, int flags) {
    // fsync() writes out the file whichever descriptor wrote the data, so a fresh read-only one is
    // enough, for a folder too.
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

struct DestinationFile::Native {
    std::unique_ptr<QTemporaryFile> file;
    QString folder;
};

DestinationFile::DestinationFile(std::unique_ptr<Native> native, QString path)
    : native_(std::move(native))
    , path_(std::move(path)) {}

DestinationFile::~DestinationFile() = default; // QTemporaryFile removes it unless published

QStringList DestinationFile::removeLeftovers(const QDir& folder, const QString& fileName) {
    QStringList removed;
    const QStringList entries = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : entries) {
        if (!isTemporaryOf(name, fileName))
            continue;
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        struct stat before {};
        // lstat() does not follow a link, and a FIFO is turned away here because opening one for
        // reading would wait for a writer.
        if (lstat(path.constData(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != geteuid())
            continue;
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        char head[100] = {};
        const ssize_t got = ::read(fd, head, sizeof head);
        const sqlite::FileKind kind = sqlite::fileKind(QByteArrayView(head, got > 0 ? got : 0));
        struct stat locked {};
        struct stat now {};
        // The order counts: the lock fails at once while a run holds the file, and only with the
        // lock held is the name looked up again. If it now leads to another inode, the file was
        // replaced since the open, and unlink() would hit the newcomer.
        if ((kind == sqlite::FileKind::Empty || kind == sqlite::FileKind::Sqlite) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &locked) == 0 && lstat(path.constData(), &now) == 0 &&
            locked.st_ino == now.st_ino && locked.st_dev == now.st_dev && unlink(path.constData()) == 0)
            removed.append(name);
        ::close(fd);
    }
    return removed;
}

// The file is locked for as long as it is open. A run that removed it in between (it looked abandoned) is
// noticed, and the file made again.
std::unique_ptr<DestinationFile> DestinationFile::create(const QDir& folder, const QString& fileName, QString* error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto file = std::make_unique<QTemporaryFile>(folder.filePath(QStringLiteral(".%1-XXXXXX.tmp").arg(fileName)));
        if (!file->open()) {
            *error = QStringLiteral("No se puede crear un archivo temporal en «%1»: %2")
                         .arg(QDir::toNativeSeparators(folder.path()), file->errorString());
            return nullptr;
        }
        // Asking for the name gives an unnamed (O_TMPFILE) file its name.
        const QString name = file->fileName();
        const QByteArray path = QFile::encodeName(name);
        struct stat opened {};
        struct stat named {};
        // A cleaning run may hold the lock for a moment or have removed the name already; then the
        // link count is 0 or the name is missing or leads elsewhere, and the next attempt starts
        // with a new file.
        if (flock(file->handle(), LOCK_EX | LOCK_NB) == 0 && fstat(file->handle(), &opened) == 0 &&
            opened.st_nlink > 0 && stat(path.constData(), &named) == 0 && named.st_ino == opened.st_ino) {
            // The store gets the permissions a newly created file would have, not the temporary file's 0600.
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(file->handle(), 0666 & ~mask);
            auto native = std::make_unique<Native>();
            native->file = std::move(file);
            native->folder = folder.absolutePath();
            return std::unique_ptr<DestinationFile>(new DestinationFile(std::move(native), name));
        }
    }
    *error = QStringLiteral("No se puede reservar un archivo temporal en «%1».")
                 .arg(QDir::toNativeSeparators(folder.path()));
    return nullptr;
}

bool DestinationFile::publish(const QString& destination, const QString& shown, QString* error) {
    const QByteArray from = QFile::encodeName(path_);
    const QByteArray to = QFile::encodeName(destination);
    // The content must reach the disk before the name does, or a crash could leave the
    // destination's name on an incomplete file.
    if (!syncPath(from, O_RDONLY)) {
        *error = QStringLiteral("No se puede escribir el archivo nuevo en el disco.");
        return false;
    }
    if (!renameNoReplace(from, to)) {
        // Saved first, since building the message may change errno.
        const int code = errno;
        *error = code == EEXIST
                     ? QStringLiteral("El destino «%1» apareció durante la conversión y no se sobrescribe.").arg(shown)
                     : QStringLiteral("No se puede dar al archivo nuevo el nombre «%1»: %2")
                           .arg(shown, QString::fromLocal8Bit(strerror(code)));
        return false;
    }
    published_ = true;
    // QTemporaryFile would otherwise still try to remove the file when it is destroyed.
    native_->file->setAutoRemove(false);
    // Makes the new name itself durable. The file is already published, so a failure here does not
    // change the result.
    syncPath(QFile::encodeName(native_->folder), O_RDONLY | O_DIRECTORY);
    return true;
}

} // namespace vesk::convert
