// The journal of a server store: the table VESK_DIARIO, written in the same statement as each change, and the undo
// of its entries.

#include "data/postgres/postgresstore.h"
#include "data/postgres/servertypes.h"

#include "data/journal.h"
#include "data/names.h"
#include "data/system.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vesk::data {

// Builds the tail of a statement whose WITH part has produced the old record under the name in
// source. It takes five consecutive parameters from $first on, in the order journalParameters
// gives them: deleteClient passes 5, after its four row values, and so uses $5 to $9; changeCode
// passes 6 and uses $6 to $10. When source yields no row, no entry is written and the statement
// affects 0 rows, which both callers report as a changed row.
QByteArray PostgresStore::journalInsert(const QByteArray& source, int first) const {
    // The record twice: as JSON to read, and in the table's own text form, which gives every value back exactly.
    return QStringLiteral(
               "INSERT INTO %1 (host, os_user, action, row_key, old_code, new_code, types, record, row_text) "
               "SELECT $%2, $%3, $%4, r.%5::text, r.%6::text, $%7, $%8::jsonb, to_jsonb(r), r::text FROM ")
               .arg(catalogue_.journal)
               .arg(first)
               .arg(first + 1)
               .arg(first + 2)
               .arg(catalogue_.key.sql(), catalogue_.code.sql())
               .arg(first + 3)
               .arg(first + 4)
               .toUtf8() +
           source + " AS r";
}

// The order is that of the placeholders in journalInsert: host, user, action, new code, column
// types. A deletion has no new code and passes nullopt, stored as NULL.
pq::Parameters PostgresStore::journalParameters(QLatin1StringView action,
                                                const std::optional<QByteArray>& newCode) const {
    return {system::hostName().toUtf8(), system::userName().toUtf8(), QByteArray(action.data(), action.size()), newCode,
            catalogue_.recordTypes};
}

Status PostgresStore::journalFailed(const pq::Result& result, const char* right) {
    // A change and its entry are one statement, so 42501 may concern either table; the journal is
    // to blame when the message holds its bare name. From "public"."VESK_DIARIO" the last part
    // without quotes is VESK_DIARIO. Other failures are reported below as failures on CLIENTES,
    // with the right the caller names.
    if (connection_.isUp() && result.sqlstate() == "42501" &&
        result.errorMessage().contains(
            QString(catalogue_.journal).split(QLatin1Char('.')).last().remove(QLatin1Char('"')))) {
        return {Status::Code::Denied,
                QStringLiteral("El usuario de la base de datos no puede escribir en el diario de cambios: le falta "
                               "permiso de INSERT o UPDATE sobre %1 (GRANT SELECT, INSERT, UPDATE ON %1). No se ha "
                               "hecho ningún cambio.")
                    .arg(VESK_DIARIO),
                result.errorMessage()};
    }
    return failed(result, right, CLIENTES);
}

// Finds the newest entry not yet undone whose id is below before, so passing the id of an entry
// steps back past it. With 8 undone and 7 and 5 done, before = 9 gives 7, and before = 7 gives 5.
// No journal or no such entry is not an error: the Status is good and change stays empty.
Status PostgresStore::lastChange(std::optional<Change>& change, qint64 before) {
    change.reset();
    if (catalogue_.journal.isEmpty())
        return {};
    if (Status ready = readyConnection(); !ready.ok())
        return ready;
    const pq::Result result = connection_.exec(
        QStringLiteral("SELECT id, to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), host, os_user, "
                       "action, row_key, old_code, new_code, record ->> $2 FROM %1 WHERE state = 'done' AND id < $1 "
                       "ORDER BY id DESC LIMIT 1")
            .arg(catalogue_.journal)
            .toUtf8(),
        {QByteArray::number(before), catalogue_.name.name.toUtf8()});
    if (!result.ok())
        return failed(result, "SELECT", VESK_DIARIO);
    if (result.rows() == 0)
        return {};
    Change found;
    found.id = result.value(0, 0).toLongLong();
    // The query writes the time in UTC with a final Z, so the session's time zone does not alter
    // what is parsed here.
    found.at = journal::parseUtc(result.text(0, 1));
    found.host = result.text(0, 2);
    found.user = result.text(0, 3);
    found.kind = journal::kindOf(result.text(0, 4));
    found.key = result.text(0, 5);
    // NULL becomes a null QVariant, kept distinct from an empty text; the new code of a deletion
    // is read back this way.
    found.oldCode = result.isNull(0, 6) ? QVariant() : QVariant(QString::fromUtf8(plainNumeric(result.value(0, 6))));
    found.newCode = result.isNull(0, 7) ? QVariant() : QVariant(QString::fromUtf8(plainNumeric(result.value(0, 7))));
    found.name = result.isNull(0, 8) ? QVariant() : QVariant(result.text(0, 8));
    change = std::move(found);
    return {};
}

