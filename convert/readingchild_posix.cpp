/*
 * Runs the source reader in a forked child and gives the parent its bytes, so that a crash or
 * runaway memory use while reading ends the child and not the converter. The child sends its
 * frames through a pipe, while its printed output goes to a temporary log. The parent starts it,
 * reads until the pipe closes, then either waits for a normal end or asks how it ended. Those
 * calls share one child id and one descriptor, each reset to -1 once given up.
 */
#include "convert/readingchild.h"

#include "convert/sourcereader.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::convert {

namespace {

constexpr qint64 logLimitBytes = 16 * 1024 * 1024;
constexpr int memoryExitCode = 3; // the child's own end on passing its memory limit

// The address space (field 0) or the resident memory (field 1) of this process, from /proc/self/statm.
qint64 statmBytes(int field) {
    char text[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // Each round moves `at` past one number, so field 1 takes two: from "5000 1200 ..." it ends
    // with 1200 pages, or 4915200 bytes where a page has 4096. A failed read gives 0.
    char* at = text;
    long long pages = 0;
    for (int i = 0; got > 0 && i <= field; ++i)
        pages = std::strtoll(at, &at, 10);
    return qint64(pages) * sysconf(_SC_PAGESIZE);
}

// The child's memory is bounded twice: by the address-space limit, which ends it at once, and by a thread
// watching its resident memory, for a sanitizer's allocator that reserves its address space up front.
void limitMemory(qint64 bytes) {
    // The limit counts what is mapped already: with 200 MiB mapped and 100 MiB allowed, it becomes
    // 300 MiB.
    const rlim_t total = rlim_t(statmBytes(0) + bytes);
    const rlimit memory{total, total};
    setrlimit(RLIMIT_AS, &memory);
    const qint64 resident = statmBytes(1) + bytes;
    std::thread([resident] {
        for (;;) {
            if (statmBytes(1) > resident)
                _exit(memoryExitCode);
            usleep(20000);
        }
    }).detach();
}

QString describeSignal(int signal) {
    switch (signal) {
    // An allocation refused by the address-space limit throws std::bad_alloc, which ends in
    // abort() if nothing catches it.
    case SIGABRT:
        return QStringLiteral("se abortó, normalmente por agotar la memoria permitida");
    case SIGSEGV:
    case SIGBUS:
        return QStringLiteral("falló al acceder a la memoria");
    case SIGKILL:
        return QStringLiteral("fue terminada por el sistema, quizá por falta de memoria");
    default:
        return QStringLiteral("terminó por la señal %1").arg(signal);
    }
}

QString systemError() {
    return QString::fromLocal8Bit(strerror(errno));
}

} // namespace

struct ReadingChild::Native {
    pid_t child = -1;
    int fd = -1;
};

ReadingChild::ReadingChild(std::unique_ptr<Native> native, QString logPath)
    : native_(std::move(native))
    , logPath_(std::move(logPath)) {}

ReadingChild::~ReadingChild() {
    stop();
}

void ReadingChild::setReadingProgram(const QString&) {}

std::optional<int> runReadingMode(const QStringList&) {
    return std::nullopt;
}

std::unique_ptr<ReadingChild> ReadingChild::start(const QString& path, const ReaderLimits& limits, QString* error) {
    QByteArray logName = QFile::encodeName(QDir::temp().filePath(QStringLiteral("vesk-importar-XXXXXX.log")));
    // The 4 is the length of ".log". The call writes the chosen name over the XXXXXX, so logName
    // holds the real path afterwards.
    const int log = mkostemps(logName.data(), 4, O_CLOEXEC);
    if (log < 0) {
        *error = QStringLiteral("No se puede crear el registro de lectura en «%1»: %2")
                     .arg(QDir::toNativeSeparators(QDir::tempPath()), systemError());
        return nullptr;
    }
    auto reader =
        std::unique_ptr<ReadingChild>(new ReadingChild(std::make_unique<Native>(), QFile::decodeName(logName)));
    int pipeFds[2];
    // Close-on-exec keeps the writing end out of programs the child starts; one that outlived the
    // child would otherwise hold the pipe open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(log);
        *error = QStringLiteral("No se puede preparar la lectura del origen: %1").arg(systemError());
        return nullptr;
    }
    // Text still buffered here would be copied by the fork and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The parent's handlers would remove its temporary file.
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, SIG_DFL);
        ::close(pipeFds[0]);
        // Its own process group, so that mdb-queries, started from here, ends with it; and it ends with us.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that ends after the prctl call; this catches one
        // that was gone before it.
        if (getppid() != parent)
            _exit(1);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        // On top of what it has already: the libraries, and a sanitizer's shadow memory where there is one.
        limitMemory(limits.memoryBytes);
        const rlimit logSize{rlim_t(logLimitBytes), rlim_t(logLimitBytes)};
        // Past this size the log just stops growing.
        setrlimit(RLIMIT_FSIZE, &logSize);
        // The signal's default action would end the child; ignored, it leaves the write to fail
        // with an error.
        std::signal(SIGXFSZ, SIG_IGN);
        const int out = pipeFds[1];
        sendSource(path, [out](const char* data, qsizetype size) {
            qsizetype done = 0;
            // A write may take only part of the data: if 65536 of 100000 bytes go, the next round
            // sends the other 34464.
            while (done < size) {
                const ssize_t written = ::write(out, data + done, size_t(size - done));
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return false;
                done += written;
            }
            return true;
        });
    }
    ::close(pipeFds[1]);
    ::close(log);
    if (child < 0) {
        ::close(pipeFds[0]);
        *error = QStringLiteral("No se puede preparar la lectura del origen: %1").arg(systemError());
        return nullptr;
    }
    // Set on both sides of the fork, so the group exists whichever process runs first and stop()
    // can signal it straight away.
    setpgid(child, child);
    reader->native_->child = child;
    reader->native_->fd = pipeFds[0];
    return reader;
}

