#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <memory>

namespace vesk::convert {

// The file a conversion writes beside its destination, under a name of its own (".NAME-XXXXXX.tmp"), locked for
// as long as it is open so that other runs leave it alone, and removed unless it was given the destination's name.
// The lock is flock(2) on POSIX; on Windows LockFileEx on a byte far past any end SQLite writes or locks.
class DestinationFile {
public:
    ~DestinationFile();
    DestinationFile(const DestinationFile&) = delete;
    DestinationFile& operator=(const DestinationFile&) = delete;

    // Removes the temporary files that killed runs for the same destination left: ours by name, owner and content
    // (empty or SQLite), and no longer locked by the run that writes them. Returns the names removed.
    static QStringList removeLeftovers(const QDir& folder, const QString& fileName);
    // Creates and locks a new temporary file for `fileName` in `folder`; null with *error in Spanish.
    static std::unique_ptr<DestinationFile> create(const QDir& folder, const QString& fileName, QString* error);

    const QString& path() const { return path_; }

    // Writes the file to disk and gives it the name `destination`, never replacing a file that has it;
    // false with *error in Spanish (`shown` is the destination as the user gave it).
    bool publish(const QString& destination, const QString& shown, QString* error);

private:
    struct Native;
    DestinationFile(std::unique_ptr<Native> native, QString path);

    std::unique_ptr<Native> native_;
    QString path_;
    bool published_ = false;
};

// Whether `candidate` is a temporary file name of a destination named `fileName`.
bool isTemporaryOf(const QString& candidate, const QString& fileName);

} // namespace vesk::convert
