#pragma once

#include "convert/jetsource.h"
#include "convert/readingchild.h"
#include "convert/value.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk::convert {

// A column's type on a PostgreSQL server.
enum class ServerType { Boolean, SmallInt, Integer, BigInt, Real, Double, Numeric, Timestamp, Text, Bytea, Uuid };

struct ServerColumn {
    QString name;
    ServerType type = ServerType::Text;
    QString typeSql;      // as declared: "numeric(19,4)", "bigint", ...
    QString sourceType;   // the source's own type, in Spanish, for the summary
    QString how;          // what happens to the values, for the summary
    bool jetText = false; // Jet Text or Memo: compared with the UTF-16 the source stores
    bool mixed = false;   // SQLite values of several kinds, all written as text
};

struct ServerTable {
    QString name;
    std::vector<ServerColumn> columns;
    QString primaryKey; // the source's single-column primary key, or empty
    quint64 declaredRows = 0;
};

// What a source holds, ready for the server.
struct ServerCatalog {
    QString format;
    std::vector<ServerTable> tables;
    QStringList linkedTables;
    bool hasVeskQuery = false;         // Access: the file holds a query VESK
    std::optional<QString> accessVesk; // its SQL text where it could be read
    QString veskProblem;               // why it could not
    std::optional<QString> sqliteVesk; // an SQLite store's view VESK: the SELECT it stands for
};

// Rows of every table, in catalog order. Values come as the source's reading gives them: from Access as in
// jetsource.h (Currency and Decimal as exact text, dates as ISO text, GUIDs as text), from SQLite already of the
// kind the column's ServerType takes (text for a mixed column).
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual const ServerCatalog& catalog() const = 0;
    virtual Next next(std::vector<Value>& row, TableNotes* notes, QString* error) = 0;
    // After the last table: true where the reading ended as it should.
    virtual bool finish(QString* error) = 0;
    // A reading child's process group, to be ended from a signal handler; 0 where there is none.
    virtual ChildGroup processGroup() const { return {}; }
    // Where the reading's diagnostics were kept, for a failure's message; empty if nowhere.
    virtual QString keepLog() { return {}; }
};

} // namespace vesk::convert
