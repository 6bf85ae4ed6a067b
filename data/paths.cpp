#include "data/paths.h"

#include "data/names.h"

#include <QCoreApplication>
#include <QDir>

namespace vesk::data {

QString databasePath() {
    // applicationDirPath() resolves the executable's real location (/proc/self/exe), not argv[0].
    return QDir(QCoreApplication::applicationDirPath()).filePath(DATABASE_FILE);
}

} // namespace vesk::data
