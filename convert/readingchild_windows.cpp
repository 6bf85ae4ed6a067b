#include "convert/readingchild.h"

#include "convert/newfile_windows.h"
#include "convert/sourcereader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <io.h>
#include <mutex>
#include <thread>
#include <utility>
#include <windows.h>
// after windows.h
#include <psapi.h>

namespace vesk::convert {

namespace {

const QString readingMode = QStringLiteral("--lectura-del-origen");
constexpr qint64 logLimitBytes = 16 * 1024 * 1024;
constexpr UINT memoryExitCode = 86; // the child's own end on passing its memory limit (abort() ends with 3)
// The job's limit, a backstop above the child's own watch: what the program takes before it reads anything.
constexpr qint64 jobAllowance = 128 * 1024 * 1024;
constexpr qsizetype pendingLimit = 4 * 1024 * 1024; // read ahead of the conversion at most

QString& readingProgram() {
    static QString program;
    return program;
}

QString systemError(DWORD code = GetLastError()) {
    return qt_error_string(int(code));
}

// One argument as CommandLineToArgvW and the C runtime read it back.
QString quoted(const QString& argument) {
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('\t')) &&
        !argument.contains(QLatin1Char('"')))
        return argument;
    QString out = QStringLiteral("\"");
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        out += QString(c == QLatin1Char('"') ? backslashes * 2 + 1 : backslashes, QLatin1Char('\\'));
        out += c;
        backslashes = 0;
    }
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_)
            CloseHandle(handle_);
        handle_ = nullptr;
    }
    HANDLE release() { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_ = nullptr;
};

// The memory this process has committed. PagefileUsage is the same figure as PrivateUsage on Windows, and the
// one wine keeps.
qint64 privateBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return qint64(counters.PagefileUsage);
}

LONG WINAPI endOnException(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Points the C runtime's descriptor and the process's standard handle at `handle`.
void redirect(int fd, DWORD standard, HANDLE handle) {
    const int target = _open_osfhandle(intptr_t(handle), 0); // owns the handle from here on
    if (target < 0)
        return;
    _dup2(target, fd);
    _close(target);
    SetStdHandle(standard, HANDLE(_get_osfhandle(fd)));
}

HANDLE duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

// The reading child's watch: ends it past its memory bound, and as soon as its parent is gone (wine does not end
// a job's processes when the job's last handle closes); once the log (standard output and error) passes its
// bound, sends them nowhere and cuts the log back to the bound.
void watch(qint64 memoryBytes, HANDLE parent) {
    const qint64 bound = privateBytes() + memoryBytes;
    const HANDLE log = duplicate(GetStdHandle(STD_ERROR_HANDLE));
    std::thread([bound, parent, log] {
        bool logFull = false;
        for (;;) {
            LARGE_INTEGER size{};
            if (GetFileSizeEx(log, &size) && size.QuadPart > logLimitBytes) {
                if (!logFull) {
                    logFull = true;
                    for (const auto& [fd, standard] : {std::pair(1, STD_OUTPUT_HANDLE), std::pair(2, STD_ERROR_HANDLE)})
                        redirect(fd, standard,
                                 CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
                    Sleep(20); // a write under way when the log was sent elsewhere ends first
                }
                size.QuadPart = logLimitBytes;
                if (SetFilePointerEx(log, size, nullptr, FILE_BEGIN))
                    SetEndOfFile(log);
            }
            if (privateBytes() > bound)
                TerminateProcess(GetCurrentProcess(), memoryExitCode);
            if (WaitForSingleObject(parent, 0) == WAIT_OBJECT_0)
                TerminateProcess(GetCurrentProcess(), 1);
            Sleep(20);
        }
    }).detach();
}

QString describeExit(DWORD code) {
    switch (code) {
    case memoryExitCode:
    case 0xC0000017: // STATUS_NO_MEMORY
    case 0xC000012D: // STATUS_COMMITMENT_LIMIT
        return QStringLiteral("se detuvo al agotar la memoria permitida");
    case 3: // abort()
        return QStringLiteral("se abortó, normalmente por agotar la memoria permitida");
    case 0xC0000005: // STATUS_ACCESS_VIOLATION
    case 0xC0000006: // STATUS_IN_PAGE_ERROR
    case 0xC00000FD: // STATUS_STACK_OVERFLOW
        return QStringLiteral("falló al acceder a la memoria");
    default:
        if (code >= 0xC0000000)
            return QStringLiteral("terminó por la excepción 0x%1")
                .arg(QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0')));
        return QStringLiteral("terminó antes de tiempo con el código %1").arg(code);
    }
}

} // namespace

struct ReadingChild::Native {
    Handle process;
    Handle job;
    Handle pipe;
    std::thread pump;
    std::mutex mutex;
    std::condition_variable changed;
    QByteArray pending;
    bool closed = false;

    // Runs on its own thread: what the child sends, read ahead into `pending`.
    void readAhead() {
        char chunk[64 * 1024];
        for (;;) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [this] { return pending.size() < pendingLimit; });
            }
            DWORD got = 0;
            const bool read = ReadFile(pipe.get(), chunk, sizeof chunk, &got, nullptr);
            const std::lock_guard lock(mutex);
            if (!read) {
                closed = true;
                changed.notify_all();
                return;
            }
            pending.append(chunk, qsizetype(got));
            changed.notify_all();
        }
    }

    void end(bool kill) {
        if (process) {
            if (kill)
                TerminateJobObject(job.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
        }
        if (pump.joinable()) {
            {
                const std::lock_guard lock(mutex);
                pending.clear(); // a pump waiting for room goes on to see the closed pipe
            }
            changed.notify_all();
            pump.join();
        }
        pipe.reset();
    }
};

