#include "datasource.h"

#include "names.h"

#include <QFile>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <atomic>

namespace vesk::data {

namespace {

// How long a write waits for another program's lock before it reports the database busy.
constexpr int busyTimeoutMs = 5000;

QString nextConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("vesk-%1").arg(++counter);
}

// mode=rw opens an existing file for reading and writing (or reading only, if it is write-protected), and fails
// rather than create a missing one.
QString sqliteUri(const QString& path) {
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw");
}

} // namespace

Status inspectDatabaseFile(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return {Status::Code::NoFile, QStringLiteral("No existe el archivo.")};
    if (!file.open(QIODevice::ReadOnly))
        return {Status::Code::Engine, QStringLiteral("No se puede leer el archivo: %1").arg(file.errorString())};
    const QByteArray head = file.read(100);
    if (head.isEmpty())
        return {Status::Code::EmptyFile, QStringLiteral("El archivo está vacío (0 bytes).")};
    const QByteArray signature = head.mid(4, 15);
    if (signature == "Standard Jet DB" || signature == "Standard ACE DB")
        return {Status::Code::AccessFile,
                QStringLiteral("El archivo es una base de datos de Access (Jet). Esta versión de la utilidad lee "
                               "archivos SQLite. Para convertirla, cámbiele el nombre (por ejemplo, a "
                               "clientes-access.mdb) y ejecute: vesk-importar clientes-access.mdb clientes.mdb")};
    if (!head.startsWith(QByteArrayView("SQLite format 3\0", 16)))
        return {Status::Code::NotDatabase, QStringLiteral("El archivo no es una base de datos SQLite.")};
    return {};
}

DataSource::DataSource(QString recordSource, Recordset::Mode mode, QObject* parent)
    : QObject(parent)
    , recordSource_(std::move(recordSource))
    , connectionName_(nextConnectionName())
    , recordset_(new Recordset(connectionName_, recordSource_, mode, this)) {}

DataSource::~DataSource() {
    closeConnection();
}

QLatin1StringView DataSource::Connect() const {
    return ACCESS_CONNECT;
}

Status DataSource::open() {
    closeConnection();
    Status status = inspectDatabaseFile(databaseName_);
    if (status.ok())
        status = openConnection();
    if (status.ok())
        status = checkRecordSource();
    if (status.ok())
        status = recordset_->load();
    if (!status.ok()) {
        closeConnection();
        return status;
    }
    open_ = true;
    return {};
}

Status DataSource::openConnection() {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    db.setDatabaseName(sqliteUri(databaseName_));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    if (!db.open())
        return Status::fromSqlError(db.lastError());
    return {};
}

Status DataSource::checkRecordSource() {
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);

    QSqlQuery kind(db);
    kind.setForwardOnly(true);
    if (!kind.prepare(QStringLiteral(
            "SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')")))
        return Status::fromSqlError(kind.lastError());
    kind.addBindValue(recordSource_);
    if (!kind.exec())
        return Status::fromSqlError(kind.lastError());
    if (!kind.next()) {
        if (kind.lastError().isValid())
            return Status::fromSqlError(kind.lastError());
        return {Status::Code::MissingSource,
                QStringLiteral("La base de datos no tiene la tabla o consulta %1.").arg(recordSource_)};
    }
    const bool isView = kind.value(0).toString() == QLatin1String("view");
    kind.finish();

    QSqlQuery columns(db);
    columns.setForwardOnly(true);
    if (!columns.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)")))
        return Status::fromSqlError(columns.lastError());
    columns.addBindValue(recordSource_);
    if (!columns.exec())
        return Status::fromSqlError(columns.lastError());
    QSet<QString> names;
    while (columns.next())
        names.insert(columns.value(0).toString().toUpper());
    if (columns.lastError().isValid())
        return Status::fromSqlError(columns.lastError());

    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES}) {
        if (!names.contains(field))
            return {Status::Code::MissingField, QStringLiteral("A %1 le falta el campo %2.").arg(recordSource_, field)};
    }
    // A table has its own rowid; a view must hand it over as a column.
    if (isView && !names.contains(QLatin1String("ROWID")))
        return {Status::Code::MissingField,
                QStringLiteral("A la consulta %1 le falta la columna rowid, que une cada fila con su cliente.")
                    .arg(recordSource_)};
    return {};
}

Status DataSource::Refresh() {
    if (!open_)
        return open();
    if (Status saved = recordset_->Update(); !saved.ok())
        return saved;
    return recordset_->load();
}

void DataSource::closeConnection() {
    open_ = false;
    recordset_->releaseStatements();
    if (!QSqlDatabase::contains(connectionName_))
        return;
    QSqlDatabase::database(connectionName_, false).close();
    QSqlDatabase::removeDatabase(connectionName_);
}

} // namespace vesk::data
