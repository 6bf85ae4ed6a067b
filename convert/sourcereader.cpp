#include "convert/sourcereader.h"

#include <QDataStream>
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::convert {

namespace {

// Messages from the child: the catalog, a row, the end of a table, a failure (Spanish text) and the end.
constexpr char catalogFrame = 'C';
constexpr char rowFrame = 'R';
constexpr char tableEndFrame = 'T';
constexpr char failureFrame = 'E';
constexpr char doneFrame = 'D';

constexpr qsizetype headerSize = 5; // payload length (4 bytes) and type
constexpr qint64 logLimitBytes = 16 * 1024 * 1024;
constexpr int memoryExitCode = 3; // the child's own end on passing its memory limit

qint64 environmentNumber(const char* name, qint64 fallback) {
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

// The child's end of the pipe: frames gathered in a buffer and written in large pieces.
class FrameWriter {
public:
    explicit FrameWriter(int fd)
        : fd_(fd) {}

    void send(char type, const QByteArray& payload = {}) {
        const quint32 size = quint32(payload.size());
        buffer_.append(reinterpret_cast<const char*>(&size), sizeof size);
        buffer_.append(type);
        buffer_.append(payload);
        if (buffer_.size() >= 64 * 1024)
            flush();
    }

    void flush() {
        qsizetype done = 0;
        while (done < buffer_.size()) {
            const ssize_t written = ::write(fd_, buffer_.constData() + done, size_t(buffer_.size() - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                _exit(1); // the parent is gone
            done += written;
        }
        buffer_.clear();
    }

private:
    int fd_;
    QByteArray buffer_;
};

template <typename... Items> QByteArray encode(const Items&... items) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    (out << ... << items);
    return bytes;
}

// Runs in the child: everything libmdb does happens here.
[[noreturn]] void readSource(const QString& path, int fd) {
    FrameWriter writer(fd);
    const auto fail = [&writer](const QString& message) {
        writer.send(failureFrame, encode(message));
        writer.flush();
        _exit(0);
    };
    QString error;
    std::unique_ptr<JetSource> jet = JetSource::open(path, &error);
    if (!jet)
        fail(error);

    QByteArray catalog;
    {
        QDataStream out(&catalog, QIODevice::WriteOnly);
        out << jet->formatName() << jet->linkedTables() << quint32(jet->tables().size());
        for (const JetTable& table : jet->tables()) {
            out << table.name << table.declaredRows << table.primaryKey << quint32(table.columns.size());
            for (const JetColumn& column : table.columns)
                out << column.name << qint32(column.type) << qint32(column.precision) << qint32(column.scale);
        }
        const QString veskQuery = jet->queryName(QStringLiteral("VESK"));
        QString problem;
        std::optional<QString> sql;
        if (!veskQuery.isEmpty())
            sql = jet->queryText(veskQuery, &problem);
        out << !veskQuery.isEmpty() << sql.has_value() << sql.value_or(QString()) << problem;
    }
    writer.send(catalogFrame, catalog);

    for (const JetTable& table : jet->tables()) {
        TableNotes notes;
        const bool read = jet->readRows(
            table,
            [&writer](std::vector<Value>& values) {
                QByteArray row;
                QDataStream out(&row, QIODevice::WriteOnly);
                for (const Value& value : values)
                    out << value;
                writer.send(rowFrame, row);
                return true;
            },
            &notes, &error);
        if (!read)
            fail(error);
        QByteArray end;
        QDataStream out(&end, QIODevice::WriteOnly);
        out << quint32(notes.roundedSeconds.size());
        for (quint64 count : notes.roundedSeconds)
            out << count;
        out << notes.textDigest;
        writer.send(tableEndFrame, end);
    }
    writer.send(doneFrame);
    writer.flush();
    _exit(0);
}

// The address space of this process, from /proc/self/statm (its first field, in pages).
// The address space (field 0) or the resident memory (field 1) of this process, from /proc/self/statm.
qint64 statmBytes(int field) {
    char text[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    char* at = text;
    long long pages = 0;
    for (int i = 0; got > 0 && i <= field; ++i)
        pages = std::strtoll(at, &at, 10);
    return qint64(pages) * sysconf(_SC_PAGESIZE);
}

// The child's memory is bounded twice: by the address-space limit, which ends it at once, and by a thread
// watching its resident memory, for a sanitizer's allocator that reserves its address space up front.
void limitMemory(qint64 bytes) {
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

} // namespace

ReaderLimits ReaderLimits::forSource(qint64 sourceBytes) {
    ReaderLimits limits;
    // A real file's reading needs a few megabytes, and about six times the size of its largest value (a memo
    // that fills the file); libmdb looping on a damaged one reaches the bound in a second or two.
    const qint64 mebibyte = 1024 * 1024;
    const qint64 fallback = 64 * mebibyte + 10 * sourceBytes;
    const qint64 megabytes = environmentNumber("VESK_IMPORTAR_MEMORY_MB", 0);
    limits.memoryBytes = megabytes > 0 ? megabytes * mebibyte : fallback;
    limits.stallMs = int(environmentNumber("VESK_IMPORTAR_STALL_MS", 30000));
    return limits;
}

std::unique_ptr<SourceReader> SourceReader::start(const QString& path, const ReaderLimits& limits, QString* error) {
    auto reader = std::unique_ptr<SourceReader>(new SourceReader);
    reader->path_ = path;
    reader->limits_ = limits;

    QByteArray logName = QFile::encodeName(QDir::temp().filePath(QStringLiteral("vesk-importar-XXXXXX.log")));
    const int log = mkostemps(logName.data(), 4, O_CLOEXEC);
    if (log < 0) {
        *error = QStringLiteral("No se puede crear el registro de lectura en «%1»: %2")
                     .arg(QDir::tempPath(), QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    reader->logPath_ = QFile::decodeName(logName);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ::close(log);
        *error = QStringLiteral("No se puede preparar la lectura del origen: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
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
        if (getppid() != parent)
            _exit(1);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        // On top of what it has already: the libraries, and a sanitizer's shadow memory where there is one.
        limitMemory(limits.memoryBytes);
        const rlimit logSize{rlim_t(logLimitBytes), rlim_t(logLimitBytes)};
        // Past this size the log just stops growing.
        setrlimit(RLIMIT_FSIZE, &logSize);
        std::signal(SIGXFSZ, SIG_IGN);
        readSource(path, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    ::close(log);
    if (child < 0) {
        ::close(pipeFds[0]);
        *error = QStringLiteral("No se puede preparar la lectura del origen: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return nullptr;
    }
    setpgid(child, child);
    reader->child_ = child;
    reader->fd_ = pipeFds[0];
    return reader;
}

// The child's Spanish message, naming the source where it does not already.
QString SourceReader::childFailure(QDataStream& in) const {
    QString message;
    in >> message;
    const QString named = QStringLiteral("«%1»").arg(path_);
    return message.contains(named) ? message : named + QStringLiteral(": ") + message;
}

bool SourceReader::readCatalog(QString* error) {
    char type = 0;
    QByteArray payload;
    if (!readFrame(&type, &payload, error))
        return false;
    QDataStream in(payload);
    if (type == failureFrame) {
        *error = childFailure(in);
        stop();
        return false;
    }
    SourceCatalog& catalog = catalog_;
    quint32 tables = 0;
    in >> catalog.format >> catalog.linkedTables >> tables;
    for (quint32 t = 0; t < tables && in.status() == QDataStream::Ok; ++t) {
        JetTable table;
        quint32 columns = 0;
        in >> table.name >> table.declaredRows >> table.primaryKey >> columns;
        for (quint32 c = 0; c < columns && in.status() == QDataStream::Ok; ++c) {
            JetColumn column;
            qint32 kind = 0, precision = 0, scale = 0;
            in >> column.name >> kind >> precision >> scale;
            column.type = kind;
            column.precision = precision;
            column.scale = scale;
            table.columns.push_back(std::move(column));
        }
        catalog.tables.push_back(std::move(table));
    }
    bool hasSql = false;
    QString sql;
    in >> catalog.hasVeskQuery >> hasSql >> sql >> catalog.veskProblem;
    if (hasSql)
        catalog.veskSql = sql;
    if (type != catalogFrame || in.status() != QDataStream::Ok) {
        stop();
        *error = QStringLiteral("La lectura de «%1» devolvió datos no válidos.").arg(path_);
        return false;
    }
    return true;
}

SourceReader::~SourceReader() {
    stop();
    if (!keepLog_ && !logPath_.isEmpty())
        QFile::remove(logPath_);
}

QString SourceReader::keepLog() {
    struct stat info {};
    keepLog_ = stat(QFile::encodeName(logPath_).constData(), &info) == 0 && info.st_size > 0;
    return keepLog_ ? logPath_ : QString();
}

Next SourceReader::next(std::vector<Value>& row, TableNotes* notes, QString* error) {
    char type = 0;
    QByteArray payload;
    if (!readFrame(&type, &payload, error))
        return Next::Failed;
    QDataStream in(payload);
    switch (type) {
    case rowFrame:
        for (Value& value : row)
            in >> value;
        if (in.status() == QDataStream::Ok && in.atEnd())
            return Next::Row;
        break;
    case tableEndFrame: {
        quint32 count = 0;
        in >> count;
        notes->roundedSeconds.assign(count, 0);
        for (quint64& rounded : notes->roundedSeconds)
            in >> rounded;
        in >> notes->textDigest;
        if (in.status() == QDataStream::Ok)
            return Next::TableEnd;
        break;
    }
    case failureFrame:
        *error = childFailure(in);
        stop();
        return Next::Failed;
    default:
        break;
    }
    stop();
    *error = QStringLiteral("La lectura de «%1» devolvió datos no válidos.").arg(path_);
    return Next::Failed;
}

bool SourceReader::finish(QString* error) {
    char type = 0;
    QByteArray payload;
    if (!readFrame(&type, &payload, error))
        return false;
    if (type == failureFrame) {
        QDataStream in(payload);
        *error = childFailure(in);
        stop();
        return false;
    }
    if (type != doneFrame) {
        stop();
        *error = QStringLiteral("La lectura de «%1» devolvió datos no válidos.").arg(path_);
        return false;
    }
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    ::close(fd_);
    fd_ = -1;
    return true;
}

bool SourceReader::readFrame(char* type, QByteArray* payload, QString* error) {
    if (!fill(headerSize, error))
        return false;
    quint32 size = 0;
    std::memcpy(&size, buffer_.constData(), sizeof size);
    if (!fill(headerSize + qsizetype(size), error))
        return false;
    *type = buffer_.at(4);
    *payload = buffer_.mid(headerSize, qsizetype(size));
    buffer_.remove(0, headerSize + qsizetype(size));
    return true;
}

// Reads until the buffer holds `bytes`, waiting at most the stall limit each time for the child to send more.
bool SourceReader::fill(qsizetype bytes, QString* error) {
    while (buffer_.size() < bytes) {
        if (fd_ < 0) {
            *error = QStringLiteral("La lectura de «%1» ya terminó.").arg(path_);
            return false;
        }
        pollfd wait{fd_, POLLIN, 0};
        const int ready = poll(&wait, 1, limits_.stallMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            stop();
            *error = QStringLiteral("No se puede leer «%1»: el archivo está dañado (la lectura dejó de avanzar "
                                    "durante %2 s).")
                         .arg(path_)
                         .arg(QString::number(limits_.stallMs / 1000.0).replace(QLatin1Char('.'), QLatin1Char(',')));
            return false;
        }
        char chunk[64 * 1024];
        const ssize_t got = ready < 0 ? -1 : ::read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            *error = ended();
            return false;
        }
        buffer_.append(chunk, got);
    }
    return true;
}

// The child closed the pipe before its last message: how it ended, in Spanish.
QString SourceReader::ended() {
    kill(-child_, SIGKILL); // whatever the child started
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
    }
    child_ = -1;
    ::close(fd_);
    fd_ = -1;
    QString how;
    if (waited < 0)
        how = QStringLiteral("terminó sin terminar de leer");
    else if (WIFSIGNALED(status))
        how = describeSignal(WTERMSIG(status));
    else if (WEXITSTATUS(status) == memoryExitCode)
        how = QStringLiteral("se detuvo al agotar la memoria permitida");
    else
        how = QStringLiteral("terminó antes de tiempo con el código %1").arg(WEXITSTATUS(status));
    return QStringLiteral("No se puede leer «%1»: el archivo está dañado (la lectura %2).").arg(path_, how);
}

void SourceReader::stop() {
    if (child_ > 0) {
        kill(-child_, SIGKILL);
        kill(child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace vesk::convert
