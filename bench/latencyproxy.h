#pragma once

#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

namespace vesk::bench {

// A TCP proxy on 127.0.0.1 in front of a PostgreSQL server's Unix socket that holds back every piece of data for a
// set time in each direction, as a slow network would, and counts round trips: a request answered before the next
// request, per connection.
class LatencyProxy {
public:
    // socketFile: the server's socket, for instance /tmp/folder/.s.PGSQL.5432.
    explicit LatencyProxy(QString socketFile);
    ~LatencyProxy();
    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    // 0 when the proxy could not listen.
    int port() const { return port_; }
    void setDelayMs(int oneWay) { delayMs_ = oneWay; }

    struct Counts {
        int roundTrips = 0;  // since the last reset
        int connections = 0; // made since the last reset
        int open = 0;        // connections open now
    };
    Counts counts() const;
    void reset();

private:
    void run();

    QString socketFile_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> delayMs_{0};
    mutable std::mutex mutex_;
    Counts counts_;
    std::thread thread_;
};

} // namespace vesk::bench
