#pragma once

#include "convert/value.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::convert {

struct JetColumn {
    QString name;
    int type = 0; // libmdb's MDB_* code
    int precision = 0;
    int scale = 0;
};

struct JetTable {
    QString name;
    std::vector<JetColumn> columns;
    quint64 declaredRows = 0; // the row count the table definition holds
    QString primaryKey;       // the column of a single-column primary key, or empty
};

// What a reading of rows gives next: a row, the end of the current table, or a failure.
enum class Next { Row, TableEnd, Failed };

// What reading a table found besides its rows.
struct TableNotes {
    std::vector<quint64> roundedSeconds; // per column: dates whose fraction of a second was rounded away
    QByteArray textDigest;               // Jet 4: TextDigest of the Text and Memo columns as stored; else empty
};

// An Access/Jet file read through libmdb, opened read-only.
class JetSource {
public:
    ~JetSource();

    // Checks the file and reads its catalog; std::nullopt-like null with *error in Spanish where it is not a
    // readable Access file (not Access, truncated, encrypted or password-protected, damaged).
    static std::unique_ptr<JetSource> open(const QString& path, QString* error);

    QString formatName() const { return format_; }
    const std::vector<JetTable>& tables() const { return tables_; }
    const QStringList& linkedTables() const { return linked_; }

    // The catalog's spelling of a stored query, matched without regard to case; empty where there is none.
    QString queryName(const QString& name) const;

    // The SQL text of a stored query, as the mdb-queries tool rebuilds it (its complaints go to standard error);
    // std::nullopt with *error. Where there is no such tool (Windows), rebuilt here as it does (catalogQueryText).
    std::optional<QString> queryText(const QString& name, QString* error) const;

    // A stored query's SQL rebuilt from the catalog (MSysObjects, MSysQueries) the way mdb-queries rebuilds it: its
    // DISTINCT, columns, tables, WHERE and ORDER BY, and nothing of its joins, groups or HAVING; std::nullopt with
    // *error.
    std::optional<QString> catalogQueryText(const QString& name, QString* error) const;

    // Reads every row in stored order. `onRow` gets the values in column order and returns false to stop.
    bool readRows(const JetTable& table, const std::function<bool(std::vector<Value>&)>& onRow, TableNotes* notes,
                  QString* error);

private:
    struct Handle;
    JetSource() = default;

    QString path_;
    QString format_;
    std::vector<JetTable> tables_;
    QStringList linked_;
    QStringList queries_;
    std::unique_ptr<Handle> handle_;
};

} // namespace vesk::convert
