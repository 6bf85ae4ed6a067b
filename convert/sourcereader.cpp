/*
 * Carries a Jet source's catalog and rows from a reading child to its parent as frames: a payload
 * length, a type character and a QDataStream payload. In the child, sendSource sends the catalog,
 * then each table's rows and table end, then the done frame; a failure frame can cut this short.
 * In the parent, start, readCatalog, next up to each table's end, and finish must follow one
 * another in that order, since each of the last three takes whatever frame the pipe holds next.
 * Both sides list fields in the same order, so a change to one needs the same change in the other.
 */
#include "convert/sourcereader.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>

namespace vesk::convert {

namespace {

// Messages from the child: the catalog, a row, the end of a table, a failure (Spanish text) and the end.
constexpr char catalogFrame = 'C';
constexpr char rowFrame = 'R';
constexpr char tableEndFrame = 'T';
constexpr char failureFrame = 'E';
constexpr char doneFrame = 'D';

constexpr qsizetype headerSize = 5; // payload length (4 bytes) and type

// Unset, non-numeric, zero and negative values all give the fallback, so a result above 0 can only
// come from the variable when the fallback is 0.
qint64 environmentNumber(const char* name, qint64 fallback) {
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

// The child's end of the pipe: frames gathered in a buffer and written in large pieces.
class FrameWriter {
public:
    // Only a reference to the function is kept, so it must outlive the writer; in sendSource it is
    // the caller's argument, alive until the process ends.
    explicit FrameWriter(const std::function<bool(const char*, qsizetype)>& write)
        : write_(write) {}

    void send(char type, const QByteArray& payload = {}) {
        // The length goes out in the machine's own byte order, and readFrame copies it back the
        // same way.
        const quint32 size = quint32(payload.size());
        buffer_.append(reinterpret_cast<const char*>(&size), sizeof size);
        buffer_.append(type);
        buffer_.append(payload);
        // A frame is never split between two writes. With payloads of 30 KiB, two frames make
        // 61,450 bytes and stay in the buffer; the third brings it to 92,175 and all three go out
        // together.
        if (buffer_.size() >= 64 * 1024)
            flush();
    }

    void flush() {
        if (!write_(buffer_.constData(), buffer_.size()))
            std::_Exit(1); // the parent is gone
        buffer_.clear();
    }

private:
    const std::function<bool(const char*, qsizetype)>& write_;
    QByteArray buffer_;
};

template <typename... Items> QByteArray encode(const Items&... items) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    (out << ... << items);
    return bytes;
}

} // namespace

// Runs in the child: everything libmdb does happens here.
void sendSource(const QString& path, const std::function<bool(const char*, qsizetype)>& write) {
    FrameWriter writer(write);
    // Does not return. The exit code is 0 because the frame itself tells the parent of the
    // failure, and the flush must come first because _Exit runs no destructors and would lose the
    // buffered frames.
    const auto fail = [&writer](const QString& message) {
        writer.send(failureFrame, encode(message));
        writer.flush();
        std::_Exit(0);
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
        // All four fields are written even without a query, so the parent reads them without
        // branching; has_value tells an empty SQL text from one that could not be read.
        out << !veskQuery.isEmpty() << sql.has_value() << sql.value_or(QString()) << problem;
    }
    writer.send(catalogFrame, catalog);

    for (const JetTable& table : jet->tables()) {
        TableNotes notes;
        const bool read = jet->readRows(
            table,
            [&writer](std::vector<Value>& values) {
                // The row carries no value count: the parent relies on the catalog's column count
                // to know how many to read.
                QByteArray row;
                QDataStream out(&row, QIODevice::WriteOnly);
                for (const Value& value : values)
                    out << value;
                writer.send(rowFrame, row);
                return true;
            },
            &notes, &error);
        // Rows sent before the failure stay ahead of it in the buffer, so the parent receives them
        // first.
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
    std::_Exit(0);
}

ReaderLimits ReaderLimits::forSource(qint64 sourceBytes) {
    ReaderLimits limits;
    // A real file's reading needs a few megabytes, and about six times the size of its largest value (a memo
    // that fills the file); libmdb looping on a damaged one reaches the bound in a second or two.
    const qint64 mebibyte = 1024 * 1024;
    // A source of 20 MiB gets 64 + 200 = 264 MiB unless the environment sets the limit.
    const qint64 fallback = 64 * mebibyte + 10 * sourceBytes;
    const qint64 megabytes = environmentNumber("VESK_IMPORTAR_MEMORY_MB", 0);
    limits.memoryBytes = megabytes > 0 ? megabytes * mebibyte : fallback;
    limits.stallMs = int(environmentNumber("VESK_IMPORTAR_STALL_MS", 30000));
    return limits;
}

std::unique_ptr<SourceReader> SourceReader::start(const QString& path, const ReaderLimits& limits, QString* error) {
    // The constructor is private, so make_unique could not call it.
    auto reader = std::unique_ptr<SourceReader>(new SourceReader);
    reader->path_ = path;
    reader->limits_ = limits;
    reader->child_ = ReadingChild::start(path, limits, error);
    if (!reader->child_)
        return nullptr;
    reader->logPath_ = reader->child_->logPath();
    reader->running_ = true;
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
    // The stream is decoded before the type is checked against catalogFrame; the test at the end
    // rejects a wrong type and a short payload alike. catalog_ may then be partly filled, so it
    // counts only after a true return.
    QDataStream in(payload);
    if (type == failureFrame) {
        *error = childFailure(in);
        stop();
        return false;
    }
    SourceCatalog& catalog = catalog_;
    quint32 tables = 0;
    in >> catalog.format >> catalog.linkedTables >> tables;
    // The counts come from the payload, so the stream's status is tested on each turn: a payload
    // that ends early stops the loop at the first failed read instead of running on to the count.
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
    // The child is stopped before its log is removed, so that the file is not deleted under a
    // reading still in progress.
    stop();
    if (!keepLog_ && !logPath_.isEmpty())
        QFile::remove(logPath_);
}

QString SourceReader::keepLog() {
    // An empty log is not kept: the flag stays false and the destructor removes the file.
    keepLog_ = !logPath_.isEmpty() && QFileInfo(logPath_).size() > 0;
    return keepLog_ ? QDir::toNativeSeparators(logPath_) : QString();
}

// The caller must size row to the current table's column count beforehand, as this method never
// resizes it.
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
        // Both tests together check the column count. With a row of 3, a frame of 2 values runs
        // past the end of the stream, and one of 4 leaves bytes unread; either is reported as
        // invalid data.
        if (in.status() == QDataStream::Ok && in.atEnd())
            return Next::Row;
        break;
    case tableEndFrame: {
        quint32 count = 0;
        in >> count;
        // Replaces the previous table's counts, so the caller can pass the same notes for every
        // table.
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
    // A done frame also lands here, so the caller must turn to finish once the last table has
    // ended.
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
    // A row or table end here means that the caller stopped before the last table's end.
    if (type != doneFrame) {
        stop();
        *error = QStringLiteral("La lectura de «%1» devolvió datos no válidos.").arg(path_);
        return false;
    }
    child_->wait();
    running_ = false;
    return true;
}

bool SourceReader::readFrame(char* type, QByteArray* payload, QString* error) {
    // The header stays in the buffer until the whole frame is there. For a payload of 20 bytes the
    // first fill asks for 5 bytes and the second for 25; then bytes 5 to 24 are the payload, 25
    // are removed, and what follows belongs to the next frame.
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
    // Buffered bytes are used before running_ is looked at, so frames that have already arrived
    // can still be read after the child has ended.
    while (buffer_.size() < bytes) {
        if (!running_) {
            *error = QStringLiteral("La lectura de «%1» ya terminó.").arg(path_);
            return false;
        }
        char chunk[64 * 1024];
        const qsizetype got = child_->read(chunk, sizeof chunk, limits_.stallMs);
        if (got == 0) {
            // Nothing came within the limit, so the child is ended here. The message gives the
            // limit in seconds with a decimal comma: 2500 ms reads as 2,5.
            stop();
            *error = QStringLiteral("No se puede leer «%1»: el archivo está dañado (la lectura dejó de avanzar "
                                    "durante %2 s).")
                         .arg(path_)
                         .arg(QString::number(limits_.stallMs / 1000.0).replace(QLatin1Char('.'), QLatin1Char(',')));
            return false;
        }
        if (got < 0) {
            // A negative result means the child's output has ended, so there is nothing to stop;
            // clearing the flag makes later calls fail without another read.
            running_ = false;
            *error = QStringLiteral("No se puede leer «%1»: el archivo está dañado (la lectura %2).")
                         .arg(path_, child_->howItEnded());
            return false;
        }
        buffer_.append(chunk, got);
    }
    return true;
}

void SourceReader::stop() {
    // Can be called repeatedly, and with no child after a failed start. The destructor also comes
    // here after finish has waited for the child.
    if (child_)
        child_->stop();
    running_ = false;
}

} // namespace vesk::convert
