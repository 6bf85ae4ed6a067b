/*
 * Presents an Access file, read through a SourceReader, as a RowSource whose tables are already
 * described in the server's types. openAccessRows starts the reader, wraps it and reads the
 * catalog at once, so a caller gets either a source with its catalog filled or null. Each column
 * passes through serverColumnForJet, and one column without a mapping refuses the whole file.
 * Rows, notes and the end of the reading then go straight through to the reader.
 */
#include "convert/accessrows.h"

#include "convert/jetvalues.h"
#include "convert/sourcereader.h"

#include <QFileInfo>

namespace vesk::convert {

namespace {

using namespace jettypes;

// An Access file read by a child process (see SourceReader).
class AccessRows : public RowSource {
public:
    explicit AccessRows(std::unique_ptr<SourceReader> reader)
        : reader_(std::move(reader)) {}

    // Has to succeed before catalog() means anything, which is why openAccessRows calls it before
    // handing the object out. Tables are appended, so it is meant to run once. A failure can leave
    // catalog_ partly filled; openAccessRows then drops the object.
    bool readCatalog(QString* error) {
        if (!reader_->readCatalog(error))
            return false;
        const SourceCatalog& source = reader_->catalog();
        catalog_.format = source.format;
        catalog_.linkedTables = source.linkedTables;
        catalog_.hasVeskQuery = source.hasVeskQuery;
        catalog_.accessVesk = source.veskSql;
        catalog_.veskProblem = source.veskProblem;
        for (const JetTable& table : source.tables) {
            // The empty braces are the columns, which the loop below appends in the source's
            // order.
            ServerTable server{table.name, {}, table.primaryKey, table.declaredRows};
            for (const JetColumn& column : table.columns) {
                QString typeName;
                const std::optional<ServerColumn> mapped = serverColumnForJet(column, &typeName);
                if (!mapped) {
                    *error = QStringLiteral("Tabla «%1», columna «%2»: es de un tipo que libmdb no sabe leer (%3).")
                                 .arg(table.name, column.name, typeName);
                    return false;
                }
                server.columns.push_back(*mapped);
            }
            catalog_.tables.push_back(std::move(server));
        }
        return true;
    }

    const ServerCatalog& catalog() const override { return catalog_; }

    // Values go through as the reader gives them: the ServerType in the catalog describes the
    // column, and no conversion to it happens here.
    Next next(std::vector<Value>& row, TableNotes* notes, QString* error) override {
        return reader_->next(row, notes, error);
    }

    bool finish(QString* error) override { return reader_->finish(error); }
    ChildGroup processGroup() const override { return reader_->processGroup(); }
    QString keepLog() override { return reader_->keepLog(); }

private:
    std::unique_ptr<SourceReader> reader_;
    ServerCatalog catalog_;
};

} // namespace

// mapJetType decides whether the type can be read, and the switch then picks the server's type.
// *typeName is set before either can refuse the column, so the caller can name the type in its
// message.
std::optional<ServerColumn> serverColumnForJet(const JetColumn& column, QString* typeName) {
    const TypeMapping mapping = mapJetType(column.type, column.precision, column.scale);
    *typeName = mapping.accessName;
    if (!mapping.readable)
        return std::nullopt;
    ServerColumn server;
    server.name = column.name;
    server.sourceType = mapping.accessName;
    server.jetText = isJetText(column.type);
    // Sets the three fields together, so that a case cannot give a type without its SQL and its
    // explanation.
    const auto set = [&server](ServerType type, const QString& sql, const QString& how) {
        server.type = type;
        server.typeSql = sql;
        server.how = how;
    };
    switch (column.type) {
    case Boolean:
        set(ServerType::Boolean, QStringLiteral("boolean"), QStringLiteral("verdadero o falso"));
        break;
    // PostgreSQL has no one-byte integer, so Byte (0 to 255) shares smallint with the 16-bit
    // Integer.
    case Byte:
    case Integer:
        set(ServerType::SmallInt, QStringLiteral("smallint"), QStringLiteral("entero"));
        break;
    case LongInteger:
        set(ServerType::Integer, QStringLiteral("integer"), QStringLiteral("entero"));
        break;
    // Currency is a 64-bit integer counted in ten-thousandths, at most 922337203685477.5807: 15
    // digits before the point and 4 after, hence 19 and 4.
    case Currency:
        set(ServerType::Numeric, QStringLiteral("numeric(19,4)"),
            QStringLiteral("número decimal exacto, con sus 4 decimales"));
        break;
    case Single:
        set(ServerType::Real, QStringLiteral("real"), QStringLiteral("real de 4 bytes, el mismo valor"));
        break;
    case Double:
        set(ServerType::Double, QStringLiteral("double precision"), QStringLiteral("real, exacto"));
        break;
    case DateTime:
        set(ServerType::Timestamp, QStringLiteral("timestamp"),
            QStringLiteral("fecha y hora, redondeadas al segundo; date o time si la columna solo tiene una de ellas"));
        break;
    case Binary:
    case Ole:
        set(ServerType::Bytea, QStringLiteral("bytea"), QStringLiteral("bytes, sin cambios"));
        break;
    case Text:
    case Memo:
        set(ServerType::Text, QStringLiteral("text"), QStringLiteral("texto UTF-8"));
        break;
    case ReplicationId:
        set(ServerType::Uuid, QStringLiteral("uuid"), QStringLiteral("identificador único"));
        break;
    // Precision 18 with scale 4 gives numeric(18,4). A precision of 0 or above 1000 (PostgreSQL's
    // limit), or a scale outside 0 to the precision, gives plain numeric, which keeps whatever
    // decimals a value has.
    case Decimal:
        set(ServerType::Numeric,
            column.precision > 0 && column.precision <= 1000 && column.scale >= 0 && column.scale <= column.precision
                ? QStringLiteral("numeric(%1,%2)").arg(column.precision).arg(column.scale)
                : QStringLiteral("numeric"),
            QStringLiteral("número decimal exacto, con todos sus decimales"));
        break;
    // A type that mapJetType calls readable but that has no case above is refused too, rather than
    // given a guessed type.
    default:
        return std::nullopt;
    }
    return server;
}

std::unique_ptr<RowSource> openAccessRows(const QString& path, QString* error) {
    std::unique_ptr<SourceReader> reader =
        SourceReader::start(path, ReaderLimits::forSource(QFileInfo(path).size()), error);
    if (!reader)
        return nullptr;
    auto rows = std::make_unique<AccessRows>(std::move(reader));
    if (!rows->readCatalog(error)) {
        // The log is asked for while rows still owns the reader, which goes away on return. An
        // empty path means there is nothing to name.
        const QString log = rows->keepLog();
        if (!log.isEmpty())
            *error += QStringLiteral(" Los avisos de libmdb están en «%1».").arg(log);
        return nullptr;
    }
    return rows;
}

} // namespace vesk::convert
