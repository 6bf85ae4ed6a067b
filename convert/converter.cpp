/*
 * Copies an Access file's tables into a new SQLite file and gives it its final name only once it
 * has been checked. convertDatabase starts the reader, turns its catalog into TableReports,
 * creates the tables, copies all rows in one transaction, prepares the clients store, commits,
 * reads everything back and publishes. copyTable and readBack each build a Copied in the same way,
 * and verificationFailure compares the two. Tables and columns are matched by position throughout,
 * so their order must stay that of the reader's catalog.
 */
#include "convert/converter.h"

#include "convert/checksum.h"
#include "convert/destinationfile.h"
#include "convert/interrupt.h"
#include "convert/jetvalues.h"
#include "convert/sourcereader.h"
#include "convert/storeview.h"
#include "data/names.h"
#include "data/sqlite/kit.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <sqlite3.h>

namespace vesk::convert {

namespace {

using data::quoteIdentifier;

// Both the INSERT and the SELECT that reads back use this list, so position c means the same
// column on the way in and on the way back.
QString columnList(const TableReport& table) {
    QStringList names;
    for (const ColumnReport& column : table.columns)
        names.append(quoteIdentifier(column.name));
    return names.join(QStringLiteral(", "));
}

QString createTableSql(const TableReport& table) {
    QStringList definitions;
    for (const ColumnReport& column : table.columns)
        definitions.append(quoteIdentifier(column.name) + QLatin1Char(' ') + column.declaredType);
    return QStringLiteral("CREATE TABLE %1 (%2)")
        .arg(quoteIdentifier(table.name), definitions.join(QStringLiteral(", ")));
}

QString sqliteError(const sqlite::Connection& db) {
    return db.errorMessage();
}

// Reads a table back from SQLite into a checksum built the same way as on the way in, in row id order.
bool readBack(const sqlite::Connection& db, const TableReport& table, Copied* copied, QString* error) {
    // Counts the rows separately from the scan below, so that the two can be checked against each
    // other.
    sqlite::Statement count;
    if (count.prepare(db, QStringLiteral("SELECT count(*) FROM %1").arg(quoteIdentifier(table.name)).toUtf8()) !=
            SQLITE_OK ||
        count.step() != SQLITE_ROW) {
        *error = sqliteError(db);
        return false;
    }
    const auto counted = quint64(count.columnInt64(0));
    QStringList names;
    for (const ColumnReport& column : table.columns)
        names.append(column.name);
    // With all three names taken by columns, a plain scan of the table still goes in row id order.
    const QString rowid = rowidAlias(names);
    sqlite::Statement read;
    if (read.prepare(db, QStringLiteral("SELECT %1 FROM %2%3")
                             .arg(columnList(table), quoteIdentifier(table.name),
                                  rowid.isEmpty() ? QString() : QStringLiteral(" ORDER BY ") + rowid)
                             .toUtf8()) != SQLITE_OK) {
        *error = sqliteError(db);
        return false;
    }
    Checksum checksum;
    TextDigest digest;
    int rc = SQLITE_ROW;
    // The loop ends on an error as well as at the end of the table. rc is kept so that the test
    // after it can tell them apart; otherwise a failed read would pass for a shorter table.
    while ((rc = read.step()) == SQLITE_ROW) {
        for (int c = 0; c < read.columnCount(); ++c) {
            const Value value = columnValue(read, c);
            checksum.add(value);
            // Only columns that held Jet text enter the digest, and a value there that is not text
            // counts as null. This has to agree with the digest that copyTable takes from the
            // reader's notes, or verification fails.
            if (isJetText(table.columns[size_t(c)].jetType)) {
                if (value.kind == Value::Kind::Text)
                    digest.addUtf8(value.bytes);
                else
                    digest.addNull();
            }
        }
        checksum.endRow();
    }
    if (rc != SQLITE_DONE) {
        *error = sqliteError(db);
        return false;
    }
    if (counted != checksum.rows()) {
        *error = QStringLiteral("count(*) da %1 filas y la lectura %2").arg(counted).arg(checksum.rows());
        return false;
    }
    *copied = {checksum.result(), counted, digest.result()};
    return true;
}

// Creates the empty tables and commits them, so that the file is a valid SQLite file from its first write on:
// SQLite writes page 1 last otherwise, and a run killed while it loads would leave a file with no header, one
// that a later run could not tell from anyone else's. False with *error in Spanish.
bool createTables(sqlite::Connection& db, const std::vector<TableReport>& tables, QString* error) {
    sqlite::Transaction transaction(db);
    if (transaction.begin() != SQLITE_OK) {
        *error = QStringLiteral("Error de SQLite al preparar el destino: %1").arg(sqliteError(db));
        return false;
    }
    for (const TableReport& table : tables) {
        if (db.exec(createTableSql(table).toUtf8().constData()) != SQLITE_OK) {
            *error = QStringLiteral("No se puede crear la tabla «%1» en SQLite: %2").arg(table.name, sqliteError(db));
            return false;
        }
    }
    if (transaction.commit() != SQLITE_OK) {
        *error = QStringLiteral("Error de SQLite al preparar el destino: %1").arg(sqliteError(db));
        return false;
    }
    return true;
}

// Copies the rows of one table as the reader sends them; false with *error in Spanish.
bool copyTable(sqlite::Connection& db, SourceReader& reader, TableReport& table, const ProgressFn& progress,
               quint64 declaredRows, Copied* copied, QString* error) {
    QStringList placeholders;
    for (size_t c = 0; c < table.columns.size(); ++c)
        placeholders.append(QStringLiteral("?"));
    sqlite::Statement insert;
    if (insert.prepare(db,
                       QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                           .arg(quoteIdentifier(table.name), columnList(table), placeholders.join(QStringLiteral(", ")))
                           .toUtf8()) != SQLITE_OK) {
        *error = QStringLiteral("Error de SQLite al preparar la copia de «%1»: %2").arg(table.name, sqliteError(db));
        return false;
    }

    Checksum checksum;
    // One buffer serves every row: the reader refills it on each call, and its size fixes how many
    // values are stored and bound.
    std::vector<Value> values(table.columns.size());
    TableNotes notes;
    // The callback is optional. This first call announces the table even when it turns out to have
    // no rows.
    if (progress)
        progress(table.name, 0, declaredRows);
    for (;;) {
        const Next next = reader.next(values, &notes, error);
        if (next == Next::Failed)
            return false;
        if (next == Next::TableEnd)
            break;
        for (size_t c = 0; c < values.size(); ++c) {
            // Must come before checksum.add, because readBack hashes what SQLite returns. SQLite
            // turns a NaN into NULL, for example, so hashing the value as read would make a good
            // copy fail verification. The changes are counted per column for the report.
            const RealChange change = storeAsSqliteKeepsIt(values[c]);
            table.columns[c].negativeZeros += change == RealChange::NegativeZero ? 1 : 0;
            table.columns[c].notANumbers += change == RealChange::NotANumber ? 1 : 0;
            checksum.add(values[c]);
        }
        // The row is counted before it is inserted, so that an error on the first one names row 1,
        // not row 0.
        checksum.endRow();
        bool bound = true;
        // SQLite numbers parameters from 1, so column 0 goes to parameter 1. The first bind that
        // fails ends the loop and leaves its error for the message.
        for (size_t c = 0; c < values.size() && bound; ++c)
            bound = bindValue(insert, int(c) + 1, values[c]) == SQLITE_OK;
        if (!bound || insert.step() != SQLITE_DONE) {
            *error = QStringLiteral("Error de SQLite al copiar la fila %1 de «%2»: %3")
                         .arg(checksum.rows())
                         .arg(table.name, sqliteError(db));
            return false;
        }
        // A statement that has been stepped must be reset before it takes new values. The old
        // bindings need no clearing, since each parameter is bound again for the next row.
        insert.reset();
        // Reports at 1000, 2000 and so on, to keep the callback's cost away from the other rows.
        if (progress && checksum.rows() % 1000 == 0)
            progress(table.name, checksum.rows(), declaredRows);
    }
    // The notes may cover fewer columns than the table has, so both sizes bound the loop; the
    // remaining columns keep the count they had.
    for (size_t c = 0; c < table.columns.size() && c < notes.roundedSeconds.size(); ++c)
        table.columns[c].roundedSeconds = notes.roundedSeconds[c];
    // Passes the real count as the total too. The declared count may differ from the rows that
    // came, and progress should still end complete.
    if (progress)
        progress(table.name, checksum.rows(), checksum.rows());
    table.rows = checksum.rows();
    *copied = {checksum.result(), checksum.rows(), notes.textDigest};
    return true;
}

} // namespace

// Gives one name for each input name, in the same order, which convertDatabase relies on to pair
// them by index. With "sqlite_a" and "access_sqlite_a" as input, the first would become
// "access_sqlite_a", finds it taken and ends as "access_sqlite_a_2"; the second stays as it is.
QStringList sqliteTableNames(const QStringList& accessNames) {
    // Filled with all the names before any is changed, so that a new name also avoids tables
    // further down the list. Lower case is used because SQLite ignores case in table names.
    QSet<QString> taken;
    for (const QString& name : accessNames)
        taken.insert(name.toLower());
    QStringList names;
    for (const QString& name : accessNames) {
        if (!name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive)) {
            names.append(name);
            continue;
        }
        QString renamed = QStringLiteral("access_") + name;
        for (int n = 2; taken.contains(renamed.toLower()); ++n)
            renamed = QStringLiteral("access_%1_%2").arg(name).arg(n);
        // Claims the new name, so that a later renamed table cannot get it as well.
        taken.insert(renamed.toLower());
        names.append(renamed);
    }
    return names;
}

