/*
 * Creates a file under a random unused name, leaving it to CreateFileW to find out whether a name
 * is taken.
 */
#include "convert/newfile_windows.h"

#include <QDir>
#include <QRandomGenerator>

namespace vesk::convert {

HANDLE createNewFile(const QString& pattern, DWORD access, SECURITY_ATTRIBUTES* security, QString* path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        QString random;
        for (int i = 0; i < 6; ++i)
            random.append(QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]));
        *path = QString(pattern).replace(QStringLiteral("XXXXXX"), random);
        // CREATE_NEW checks and creates in one step, so no other process can take the name in
        // between.
        const HANDLE file = CreateFileW(QDir::toNativeSeparators(*path).toStdWString().c_str(), access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another try; an error such as a missing folder goes back to
        // the caller at once.
        if (file != INVALID_HANDLE_VALUE ||
            (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
            return file;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

} // namespace vesk::convert
