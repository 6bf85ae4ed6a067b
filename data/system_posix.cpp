/*
 * Takes the host name from Qt and the effective user's name from the password database, empty
 * without an entry.
 */
#include "data/system.h"

#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace vesk::data::system {

QString hostName() {
    return QSysInfo::machineHostName();
}

QString userName() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

} // namespace vesk::data::system
