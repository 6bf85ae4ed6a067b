#include "data/postgres/socket.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <cerrno>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vesk::pq::os {

#ifdef _WIN32

Wait waitSocket(int socket, bool forWrite, int timeoutMs) {
    WSAPOLLFD fd{SOCKET(socket), short(forWrite ? POLLWRNORM : POLLRDNORM), 0};
    const int ready = WSAPoll(&fd, 1, timeoutMs);
    return ready > 0 ? Wait::Ready : ready == 0 ? Wait::TimedOut : Wait::Failed;
}

void shutdownSocket(int socket) {
    ::shutdown(SOCKET(socket), SD_BOTH);
}

QString systemUser() {
    wchar_t name[257];
    DWORD size = DWORD(std::size(name));
    return GetUserNameW(name, &size) ? QString::fromWCharArray(name) : QString();
}

QString defaultHost() {
    return QStringLiteral("localhost");
}

#else

Wait waitSocket(int socket, bool forWrite, int timeoutMs) {
    pollfd fd{socket, short(forWrite ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    return ready > 0 ? Wait::Ready : ready == 0 ? Wait::TimedOut : errno == EINTR ? Wait::Interrupted : Wait::Failed;
}

void shutdownSocket(int socket) {
    ::shutdown(socket, SHUT_RDWR);
}

QString systemUser() {
    const passwd* entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString defaultHost() {
    return QStringLiteral("/var/run/postgresql");
}

#endif

} // namespace vesk::pq::os
