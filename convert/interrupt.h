#pragma once

#include "convert/readingchild.h"

#include <QString>

#ifdef _WIN32
#include <atomic>
#else
#include <csignal>
#include <iterator>
#include <termios.h>
#endif

struct sqlite3;

namespace vesk::convert {

// A terminal whose echo the password prompt turned off, and the settings that put it back.
#ifdef _WIN32
using Terminal = void*;                 // the console's input handle
using TerminalSettings = unsigned long; // its mode
#else
using Terminal = int;
using TerminalSettings = termios;
#endif

// While a conversion runs, an interrupt undoes what lives outside the process: it ends the reading child, removes
// the temporary file and puts the terminal's echo back, and then the program ends as the interrupt says. A server
// rolls back the transaction of the connection that ends with it. One guard at a time.
//
// POSIX: SIGINT, SIGTERM and SIGHUP; the handler reads only what the setters left in static storage, removes the
// file itself and raises the signal again.
// Windows: Ctrl+C, Ctrl+Break, closing the console, logging off and shutting down, each handled on a thread of
// its own while the conversion goes on. The temporary file cannot be removed while SQLite holds it open, so the
// handler ends the reading child and interrupts SQLite, which makes the conversion fail and remove the file as on
// any failure; the guard's destructor then tells the handler, which ends the program (STATUS_CONTROL_C_EXIT).
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    void setReader(ChildGroup group);
    void setTemporary(const QString& path);
    void clearTemporary();
    // The connection writing the temporary file, or null once it is to be closed.
    void setWriter(sqlite3* db);

    static void setSilencedTerminal(Terminal terminal, const TerminalSettings& settings);
    static void clearTerminal();

    // True once an interrupt came: a conversion does not give its file the destination's name after it.
    static bool interrupted();

#ifdef _WIN32
    // The console's handler, as the system calls it on a thread of its own (and a test, which cannot make the
    // console send an event under wine).
    static int __stdcall consoleEvent(unsigned long event);
#endif

private:
#ifndef _WIN32
    static constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static void handle(int signal);

    static inline char temporary_[4096] = {};
    static inline volatile sig_atomic_t reader_ = 0;
    static inline volatile sig_atomic_t terminal_ = -1;
    static inline volatile sig_atomic_t interrupted_ = 0;
    static inline termios terminalSettings_{};
    struct sigaction previous_[std::size(handledSignals)]{};
#endif
};

} // namespace vesk::convert
