/*
 * Catches the listed signals while a guard lives and cleans up from the handler itself, using
 * static fields the setters fill. The handler calls only functions that POSIX allows in a signal
 * handler, so it can interrupt the program anywhere.
 */
#include "convert/interrupt.h"

#include <QFile>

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
    // The earlier handlers come back first, so handle() no longer runs while the fields are
    // cleared.
    for (size_t i = 0; i < std::size(handledSignals); ++i)
        sigaction(handledSignals[i], &previous_[i], nullptr);
    temporary_[0] = '\0';
    reader_ = 0;
}

void InterruptGuard::setReader(ChildGroup group) {
    reader_ = group;
}

void InterruptGuard::setTemporary(const QString& name) {
    const QByteArray path = QFile::encodeName(name);
    temporary_[0] = '\0';
    // A path of up to 4095 bytes fits with its zero; a longer one is not registered rather than
    // cut, as a cut path could name another file.
    if (path.isEmpty() || size_t(path.size()) >= sizeof temporary_)
        return;
    // The rest with its terminating zero first, the first byte last: the handler sees a whole path or none.
    std::memcpy(temporary_ + 1, path.constData() + 1, size_t(path.size()));
    temporary_[0] = path.at(0);
}

void InterruptGuard::clearTemporary() {
    temporary_[0] = '\0';
}

void InterruptGuard::setWriter(sqlite3*) {}

void InterruptGuard::setSilencedTerminal(Terminal terminal, const TerminalSettings& settings) {
    // The settings go in before the descriptor, which tells handle() that they are there.
    terminalSettings_ = settings;
    terminal_ = terminal;
}

void InterruptGuard::clearTerminal() {
    terminal_ = -1;
}

bool InterruptGuard::interrupted() {
    return interrupted_ != 0;
}

void InterruptGuard::handle(int signal) {
    interrupted_ = 1;
    if (temporary_[0] != '\0')
        unlink(temporary_);
    // With 0 the call would reach this process's own group.
    if (reader_ > 0)
        kill(-reader_, SIGKILL);
    if (terminal_ >= 0)
        tcsetattr(terminal_, TCSANOW, &terminalSettings_);
    std::signal(signal, SIG_DFL);
    raise(signal);
}

} // namespace vesk::convert
