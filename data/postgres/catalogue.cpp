// The check of the record sources: what the server has of CLIENTES, VESK and VESK_DIARIO, as the store needs it.

#include "data/postgres/postgresstore.h"
#include "data/postgres/serverstatus.h"

#include "data/names.h"
#include "data/outcome.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace vesk::data {

namespace {

// A column of a record source, one row of what catalogueSql finds.
struct CatalogueRow {
    QString source, schema, relation, column;
    char kind = 0;
    unsigned type = 0;
    int typmod = -1;
    bool isKey = false;
    bool readable = false;
    QString typeName;
    bool generated = false;
};

// The column of a record source that a name stands for: as written, else folded to lower case, else the one that
// differs only in case. -1 when none.
int columnFor(const QList<CatalogueRow>& rows, QLatin1StringView name) {
    for (const auto caseSensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        for (int i = 0; i < rows.size(); ++i) {
            const QString& column = rows[i].column;
            if (column.compare(name, caseSensitivity) == 0 ||
                (caseSensitivity == Qt::CaseSensitive && column == QString(name).toLower()))
                return i;
        }
    }
    return -1;
}

// Both record sources and the undo journal, every column with its type and whether this role may read it, and the
// primary key, found through the search_path by the quoted name first, then the one folded to lower case.
const char* const catalogueSql = R"(
SELECT r.name, n.nspname, c.relname, c.relkind, a.attname, a.atttypid, a.atttypmod,
       coalesce(a.attnum = ANY (i.indkey), false),
       a.attname IS NOT NULL AND pg_catalog.has_column_privilege(c.oid, a.attnum, 'SELECT'),
       pg_catalog.format_type(a.atttypid, a.atttypmod), a.attgenerated <> ''
FROM (VALUES ($1, $2, $3), ($4, $5, $6), ($7, $8, $9)) AS r (name, quoted, folded)
JOIN pg_catalog.pg_class c ON c.oid = coalesce(pg_catalog.to_regclass(r.quoted), pg_catalog.to_regclass(r.folded))
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary
WHERE r.name IS NOT NULL)";

} // namespace

QString PostgresStore::Column::sql() const {
    return quoteIdentifier(name);
}

