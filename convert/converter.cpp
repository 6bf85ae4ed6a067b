#include "converter.h"

#include "jetsource.h"
#include "sqlitedb.h"
#include "storeview.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::convert {

namespace {

QString createTableSql(const JetTable& table, const std::vector<ColumnReport>& columns) {
    QStringList definitions;
    for (const ColumnReport& column : columns)
        definitions.append(quoteIdentifier(column.name) + QLatin1Char(' ') + column.mapping.sqliteType);
    return QStringLiteral("CREATE TABLE %1 (%2)")
        .arg(quoteIdentifier(table.name), definitions.join(QStringLiteral(", ")));
}

QString columnList(const JetTable& table) {
    QStringList names;
    for (const JetColumn& column : table.columns)
        names.append(quoteIdentifier(column.name));
    return names.join(QStringLiteral(", "));
}

// Renames without ever replacing an existing file; false with errno set.
bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: link() refuses an existing name as well.
    if (link(from.constData(), to.constData()) != 0)
        return false;
    unlink(from.constData());
    return true;
}

bool syncPath(const QByteArray& path, int flags) {
    const int fd = ::open(path.constData(), flags);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

class Database {
public:
    explicit Database(const QString& path) {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            error_ = db_ ? lastError(db_) : QStringLiteral("sin memoria");
            close();
        }
    }
    ~Database() { close(); }
    void close() {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    sqlite3* get() const { return db_; }
    QString error() const { return error_; }

private:
    sqlite3* db_ = nullptr;
    QString error_;
};

struct Copied {
    QByteArray checksum;
    quint64 rows = 0;
};

// Reads a table back from SQLite into a checksum built the same way as on the way in.
std::optional<Copied> readBack(sqlite3* db, const JetTable& table, QString* error) {
    Statement count(db, QStringLiteral("SELECT count(*) FROM %1").arg(quoteIdentifier(table.name)));
    if (!count.prepared() || count.step() != SQLITE_ROW) {
        *error = lastError(db);
        return std::nullopt;
    }
    const auto counted = quint64(count.column(0).integer);
    Statement read(
        db, QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(columnList(table), quoteIdentifier(table.name)));
    if (!read.prepared()) {
        *error = lastError(db);
        return std::nullopt;
    }
    TableChecksum checksum;
    int rc = SQLITE_ROW;
    while ((rc = read.step()) == SQLITE_ROW) {
        for (int c = 0; c < read.columnCount(); ++c)
            checksum.add(read.column(c));
        checksum.endRow();
    }
    if (rc != SQLITE_DONE) {
        *error = lastError(db);
        return std::nullopt;
    }
    if (counted != checksum.rows()) {
        *error = QStringLiteral("count(*) da %1 filas y la lectura %2").arg(counted).arg(checksum.rows());
        return std::nullopt;
    }
    return Copied{checksum.result(), counted};
}

ConversionResult failure(QString message) {
    ConversionResult result;
    result.error = std::move(message);
    return result;
}

} // namespace