// Decides whether a deleted record can be put back, and gives the quoted column names to insert.
// undo calls it inside its transaction, with the entry already locked. The checks stop at the
// first refusal, and columns is filled only when all of them pass.
Status PostgresStore::restorable(const Change& change, const QByteArray& types, const QByteArray& record,
                                 QStringList& columns) {
    const QByteArray clients = catalogue_.clients.toUtf8();
    // Whole: every column the entry lists is in its record, the key and the three fields among them.
    pq::Result result = connection_.exec(
        "SELECT NOT EXISTS (SELECT 1 FROM pg_catalog.jsonb_object_keys($1::jsonb) AS k WHERE NOT $2::jsonb ? k) AND "
        "$2::jsonb ?& ARRAY[$3::text, $4::text, $5::text, $6::text]",
        {types, record, catalogue_.key.name.toUtf8(), catalogue_.code.name.toUtf8(), catalogue_.name.name.toUtf8(),
         catalogue_.state.name.toUtf8()});
    if (!result.ok())
        return failed(result, "SELECT", CLIENTES);
    // jsonb_populate_record turns a missing name into NULL without complaint, so an incomplete
    // record would come back with values lost.
    if (result.value(0, 0) != "t")
        return journal::entryIncomplete(change);
    // Each column by its name, of the type it had.
    result = connection_.exec(
        "SELECT t.name FROM pg_catalog.jsonb_each_text($1::jsonb) AS t (name, type) LEFT JOIN pg_catalog.pg_attribute "
        "a ON a.attrelid = $2::regclass AND a.attname = t.name AND a.attnum > 0 AND NOT a.attisdropped WHERE "
        "a.attname IS NULL OR pg_catalog.format_type(a.atttypid, a.atttypmod) <> t.type ORDER BY t.name LIMIT 1",
        {types, clients});
    if (!result.ok())
        return failed(result, "SELECT", CLIENTES);
    // The join starts from the recorded columns: one dropped, renamed or given another type
    // (integer then, bigint now) stops the undo, while one added later does not appear here.
    if (result.rows() > 0)
        return journal::columnsNoLongerFit(change, result.text(0, 0));
    // Never a second record of the same client (a database restored from a copy made before the change, say).
    const QByteArray key = catalogue_.key.sql().toUtf8();
    // The key is taken out of both sides before comparing, so the same client is recognised even
    // when it sits under another key.
    const QByteArray code = catalogue_.code.sql().toUtf8();
    result =
        connection_.exec("SELECT EXISTS (SELECT 1 FROM " + clients + " AS c WHERE c." + code +
                             " IS NOT DISTINCT FROM (pg_catalog.jsonb_populate_record(NULL::" + clients +
                             ", $1::jsonb))." + code + " AND pg_catalog.to_jsonb(c) - $2::text = $1::jsonb - $2::text)",
                         {record, catalogue_.key.name.toUtf8()});
    if (!result.ok())
        return failed(result, "SELECT", CLIENTES);
    if (result.value(0, 0) == "t")
        return journal::alreadyThere(change);
    // The columns the engine does not generate, of those the record holds (a column added since takes its default).
    const QJsonObject recorded = QJsonDocument::fromJson(types).object();
    columns.clear();
    for (const QString& column : catalogue_.writable) {
        if (recorded.contains(column))
            columns.append(quoteIdentifier(column));
    }
    return {};
}