Status PostgresStore::check(Source source, Catalogue& catalogue) {
    pq::Connection& server = connection();
    const bool withView = source == Source::Duplicates;
    const auto name = [](QLatin1StringView name) { return QByteArray(name.data(), name.size()); };
    const auto nameParameters = [&](QLatin1StringView source) -> pq::Parameters {
        return {name(source), quoteIdentifier(source).toUtf8(), name(source)};
    };
    pq::Parameters parameters = nameParameters(CLIENTES);
    for (QLatin1StringView source : {VESK, VESK_DIARIO}) {
        if (withView) {
            const pq::Parameters more = nameParameters(source);
            parameters.insert(parameters.end(), more.begin(), more.end());
        } else {
            parameters.insert(parameters.end(), {std::nullopt, std::nullopt, std::nullopt});
        }
    }
    // The selects the program will run, as they read with the usual names, sent with the catalogue's query: where
    // the names are the usual ones, they are the check that the program may read both and that VESK runs.
    const QByteArray selectUsualView = R"(SELECT "rowid", "CLICOD", "CLINOM", "CLIES" FROM "VESK" LIMIT 0)";
    const QByteArray selectUsualClients = R"(SELECT "CLICOD", "CLINOM", "CLIES" FROM "CLIENTES" LIMIT 0)";
    std::vector<pq::Connection::Query> queries{{catalogueSql, parameters, true}, {selectUsualClients, {}, true}};
    if (withView)
        queries.push_back({selectUsualView, {}, true});
    std::vector<pq::Result> results = server.pipeline(queries);
    if (results.empty())
        return failed(pq::Result());
    const pq::Result& found = results[0];
    if (!found.ok())
        return failed(found);

    QHash<QString, QList<CatalogueRow>> sources;
    for (int row = 0; row < found.rows(); ++row) {
        CatalogueRow entry{found.text(row, 0),          found.text(row, 1),         found.text(row, 2),
                           found.text(row, 4),          found.value(row, 3).at(0),  found.value(row, 5).toUInt(),
                           found.value(row, 6).toInt(), found.value(row, 7) == "t", found.value(row, 8) == "t",
                           found.text(row, 9),          found.value(row, 10) == "t"};
        sources[entry.source].append(entry);
    }
    const auto relationOf = [&](QLatin1StringView source, QString& sql) -> Status {
        const QList<CatalogueRow>& rows = sources.value(source);
        if (rows.isEmpty() || !QByteArrayView("rvmpf").contains(rows.first().kind))
            return outcome::missingSource(source);
        sql = quoteIdentifier(rows.first().schema) + QLatin1Char('.') + quoteIdentifier(rows.first().relation);
        return {};
    };
    const auto columnsOf = [&](QLatin1StringView source, const QList<QLatin1StringView>& wanted, QList<Column>& columns,
                               bool& usual) -> Status {
        const QList<CatalogueRow>& rows = sources.value(source);
        usual = rows.first().relation == source;
        for (QLatin1StringView field : wanted) {
            const int match = columnFor(rows, field);
            if (match < 0)
                return field == ROWID ? outcome::missingRowid(source) : outcome::missingField(source, field);
            columns.append({rows[match].column, rows[match].type, rows[match].typmod});
            usual = usual && rows[match].column == field;
        }
        return {};
    };
    // A probe of the program's own select where the names are not the usual ones.
    const auto probe = [&](const QString& select, const pq::Result* usual, bool usualNames, QLatin1StringView source) {
        if (usualNames && usual)
            return usual->ok() ? Status() : failed(*usual, "SELECT", source);
        const pq::Result result = server.exec(select.toUtf8() + " LIMIT 0");
        return result.ok() ? Status() : failed(result, "SELECT", source);
    };

    QString view;
    QList<Column> viewColumns;
    bool usualView = false;
    if (withView) {
        if (Status status = relationOf(VESK, view); !status.ok())
            return status;
        if (Status status = columnsOf(VESK, {ROWID, CLICOD, CLINOM, CLIES}, viewColumns, usualView); !status.ok())
            return status;
    }
    QString clients;
    if (Status status = relationOf(CLIENTES, clients); !status.ok())
        return status;
    QList<Column> columns;
    bool usualClients = false;
    if (Status status = columnsOf(CLIENTES, {CLICOD, CLINOM, CLIES}, columns, usualClients); !status.ok())
        return status;
    QList<CatalogueRow> keys = sources.value(CLIENTES);
    keys.removeIf([](const CatalogueRow& row) { return !row.isKey; });
    if (keys.size() != 1)
        return {
            Status::Code::MissingField,
            keys.isEmpty()
                ? QStringLiteral("La tabla %1 no tiene clave primaria, que une cada fila de la lista con su cliente.")
                      .arg(CLIENTES)
                : QStringLiteral("La clave primaria de la tabla %1 tiene varias columnas; hace falta una sola, que "
                                 "une cada fila de la lista con su cliente.")
                      .arg(CLIENTES)};

    catalogue = {
        clients, {keys[0].column, keys[0].type, keys[0].typmod}, columns[0], columns[1], columns[2], {}, {}, {}, {},
        {}};
    QJsonObject types;
    for (const CatalogueRow& row : sources.value(CLIENTES)) {
        types.insert(row.column, row.typeName);
        if (!row.generated)
            catalogue.writable.append(row.column);
    }
    catalogue.recordTypes = QJsonDocument(types).toJson(QJsonDocument::Compact);
    // Without VESK_DIARIO changes are made as ever, and cannot be undone. The journal is the one beside CLIENTES: one
    // in another schema of the search_path holds another table's changes.
    if (withView && sources.contains(VESK_DIARIO)) {
        if (!relationOf(VESK_DIARIO, catalogue.journal).ok())
            catalogue.journal.clear();
        else if (const QString schema = sources.value(VESK_DIARIO).first().schema;
                 schema != sources.value(CLIENTES).first().schema) {
            catalogue.journal.clear();
            catalogue.journalElsewhere = schema;
        }
    }
    if (withView) {
        catalogue.viewSelect =
            QStringLiteral("SELECT %1, %2, %3, %4 FROM %5")
                .arg(viewColumns[0].sql(), viewColumns[1].sql(), viewColumns[2].sql(), viewColumns[3].sql(), view)
                .toUtf8();
        if (Status status = probe(QString::fromUtf8(catalogue.viewSelect), results.size() > 2 ? &results[2] : nullptr,
                                  usualView, VESK);
            !status.ok())
            return status;
    }
    const QString select =
        QStringLiteral("SELECT %1, %2, %3, %4 FROM %5")
            .arg(catalogue.key.sql(), catalogue.code.sql(), catalogue.name.sql(), catalogue.state.sql(), clients);
    if (Status status = probe(select, &results[1], usualClients, CLIENTES); !status.ok())
        return status;
    // The usual select of CLIENTES leaves the key out: this role must be able to read it too.
    if (!keys[0].readable)
        return stateStatus("42501",
                           QStringLiteral("permission denied for column %1 of %2").arg(keys[0].column, clients),
                           "SELECT", CLIENTES);
    return {};
}

} // namespace vesk::data