ReadingChild::ReadingChild(std::unique_ptr<Native> native, QString logPath)
    : native_(std::move(native))
    , logPath_(std::move(logPath)) {}

ReadingChild::~ReadingChild() {
    stop();
}

void ReadingChild::setReadingProgram(const QString& program) {
    readingProgram() = program;
}

std::unique_ptr<ReadingChild> ReadingChild::start(const QString& path, const ReaderLimits& limits, QString* error) {
    const auto cannot = [error](const QString& why) {
        *error = QStringLiteral("No se puede preparar la lectura del origen: %1").arg(why);
        return nullptr;
    };
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

    // The log, created new under a name of its own; the parent removes it unless it is kept.
    QString logPath;
    Handle log(createNewFile(QDir::temp().absoluteFilePath(QStringLiteral("vesk-importar-XXXXXX.log")), GENERIC_WRITE,
                             &inherited, &logPath));
    if (!log && GetLastError() == ERROR_FILE_EXISTS)
        return cannot(QStringLiteral("no hay un nombre libre para el registro"));
    if (!log) {
        *error = QStringLiteral("No se puede crear el registro de lectura en «%1»: %2")
                     .arg(QDir::toNativeSeparators(QDir::tempPath()), systemError());
        return nullptr;
    }
    auto native = std::make_unique<Native>();
    auto reader = std::unique_ptr<ReadingChild>(new ReadingChild(std::move(native), logPath));
    Native& n = *reader->native_;

    Handle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr));
    Handle output;
    if (!input || !CreatePipe(n.pipe.out(), output.out(), &inherited, 1024 * 1024) ||
        !SetHandleInformation(n.pipe.get(), HANDLE_FLAG_INHERIT, 0))
        return cannot(systemError());

    // The job ends the child with this process, and bounds its memory; an unhandled exception ends it at once,
    // with no dialog.
    n.job = Handle(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
    job.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                           JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                           JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    job.ProcessMemoryLimit = SIZE_T(limits.memoryBytes + jobAllowance);
    if (!n.job || !SetInformationJobObject(n.job.get(), JobObjectExtendedLimitInformation, &job, sizeof job))
        return cannot(systemError());

    // The child watches this process through a handle of its own, and ends when it does.
    Handle parent;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), parent.out(), SYNCHRONIZE, TRUE,
                         0))
        return cannot(systemError());
    const QString program = readingProgram().isEmpty() ? QCoreApplication::applicationFilePath() : readingProgram();
    std::wstring commandLine =
        QStringList{quoted(QDir::toNativeSeparators(program)), readingMode, QString::number(limits.memoryBytes),
                    QString::number(quintptr(parent.get())), quoted(QDir::toNativeSeparators(path))}
            .join(QLatin1Char(' '))
            .toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = log.get();
    PROCESS_INFORMATION started{};
    // No console of its own: an interrupt reaches this process, which ends the child.
    if (!CreateProcessW(QDir::toNativeSeparators(program).toStdWString().c_str(), commandLine.data(), nullptr, nullptr,
                        TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup, &started))
        return cannot(QStringLiteral("«%1»: %2").arg(QDir::toNativeSeparators(program), systemError()));
    n.process = Handle(started.hProcess);
    Handle thread(started.hThread);
    parent.reset();
    if (!AssignProcessToJobObject(n.job.get(), n.process.get())) {
        const DWORD code = GetLastError();
        TerminateProcess(n.process.get(), 1);
        WaitForSingleObject(n.process.get(), INFINITE);
        n.process.reset();
        return cannot(systemError(code));
    }
    ResumeThread(thread.get());
    // Only the child holds the pipe's writing end now: the pipe closes when it ends.
    output.reset();
    n.pump = std::thread([&n] { n.readAhead(); });
    return reader;
}

