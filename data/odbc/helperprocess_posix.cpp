/*
 * Runs the helper as a child process through posix_spawn, with one pipe to its standard input and
 * one from its standard output. start() fills Native, write() and read() use the pipe ends
 * directly in the caller's thread, and kill() or finish() closes them and reaps the child. A pid
 * above 0 means a child not yet reaped, so isRunning() stays true for one that has ended by itself
 * until then.
 */
#include "data/odbc/helperprocess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::data::odbc {

struct HelperProcess::Native {
    pid_t pid = -1;
    int in = -1;  // the program's standard input, written here
    int out = -1; // its standard output, read here
};

namespace {

QString systemError(int code = errno) {
    return QString::fromLocal8Bit(strerror(code));
}

// The -1 makes a second call do nothing, so kill() after finish() cannot close a number since
// given to another file.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

HelperProcess::HelperProcess()
    : native_(std::make_unique<Native>()) {}

HelperProcess::~HelperProcess() {
    finish(std::chrono::seconds(2));
}

bool HelperProcess::start(const QString& program, QString& error) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of started programs; the copies dup2 makes lose the flag.
    // A child holding toChild[1] itself would never see its input end.
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        error = systemError();
        return false;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        error = systemError();
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    // A write to a program that has ended fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const QByteArray path = QFile::encodeName(program);
    char* argv[] = {const_cast<char*>(path.constData()), nullptr};
    pid_t pid = -1;
    // The error number is returned, not left in errno, so it is passed to systemError() below.
    const int failed = posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
    // The child's two ends are closed next, whether it started or not: with fromChild[1] still
    // open here, read() would never see the output end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (failed != 0) {
        error = systemError(failed);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return false;
    }
    native_->pid = pid;
    native_->in = toChild[1];
    native_->out = fromChild[0];
    return true;
}

bool HelperProcess::isRunning() const {
    return native_->pid > 0;
}

bool HelperProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(native_->in, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

HelperProcess::Read HelperProcess::read(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        // Worked out afresh each round, so interruptions and partial reads do not stretch the
        // deadline. Less than a millisecond left counts as none.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return Read::TimedOut;
        pollfd wait{native_->out, POLLIN, 0};
        // poll() takes an int, so a long wait goes in pieces: 90 seconds are one of 60 and one of
        // 30, the 0 between them just going round again.
        const int ready = ::poll(&wait, 1, int(std::min<long long>(left, 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Read::Closed;
        if (ready == 0)
            continue;
        // Output written before the child ended is still read here; only then does 0 come, as
        // Closed. Bytes taken before a timeout are gone from the pipe.
        const ssize_t n = ::read(native_->out, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Read::Closed;
        done += std::size_t(n);
    }
    return Read::Done;
}

QString HelperProcess::kill() {
    closeFd(native_->in);
    closeFd(native_->out);
    if (native_->pid <= 0)
        return {};
    ::kill(native_->pid, SIGKILL);
    // A child that had already ended is unaffected by the signal and still gives its own status
    // here, so a crash is told by its signal.
    int status = 0;
    while (waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    native_->pid = -1;
    // SIGKILL is taken as the one sent above and told as "fue detenido".
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        return QStringLiteral("terminó por la señal %1").arg(WTERMSIG(status));
    if (WIFEXITED(status))
        return QStringLiteral("terminó con el código %1").arg(WEXITSTATUS(status));
    return QStringLiteral("fue detenido");
}

void HelperProcess::finish(std::chrono::milliseconds wait) {
    closeFd(native_->in);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (native_->pid > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t ended = waitpid(native_->pid, &status, WNOHANG);
        // An error other than EINTR means there is no child to wait for; clearing pid keeps kill()
        // from signalling that number.
        if (ended == native_->pid || (ended < 0 && errno != EINTR)) {
            native_->pid = -1;
            break;
        }
        usleep(2000);
    }
    kill();
}

} // namespace vesk::data::odbc
