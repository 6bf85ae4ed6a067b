/*
 * Copies the tables of a row source into a PostgreSQL schema inside one transaction and reads them
 * back before the COMMIT. The steps run in a fixed order and the first that gives false ends the
 * conversion. They share vectors indexed like the catalog's tables: loading fills the checksums
 * and what each timestamp column held, narrowing uses the latter to change column types, and the
 * reading back needs both. A failure's message is kept in the session, from which the caller's
 * error text is built.
 */
#include "convert/pgdestination.h"

#include "convert/accessrows.h"
#include "convert/checksum.h"
#include "convert/interrupt.h"
#include "convert/pgclients.h"
#include "convert/pgcopy.h"
#include "convert/pgsession.h"
#include "convert/pgvalues.h"
#include "convert/sqlitesource.h"
#include "convert/terminalprompt.h"
#include "data/names.h"
#include "data/sqlite/kit.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace vesk::convert {

namespace {

using data::CLICOD;
using data::CLIENTES;
using data::quoteIdentifier;
using data::VESK;

constexpr int maxIdentifierBytes = 63; // PostgreSQL cuts longer names

// What a timestamp column turned out to hold.
struct Moments {
    // Stays false for a column that is empty or all NULL, whose two flags below are still true and
    // say nothing.
    bool any = false;
    bool onlyDates = true; // every time 00:00:00
    bool onlyTimes = true; // every day 1899-12-30, Access's day zero
    QString narrowed;      // "date" or "time" where the column became one
};

class ServerConversion {
public:
    ServerConversion(RowSource& source, const QString& conninfo, const ProgressFn& progress, ConversionReport& report)
        : source_(source)
        , catalog_(source.catalog())
        , session_(conninfo)
        , progress_(progress)
        , report_(report) {}

    bool run(QString* error);

private:
    bool convert();
    void startReport();
    void findClients();
    bool checkNames();
    bool findFreeNames();
    bool loadTables();
    bool loadTable(size_t t);
    bool keyTables();
    bool narrowMoments(size_t t);
    bool prepareClients();
    bool verifyTables();
    bool readBack(size_t t, Copied* back);
    bool commit(pq::Transaction& transaction);

    bool fail(const QString& message) { return session_.fail(message); }

