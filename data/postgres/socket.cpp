/*
 * Gives libpq's callers one set of socket operations over Winsock and POSIX, chosen at compile
 * time. Each works on a descriptor that stays the caller's: none of them closes it or takes data
 * out of it.
 */
#include "data/postgres/socket.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace vesk::pq::os {

#ifdef _WIN32

Wait waitSocket(int socket, bool forWrite, int timeoutMs) {
    WSAPOLLFD fd{SOCKET(socket), short(forWrite ? POLLWRNORM : POLLRDNORM), 0};
    const int ready = WSAPoll(&fd, 1, timeoutMs);
    return ready > 0 ? Wait::Ready : ready == 0 ? Wait::TimedOut : Wait::Failed;
}

bool peerStillOpen(int socket) {
    WSAPOLLFD fd{SOCKET(socket), POLLRDNORM, 0};
    const int ready = WSAPoll(&fd, 1, 0);
    if (ready == 0)
        return true;
    // Ready means either data or a closed end. Peeking tells them apart, as recv gives 0 on a
    // close, and leaves the byte for libpq to read.
    char byte;
    return ready > 0 && ::recv(SOCKET(socket), &byte, 1, MSG_PEEK) > 0;
}

void shutdownSocket(int socket) {
    ::shutdown(SOCKET(socket), SD_BOTH);
}

void keepToThisProcess(int socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(SOCKET(socket)), HANDLE_FLAG_INHERIT, 0);
}

QString defaultHost() {
    return QStringLiteral("localhost");
}

#else

Wait waitSocket(int socket, bool forWrite, int timeoutMs) {
    pollfd fd{socket, short(forWrite ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    // A signal that cuts the wait short is told apart from a failure, so that the caller can wait
    // again.
    return ready > 0 ? Wait::Ready : ready == 0 ? Wait::TimedOut : errno == EINTR ? Wait::Interrupted : Wait::Failed;
}

bool peerStillOpen(int socket) {
    char byte;
    const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Having nothing to read yet shows up as an error here, yet means the peer is still open; 0
    // bytes means it closed.
    return peeked < 0 ? errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR : peeked > 0;
}

void shutdownSocket(int socket) {
    ::shutdown(socket, SHUT_RDWR);
}

void keepToThisProcess(int) {}

QString defaultHost() {
    return QStringLiteral("/var/run/postgresql");
}

#endif

} // namespace vesk::pq::os
