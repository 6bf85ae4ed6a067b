#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace vesk::convert {

// What ends a reading child and whatever it started, from an interrupt handler: its process group on POSIX, the
// job object it runs in on Windows.
#ifdef _WIN32
using ChildGroup = void*;
#else
using ChildGroup = int;
#endif

// Bounds on the reading child: the memory it may add to what it starts with, and how long it may go without
// sending anything.
struct ReaderLimits {
    qint64 memoryBytes = 0;
    int stallMs = 0;
    // 64 MiB plus ten times the source's size, and 30 s; VESK_IMPORTAR_MEMORY_MB and VESK_IMPORTAR_STALL_MS
    // set them otherwise (the tests make them tight).
    static ReaderLimits forSource(qint64 sourceBytes);
};

// The process that reads the source, seen from the parent: started under the limits with its standard output and
// error in a log file of its own, it sends its frames through a pipe. On POSIX it is a fork of this process; on
// Windows this program started again in its reading mode, inside a job object.
class ReadingChild {
public:
    ~ReadingChild();
    ReadingChild(const ReadingChild&) = delete;
    ReadingChild& operator=(const ReadingChild&) = delete;

    // Starts a child that runs `work` (sendSource) on `path`; null with *error in Spanish where it cannot.
    static std::unique_ptr<ReadingChild> start(const QString& path, const ReaderLimits& limits, QString* error);

    // Reads what the child sent, waiting at most `ms` for anything: the bytes read, 0 where nothing came in
    // time, -1 once the pipe is closed.
    qsizetype read(char* into, qsizetype size, int ms);
    // Once the pipe closed before the last frame: ends the child and says how it ended, in Spanish, to follow
    // "la lectura" ("se detuvo al agotar la memoria permitida").
    QString howItEnded();
    // After the last frame: waits for the child to end.
    void wait();
    // Ends the child and whatever it started, at once.
    void stop();

    ChildGroup group() const;
    const QString& logPath() const { return logPath_; }

    // Windows: the program started in its reading mode; this program unless told otherwise (a test, which is not
    // the converter, names it).
    static void setReadingProgram(const QString& program);

private:
    struct Native;
    explicit ReadingChild(std::unique_ptr<Native> native, QString logPath);

    std::unique_ptr<Native> native_;
    QString logPath_;
};

// The converter's reading mode: where `arguments` (the program's, its name first) ask for it, reads the source to
// standard output as a reading child does and gives the exit code; nullopt otherwise. Windows only: POSIX forks.
std::optional<int> runReadingMode(const QStringList& arguments);

} // namespace vesk::convert