bool convertDatabase(const QString& source, const QString& destination, const ProgressFn& progress,
                     ConversionReport* result, QString* error) {
    // Sets the message and returns false, so that each check can report and leave in one
    // statement.
    const auto failure = [error](const QString& message) {
        *error = message;
        return false;
    };
    const QFileInfo target(destination);
    // exists() follows links and is false for one whose target is gone, so isSymLink() is needed
    // for such a link to count as taken too.
    if (target.exists() || target.isSymLink())
        return failure(QStringLiteral("El destino «%1» ya existe y no se sobrescribe. Indique un archivo nuevo.")
                           .arg(destination));
    const QDir folder = target.absoluteDir();
    if (!folder.exists())
        return failure(QStringLiteral("La carpeta del destino «%1» no existe.").arg(folder.path()));
    const QFileInfo origin(source);
    if (!origin.exists())
        return failure(QStringLiteral("No existe el archivo de origen «%1».").arg(source));
    if (!origin.isFile())
        return failure(QStringLiteral("El origen «%1» no es un archivo.").arg(source));
    // The first 100 bytes are the size of an SQLite file header. A source that cannot be opened
    // here skips this test and is left to the reader, and the file is closed again when the if
    // ends.
    if (QFile file(source);
        file.open(QIODevice::ReadOnly) && sqlite::fileKind(file.read(100)) == sqlite::FileKind::Sqlite)
        return failure(
            QStringLiteral("El origen «%1» no es una base de datos de Access sino un archivo SQLite: cópielo tal "
                           "cual, o indique como destino un servidor PostgreSQL.")
                .arg(source));

    // Declared before the reader, the temporary file and the connection, so it outlives them all.
    // It is told of each one as soon as it exists.
    InterruptGuard interrupt;
    // The reading starts first: a run whose temporary file is there has its reading child under way.
    const std::unique_ptr<SourceReader> reader =
        SourceReader::start(source, ReaderLimits::forSource(origin.size()), error);
    if (!reader)
        return failure(*error + QStringLiteral(" No se ha creado el destino."));
    interrupt.setReader(reader->processGroup());
    // Runs only once the reader has started, so a source that cannot be read at all leaves the
    // folder as it was. The list waits in a local because the report is reset further down.
    const QStringList removedLeftovers = DestinationFile::removeLeftovers(folder, target.fileName());
    const std::unique_ptr<DestinationFile> temporary = DestinationFile::create(folder, target.fileName(), error);
    if (!temporary)
        return failure(*error + QStringLiteral(" No se ha creado el destino."));
    const QString temporaryPath = temporary->path();
    interrupt.setTemporary(temporaryPath);
    // Every failure from here on names the reading's log where it holds anything.
    const auto failed = [&reader, &failure](const QString& message) {
        const QString log = reader->keepLog();
        return failure(message + QStringLiteral(" No se ha creado el destino.") +
                       (log.isEmpty() ? QString() : QStringLiteral(" Los avisos de libmdb están en «%1».").arg(log)));
    };
    if (!reader->readCatalog(error))
        return failed(*error);
    const SourceCatalog& catalog = reader->catalog();

    ConversionReport& report = *result;
    // Clears whatever the caller's object held, so that nothing from an earlier conversion shows
    // up in this one.
    report = {};
    report.removedLeftovers = removedLeftovers;
    report.sourceFormat = catalog.format;
    report.linkedTables = catalog.linkedTables;
    QStringList accessNames;
    for (const JetTable& table : catalog.tables)
        accessNames.append(table.name);
    // Names are worked out for all the tables at once, since a rename has to avoid every other
    // name.
    const QStringList names = sqliteTableNames(accessNames);
    for (size_t t = 0; t < catalog.tables.size(); ++t) {
        const JetTable& table = catalog.tables[t];
        TableReport tableReport{table.name, names.at(qsizetype(t)), {}, 0};
        for (const JetColumn& column : table.columns) {
            // The types of all the columns are checked here, before the SQLite file is opened and
            // any row is copied, so an unreadable one fails early.
            const TypeMapping mapping = mapJetType(column.type, column.precision, column.scale);
            if (!mapping.readable)
                return failed(QStringLiteral("Tabla «%1», columna «%2»: es de un tipo que libmdb no sabe leer (%3).")
                                  .arg(table.name, column.name, mapping.accessName));
            tableReport.columns.push_back(
                {column.name, column.type, mapping.accessName, mapping.sqliteType, mapping.how});
        }
        report.tables.push_back(std::move(tableReport));
    }

    // Declared after the temporary file, so closed before it: closing another descriptor of the file first
    // would drop SQLite's locks on it.
    sqlite::Connection db;
    if (db.create(temporaryPath) != SQLITE_OK)
        return failed(QStringLiteral("No se puede abrir el archivo temporal: %1").arg(sqliteError(db)));
    interrupt.setWriter(db.handle());
    // Covers the early returns below. Being declared after db, it runs before db is destroyed, so
    // the interrupt guard does not keep a handle to a closed connection.
    const auto closing = qScopeGuard([&interrupt] { interrupt.setWriter(nullptr); });
    // The temporary file is thrown away on any failure, so no journal is worth keeping on disk.
    if (db.exec("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF") != SQLITE_OK)
        return failed(QStringLiteral("Error de SQLite al preparar el destino: %1").arg(sqliteError(db)));
    if (!createTables(db, report.tables, error))
        return failed(*error);
    // A single transaction holds every table's rows as well as the clients store. SQLite would
    // otherwise commit after each INSERT, which is far slower.
    sqlite::Transaction transaction(db);
    if (transaction.begin() != SQLITE_OK)
        return failed(QStringLiteral("Error de SQLite al preparar el destino: %1").arg(sqliteError(db)));

    std::vector<Copied> copied(report.tables.size());
    // The reader sends its tables one after another, so they are copied in catalog order, and t
    // stands for the same table in report.tables, catalog.tables and copied.
    for (size_t t = 0; t < report.tables.size(); ++t) {
        if (!copyTable(db, *reader, report.tables[t], progress, catalog.tables[t].declaredRows, &copied[t], error))
            return failed(*error);
    }
    // Comes after the last table and before the commit, so a reading that ends badly fails the
    // conversion even if all its rows arrived.
    if (!reader->finish(error))
        return failed(*error);

    // Works inside the open transaction, so what it adds is committed together with the rows.
    const std::optional<ClientsOutcome> clients = prepareClientsStore(db, catalog.veskSql, error);
    if (!clients)
        return failed(QStringLiteral("No se puede crear el índice de CLICOD: %1").arg(*error));
    report.hasClients = clients->hasClients;
    report.vesk = clients->note;
    report.unopened = clients->unopened;
    // A VESK query that was found but could not be read does not stop the conversion; the reason
    // is only added to the note.
    if (catalog.hasVeskQuery && !catalog.veskSql)
        report.vesk += QStringLiteral(" (la consulta VESK de Access no se pudo leer: %1)").arg(catalog.veskProblem);

    if (transaction.commit() != SQLITE_OK)
        return failed(QStringLiteral("Error de SQLite al guardar: %1").arg(sqliteError(db)));

    // Verification: what SQLite returns must be what was read, stored as SQLite keeps it.
    for (size_t t = 0; t < report.tables.size(); ++t) {
        // Messages use the Access name, while readBack queries the SQLite one; the two differ for
        // a renamed table.
        const TableReport& table = report.tables[t];
        Copied back;
        if (!readBack(db, table, &back, error))
            return failed(QStringLiteral("No se puede verificar la tabla «%1»: %2").arg(table.name, *error));
        if (const QString wrong = verificationFailure(table.name, copied[t], back, QStringLiteral("destino"));
            !wrong.isEmpty())
            return failed(wrong);
    }
    {
        // The enclosing block ends this statement before db.close(), because SQLite does not fully
        // close a connection that still has statements. quick_check returns the single row "ok"
        // when it finds nothing, and otherwise describes problems, so the first row is enough.
        sqlite::Statement check;
        if (check.prepare(db, "PRAGMA quick_check") != SQLITE_OK || check.step() != SQLITE_ROW ||
            check.columnUtf8(0) != "ok")
            return failed(QStringLiteral("El archivo SQLite nuevo no supera la comprobación de integridad."));
    }

    // The guard must let go of the handle before close() makes it invalid. The scope guard repeats
    // this call on return, by then with nothing left to clear.
    interrupt.setWriter(nullptr);
    db.close();
    // Comes after the close, so the file gets its final name only when SQLite has finished with
    // it.
    if (!temporary->publish(target.absoluteFilePath(), destination, error))
        return failed(*error);
    // Waits for publish to succeed: until then the interrupt guard still has to know of the
    // temporary file.
    interrupt.clearTemporary();
    return true;
}

} // namespace vesk::convert
