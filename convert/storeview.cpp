/*
 * Readies a converted SQLite store for use by adding an index on CLICOD and a view VESK to it. The
 * table's columns are looked up first, since they decide whether the store can be used and which
 * name still reaches the true row id. The Access query is then tried as the view, and the default
 * view takes its place if that fails. Each attempt runs inside a savepoint, so a failed one leaves
 * nothing for the next to collide with. Only a failed index is an error; other obstacles are told
 * in the outcome.
 */
#include "convert/storeview.h"

#include "convert/accessquery.h"
#include "data/names.h"
#include "data/sqlite/kit.h"

#include <QStringList>

#include <sqlite3.h>

namespace vesk::convert {

namespace {

// The columns of a table as SQLite spells them; empty where there is no such table.
QStringList columnsOf(const sqlite::Connection& db, QLatin1StringView table) {
    // A failed prepare or bind also gives an empty list, which the caller reports as a missing
    // table.
    QStringList names;
    sqlite::Statement columns;
    if (columns.prepare(db, "SELECT name FROM pragma_table_info(?)") != SQLITE_OK ||
        columns.bindText(1, QString(table)) != SQLITE_OK)
        return names;
    while (columns.step() == SQLITE_ROW)
        names.append(QString::fromUtf8(columns.columnUtf8(0)));
    return names;
}

// Looks at every kind of schema object, not only tables, and ignores case as SQLite does for
// names. A failed lookup counts as not found.
bool objectExists(const sqlite::Connection& db, QLatin1StringView name) {
    sqlite::Statement find;
    return find.prepare(db, "SELECT 1 FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE") == SQLITE_OK &&
           find.bindText(1, QString(name)) == SQLITE_OK && find.step() == SQLITE_ROW;
}

// Creates VESK and reads it through once, with the columns the duplicates list asks for. On failure leaves no
// view behind and sets *error.
bool tryView(sqlite::Connection& db, const QString& createSql, QString* error) {
    if (db.exec("SAVEPOINT vesk_view") != SQLITE_OK) {
        *error = db.errorMessage();
        return false;
    }
    bool ok = db.exec(createSql.toUtf8().constData()) == SQLITE_OK;
    if (ok) {
        sqlite::Statement read;
        // SQLite accepts a CREATE VIEW whose columns do not exist and complains only when the view
        // is used. Preparing this select brings out wrong names, and stepping to the last row
        // brings out errors that arise only while rows are computed.
        int rc = read.prepare(db, "SELECT rowid, CLICOD, CLINOM, CLIES FROM VESK");
        rc = rc == SQLITE_OK ? read.step() : rc;
        while (rc == SQLITE_ROW)
            rc = read.step();
        ok = rc == SQLITE_DONE;
    }
    // The message is taken before the rollback, because the next call on the connection replaces
    // it.
    if (!ok) {
        *error = db.errorMessage();
        db.exec("ROLLBACK TO vesk_view");
    }
    // ROLLBACK TO undoes the work but keeps the savepoint open, so the release is needed after a
    // failure as well. Its own error counts only if all went well before; otherwise the first
    // message stays.
    if (db.exec("RELEASE vesk_view") != SQLITE_OK && ok) {
        *error = db.errorMessage();
        return false;
    }
    return ok;
}

} // namespace

// The comparison ignores case because SQLite does: a column named ROWID hides rowid just as well,
// and the next free name is taken.
QString rowidAlias(const QStringList& columnNames) {
    for (QLatin1StringView alias : data::ROWID_NAMES) {
        if (!columnNames.contains(alias, Qt::CaseInsensitive))
            return alias;
    }
    return {};
}

std::optional<ClientsOutcome> prepareClientsStore(sqlite::Connection& db, const std::optional<QString>& accessVeskSql,
                                                  QString* error) {
    ClientsOutcome outcome;
    const QStringList columns = columnsOf(db, data::CLIENTES);
    if (!columns.contains(data::CLICOD, Qt::CaseInsensitive)) {
        outcome.unopened = columns.isEmpty() ? QStringLiteral("no hay una tabla CLIENTES")
                                             : QStringLiteral("a la tabla CLIENTES le falta la columna CLICOD");
        return outcome;
    }
    outcome.hasClients = true;

    // Made before the checks below, so the index is there even in a store that ends up without a
    // view.
    if (db.exec(data::CLICOD_INDEX_SQL) != SQLITE_OK) {
        *error = db.errorMessage();
        return std::nullopt;
    }

    // Missing columns do not end the work: the reason is noted and the view is still tried, though
    // its trial read asks for both fields.
    QStringList missing;
    for (QLatin1StringView field : {data::CLINOM, data::CLIES}) {
        if (!columns.contains(field, Qt::CaseInsensitive))
            missing.append(field);
    }
    if (!missing.isEmpty())
        outcome.unopened = QStringLiteral("a la tabla CLIENTES le falta %1 %2")
                               .arg(missing.size() == 1 ? QStringLiteral("la columna") : QStringLiteral("las columnas"),
                                    missing.join(QStringLiteral(" y ")));

    // An existing object of that name is left untouched. The view stays None, and unopened keeps
    // whatever the column check gave it.
    if (objectExists(db, data::VESK)) {
        outcome.note = QStringLiteral("no se creó la vista VESK: el origen ya tiene una tabla con ese nombre");
        return outcome;
    }
    const QString rowid = rowidAlias(columns);
    if (rowid.isEmpty()) {
        outcome.note = QStringLiteral("no se creó la vista VESK: CLIENTES tiene columnas llamadas rowid, _rowid_ y "
                                      "oid, que ocultan su número de fila");
        outcome.unopened = QStringLiteral("CLIENTES no deja llegar a su número de fila (rowid)");
        return outcome;
    }

    // A double-quoted name that matches no column must fail, not turn silently into a string literal.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    // One setting covers schema statements, the other queries and data changes. Neither is put
    // back here, so both stay off on this connection after the return.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);

    QString reason;
    if (accessVeskSql) {
        QString problem;
        // Both steps report into the same problem text. Whether select holds a value tells them
        // apart afterwards: empty means the translation was refused, set means SQLite rejected the
        // view.
        const std::optional<QString> select = translateVeskQuery(*accessVeskSql, rowid, &problem);
        if (select && tryView(db, QStringLiteral("CREATE VIEW VESK AS ") + *select, &problem)) {
            outcome.view = ClientsOutcome::View::Carried;
            outcome.note = QStringLiteral("vista trasladada de la consulta VESK de Access, con la columna rowid "
                                          "añadida: %1")
                               .arg(*select);
            return outcome;
        }
        reason = select ? QStringLiteral("la consulta VESK de Access no funciona en SQLite (%1)").arg(problem)
                        : QStringLiteral("la consulta VESK de Access no es una selección simple sobre "
                                         "CLIENTES que se pueda trasladar (%1)")
                              .arg(problem);
    } else {
        reason = QStringLiteral("el origen no tiene una consulta VESK");
    }

    QString problem;
    // The Latin-1 bytes are a temporary that lasts until the end of this expression. Storing the
    // view of them in a variable first would leave it pointing at freed memory.
    if (tryView(db, data::defaultVeskSql(QLatin1StringView(rowid.toLatin1())), &problem)) {
        outcome.view = ClientsOutcome::View::Default;
        outcome.note = QStringLiteral("vista por defecto (clientes cuyo CLICOD se repite), porque %1").arg(reason);
    } else {
        outcome.note = QStringLiteral("no se pudo crear la vista VESK (%1); %2").arg(problem, reason);
        // An earlier reason, such as a missing column, is more precise and is kept.
        if (outcome.unopened.isEmpty())
            outcome.unopened = QStringLiteral("no tiene la vista VESK");
    }
    return outcome;
}

} // namespace vesk::convert
