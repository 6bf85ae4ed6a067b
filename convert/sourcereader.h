#pragma once

#include "convert/jetsource.h"

#include <QDataStream>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace vesk::convert {

// What the source holds, as the reading child reports it before any row.
struct SourceCatalog {
    QString format;
    std::vector<JetTable> tables;
    QStringList linkedTables;
    bool hasVeskQuery = false;
    std::optional<QString> veskSql; // the query VESK's text where it could be read
    QString veskProblem;            // why it could not
};

// Bounds on the reading child: the address space it may add to what it starts with, and how long it may go
// without sending anything.
struct ReaderLimits {
    qint64 memoryBytes = 0;
    int stallMs = 0;
    // 64 MiB plus ten times the source's size, and 30 s; VESK_IMPORTAR_MEMORY_MB and VESK_IMPORTAR_STALL_MS
    // set them otherwise (the tests make them tight).
    static ReaderLimits forSource(qint64 sourceBytes);
};

// libmdb reads a damaged file by looping and allocating without end, printing warnings by the gigabyte. The
// source is therefore read in a child process under a memory limit, with its standard output and error in a log
// file, and sends back the catalog and then every table's rows through a pipe. Whatever way the child ends
// or stalls, the parent gets a Spanish message naming the file as damaged.
class SourceReader {
public:
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Starts the child; null with *error in Spanish where it cannot be started.
    static std::unique_ptr<SourceReader> start(const QString& path, const ReaderLimits& limits, QString* error);
    // Waits for the catalog, the child's first message.
    bool readCatalog(QString* error);
    const SourceCatalog& catalog() const { return catalog_; }

    // The next row of the current table (tables come in catalog order), or its end with what the reading noted.
    Next next(std::vector<Value>& row, TableNotes* notes, QString* error);
    // After the last table: true where the child finished as it should.
    bool finish(QString* error);

    // The child's process group, to be ended from a signal handler.
    pid_t processGroup() const { return child_; }
    // Keeps the log where the child wrote anything and returns its path; empty otherwise.
    QString keepLog();

private:
    SourceReader() = default;
    bool readFrame(char* type, QByteArray* payload, QString* error);
    bool fill(qsizetype bytes, QString* error);
    QString ended();
    QString childFailure(QDataStream& in) const;
    void stop();

    QString path_;
    ReaderLimits limits_;
    SourceCatalog catalog_;
    pid_t child_ = -1;
    int fd_ = -1;
    QByteArray buffer_;
    QString logPath_;
    bool keepLog_ = false;
};

} // namespace vesk::convert