// Puts back what one entry recorded and marks the entry undone, in one transaction: the commit is
// reached only after both writes have succeeded. What to do is read from the locked entry; the
// caller's Change supplies the id and serves the messages.
Status PostgresStore::undo(const Change& change) {
    if (catalogue_.journal.isEmpty())
        return journal::journalMoved();
    if (Status ready = readyConnection(); !ready.ok())
        return ready;
    const QByteArray clients = catalogue_.clients.toUtf8();
    const QByteArray id = QByteArray::number(change.id);

    pq::Transaction transaction(connection_);
    pq::Result result;
    if (!transaction.begin(&result))
        return failed(result);
    result = connection_.exec(exactTextSettings);
    if (!result.ok())
        return failed(result);
    // The entry is held until the end, so that no other PC undoes it meanwhile.
    result = connection_.exec("SELECT action, record, new_code, types FROM " + catalogue_.journal.toUtf8() +
                                  " WHERE id = $1 AND state = 'done' FOR UPDATE",
                              {id});
    // FOR UPDATE needs the UPDATE right on the journal besides SELECT, so a refusal here is
    // explained by journalFailed.
    if (!result.ok())
        return journalFailed(result, "UPDATE");
    // The entry is gone or already undone. At the default isolation level, a session that waited
    // for the lock checks the state again and ends here too.
    if (result.rows() == 0)
        return journal::journalMoved();
    // Taken out now, because result is reused by the statements that follow.
    const QByteArray record = result.value(0, 1);
    const QByteArray given = result.value(0, 2);
    const QByteArray types = result.value(0, 3);
    // The record as it was, by column name: JSON holds every value whatever the sessions' settings.
    const QByteArray was = "(pg_catalog.jsonb_populate_record(NULL::" + clients + ", $1::jsonb))";
    const QByteArray key = catalogue_.key.sql().toUtf8();
    const QByteArray code = catalogue_.code.sql().toUtf8();
    if (result.text(0, 0) == journal::DELETED) {
        QStringList columns;
        if (Status fits = restorable(change, types, record, columns); !fits.ok())
            return fits;
        result = connection_.exec("SELECT 1 FROM " + clients + " WHERE " + key + " = " + was + "." + key, {record});
        if (!result.ok())
            return failed(result, "SELECT", CLIENTES);
        if (result.rows() > 0)
            return journal::keyTaken(change);
        // The same list names the target columns and the selected ones, so values pair by name
        // whatever the table's order. OVERRIDING SYSTEM VALUE lets a key that is GENERATED ALWAYS
        // AS IDENTITY take its recorded value instead of a new number.
        const QByteArray list = columns.join(QLatin1String(", ")).toUtf8();
        result = connection_.exec("INSERT INTO " + clients + " (" + list + ") OVERRIDING SYSTEM VALUE SELECT " + list +
                                      " FROM pg_catalog.jsonb_populate_record(NULL::" + clients + ", $1::jsonb)",
                                  {record});
        // Another session can take the key between the check above and this insert; the unique
        // violation (23505) then gets the same answer as the check.
        if (!result.ok())
            return result.sqlstate() == "23505" && connection_.isUp() ? journal::keyTaken(change)
                                                                      : failed(result, "INSERT", CLIENTES);
    } else {
        // Only while the record still holds the code it was given.
        result = connection_.exec("UPDATE " + clients + " SET " + code + " = " + was + "." + code + " WHERE " + key +
                                      " = " + was + "." + key + " AND " + code + " = $2",
                                  {record, given});
        if (!result.ok())
            return failed(result, "UPDATE", CLIENTES);
        // If the code went from 12 to 40, the update restores 12 only where 40 still stands. A
        // record since deleted or given 41 matches no row, and the later change is left alone.
        if (result.affected() != 1)
            return journal::recordChanged(change);
    }
    // The entry stays in the table; its new state hides it from lastChange and from a second undo.
    result = connection_.exec("UPDATE " + catalogue_.journal.toUtf8() +
                                  " SET state = 'undone', undone_at = now(), undone_host = $2, undone_user = $3, "
                                  "undone_role = current_user WHERE id = $1",
                              {id, system::hostName().toUtf8(), system::userName().toUtf8()});
    if (!result.ok())
        return journalFailed(result, "UPDATE");
    if (!transaction.commit(&result))
        return failed(result);
    return {};
}

QString PostgresStore::journalNotice() const {
    // Nothing to say unless an open store of duplicates lacks a journal: for Source::Clients,
    // check does not look for one.
    if (source_ != Source::Duplicates || !opened_ || !catalogue_.journal.isEmpty())
        return {};
    if (!catalogue_.journalElsewhere.isEmpty())
        return QStringLiteral("Los cambios que haga este programa en este servidor no se podrán deshacer: la tabla %1 "
                              "que se encuentra está en el esquema %2, no junto a la tabla %3 (%4), y guarda los "
                              "cambios de otra tabla. El administrador de la base de datos debe crearla junto a %3, "
                              "como explica el apartado «Undo: Ctrl+Z» del archivo README.")
            .arg(VESK_DIARIO, catalogue_.journalElsewhere, CLIENTES, catalogue_.clients);
    return QStringLiteral("Los cambios que haga este programa en este servidor no se podrán deshacer: falta la tabla "
                          "%1, el diario de cambios. Para poder deshacerlos, el administrador de la base de datos "
                          "debe crearla y dar permisos sobre ella, como explica el apartado «Undo: Ctrl+Z» del "
                          "archivo README.")
        .arg(VESK_DIARIO);
}

} // namespace vesk::data
