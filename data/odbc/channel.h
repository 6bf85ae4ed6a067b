#pragma once

#include "data/odbc/helperprocess.h"
#include "data/odbc/wire.h"
#include "data/status.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::data::odbc {

namespace wire = vesk::odbc::wire;

// The conversation with one running vesk-odbc: a request, then its reply, one at a time whatever the thread. Every
// wait for a reply is bounded; a helper that does not answer in time, or ends, is stopped, and every call after that
// fails until start() again.
class Channel {
public:
    // The program for the processor's native word size, or the 32-bit one (on 64-bit Windows), beside this program.
    static QString program(bool thirtyTwoBit = false);
    // The folder the helper programs are in, for tests whose executables are elsewhere; empty: this program's.
    static void setProgramFolder(const QString& folder);
    // Every helper started is the 32-bit one (for tests of it; only Windows has one).
    static void preferThirtyTwoBit(bool prefer);
    // How long a reply may take (for tests; normally 30 seconds).
    static void setReplyWait(std::chrono::milliseconds wait);

    Status start(const QString& program);
    bool isRunning();
    // Sends the request and gives the reply's payload after its kind, or the driver's failure as diagnostics.
    // A helper stopped or gone is a Status of its own (Code::ConnectionLost); diagnostics then stay empty.
    Status call(const wire::Writer& request, std::string& reply, std::vector<wire::Diagnostic>& diagnostics);
    void stop();
    // A number no other connection or statement of this helper has.
    std::uint32_t newId() { return ++lastId_; }

private:
    Status lost(const QString& why);

    std::mutex mutex_;
    HelperProcess process_;
    bool running_ = false;
    QString lostWhy_;
    std::atomic<std::uint32_t> lastId_{0};
};

} // namespace vesk::data::odbc