ChildGroup ReadingChild::group() const {
    return native_->child;
}

qsizetype ReadingChild::read(char* into, qsizetype size, int ms) {
    for (;;) {
        if (native_->fd < 0)
            return -1;
        pollfd wait{native_->fd, POLLIN, 0};
        const int ready = poll(&wait, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return 0;
        // A closed pipe also wakes poll; bytes still in it are delivered first, and only then does
        // a read of 0 become -1.
        const ssize_t got = ready < 0 ? -1 : ::read(native_->fd, into, size_t(size));
        if (got < 0 && errno == EINTR)
            continue;
        return got > 0 ? qsizetype(got) : -1;
    }
}

QString ReadingChild::howItEnded() {
    Native& n = *native_;
    if (n.child <= 0)
        return QStringLiteral("terminó sin terminar de leer");
    kill(-n.child, SIGKILL); // whatever the child started
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(n.child, &status, 0)) < 0 && errno == EINTR) {
    }
    // The id is free for reuse once reaped, so stop() must not signal it and is left only the pipe
    // to close.
    n.child = -1;
    stop();
    if (waited < 0)
        return QStringLiteral("terminó sin terminar de leer");
    if (WIFSIGNALED(status))
        return describeSignal(WTERMSIG(status));
    if (WEXITSTATUS(status) == memoryExitCode)
        return QStringLiteral("se detuvo al agotar la memoria permitida");
    return QStringLiteral("terminó antes de tiempo con el código %1").arg(WEXITSTATUS(status));
}

// Sends no signal, so the child must have nothing left to write: blocked on a full pipe, it would
// never exit.
void ReadingChild::wait() {
    Native& n = *native_;
    if (n.child > 0) {
        while (waitpid(n.child, nullptr, 0) < 0 && errno == EINTR) {
        }
        n.child = -1;
    }
    stop();
}

void ReadingChild::stop() {
    Native& n = *native_;
    if (n.child > 0) {
        kill(-n.child, SIGKILL);
        // Reaches the child even if it has no group of its own. A second stop() finds both fields
        // at -1 and does nothing.
        kill(n.child, SIGKILL);
        while (waitpid(n.child, nullptr, 0) < 0 && errno == EINTR) {
        }
        n.child = -1;
    }
    if (n.fd >= 0) {
        ::close(n.fd);
        n.fd = -1;
    }
}

} // namespace vesk::convert
