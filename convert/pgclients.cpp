/*
 * Gives the converted CLIENTES table on PostgreSQL its primary key, an index on CLICOD and the
 * view VESK. addSourceKey tries the source's own key; prepareServerClients goes on from there,
 * told by `keyed` how that went. The key comes before the view, because the view's SELECT names
 * it. A VESK from the source is respelled for the server and tried, and a default SELECT takes its
 * place when that fails. The source's key and the view go through the session's attempt, so that a
 * refusal by the server becomes text in the report, while false is left for a session that failed.
 */
#include "convert/pgclients.h"

#include "convert/accessquery.h"
#include "convert/sqltokens.h"
#include "data/names.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <optional>

namespace vesk::convert {

namespace {

using data::CLICOD;
using data::CLIENTES;
using data::CLIES;
using data::CLINOM;
using data::quoteIdentifier;
using data::VESK;

QByteArray quoted(const QString& name) {
    return quoteIdentifier(name).toUtf8();
}

// Names of the converted tables and columns, written bare in an SQLite query, quoted with their spelling; the row
// id names (where no column takes them) as the key.
QString respell(const ServerCatalog& catalog, const QString& key, const QString& sql) {
    // Lower-case name to real spelling. The key goes in last, so its spelling wins over that of a
    // column that differs only in case.
    QHash<QString, QString> spelling;
    for (const ServerTable& table : catalog.tables) {
        spelling.insert(table.name.toLower(), table.name);
        for (const ServerColumn& column : table.columns)
            spelling.insert(column.name.toLower(), column.name);
    }
    spelling.insert(key.toLower(), key);
    const std::vector<SqlToken> tokens = *tokenizeSql(sql, SqlDialect::Sqlite, nullptr);
    QString out;
    qsizetype at = 0;
    bool alias = false; // the word before was AS
    for (const SqlToken& token : tokens) {
        out += QStringView(sql).sliced(at, token.begin - at); // the spaces before it
        at = token.end;
        const QString lower = token.text.toLower();
        if (token.kind == SqlToken::Kind::Name) {
            // A Name token takes the catalog's spelling where there is one, else its own; it is
            // not tried as a row id name.
            out += quoteIdentifier(spelling.value(lower, token.text));
        } else if (token.kind == SqlToken::Kind::Word && !alias && spelling.contains(lower)) {
            // Known names are looked up before the row id names, so a real column called rowid
            // keeps its meaning. With a column CLICOD and the key vesk_id, `SELECT rowid AS rowid,
            // clicod` becomes `SELECT "vesk_id" AS rowid, "CLICOD"`.
            out += quoteIdentifier(spelling.value(lower));
        } else if (token.kind == SqlToken::Kind::Word && !alias && data::isRowidName(lower)) {
            out += quoteIdentifier(key);
        } else {
            // A bare word after AS is copied as it stands, so an alias is not turned into the key;
            // PostgreSQL folds it to lower case.
            out += QStringView(sql).sliced(token.begin, token.end - token.begin);
        }
        alias = token.kind == SqlToken::Kind::Word && lower == QLatin1String("as");
    }
    return out;
}

// Makes CLIENTES' key, its index and VESK.
class ServerClients {
public:
    ServerClients(ServerSession& session, const ServerCatalog& catalog, const ServerTable& table,
                  ConversionReport& report)
        : session_(session)
        , catalog_(catalog)
        , table_(table)
        , report_(report) {}

    bool prepare(bool keyed, const QString& addedKey);

private:
    // The table's spelling of a field, in any case; empty where it has none.
    QString spelled(QLatin1StringView field) const {
        for (const ServerColumn& column : table_.columns) {
            if (column.name.compare(field, Qt::CaseInsensitive) == 0)
                return column.name;
        }
        return {};
    }
    void checkNames();
    bool makeKey(bool keyed, const QString& addedKey);
    bool makeView();
    bool tryView(const QString& select, bool readThrough, QString* problem);

