#pragma once

#include <QByteArray>
#include <QString>

#include "data/postgres/pq.h"

namespace vesk::test::pg {

// The folder of the tests' cluster (its Unix socket), as the ctest fixture wrote it; empty if there is none.
QString socketFolder();

// Where libpq finds the cluster, as connection options: its Unix socket folder, or on Windows, which has no Unix
// sockets, 127.0.0.1 and the port of the fixture's TCP mode.
QString hostOptions();

// A connection string to the tests' database as a role, with a search_path.
QString conninfo(const QString& searchPath, const QString& user = QStringLiteral("vesk_admin"));

// A new schema, made by a script run with the schema first in the search_path; the connection string that reaches
// it, and its name in schema. Fails the test when the script fails.
QString freshSchema(const QByteArray& sql, QString* schema = nullptr);

// The clients table, its index on the code, the duplicates view and the undo journal (see journalSchema), with
// quoted upper-case names or unquoted ones (folded to lower case), and the code of the given type; rows come from
// each test.
QByteArray storeSchema(const QByteArray& codeType = "integer", bool quoted = true);

// The undo journal VESK_DIARIO as the README makes it, without its GRANTs.
QByteArray journalSchema();

// The same clients as the SQLite tests use (twins on 10, three on 20 with a NULL state, one alone on 30), with ids
// 1 to 6 in that order.
extern const char* const duplicatedClients;

// Runs SQL as another session would, on a connection of its own; false on error.
bool exec(const QString& conninfo, const QByteArray& sql, QString* error = nullptr);

// The first column of the first row, as text ("NULL" for NULL, "" for no row, "<error: ...>" on failure).
QString scalar(const QString& conninfo, const QByteArray& sql);

// Stops ("halt") or starts again ("resume") the tests' server; false if that failed.
bool server(const char* action);

// A session of another program that stays open, to hold locks.
class OtherSession {
public:
    explicit OtherSession(const QString& conninfo) { open_ = connection_.open(conninfo); }
    bool run(const QByteArray& sql) { return open_ && connection_.run(sql.constData()); }

private:
    pq::Connection connection_;
    bool open_ = false;
};

} // namespace vesk::test::pg
