#pragma once

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace vesk::test {

// Marks a file or folder immutable (even root cannot write it) for the guard's lifetime, else read-only where that
// is enough (a user who is not root); on Windows a file gets its read-only attribute.
class Immutable {
public:
    explicit Immutable(QString path)
        : path_(std::move(path)) {
#ifdef _WIN32
        applied_ = QFileInfo(path_).isFile() && QFile::setPermissions(path_, QFile::ReadOwner | QFile::ReadUser) &&
                   !QFile(path_).open(QIODevice::ReadWrite); // wine under root writes it all the same
        if (!applied_)
            QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
#else
        immutable_ = QProcess::execute("chattr", {"+i", path_}) == 0;
        applied_ = immutable_;
        if (!applied_) {
            permissions_ = QFileInfo(path_).permissions();
            const bool folder = QFileInfo(path_).isDir();
            QFile::setPermissions(path_, folder ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
            QFile probe(folder ? path_ + "/probe" : path_);
            applied_ = !probe.open(folder ? QIODevice::WriteOnly : QIODevice::ReadWrite);
            if (!applied_) {
                if (folder)
                    probe.remove();
                QFile::setPermissions(path_, permissions_);
            }
        }
#endif
    }
    ~Immutable() {
#ifdef _WIN32
        if (applied_)
            QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
#else
        if (immutable_)
            QProcess::execute("chattr", {"-i", path_});
        else if (applied_)
            QFile::setPermissions(path_, permissions_);
#endif
    }
    bool applied() const {
        return applied_;
    }

private:
    QString path_;
    bool applied_ = false;
    bool immutable_ = false;
    QFile::Permissions permissions_;
};

} // namespace vesk::test
