#pragma once

#include <QString>

// What libpq's callers need of the operating system: waiting on the connection's socket, cutting it, and the
// default host libpq itself falls back to. The one place where the POSIX and the Windows forms differ.
namespace vesk::pq::os {

enum class Wait { Ready, TimedOut, Interrupted, Failed };

// Waits until the socket can be read (or written), at most timeoutMs (-1: without end).
Wait waitSocket(int socket, bool forWrite, int timeoutMs);

// Whether the other end of a connected socket is still open, without waiting: true while nothing is there to read
// or something is, false once the peer has closed its end (or on an error).
bool peerStillOpen(int socket);

// Shuts both directions of a connection's socket down, so that a read blocked on it returns; the socket stays open.
void shutdownSocket(int socket);

// Keeps the socket from the programs this process starts (a Windows socket is inherited by default, and a child
// holding it would keep the session open after this process ends); POSIX libpq marks its socket close-on-exec itself.
void keepToThisProcess(int socket);

// Where libpq connects when no host is given: its Unix socket folder on Debian, the local host on Windows.
QString defaultHost();

} // namespace vesk::pq::os