    RowSource& source_;
    const ServerCatalog& catalog_;
    ServerSession session_;
    ProgressFn progress_;
    ConversionReport& report_;
    bool uncertain_ = false; // the connection went during the COMMIT
    // By table and column, in the catalog's order; loadTable fills it and narrowMoments sets
    // `narrowed`, which readBack needs.
    std::vector<std::vector<Moments>> moments_;
    std::vector<Copied> loaded_;
    std::vector<bool> keyed_; // the table has the source's primary key
    qsizetype clients_ = -1;
    QString addedKey_; // the identity column CLIENTES is made with, where the source brings no key
};

// On failure the text is put together from the session's message, the assurance that nothing stays
// on the server, and the path of the source's log if there is one. The assurance is left out when
// uncertain_ is set, since a COMMIT whose answer was lost may have taken effect.
bool ServerConversion::run(QString* error) {
    if (convert())
        return true;
    const QString log = source_.keepLog();
    *error = session_.error() +
             (uncertain_ ? QString() : QStringLiteral(" No queda nada de la conversión en el servidor.")) +
             (log.isEmpty() ? QString() : QStringLiteral(" Los avisos de libmdb están en «%1».").arg(log));
    return false;
}

// The steps, all of them in one transaction on the server.
bool ServerConversion::convert() {
    // The report and the name checks need only the catalog, so a name that cannot be used ends the
    // conversion before a password is asked or a connection opened.
    startReport();
    findClients();
    if (!checkNames())
        return false;
    // Must come before open(), which asks for a missing password while connecting.
    askPasswordsOnTerminal();
    if (!session_.open())
        return false;
    report_.schema = session_.schema();
    pq::Transaction transaction(session_.connection());
    pq::Result failed;
    if (!transaction.begin(&failed))
        return session_.serverFailed(QStringLiteral("empezar la transacción"), failed.errorMessage());
    // The names are checked before the first CREATE, and the reading back comes after the type
    // changes so that it covers them too. The && stops at the first false, so commit() is reached
    // only when every step before it succeeded.
    return findFreeNames() && loadTables() && keyTables() && prepareClients() && verifyTables() && commit(transaction);
}

// Every table and column as the source has them, and what the source's types become.
void ServerConversion::startReport() {
    report_ = {};
    report_.sourceFormat = catalog_.format;
    report_.linkedTables = catalog_.linkedTables;
    for (const ServerTable& table : catalog_.tables) {
        TableReport tableReport{table.name, table.name, {}, 0};
        for (const ServerColumn& column : table.columns)
            tableReport.columns.push_back({column.name, 0, column.sourceType, column.typeSql, column.how});
        report_.tables.push_back(std::move(tableReport));
        for (const ServerColumn& column : table.columns) {
            if (column.mixed)
                report_.notes.append(QStringLiteral("%1.%2: la columna de SQLite mezcla tipos de valores; pasa a "
                                                    "text.")
                                         .arg(table.name, column.name));
        }
    }
}

// CLIENTES, as spelled or else in any case, and the key it is made with where the source brings none.
void ServerConversion::findClients() {
    for (size_t t = 0; t < catalog_.tables.size(); ++t) {
        // An exact match replaces an earlier one, while a match in another case counts only if
        // nothing was found yet. With Clientes at 0 and CLIENTES at 1 the result is 1; with
        // CLIENTES at 0 and clientes at 1 it stays 0.
        if (catalog_.tables[t].name == CLIENTES ||
            (clients_ < 0 && catalog_.tables[t].name.compare(CLIENTES, Qt::CaseInsensitive) == 0))
            clients_ = qsizetype(t);
    }
    if (clients_ < 0)
        return;
    const ServerTable& clients = catalog_.tables[size_t(clients_)];
    const bool hasCode = std::any_of(clients.columns.begin(), clients.columns.end(), [](const ServerColumn& c) {
        return c.name.compare(CLICOD, Qt::CaseInsensitive) == 0;
    });
    // A key is added only where the table has the code column but no primary key; otherwise
    // addedKey_ stays empty and loadTable adds no column.
    if (hasCode && clients.primaryKey.isEmpty())
        addedKey_ = freeKeyName(clients);
}

// Refuses names that PostgreSQL would cut and names that repeat. The comparison is case-sensitive,
// as quoted identifiers are: Ventas and ventas are two tables to the server, so both pass.
bool ServerConversion::checkNames() {
    QSet<QString> tables;
    for (const ServerTable& table : catalog_.tables) {
        // The limit counts UTF-8 bytes, not characters: 32 letters ñ take 64 bytes and are
        // refused, while 63 ASCII letters pass.
        if (table.name.toUtf8().size() > maxIdentifierBytes)
            return fail(QStringLiteral("El nombre de la tabla «%1» tiene más de %2 bytes, lo que PostgreSQL no admite.")
                            .arg(table.name)
                            .arg(maxIdentifierBytes));
        if (tables.contains(table.name))
            return fail(QStringLiteral("El origen tiene dos tablas llamadas «%1».").arg(table.name));
        tables.insert(table.name);
        QSet<QString> columns;
        for (const ServerColumn& column : table.columns) {
            if (column.name.toUtf8().size() > maxIdentifierBytes)
                return fail(QStringLiteral("El nombre de la columna «%1» de «%2» tiene más de %3 bytes, lo que "
                                           "PostgreSQL no admite.")
                                .arg(column.name, table.name)
                                .arg(maxIdentifierBytes));
            if (columns.contains(column.name))
                return fail(
                    QStringLiteral("La tabla «%1» tiene dos columnas llamadas «%2».").arg(table.name, column.name));
            columns.insert(column.name);
        }
    }
    return true;
}

// Every name the conversion will create must be free in the schema; nothing is created otherwise.
bool ServerConversion::findFreeNames() {
    QStringList names;
    for (const ServerTable& table : catalog_.tables)
        names.append(table.name);
    if (clients_ >= 0)
        names.append(VESK);
    QStringList taken;
    for (const QString& name : std::as_const(names)) {
        pq::Result found;
        // pg_class also lists views, indexes and sequences, which share the schema's namespace
        // with tables, so one of these blocks a name as well.
        if (!session_.exec("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                           "WHERE n.nspname = $1 AND c.relname = $2",
                           QStringLiteral("buscar los nombres en el esquema"), &found,
                           {session_.schema().toUtf8(), name.toUtf8()}))
            return false;
        if (found.rows() > 0)
            taken.append(name);
    }
    if (!taken.isEmpty())
        return fail(
            QStringLiteral("El esquema «%1» del servidor ya tiene %2: no se sobrescribe ni se mezcla nada. "
                           "Use una base de datos o un esquema sin esos nombres.")
                .arg(session_.schema(),
                     (taken.size() == 1 ? QStringLiteral("un objeto llamado ") : QStringLiteral("objetos llamados ")) +
                         QStringLiteral("«") + taken.join(QStringLiteral("», «")) + QStringLiteral("»")));
    return true;
}

// Every table with its rows, and then the end of the source's reading.
bool ServerConversion::loadTables() {
    moments_.resize(catalog_.tables.size());
    loaded_.resize(catalog_.tables.size());
    for (size_t t = 0; t < catalog_.tables.size(); ++t) {
        if (!loadTable(t))
            return false;
    }
    QString problem;
    return source_.finish(&problem) || fail(problem);
}

// Creates the table and streams its rows through COPY, feeding the same values to the checksum
// that readBack must reproduce. An early return destroys the CopyIn, which abandons the unfinished
// copy.
bool ServerConversion::loadTable(size_t t) {
    const ServerTable& table = catalog_.tables[t];
    TableReport& report = report_.tables[t];
    QStringList definitions;
    QStringList columns;
    for (const ServerColumn& column : table.columns) {
        definitions.append(quoteIdentifier(column.name) + QLatin1Char(' ') + column.typeSql);
        columns.append(quoteIdentifier(column.name));
    }
    // The identity column is in the CREATE but not in COPY's column list, so the server numbers
    // the rows by itself and the source's fields still line up with the list.
    if (qsizetype(t) == clients_ && !addedKey_.isEmpty())
        definitions.append(quoteIdentifier(addedKey_) + QStringLiteral(" bigint GENERATED BY DEFAULT AS IDENTITY"));
    const QByteArray name = session_.qualified(table.name);
    if (!session_.exec("CREATE TABLE " + name + " (" + definitions.join(QStringLiteral(", ")).toUtf8() + ")",
                       QStringLiteral("crear la tabla «%1»").arg(table.name)))
        return false;
    CopyIn copy(session_.connection());
    QString detail;
    if (!copy.begin("COPY " + name + " (" + columns.join(QStringLiteral(", ")).toUtf8() + ") FROM STDIN", &detail))
        return session_.serverFailed(QStringLiteral("empezar la copia de «%1»").arg(table.name), detail);

    std::vector<Moments>& moments = moments_[t];
    moments.assign(table.columns.size(), {});
    Checksum checksum;
    TableNotes notes;
    std::vector<Value> values(table.columns.size());
    if (progress_)
        progress_(table.name, 0, table.declaredRows);
    for (;;) {
        QString problem;
        const Next next = source_.next(values, &notes, &problem);
        if (next == Next::Failed)
            return fail(problem);
        if (next == Next::TableEnd)
            break;
        for (size_t c = 0; c < values.size(); ++c) {
            const Value& value = values[c];
            // NULLs are told to the checksum too, as readBack does, and leave Moments alone: a
            // column of dates and NULLs can still become date.
            if (value.kind == Value::Kind::Null) {
                copy.nullField();
                checksum.addNull();
                continue;
            }
            const ServerColumn& column = table.columns[c];
            // endRow() has not been called for this row yet, so the message adds 1: after two
            // finished rows the failing one is row 3.
            if (!appendCopyField(column.type, value, copy.field(), checksum))
                return fail(QStringLiteral("Tabla «%1», columna «%2», fila %3: un valor que %4 no admite%5.")
                                .arg(table.name, column.name)
                                .arg(checksum.rows() + 1)
                                .arg(column.typeSql, value.kind == Value::Kind::Text && value.bytes.contains('\0')
                                                         ? QStringLiteral(" (el carácter nulo)")
                                                         : QString()));
            if (column.type == ServerType::Timestamp) {
                // 2024-05-01T00:00:00 clears onlyTimes and 1899-12-30T08:30:00 clears onlyDates;
                // once false, a flag stays false. appendCopyField has already checked the length
                // and the T.
                Moments& m = moments[c];
                m.any = true;
                m.onlyDates = m.onlyDates && value.bytes.endsWith("T00:00:00");
                m.onlyTimes = m.onlyTimes && value.bytes.startsWith("1899-12-30T");
            }
        }
        checksum.endRow();
        if (!copy.endRow())
            return fail(QStringLiteral("Se perdió la conexión con el servidor al copiar «%1» (%2).")
                            .arg(table.name, session_.connection().errorMessage()));
        if (progress_ && checksum.rows() % 1000 == 0)
            progress_(table.name, checksum.rows(), table.declaredRows);
    }
    // A row the server refuses is learnt here, not from endRow(), which gives false only for a
    // lost connection. The table counts as loaded only after this gives true.
    if (!copy.complete(&detail))
        return session_.serverFailed(QStringLiteral("copiar «%1»").arg(table.name), detail);
    for (size_t c = 0; c < report.columns.size() && c < notes.roundedSeconds.size(); ++c)
        report.columns[c].roundedSeconds = notes.roundedSeconds[c];
    if (progress_)
        progress_(table.name, checksum.rows(), checksum.rows());
    report.rows = checksum.rows();
    loaded_[t] = {checksum.result(), checksum.rows(), notes.textDigest};
    return true;
}

// Dates narrowed where they allow it, and the source's primary keys.
bool ServerConversion::keyTables() {
    keyed_.resize(catalog_.tables.size());
    QStringList keys;
    for (size_t t = 0; t < catalog_.tables.size(); ++t) {
        // std::vector<bool> packs its elements, so keyed_[t] has no bool address to pass and a
        // local takes the answer.
        bool keyed = false;
        // Narrowing goes first, so a key is built on the column's final type.
        if (!narrowMoments(t) || !addSourceKey(session_, catalog_.tables[t], &keyed, &report_))
            return false;
        keyed_[t] = keyed;
        if (keyed)
            keys.append(QStringLiteral("%1 (%2)").arg(catalog_.tables[t].name, catalog_.tables[t].primaryKey));
    }
    if (!keys.isEmpty())
        report_.notes.prepend(QStringLiteral("Claves primarias del origen: %1.").arg(keys.join(QStringLiteral(", "))));
    return true;
}

// A Date/Time column that holds only days becomes date, one that holds only times of Access's day zero time.
bool ServerConversion::narrowMoments(size_t t) {
    const ServerTable& table = catalog_.tables[t];
    QStringList changes;
    for (size_t c = 0; c < table.columns.size(); ++c) {
        Moments& m = moments_[t][c];
        // Equal flags leave the column a timestamp. Both false means full moments, or days and
        // times mixed; both true means every value is 1899-12-30T00:00:00, which could be a day or
        // a midnight.
        if (!m.any || m.onlyDates == m.onlyTimes)
            continue;
        // Kept for readBackExpression, which has to undo the change so that the text matches the
        // checksum taken from the timestamp.
        m.narrowed = m.onlyDates ? QStringLiteral("date") : QStringLiteral("time");
        const QString name = quoteIdentifier(table.columns[c].name);
        // The two-argument arg() replaces all markers in one pass, so a column name that contains
        // %2 is left as it is.
        changes.append(QStringLiteral("ALTER COLUMN %1 TYPE %2 USING %1::%2").arg(name, m.narrowed));
        report_.notes.append(
            m.onlyDates ? QStringLiteral("%1.%2: solo fechas, sin hora: date.").arg(table.name, table.columns[c].name)
                        : QStringLiteral("%1.%2: solo horas (del día 1899-12-30 de Access): time.")
                              .arg(table.name, table.columns[c].name));
    }
    if (changes.isEmpty())
        return true;
    // One ALTER TABLE with all the changes lets the server rewrite the table once instead of once
    // per column.
    return session_.exec("ALTER TABLE " + session_.qualified(table.name) + ' ' +
                             changes.join(QStringLiteral(", ")).toUtf8(),
                         QStringLiteral("cambiar el tipo de las fechas de «%1»").arg(table.name));
}

// Having no clients table is no failure: the conversion goes on and report_.unopened gives the
// reason. Otherwise keyTables must have run, since keyed_ is read here.
bool ServerConversion::prepareClients() {
    if (clients_ < 0) {
        report_.unopened = QStringLiteral("no hay una tabla CLIENTES");
        return true;
    }
    return prepareServerClients(session_, catalog_, catalog_.tables[size_t(clients_)], keyed_[size_t(clients_)],
                                addedKey_, &report_);
}

// Every table read back and compared with what went in.
bool ServerConversion::verifyTables() {
    for (size_t t = 0; t < catalog_.tables.size(); ++t) {
        Copied back;
        if (!readBack(t, &back))
            return false;
        if (const QString wrong =
                verificationFailure(catalog_.tables[t].name, loaded_[t], back, QStringLiteral("servidor"));
            !wrong.isEmpty())
            return fail(wrong);
    }
    return true;
}

// Reads a table back in its stored order, through binary COPY, into a checksum built as on the way in.
bool ServerConversion::readBack(size_t t, Copied* back) {
    const ServerTable& table = catalog_.tables[t];
    QStringList expressions;
    // Only the source's columns are read, in the order they were loaded; an identity column added
    // to the table was never in the checksum and stays out.
    for (size_t c = 0; c < table.columns.size(); ++c)
        expressions.append(readBackExpression(table.columns[c], moments_[t][c].narrowed));
    const QString doing = QStringLiteral("leer de nuevo «%1»").arg(table.name);
    pq::Result counted;
    if (!session_.exec("SELECT count(*) FROM " + session_.qualified(table.name), doing, &counted))
        return false;
    const quint64 rows = counted.value(0, 0).toULongLong();

    // Each row must have this many fields, which keeps fields[c] below in range.
    CopyOut copy(session_.connection(), table.columns.size());
    QString detail;
    if (!copy.begin("COPY (SELECT " + expressions.join(QStringLiteral(", ")).toUtf8() + " FROM " +
                        session_.qualified(table.name) + ") TO STDOUT (FORMAT binary)",
                    &detail))
        return session_.serverFailed(doing, detail);
    Checksum checksum;
    TextDigest digest;
    CopyOut::Fields fields;
    while (copy.next(fields)) {
        for (size_t c = 0; c < table.columns.size(); ++c) {
            const ServerColumn& column = table.columns[c];
            if (!fields[c]) {
                checksum.addNull();
                // The digest covers only the jetText columns, to be comparable with the textDigest
                // the source's notes gave while loading.
                if (column.jetText)
                    digest.addNull();
                continue;
            }
            addReading(column.type, *fields[c], checksum);
            if (column.jetText)
                digest.addUtf8(*fields[c]);
        }
        checksum.endRow();
    }
    // next() gives false at the end and on failure alike, so only complete() tells whether the
    // last row was really reached.
    switch (copy.complete(&detail)) {
    case CopyOut::Outcome::Failed:
        return session_.serverFailed(doing, detail);
    case CopyOut::Outcome::Unreadable:
        return fail(
            QStringLiteral("No se puede verificar «%1»: la lectura del servidor no se entiende.").arg(table.name));
    case CopyOut::Outcome::Done:
        break;
    }
    // The count taken before the reading must agree with the rows parsed from it.
    if (rows != checksum.rows())
        return fail(QStringLiteral("No se puede verificar «%1»: count(*) da %2 filas y la lectura %3.")
                        .arg(table.name)
                        .arg(rows)
                        .arg(checksum.rows()));
    *back = {checksum.result(), checksum.rows(), digest.result()};
    return true;
}

// With the connection still up, a failed COMMIT was refused by the server. With the connection
// gone the outcome is unknown, so uncertain_ makes run() leave out its assurance and the message
// asks to check the schema before repeating.
bool ServerConversion::commit(pq::Transaction& transaction) {
    pq::Result failed;
    if (transaction.commit(&failed))
        return true;
    pq::Connection& connection = session_.connection();
    if (connection.isUp())
        return session_.serverFailed(QStringLiteral("guardar (COMMIT)"), failed.errorMessage());
    // The COMMIT may or may not have reached the server before the connection went.
    uncertain_ = true;
    return fail(QStringLiteral("Se perdió la conexión con el servidor durante el COMMIT (%1): no se sabe si la "
                               "conversión quedó guardada. Compruebe el esquema «%2» antes de repetirla.")
                    .arg(session_.masked(failed.isNull() ? connection.errorMessage() : failed.errorMessage()),
                         session_.schema()));
}

// The source: an SQLite store, recognised by its header, or an Access file, read in a child process.
std::unique_ptr<RowSource> openRowSource(const QString& path, QString* error) {
    const QFileInfo origin(path);
    if (!origin.exists()) {
        *error = QStringLiteral("No existe el archivo de origen «%1».").arg(path);
        return nullptr;
    }
    if (!origin.isFile()) {
        *error = QStringLiteral("El origen «%1» no es un archivo.").arg(path);
        return nullptr;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("No se puede leer el origen «%1»: %2").arg(path, file.errorString());
        return nullptr;
    }
    // An SQLite header is 100 bytes long. Whatever is not recognised as SQLite by it is handed to
    // the Access reader.
    if (sqlite::fileKind(file.read(100)) == sqlite::FileKind::Sqlite)
        return openSqliteSource(path, error);
    file.close();
    return openAccessRows(path, error);
}

} // namespace

bool convertIntoServer(RowSource& source, const QString& conninfo, const ProgressFn& progress, ConversionReport* report,
                       QString* error) {
    // Made first and so destroyed last, after the conversion and its connection are gone.
    InterruptGuard interrupt;
    interrupt.setReader(source.processGroup());
    ServerConversion conversion(source, conninfo, progress, *report);
    return conversion.run(error);
}

// Opens the file and owns the source until convertIntoServer returns. Where the file cannot be
// opened no connection was made, which the added sentence tells the user.
bool convertToServer(const QString& source, const QString& conninfo, const ProgressFn& progress,
                     ConversionReport* report, QString* error) {
    std::unique_ptr<RowSource> rows = openRowSource(source, error);
    if (!rows) {
        *error += QStringLiteral(" No se ha cambiado nada en el servidor.");
        return false;
    }
    return convertIntoServer(*rows, conninfo, progress, report, error);
}

} // namespace vesk::convert
