#pragma once

#include <QByteArray>

#include <csignal>
#include <iterator>
#include <sys/types.h>
#include <termios.h>

namespace vesk::convert {

// While a conversion runs, an interrupting signal (SIGINT, SIGTERM, SIGHUP) undoes what lives outside the process:
// it removes the temporary file, ends the reading child and puts the terminal's echo back, and then the program
// ends as the signal says. A server rolls back the transaction of the connection that ends with it. One guard at
// a time; its handler reads only what the setters left in static storage.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    void setReader(pid_t group) { reader_ = group; }
    void setTemporary(const QByteArray& path);
    void clearTemporary() { temporary_[0] = '\0'; }

    // A terminal whose echo is off and the settings that put it back; clearTerminal once they are back.
    static void setSilencedTerminal(int fd, const termios& settings);
    static void clearTerminal() { terminal_ = -1; }

private:
    static constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static void handle(int signal);

    static inline char temporary_[4096] = {};
    static inline volatile sig_atomic_t reader_ = 0;
    static inline volatile sig_atomic_t terminal_ = -1;
    static inline termios terminalSettings_{};
    struct sigaction previous_[std::size(handledSignals)]{};
};

} // namespace vesk::convert