    // The references belong to the caller and must outlive this object, which prepareServerClients
    // uses within a single expression.
    ServerSession& session_;
    const ServerCatalog& catalog_;
    const ServerTable& table_;
    ConversionReport& report_;
    // The key column's name, empty until makeKey sets it; makeView writes it into the view's
    // SELECT.
    QString key_;
};

// Keeps a fixed order: checkNames only fills the report, makeKey sets key_, and makeView needs it.
bool ServerClients::prepare(bool keyed, const QString& addedKey) {
    const QString code = spelled(CLICOD);
    // Without CLICOD no key, index or view is made here, yet the result is true: the session is
    // still good, and the reason is left in `unopened`.
    if (code.isEmpty()) {
        report_.unopened = QStringLiteral("a la tabla CLIENTES le falta la columna CLICOD");
        return true;
    }
    report_.hasClients = true;
    checkNames();
    if (!makeKey(keyed, addedKey))
        return false;
    // The index gets no name, so PostgreSQL picks a free one.
    if (!session_.exec("CREATE INDEX ON " + session_.qualified(table_.name) + " (" + quoted(code) + ")",
                       QStringLiteral("crear el índice sobre CLICOD")))
        return false;
    return makeView();
}

// The fields vesk reads, and names it finds only in upper or lower case.
void ServerClients::checkNames() {
    // A name all in upper or all in lower case passes: CLINOM and clinom do, CliNom goes into
    // `odd`. CLICOD cannot be missing here, since prepare has already found it.
    QStringList odd;
    QStringList missing;
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES}) {
        const QString name = spelled(field);
        if (name.isEmpty())
            missing.append(field);
        else if (name != field && name != QString(field).toLower())
            odd.append(name);
    }
    if (table_.name != CLIENTES && table_.name != QString(CLIENTES).toLower())
        odd.prepend(table_.name);
    // Only one reason is reported, and a missing column comes before an odd spelling.
    if (!missing.isEmpty())
        report_.unopened = QStringLiteral("a la tabla CLIENTES le falta %1 %2")
                               .arg(missing.size() == 1 ? QStringLiteral("la columna") : QStringLiteral("las columnas"),
                                    missing.join(QStringLiteral(" y ")));
    else if (!odd.isEmpty())
        report_.unopened = QStringLiteral("en PostgreSQL vesk busca los nombres en mayúsculas o en minúsculas, y "
                                          "«%1» no lo están")
                               .arg(odd.join(QStringLiteral("», «")));
}

// The key: the source's, else an identity column numbered in the source's order.
bool ServerClients::makeKey(bool keyed, const QString& addedKey) {
    // The table has its key by now, so no statement is run and only the name is taken over.
    if (keyed) {
        key_ = table_.primaryKey;
        report_.key = QStringLiteral("clave primaria «%1», la del origen").arg(key_);
        return true;
    }
    // The identity column came with the table and was numbered by the COPY; where the source's key was expected
    // and failed, it comes now, numbered by a rewrite of the table in its stored order.
    key_ = addedKey.isEmpty() ? freeKeyName(table_) : addedKey;
    // Where the identity column is already there, it only has to be declared the key; otherwise
    // one ALTER TABLE adds the column and the key together.
    const QByteArray sql = addedKey.isEmpty()
                               ? " ADD COLUMN " + quoted(key_) + " bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                               : " ADD PRIMARY KEY (" + quoted(key_) + ")";
    if (!session_.exec("ALTER TABLE " + session_.qualified(table_.name) + sql,
                       QStringLiteral("añadir la clave de CLIENTES")))
        return false;
    report_.key = QStringLiteral("clave primaria «%1» añadida (bigint, columna de identidad numerada en el orden "
                                 "del origen), porque el origen no tiene una clave de una sola columna")
                      .arg(key_);
    return true;
}