ChildGroup ReadingChild::group() const {
    return native_->job.get();
}

qsizetype ReadingChild::read(char* into, qsizetype size, int ms) {
    Native& n = *native_;
    if (!n.pump.joinable())
        return -1;
    std::unique_lock lock(n.mutex);
    n.changed.wait_for(lock, std::chrono::milliseconds(ms), [&n] { return !n.pending.isEmpty() || n.closed; });
    if (n.pending.isEmpty())
        return n.closed ? -1 : 0;
    const qsizetype taken = std::min(size, n.pending.size());
    std::memcpy(into, n.pending.constData(), size_t(taken));
    n.pending.remove(0, taken);
    n.changed.notify_all();
    return taken;
}

QString ReadingChild::howItEnded() {
    Native& n = *native_;
    if (!n.process)
        return QStringLiteral("terminó sin terminar de leer");
    // The pipe closes as the child ends: its exit code is there, or the job ends it now.
    if (WaitForSingleObject(n.process.get(), 2000) != WAIT_OBJECT_0)
        TerminateJobObject(n.job.get(), 1);
    WaitForSingleObject(n.process.get(), INFINITE);
    DWORD code = 0;
    const bool known = GetExitCodeProcess(n.process.get(), &code);
    stop();
    return known ? describeExit(code) : QStringLiteral("terminó sin terminar de leer");
}

// Once the child has ended: a write of its own that was under way as its watch cut the log may have made it
// longer again.
void cutLog(const QString& path) {
    if (QFileInfo(path).size() > logLimitBytes)
        QFile::resize(path, logLimitBytes);
}

void ReadingChild::wait() {
    native_->end(false);
    native_->process.reset();
    native_->job.reset();
    cutLog(logPath_);
}

void ReadingChild::stop() {
    native_->end(true);
    native_->process.reset();
    native_->job.reset();
    cutLog(logPath_);
}

std::optional<int> runReadingMode(const QStringList& arguments) {
    if (arguments.size() != 5 || arguments.at(1) != readingMode)
        return std::nullopt;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endOnException);
    // The frames go through the pipe that standard output is; whatever libmdb prints goes to the log with
    // standard error.
    const HANDLE pipe = duplicate(GetStdHandle(STD_OUTPUT_HANDLE));
    if (!pipe)
        return 1;
    redirect(1, STD_OUTPUT_HANDLE, duplicate(GetStdHandle(STD_ERROR_HANDLE)));
    watch(arguments.at(2).toLongLong(), HANDLE(quintptr(arguments.at(3).toULongLong())));
    sendSource(arguments.at(4), [pipe](const char* data, qsizetype size) {
        while (size > 0) {
            DWORD written = 0;
            if (!WriteFile(pipe, data, DWORD(std::min<qsizetype>(size, 1 << 20)), &written, nullptr) || written == 0)
                return false;
            data += written;
            size -= written;
        }
        return true;
    });
}

} // namespace vesk::convert
