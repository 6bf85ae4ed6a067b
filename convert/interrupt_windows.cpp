#include "convert/interrupt.h"

#include <sqlite3.h>

#include <mutex>
#include <windows.h>

namespace vesk::convert {

namespace {

// What the handler, on a thread of its own, finds of the running conversion.
struct Conversion {
    std::mutex mutex; // held while the handler uses the writer, and while the conversion changes it
    HANDLE reader = nullptr;
    sqlite3* writer = nullptr;
    bool temporary = false;
    HANDLE terminal = nullptr;
    DWORD terminalMode = 0;
    std::atomic<bool> interrupted = false;
    HANDLE cleanedUp = nullptr; // set once the conversion has removed its temporary file
};

Conversion& conversion() {
    static Conversion state;
    return state;
}

} // namespace

InterruptGuard::InterruptGuard() {
    Conversion& state = conversion();
    if (!state.cleanedUp)
        state.cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&InterruptGuard::consoleEvent, TRUE);
}

InterruptGuard::~InterruptGuard() {
    Conversion& state = conversion();
    if (state.interrupted) {
        // Everything the conversion made is gone: the handler ends the program.
        SetEvent(state.cleanedUp);
        Sleep(INFINITE);
    }
    SetConsoleCtrlHandler(&InterruptGuard::consoleEvent, FALSE);
    const std::lock_guard lock(state.mutex);
    state.reader = nullptr;
    state.writer = nullptr;
    state.temporary = false;
}

void InterruptGuard::setReader(ChildGroup group) {
    const std::lock_guard lock(conversion().mutex);
    conversion().reader = group;
}

void InterruptGuard::setTemporary(const QString& path) {
    const std::lock_guard lock(conversion().mutex);
    conversion().temporary = !path.isEmpty();
}

void InterruptGuard::clearTemporary() {
    setTemporary({});
}

void InterruptGuard::setWriter(sqlite3* db) {
    const std::lock_guard lock(conversion().mutex);
    conversion().writer = db;
}

void InterruptGuard::setSilencedTerminal(Terminal terminal, const TerminalSettings& settings) {
    const std::lock_guard lock(conversion().mutex);
    conversion().terminal = terminal;
    conversion().terminalMode = settings;
}

void InterruptGuard::clearTerminal() {
    const std::lock_guard lock(conversion().mutex);
    conversion().terminal = nullptr;
}

bool InterruptGuard::interrupted() {
    return conversion().interrupted;
}

int __stdcall InterruptGuard::consoleEvent(unsigned long event) {
    DWORD wait = 0;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        wait = 30000;
        break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        wait = 4000; // the system ends the program itself 5 s after these
        break;
    default:
        return FALSE;
    }
    Conversion& state = conversion();
    bool temporary = false;
    {
        const std::lock_guard lock(state.mutex);
        state.interrupted = true;
        if (state.terminal)
            SetConsoleMode(state.terminal, state.terminalMode);
        if (state.reader)
            TerminateJobObject(state.reader, 1);
        if (state.writer)
            sqlite3_interrupt(state.writer);
        temporary = state.temporary;
    }
    if (temporary)
        WaitForSingleObject(state.cleanedUp, wait);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace vesk::convert
