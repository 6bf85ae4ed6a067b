#include "storeview.h"

#include "names.h"

#include "accessquery.h"
#include "sqlitedb.h"

#include <sqlite3.h>

namespace vesk::convert {

namespace {

bool hasColumn(sqlite3* db, const char* table, const char* column) {
    return sqlite3_table_column_metadata(db, "main", table, column, nullptr, nullptr, nullptr, nullptr, nullptr) ==
           SQLITE_OK;
}

bool objectExists(sqlite3* db, const char* name) {
    Statement find(db, QStringLiteral("SELECT 1 FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE"));
    return find.prepared() && find.bind(1, Value::fromText(QByteArray(name))) && find.step() == SQLITE_ROW;
}

// Creates VESK from `select` and reads it through once, with the columns the duplicates list asks for.
// On failure leaves no view behind and sets *problem.
bool tryView(sqlite3* db, const QString& createSql, QString* problem) {
    if (!execute(db, QStringLiteral("SAVEPOINT vesk_view"), problem))
        return false;
    bool ok = execute(db, createSql, problem);
    if (ok) {
        Statement read(db, QStringLiteral("SELECT rowid, CLICOD, CLINOM, CLIES FROM VESK"));
        int rc = read.prepared() ? read.step() : SQLITE_ERROR;
        while (rc == SQLITE_ROW)
            rc = read.step();
        ok = rc == SQLITE_DONE;
        if (!ok)
            *problem = lastError(db);
    }
    QString ignored;
    if (!ok)
        execute(db, QStringLiteral("ROLLBACK TO vesk_view"), &ignored);
    return execute(db, QStringLiteral("RELEASE vesk_view"), ok ? problem : &ignored) && ok;
}

} // namespace

std::optional<ClientsOutcome> prepareClientsStore(sqlite3* db, const std::optional<QString>& accessVeskSql,
                                                  QString* error) {
    ClientsOutcome outcome;
    if (!hasColumn(db, "CLIENTES", "CLICOD"))
        return outcome;
    outcome.hasClients = true;

    if (!execute(db, QString::fromLatin1(data::CLICOD_INDEX_SQL), error))
        return std::nullopt;

    if (objectExists(db, "VESK")) {
        outcome.note = QStringLiteral("no se creó la vista VESK: el origen ya tiene una tabla con ese nombre");
        return outcome;
    }

    // A double-quoted name that matches no column must fail, not turn silently into a string literal.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);

    QString reason;
    if (accessVeskSql) {
        const QueryTranslation translation = translateVeskQuery(*accessVeskSql);
        QString problem = translation.problem;
        if (translation.ok && tryView(db, QStringLiteral("CREATE VIEW VESK AS ") + translation.select, &problem)) {
            outcome.view = ClientsOutcome::View::Carried;
            outcome.note = QStringLiteral("vista trasladada de la consulta VESK de Access, con la columna rowid "
                                          "añadida: %1")
                               .arg(translation.select);
            return outcome;
        }
        reason = translation.ok ? QStringLiteral("la consulta VESK de Access no funciona en SQLite (%1)").arg(problem)
                                : QStringLiteral("la consulta VESK de Access no es una selección simple sobre "
                                                 "CLIENTES que se pueda trasladar (%1)")
                                      .arg(problem);
    } else {
        reason = QStringLiteral("el origen no tiene una consulta VESK");
    }

    QString problem;
    if (tryView(db, QString::fromLatin1(data::DEFAULT_VESK_SQL), &problem)) {
        outcome.view = ClientsOutcome::View::Default;
        outcome.note = QStringLiteral("vista por defecto (clientes cuyo CLICOD se repite), porque %1").arg(reason);
    } else {
        outcome.note = QStringLiteral("no se pudo crear la vista VESK (%1); %2").arg(problem, reason);
    }
    return outcome;
}

} // namespace vesk::convert
