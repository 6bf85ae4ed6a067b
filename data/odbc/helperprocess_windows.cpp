/*
 * Runs the helper as a child process on Windows, joined to it by two anonymous pipes. start()
 * creates the process and a reader thread, which moves the output into buffer, while read() waits
 * on arrived until enough is there. Both threads use buffer and closed, under mutex. Ending keeps
 * a fixed order: close the input, end the process, join the reader, and only then close out, which
 * the reader uses until it returns.
 */
#include "data/odbc/helperprocess.h"

#include <QDir>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <windows.h>

namespace vesk::data::odbc {

// Anonymous pipes cannot be waited on with a deadline: a thread of its own reads the program's output into a buffer
// that read() waits on.
struct HelperProcess::Native {
    HANDLE process = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable arrived;
    std::string buffer;
    bool closed = false;

    void readAll() {
        char chunk[64 * 1024];
        for (;;) {
            DWORD n = 0;
            // Blocks without holding the mutex, so read() can take what is already buffered
            // meanwhile.
            const bool ok = ReadFile(out, chunk, sizeof chunk, &n, nullptr) && n > 0;
            std::lock_guard lock(mutex);
            // The end of the output and a failed read are treated alike; bytes buffered before
            // stay there for read().
            if (!ok) {
                closed = true;
                arrived.notify_all();
                return;
            }
            buffer.append(chunk, n);
            arrived.notify_all();
        }
    }
};

namespace {

QString systemError(DWORD code = GetLastError()) {
    return qt_error_string(int(code));
}

void closeHandle(HANDLE& handle) {
    if (handle)
        CloseHandle(handle);
    handle = nullptr;
}

} // namespace

HelperProcess::HelperProcess()
    : native_(std::make_unique<Native>()) {}

HelperProcess::~HelperProcess() {
    finish(std::chrono::seconds(2));
}

bool HelperProcess::start(const QString& program, QString& error) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &native_->in, &inherited, 0)) {
        error = systemError();
        return false;
    }
    if (!CreatePipe(&native_->out, &childOut, &inherited, 0)) {
        error = systemError();
        CloseHandle(childIn);
        closeHandle(native_->in);
        return false;
    }
    // Both pipes were made inheritable for the child's ends; these two stay here. If the child
    // inherited a copy of in, closing it here would not end the child's input.
    SetHandleInformation(native_->in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(native_->out, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const QString native = QDir::toNativeSeparators(program);
    // The quotes keep a path with spaces as one argument, and the string is a writable copy
    // because CreateProcessW may alter its command line.
    std::wstring commandLine = L"\"" + native.toStdWString() + L"\"";
    const bool started = CreateProcessW(reinterpret_cast<const wchar_t*>(native.utf16()), commandLine.data(), nullptr,
                                        nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    // Kept before the CloseHandle calls, which may change the last error.
    const DWORD failure = GetLastError();
    // With childOut still open here, the reader's ReadFile would not fail when the program ends,
    // and kill() would wait for the thread for ever.
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started) {
        error = systemError(failure);
        closeHandle(native_->in);
        closeHandle(native_->out);
        return false;
    }
    CloseHandle(info.hThread);
    native_->process = info.hProcess;
    // Set before the thread exists, so without the mutex.
    native_->closed = false;
    native_->buffer.clear();
    // The thread works on the Native object itself, so it must be joined before that is destroyed;
    // the destructor does so through finish() and kill().
    native_->reader = std::thread(&Native::readAll, native_.get());
    return true;
}

bool HelperProcess::isRunning() const {
    return native_->process != nullptr;
}

bool HelperProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(native_->in, bytes.data() + done, DWORD(bytes.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

HelperProcess::Read HelperProcess::read(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(native_->mutex);
    // Bytes already buffered are given even when the deadline has passed. A timeout takes nothing:
    // with 10 asked for and 6 there, the 6 stay for the next call.
    if (!native_->arrived.wait_until(lock, deadline, [&] { return native_->buffer.size() >= size || native_->closed; }))
        return Read::TimedOut;
    // Tests the size, not closed, so a whole reply that came before the program ended is still
    // Done.
    if (native_->buffer.size() < size)
        return Read::Closed;
    std::memcpy(into, native_->buffer.data(), size);
    native_->buffer.erase(0, size);
    return Read::Done;
}

QString HelperProcess::kill() {
    closeHandle(native_->in);
    QString how;
    if (native_->process) {
        DWORD code = 0;
        // The zero wait asks, without blocking, whether the program had ended by itself. It must
        // come before TerminateProcess, so that the code told is the program's own and not the 1
        // given there.
        if (WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(native_->process, &code))
            how = QStringLiteral("terminó con el código %1").arg(code);
        else
            how = QStringLiteral("fue detenido");
        TerminateProcess(native_->process, 1);
        // TerminateProcess returns before the process is gone, hence the wait.
        WaitForSingleObject(native_->process, INFINITE);
        closeHandle(native_->process);
    }
    if (native_->reader.joinable())
        native_->reader.join(); // the pipe broke with the program's end
    closeHandle(native_->out);
    return how;
}

void HelperProcess::finish(std::chrono::milliseconds wait) {
    closeHandle(native_->in);
    // The outcome of the wait is not needed: kill() ends a program still running and cleans up
    // after one that has ended.
    if (native_->process)
        WaitForSingleObject(native_->process, DWORD(wait.count()));
    kill();
}

} // namespace vesk::data::odbc