// VESK: the source's where it works on the server, else the default one.
bool ServerClients::makeView() {
    // Tables and views share one namespace in a PostgreSQL schema. The comparison ignores case, so
    // a table called vesk stops the view too, though the server would tell the quoted names apart.
    for (const ServerTable& other : catalog_.tables) {
        if (other.name.compare(VESK, Qt::CaseInsensitive) == 0) {
            report_.vesk = QStringLiteral("no se creó la vista VESK: el origen ya tiene una tabla con ese nombre");
            return true;
        }
    }

    // Why the source's VESK was not used, to be told with the default view.
    QString reason;
    if (catalog_.accessVesk || catalog_.sqliteVesk) {
        QString problem;
        std::optional<QString> select;
        if (catalog_.accessVesk) {
            // Comes back empty where the query cannot be carried over, with the cause in
            // `problem`. Otherwise respell puts the key wherever the translated text names the row
            // id.
            select = translateVeskQuery(*catalog_.accessVesk, QStringLiteral("rowid"), &problem);
            if (select)
                select = respell(catalog_, key_, *select);
        } else {
            select = respell(catalog_, key_, *catalog_.sqliteVesk);
        }
        const bool carried = select && tryView(*select, true, &problem);
        // tryView is false both for a view that does not work and for a session that failed;
        // session_.error() tells them apart. Only a failed session stops here, a view that does
        // not work leads on to the default one.
        if (!carried && !session_.error().isEmpty())
            return false;
        const QString what = catalog_.accessVesk ? QStringLiteral("la consulta VESK de Access")
                                                 : QStringLiteral("la vista VESK de SQLite");
        if (carried) {
            report_.vesk =
                QStringLiteral("vista trasladada de %1, con la clave en la columna rowid: %2").arg(what, *select);
            return true;
        }
        reason = select ? QStringLiteral("%1 no funciona en PostgreSQL (%2)").arg(what, problem)
                        : QStringLiteral("%1 no es una selección simple sobre CLIENTES que se pueda trasladar (%2)")
                              .arg(what, problem);
    } else if (catalog_.hasVeskQuery) {
        reason = QStringLiteral("la consulta VESK de Access no se pudo leer (%1)").arg(catalog_.veskProblem);
    } else {
        reason = QStringLiteral("el origen no tiene %1 VESK")
                     .arg(catalog_.format.startsWith(QLatin1String("SQLite")) ? QStringLiteral("una vista")
                                                                              : QStringLiteral("una consulta"));
    }

    const QString clientsSql = QString::fromUtf8(session_.qualified(table_.name));
    // A field the table lacks keeps its standard name; the server then refuses the SELECT, and its
    // message becomes the problem reported.
    const auto name = [this](QLatin1StringView field) {
        const QString found = spelled(field);
        return quoteIdentifier(found.isEmpty() ? QString(field) : found);
    };
    // Lists the clients whose CLICOD occurs more than once: codes 7, 7 and 9 give the two rows
    // with 7, in key order. Rows with a NULL code stay out, since NULL IN (...) is not true. One
    // arg() call fills in all the names, so a %2 inside a name is not replaced in its turn.
    const QString select =
        QStringLiteral("SELECT %1 AS rowid, %2, %3, %4 FROM %5 WHERE %2 IN (SELECT %2 FROM %5 GROUP BY %2 HAVING "
                       "count(*) > 1) ORDER BY %2, %1")
            .arg(quoteIdentifier(key_), name(CLICOD), name(CLINOM), name(CLIES), clientsSql);
    QString problem;
    if (tryView(select, false, &problem)) {
        report_.vesk = QStringLiteral("vista por defecto (clientes cuyo CLICOD se repite), porque %1").arg(reason);
    } else {
        if (!session_.error().isEmpty())
            return false;
        report_.vesk = QStringLiteral("no se pudo crear la vista VESK (%1); %2").arg(problem, reason);
        // A reason left by checkNames is kept, as it may well be the cause of this failure too.
        if (report_.unopened.isEmpty())
            report_.unopened = QStringLiteral("no tiene la vista VESK");
    }
    return true;
}

