/*
 * Installs one handler for the listed signals and undoes, from static storage, what a running
 * conversion left outside the process. The setters order their writes so that the handler can run
 * between any two of them.
 */
#include "convert/interrupt.h"

#include <cstring>
#include <unistd.h>

namespace vesk::convert {

InterruptGuard::InterruptGuard() {
    struct sigaction action {};
    action.sa_handler = &InterruptGuard::handle;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(handledSignals); ++i)
        sigaction(handledSignals[i], &action, &previous_[i]);
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < std::size(handledSignals); ++i)
        sigaction(handledSignals[i], &previous_[i], nullptr);
    temporary_[0] = '\0';
    reader_ = 0;
}

void InterruptGuard::setTemporary(const QByteArray& path) {
    temporary_[0] = '\0';
    if (path.isEmpty() || size_t(path.size()) >= sizeof temporary_)
        return;
    // The rest with its terminating zero first, the first byte last: the handler sees a whole path or none.
    std::memcpy(temporary_ + 1, path.constData() + 1, size_t(path.size()));
    // For "/t/a" the copy above put "t/a" and its zero at 1 to 4; this slash makes the path
    // visible.
    temporary_[0] = path.at(0);
}

void InterruptGuard::setSilencedTerminal(int fd, const termios& settings) {
    terminalSettings_ = settings;
    terminal_ = fd;
}

void InterruptGuard::handle(int signal) {
    if (temporary_[0] != '\0')
        unlink(temporary_);
    // A negative number addresses the whole process group.
    if (reader_ > 0)
        kill(-reader_, SIGKILL);
    if (terminal_ >= 0)
        tcsetattr(terminal_, TCSANOW, &terminalSettings_);
    // The signal stays blocked until the handler returns; then its default action ends the
    // process.
    std::signal(signal, SIG_DFL);
    raise(signal);
}

} // namespace vesk::convert
