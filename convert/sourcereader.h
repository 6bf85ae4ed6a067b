#pragma once

#include "convert/jetsource.h"
#include "convert/readingchild.h"

#include <QDataStream>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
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

    // What ends the child, from an interrupt handler.
    ChildGroup processGroup() const { return child_ ? child_->group() : ChildGroup(); }
    // Keeps the log where the child wrote anything and returns its path; empty otherwise.
    QString keepLog();

private:
    SourceReader() = default;
    bool readFrame(char* type, QByteArray* payload, QString* error);
    bool fill(qsizetype bytes, QString* error);
    QString childFailure(QDataStream& in) const;
    void stop();

    QString path_;
    ReaderLimits limits_;
    SourceCatalog catalog_;
    std::unique_ptr<ReadingChild> child_;
    bool running_ = false;
    QByteArray buffer_;
    QString logPath_;
    bool keepLog_ = false;
};

// The reading child's work: opens the source and sends its catalog and rows through `write`, then ends the
// process (exit 0, also after a failure it has sent; exit 1 where `write` fails: the parent is gone).
[[noreturn]] void sendSource(const QString& path, const std::function<bool(const char*, qsizetype)>& write);

} // namespace vesk::convert