// Creates VESK from a SELECT and checks the columns the program asks for, reading it through or planning it; on
// failure leaves no view behind and tells why in *problem.
bool ServerClients::tryView(const QString& select, bool readThrough, QString* problem) {
    pq::Connection& connection = session_.connection();
    const QByteArray view = session_.qualified(VESK);
    // Run by attempt, which passes the result on in `made`; false covers a refused CREATE VIEW, a
    // missing column and a SELECT that fails when tried.
    const auto create = [&] {
        pq::Result result = connection.exec("CREATE VIEW " + view + " AS " + select.toUtf8());
        bool ok = result.ok();
        if (ok) {
            // The real names are needed because their case depends on the SELECT: a bare `AS
            // rowid` gives rowid, a quoted column keeps its capitals. regclass resolves the
            // qualified name, which is sent as a parameter.
            pq::Result columns = connection.exec("SELECT attname FROM pg_attribute WHERE attrelid = $1::regclass AND "
                                                 "attnum > 0 AND NOT attisdropped",
                                                 {view});
            QStringList names;
            for (int r = 0; columns.ok() && r < columns.rows(); ++r)
                names.append(columns.text(r, 0));
            QStringList wanted;
            // Each field is accepted as spelled in its constant or in lower case, and `wanted`
            // takes the form found. A column CliCod fits neither, so the view is given up.
            for (QLatin1StringView field : {data::ROWID, CLICOD, CLINOM, CLIES}) {
                if (names.contains(field))
                    wanted.append(quoteIdentifier(field));
                else if (names.contains(QString(field).toLower()))
                    wanted.append(quoteIdentifier(QString(field).toLower()));
                else {
                    ok = false;
                    *problem = QStringLiteral("no tiene la columna %1").arg(field);
                }
            }
            if (ok) {
                // A query carried from the source is read through on the server (every row computed, none sent);
                // the default view, made here, is only planned.
                const QByteArray listed = "SELECT " + wanted.join(QStringLiteral(", ")).toUtf8() + " FROM " + view;
                // EXPLAIN resolves the names and plans the query without running it, which spares
                // a pass over a large table.
                result = connection.exec(readThrough ? "SELECT count(*) FROM (" + listed + ") AS listed"
                                                     : "EXPLAIN " + listed);
                ok = result.ok();
            }
        }
        // A missing column has already put its own words in *problem; otherwise they are the
        // server's, from CREATE VIEW or from the trial read.
        if (!ok && problem->isEmpty())
            *problem = result.errorMessage();
        return ok;
    };
    bool made = false;
    // Both must hold: a false attempt means that the session failed, a false `made` that the view
    // did not work.
    return session_.attempt("vesk_view", QStringLiteral("preparar la vista VESK"),
                            QStringLiteral("crear la vista VESK"), QStringLiteral("deshacer la vista VESK"), create,
                            &made) &&
           made;
}

} // namespace

QString freeKeyName(const ServerTable& table) {
    QSet<QString> taken;
    for (const ServerColumn& column : table.columns)
        taken.insert(column.name.toLower());
    // With a column VESK_ID in the table the next name tried is vesk_id_2, then vesk_id_3. The
    // columns are finite in number, so the loop ends.
    QString name = ADDED_KEY;
    for (int n = 2; taken.contains(name.toLower()); ++n)
        name = QStringLiteral("%1_%2").arg(ADDED_KEY).arg(n);
    return name;
}

bool addSourceKey(ServerSession& session, const ServerTable& table, bool* keyed, ConversionReport* report) {
    *keyed = false;
    // A source without such a key is no failure: *keyed stays false and nothing is noted.
    if (table.primaryKey.isEmpty())
        return true;
    // Lives outside the lambda because the note below needs the server's words after attempt is
    // over.
    QString refusal;
    const auto add = [&] {
        // The server checks the rows already stored, and one NULL or repeated value is enough for
        // it to refuse the key.
        const pq::Result added = session.connection().exec("ALTER TABLE " + session.qualified(table.name) +
                                                           " ADD PRIMARY KEY (" + quoted(table.primaryKey) + ")");
        refusal = added.errorMessage();
        return added.ok();
    };
    const QString doing = QStringLiteral("crear la clave primaria de «%1»").arg(table.name);
    // A refused key still gives true here, with *keyed false.
    if (!session.attempt("vesk_key", QStringLiteral("preparar la clave primaria de «%1»").arg(table.name), doing,
                         QStringLiteral("deshacer una clave primaria"), add, keyed))
        return false;
    if (!*keyed)
        report->notes.append(QStringLiteral("%1: la clave primaria «%2» del origen tiene valores nulos o repetidos y "
                                            "no es clave en PostgreSQL (%3).")
                                 .arg(table.name, table.primaryKey, refusal));
    return true;
}

bool prepareServerClients(ServerSession& session, const ServerCatalog& catalog, const ServerTable& clients, bool keyed,
                          const QString& addedKey, ConversionReport* report) {
    return ServerClients(session, catalog, clients, *report).prepare(keyed, addedKey);
}

} // namespace vesk::convert
