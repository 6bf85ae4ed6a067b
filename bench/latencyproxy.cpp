/*
 * Relays bytes between TCP clients on the loopback address and a Unix socket, holding each piece
 * back for a set delay before sending it on. The constructor listens and starts one thread, and
 * that thread alone owns the links and moves their data; callers share with it the counts, under a
 * mutex, and the atomic delay. Each round of its loop polls the sockets, accepts new clients,
 * queues what arrived with a due time, sends what is due and drops finished links. The destructor
 * wakes that poll through a pipe and joins the thread before closing the listener and the pipe.
 */
#include "bench/latencyproxy.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <list>
#include <vector>

namespace vesk::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Piece {
    Clock::time_point due;
    QByteArray bytes;
};

// Data on its way to one end, released when due.
struct Direction {
    int to = -1;
    std::deque<Piece> pieces;
    bool closing = false; // the other end closed: shut this one once the pieces are out
};

struct Link {
    int client = -1;
    int server = -1;
    Direction toServer, toClient;
    bool requestPending = false;
    bool done = false;
};

void nonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int connectUnix(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
        return -1;
    // The address was zeroed and the length check leaves at least one byte over, so the path stays
    // null-terminated.
    std::copy(name.begin(), name.end(), address.sun_path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what is due; false when the end is gone.
bool flush(Direction& direction, Clock::time_point now) {
    while (!direction.pieces.empty() && direction.pieces.front().due <= now) {
        QByteArray& bytes = direction.pieces.front().bytes;
        // MSG_NOSIGNAL turns a broken connection into an error return; without it SIGPIPE would
        // end the whole process.
        const ssize_t sent = ::send(direction.to, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // A short send leaves the unsent rest at the front, still due, so the next round goes on
        // from there and the byte order holds.
        bytes.remove(0, sent);
        if (!bytes.isEmpty())
            return true;
        direction.pieces.pop_front();
    }
    // Shuts down the sending half alone, so the other direction can still deliver what this end
    // sends.
    if (direction.closing && direction.pieces.empty())
        ::shutdown(direction.to, SHUT_WR);
    return true;
}

} // namespace

LatencyProxy::LatencyProxy(QString socketFile)
    : socketFile_(std::move(socketFile)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the address lets the system choose a free one, and getsockname reads back which.
    // On failure port_ stays 0 and no thread is started.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe(wake_) != 0)
        return;
    // The accept loop in run() ends when accept fails for want of clients; on a blocking listener
    // it would hang there.
    nonBlocking(listener_);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

LatencyProxy::~LatencyProxy() {
    // The thread polls these descriptors, so it must have ended before they are closed.
    if (thread_.joinable()) {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

LatencyProxy::Counts LatencyProxy::counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
}

void LatencyProxy::reset() {
    const std::lock_guard lock(mutex_);
    // The count of open links is left alone: it is a level that run() raises and lowers, not a sum
    // since the last reset.
    counts_.roundTrips = counts_.connections = 0;
}

void LatencyProxy::run() {
    std::list<Link> links;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Rebuilt each round in a fixed order: the pipe at 0, the listener at 1, then client and
        // server of each link. The first link has 2 and 3, which are owners 0 and 1.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::pair<Link*, bool>> owners; // per fd after the first two: its link, whether the client's
        int timeoutMs = -1;
        for (Link& link : links) {
            for (Direction* direction : {&link.toServer, &link.toClient}) {
                if (direction->pieces.empty())
                    continue;
                // Rounded up: a piece due in 0.3 ms gives a wait of 1 ms, where rounding down
                // would give 0 and spin until it is due.
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(direction->pieces.front().due - now).count();
                const int left = int(std::max<long long>(wait, 0));
                timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
            }
            const bool clientBacklog = !link.toClient.pieces.empty() && link.toClient.pieces.front().due <= now;
            const bool serverBacklog = !link.toServer.pieces.empty() && link.toServer.pieces.front().due <= now;
            // An end that has closed is read no more.
            const short fromClient = link.toServer.closing ? 0 : POLLIN;
            const short fromServer = link.toClient.closing ? 0 : POLLIN;
            fds.push_back({link.client, short(fromClient | (clientBacklog ? POLLOUT : 0)), 0});
            owners.push_back({&link, true});
            fds.push_back({link.server, short(fromServer | (serverBacklog ? POLLOUT : 0)), 0});
            owners.push_back({&link, false});
        }
        if (::poll(fds.data(), nfds_t(fds.size()), timeoutMs) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            int client;
            while ((client = ::accept(listener_, nullptr, nullptr)) >= 0) {
                const int server = connectUnix(socketFile_);
                if (server < 0) {
                    ::close(client);
                    continue;
                }
                const int on = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                nonBlocking(client);
                nonBlocking(server);
                // A list keeps its elements in place, so the pointers in owners stay valid as
                // links are added. The new link has no entry in fds yet and is polled from the
                // next round on.
                Link& link = links.emplace_back();
                {
                    const std::lock_guard lock(mutex_);
                    ++counts_.open;
                }
                link.client = client;
                link.server = server;
                link.toServer.to = server;
                link.toClient.to = client;
                const std::lock_guard lock(mutex_);
                ++counts_.connections;
            }
        }
        // The delay is read once per round and fixed in each piece's due time, so a change of
        // delay leaves queued pieces as they are.
        const Clock::time_point arrived = Clock::now();
        const auto delay = std::chrono::milliseconds(delayMs_.load());
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || !(fds[i].events & POLLIN))
                continue;
            Link& link = *owners[i - 2].first;
            const bool fromClient = owners[i - 2].second;
            Direction& onward = fromClient ? link.toServer : link.toClient;
            if (onward.closing)
                continue;
            const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                // A reset counts as a close. What is already queued still goes out before flush()
                // shuts the other side.
                onward.closing = true;
                continue;
            }
            if (got < 0)
                continue;
            onward.pieces.push_back({arrived + delay, QByteArray(buffer.data(), got)});
            // Data from the client marks a request and the first data back counts it, so a request
            // in three pieces answered in two is one round trip.
            if (fromClient) {
                link.requestPending = true;
            } else if (link.requestPending) {
                link.requestPending = false;
                const std::lock_guard lock(mutex_);
                ++counts_.roundTrips;
            }
        }
        // Read again after receiving, so that with a delay of 0 a piece leaves in the round it
        // arrived in.
        const Clock::time_point sending = Clock::now();
        for (Link& link : links) {
            const bool up = flush(link.toServer, sending) && flush(link.toClient, sending);
            // One closed side is not enough: the other may still be sending, so the link lives
            // until both have closed and both queues are empty.
            const bool drained = link.toServer.closing && link.toClient.closing && link.toServer.pieces.empty() &&
                                 link.toClient.pieces.empty();
            link.done = !up || drained;
        }
        links.remove_if([this](const Link& link) {
            if (!link.done)
                return false;
            ::close(link.client);
            ::close(link.server);
            const std::lock_guard lock(mutex_);
            --counts_.open;
            return true;
        });
    }
}

} // namespace vesk::bench
