/*
 * Runs the helper program that talks to the ODBC driver, and trades one framed request for one
 * framed reply at a time. The mutex is held for a whole exchange, so replies cannot be mixed up
 * between threads. A broken, late or malformed exchange kills the helper; calls then fail with the
 * reason kept until start() succeeds again.
 */
#include "data/odbc/channel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <atomic>

namespace vesk::data::odbc {

namespace {

// Built at first use, whatever the order of static initialisation. It has no lock, so set the
// folder before other threads ask for program().
QString& programFolder() {
    static QString folder;
    return folder;
}

std::atomic<long long> replyWaitMs{30000};
std::atomic<bool> thirtyTwoBitOnly{false};

} // namespace

QString Channel::program(bool thirtyTwoBit) {
    const QString folder = programFolder().isEmpty() ? QCoreApplication::applicationDirPath() : programFolder();
#ifdef _WIN32
    // Either flag is enough to choose the 32-bit helper.
    return QDir(folder).filePath(thirtyTwoBit || thirtyTwoBitOnly ? QStringLiteral("vesk-odbc32.exe")
                                                                  : QStringLiteral("vesk-odbc.exe"));
#else
    Q_UNUSED(thirtyTwoBit);
    return QDir(folder).filePath(QStringLiteral("vesk-odbc"));
#endif
}

void Channel::setProgramFolder(const QString& folder) {
    programFolder() = folder;
}

void Channel::preferThirtyTwoBit(bool prefer) {
    thirtyTwoBitOnly = prefer;
}

void Channel::setReplyWait(std::chrono::milliseconds wait) {
    replyWaitMs = wait.count();
}

Status Channel::start(const QString& program) {
    std::lock_guard lock(mutex_);
    // A running helper is kept even if another program is named; stop() has to come first to
    // change it.
    if (running_)
        return {};
    QString error;
    if (!QFileInfo(program).isFile() || !process_.start(program, error))
        return {
            Status::Code::ConnectionLost,
            QStringLiteral("No se puede iniciar %1, el programa que habla con el controlador ODBC. Debe estar en la "
                           "misma carpeta que este programa.")
                .arg(QDir::toNativeSeparators(program)),
            error};
    running_ = true;
    // Forgets an earlier loss, so that a call after a later stop() reports a closed connection.
    lostWhy_.clear();
    return {};
}

bool Channel::isRunning() {
    std::lock_guard lock(mutex_);
    return running_;
}

// The caller must hold mutex_. The helper is killed even after a mere timeout, since its late
// reply would be read as the answer to the next request.
Status Channel::lost(const QString& why) {
    const QString how = process_.kill();
    running_ = false;
    lostWhy_ = why;
    return {Status::Code::ConnectionLost, why, how};
}

Status Channel::call(const wire::Writer& request, std::string& reply, std::vector<wire::Diagnostic>& diagnostics) {
    diagnostics.clear();
    reply.clear();
    std::lock_guard lock(mutex_);
    if (!running_)
        return {Status::Code::ConnectionLost,
                lostWhy_.isEmpty() ? QStringLiteral("La conexión con el controlador ODBC está cerrada.") : lostWhy_};
    const QString ended = QStringLiteral("El controlador ODBC ha terminado de forma inesperada. No se ha guardado "
                                         "ningún cambio que no se haya confirmado.");
    if (!process_.write(request.frame()))
        return lost(ended);
    // One deadline covers header and payload: with 30 seconds, a header that takes 29 leaves the
    // payload one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyWaitMs.load());
    char header[4];
    HelperProcess::Read read = process_.read(header, sizeof header, deadline);
    std::uint32_t length = 0;
    if (read == HelperProcess::Read::Done) {
        length = wire::payloadLength(header);
        // The length counts the kind byte, so 0 is never valid and 1 is a reply with no body. The
        // upper limit is checked before the resize, so a garbled header cannot ask for a huge
        // buffer.
        if (length == 0 || length > wire::maxPayload)
            return lost(QStringLiteral("El controlador ODBC ha respondido de forma incomprensible; se ha detenido."));
        reply.resize(length);
        read = process_.read(reply.data(), length, deadline);
    }
    // Tells of either read, as the second one reuses the variable. 30000 ms is shown as 30, 1500
    // as 1.5.
    if (read == HelperProcess::Read::TimedOut)
        return lost(QStringLiteral("El controlador ODBC no ha respondido en %1 segundos y se ha detenido. No se ha "
                                   "guardado ningún cambio que no se haya confirmado.")
                        .arg(replyWaitMs.load() / 1000.0, 0, 'g', 3));
    if (read == HelperProcess::Read::Closed)
        return lost(ended);
    const auto kind = wire::Reply(std::uint8_t(reply[0]));
    reply.erase(0, 1);
    // Any other kind is taken as a failure whose body holds diagnostics.
    if (kind == wire::Reply::Ok)
        return {};
    wire::Reader reader(reply);
    diagnostics = wire::readDiagnostics(reader);
    // A failure reported by the helper thus comes with at least one diagnostic; HY000 is ODBC's
    // general error.
    if (diagnostics.empty())
        diagnostics.push_back({"HY000", 0, "vesk-odbc"});
    // The message is left empty: the caller has the diagnostics to word it from.
    return {Status::Code::Engine, QString()};
}

void Channel::stop() {
    std::lock_guard lock(mutex_);
    if (running_) {
        // No reply to Quit is read; the helper gets two seconds to finish.
        process_.write(wire::Writer(std::uint8_t(wire::Request::Quit)).frame());
        process_.finish(std::chrono::seconds(2));
    }
    running_ = false;
}

} // namespace vesk::data::odbc
