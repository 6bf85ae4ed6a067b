/*
 * Takes the host name from Qt and the user name from Win32, empty when that call fails.
 */
#include "data/system.h"

#include <QSysInfo>

#include <windows.h>

#include <iterator>

namespace vesk::data::system {

QString hostName() {
    return QSysInfo::machineHostName();
}

QString userName() {
    wchar_t name[257];
    DWORD size = DWORD(std::size(name));
    return GetUserNameW(name, &size) ? QString::fromWCharArray(name) : QString();
}

} // namespace vesk::data::system