ConversionResult convertDatabase(const QString& source, const QString& destination, const ProgressFn& progress) {
    const QFileInfo target(destination);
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

    QString error;
    std::unique_ptr<JetSource> jet = JetSource::open(source, &error);
    if (!jet)
        return failure(error);

    ConversionResult result;
    ConversionReport& report = result.report;
    report.sourceFormat = jet->formatName();
    report.linkedTables = jet->linkedTables();
    for (const JetTable& table : jet->tables()) {
        TableReport tableReport{table.name, {}, 0};
        for (const JetColumn& column : table.columns) {
            const TypeMapping mapping = mapJetType(column.type, column.precision, column.scale);
            if (!mapping.readable)
                return failure(QStringLiteral("Tabla «%1», columna «%2»: es de un tipo que libmdb no sabe leer (%3). "
                                              "No se ha creado el destino.")
                                   .arg(table.name, column.name, mapping.accessName));
            tableReport.columns.push_back({column.name, mapping});
        }
        report.tables.push_back(std::move(tableReport));
    }

    QTemporaryFile temporary(folder.filePath(QStringLiteral(".%1-XXXXXX.tmp").arg(target.fileName())));
    if (!temporary.open())
        return failure(QStringLiteral("No se puede crear un archivo temporal en «%1»: %2")
                           .arg(folder.path(), temporary.errorString()));
    // The store gets the permissions a newly created file would have, not the temporary file's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(temporary.handle(), 0666 & ~mask);
    const QString temporaryPath = temporary.fileName();

    Database db(temporaryPath);
    if (!db.get())
        return failure(QStringLiteral("No se puede abrir el archivo temporal: %1").arg(db.error()));
    const auto sqlFailure = [&](const QString& what) {
        return failure(QStringLiteral("Error de SQLite al %1: %2").arg(what, lastError(db.get())));
    };
    // The temporary file is thrown away on any failure, so no journal is worth keeping on disk.
    if (!execute(db.get(), QStringLiteral("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; BEGIN"), &error))
        return failure(QStringLiteral("Error de SQLite al preparar el destino: %1").arg(error));

    std::vector<Copied> copied;
    for (size_t t = 0; t < jet->tables().size(); ++t) {
        const JetTable& table = jet->tables()[t];
        TableReport& tableReport = report.tables[t];
        if (!execute(db.get(), createTableSql(table, tableReport.columns), &error))
            return failure(QStringLiteral("No se puede crear la tabla «%1» en SQLite: %2").arg(table.name, error));
        QStringList placeholders;
        for (size_t c = 0; c < table.columns.size(); ++c)
            placeholders.append(QStringLiteral("?"));
        Statement insert(db.get(), QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                       .arg(quoteIdentifier(table.name), columnList(table),
                                            placeholders.join(QStringLiteral(", "))));
        if (!insert.prepared())
            return sqlFailure(QStringLiteral("preparar la copia de «%1»").arg(table.name));

        TableChecksum checksum;
        QString insertError;
        if (progress)
            progress(table.name, 0, table.declaredRows);
        const bool read = jet->readRows(
            table,
            [&](std::vector<Value>& values) {
                for (size_t c = 0; c < values.size(); ++c) {
                    checksum.add(values[c]);
                    if (!insert.bind(int(c) + 1, values[c])) {
                        insertError = lastError(db.get());
                        return false;
                    }
                }
                checksum.endRow();
                if (insert.step() != SQLITE_DONE) {
                    insertError = lastError(db.get());
                    return false;
                }
                insert.reset();
                if (progress && (checksum.rows() % 1000 == 0))
                    progress(table.name, checksum.rows(), table.declaredRows);
                return true;
            },
            &error);
        if (!insertError.isEmpty())
            return failure(QStringLiteral("Error de SQLite al copiar la fila %1 de «%2»: %3")
                               .arg(checksum.rows() + 1)
                               .arg(table.name, insertError));
        if (!read)
            return failure(error + QStringLiteral(" No se ha creado el destino."));
        if (progress)
            progress(table.name, checksum.rows(), checksum.rows());
        tableReport.rows = checksum.rows();
        copied.push_back({checksum.result(), checksum.rows()});
    }

    std::optional<QString> veskSql;
    QString queryProblem;
    const QString veskQuery = jet->queryName(QStringLiteral("VESK"));
    if (!veskQuery.isEmpty())
        veskSql = jet->queryText(veskQuery, &queryProblem);
    const auto clients = prepareClientsStore(db.get(), veskSql, &error);
    if (!clients)
        return failure(QStringLiteral("No se puede crear el índice de CLICOD: %1").arg(error));
    report.hasClients = clients->hasClients;
    report.vesk = clients->note;
    if (!veskQuery.isEmpty() && !veskSql)
        report.vesk += QStringLiteral(" (la consulta VESK de Access no se pudo leer: %1)").arg(queryProblem);

    if (!execute(db.get(), QStringLiteral("COMMIT"), &error))
        return failure(QStringLiteral("Error de SQLite al guardar: %1").arg(error));

    // Verification: what SQLite returns must be what was read.
    for (size_t t = 0; t < jet->tables().size(); ++t) {
        const JetTable& table = jet->tables()[t];
        const auto back = readBack(db.get(), table, &error);
        if (!back)
            return failure(QStringLiteral("No se puede verificar la tabla «%1»: %2").arg(table.name, error));
        if (back->rows != copied[t].rows)
            return failure(QStringLiteral("Verificación fallida en «%1»: se leyeron %2 filas y el destino tiene %3. "
                                          "No se ha creado el destino.")
                               .arg(table.name)
                               .arg(copied[t].rows)
                               .arg(back->rows));
        if (back->checksum != copied[t].checksum)
            return failure(QStringLiteral("Verificación fallida en «%1»: los valores del destino no coinciden con "
                                          "los leídos. No se ha creado el destino.")
                               .arg(table.name));
    }
    {
        Statement check(db.get(), QStringLiteral("PRAGMA quick_check"));
        if (!check.prepared() || check.step() != SQLITE_ROW || check.column(0).bytes != "ok")
            return failure(QStringLiteral("El archivo SQLite nuevo no supera la comprobación de integridad."));
    }

    db.close();
    const QByteArray from = QFile::encodeName(temporaryPath);
    const QByteArray to = QFile::encodeName(target.absoluteFilePath());
    if (!syncPath(from, O_RDONLY))
        return failure(QStringLiteral("No se puede escribir el archivo nuevo en el disco."));
    if (!renameNoReplace(from, to)) {
        const int code = errno;
        return failure(code == EEXIST ? QStringLiteral("El destino «%1» apareció durante la conversión y no se "
                                                       "sobrescribe.")
                                            .arg(destination)
                                      : QStringLiteral("No se puede dar al archivo nuevo el nombre «%1»: %2")
                                            .arg(destination, QString::fromLocal8Bit(strerror(code))));
    }
    temporary.setAutoRemove(false);
    syncPath(QFile::encodeName(folder.absolutePath()), O_RDONLY | O_DIRECTORY);
    result.ok = true;
    return result;
}

} // namespace vesk::convert
