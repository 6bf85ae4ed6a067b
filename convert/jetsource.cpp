/*
 * Reads Access databases through libmdb. open() checks the header, size and catalog page itself
 * before libmdb sees the file, then sorts the catalog into tables, queries and linked tables.
 * readRows() reads a table's definition again, decodes most types from the raw row and hands each
 * row to a callback, comparing the row count with the declared one at the end. Query text comes
 * from the mdb-queries tool or, on Windows, is put together from the system tables. The table
 * passed to readRows() must be the object kept in tables_, since its position there selects the
 * catalog entry.
 */
#include "convert/jetsource.h"

#include "convert/checksum.h"
#include "convert/jetvalues.h"
#include "data/sqlite/kit.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QtEndian>

// mdbtools.h includes glib inside its extern "C" block; glib must come first when compiled as C++. The Windows
// SDK's libmdb is built on the small stand-in for GLib that mdbtools carries, which its header includes itself.
#ifndef _WIN32
#include <glib.h>
#endif
#include <mdbtools.h>

#include <algorithm>
#include <cstring>
#ifdef _WIN32
#include <QDir>
#include <string>
#include <windows.h>
#endif

namespace vesk::convert {

namespace {

constexpr int offsetMask = 0x1fff; // row offsets carry flags in their top bits
// The size set again after a long Jet 3 memo needed a larger one.
constexpr size_t defaultBindSize = MDB_BIND_SIZE;
constexpr qsizetype oleBufferSize = 64 * 1024; // above one page: what libmdb copies per blob chunk

#ifdef _WIN32
// `path` in the ANSI code page, where every character has a place there.
std::optional<QByteArray> ansiPath(const std::wstring& path) {
    BOOL lossy = FALSE;
    // This first call only measures, with the terminating zero counted in. Without best-fit
    // characters, one that has no exact place sets `lossy` instead of turning into a look-alike,
    // which would name another file.
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), -1, nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy)
        return std::nullopt;
    QByteArray bytes(size, '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path.c_str(), -1, bytes.data(), size, nullptr, &lossy);
    // Drops the terminating zero: "C:\a.mdb" measures 9 bytes and keeps 8.
    bytes.chop(1);
    return lossy ? std::nullopt : std::optional(bytes);
}
#endif

// The path as libmdb opens it: with the C library's narrow open(), so on Windows in the ANSI code page, or as its
// short (8.3) form where a character of it has no place there. Empty where it cannot be given.
QByteArray libmdbPath(const QString& path) {
#ifdef _WIN32
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    if (const std::optional<QByteArray> ansi = ansiPath(native))
        return *ansi;
    std::wstring shortPath(MAX_PATH, L'\0');
    DWORD size = GetShortPathNameW(native.c_str(), shortPath.data(), DWORD(shortPath.size()));
    // A result above the buffer's size is the size needed, zero included; a result below it is the
    // length written, without the zero. Hence the second call after growing.
    if (size > shortPath.size()) {
        shortPath.resize(size);
        size = GetShortPathNameW(native.c_str(), shortPath.data(), DWORD(shortPath.size()));
    }
    // Zero means failure, for instance because the file does not exist; a result that still does
    // not fit is given up as well.
    if (size == 0 || size >= shortPath.size())
        return {};
    shortPath.resize(size);
    // The short form may hold characters outside the code page too, and then the path is empty.
    return ansiPath(shortPath).value_or(QByteArray());
#else
    return QFile::encodeName(path);
#endif
}

// The names are UTF-8 because open() sets MDB_ICONV before libmdb opens the file.
QString catalogName(const char* name) {
    return QString::fromUtf8(name);
}

// Takes ownership of a g_malloc'd string.
QByteArray takeString(char* text) {
    // A null pointer becomes an empty array that is not null.
    QByteArray bytes = text ? QByteArray(text) : QByteArray("");
    g_free(text);
    return bytes;
}

// Jet 4 text decoded here rather than by libmdb, which reads it as UCS-2 and loses every surrogate pair.
// `units` keeps the UTF-16 as stored.
bool utf16Text(QByteArrayView raw, Value& value, std::optional<QByteArray>& units) {
    // On failure `value` is left alone, though `units` may already be set; the caller gives up the
    // table then.
    units = jetTextUnits(raw);
    const std::optional<QString> text = decodeJetText(raw);
    if (!units || !text)
        return false;
    value = Value::fromText(*text);
    return true;
}

// A memo's bytes as stored: in the row itself, on one other page, or along a chain of pages (each part led by the
// address of the next). The first 4 bytes of the 12 in the row give the length and, in the top bits, the kind.
std::optional<QByteArray> memoBytes(MdbHandle* mdb, const unsigned char* field, int fieldSize) {
    // The low 30 bits are the length. 0x80000014 means 20 bytes in the row itself, 0x40000014
    // means 20 bytes on one other page, and 0x00000014 means 20 bytes along a chain.
    const quint32 word = qFromLittleEndian<quint32>(field);
    const qsizetype length = qsizetype(word & 0x3fffffff);
    if (word & 0x80000000u) {
        // The text must fit in what the field has left after its header, or the copy would run
        // past the field.
        if (length > fieldSize - MDB_MEMO_OVERHEAD)
            return std::nullopt;
        return QByteArray(reinterpret_cast<const char*>(field + MDB_MEMO_OVERHEAD), length);
    }
    const bool chained = (word & 0x40000000u) == 0;
    // The address of the first part outside the row follows the length word.
    int pageRow = int(qFromLittleEndian<quint32>(field + 4));
    QByteArray bytes;
    QSet<int> visited; // a chain that comes back to a part is a loop in a damaged file
    // A length of 0 never enters the loop and gives empty bytes. With a length of 5000, chained
    // parts of 4000 and 1504 bytes add 3996 and 1500 bytes, and the surplus is cut off after the
    // loop.
    while (bytes.size() < length) {
        void* buffer = nullptr;
        int start = 0;
        size_t size = 0;
        // An address of 0 ends a chain; reaching it here means that the chain is shorter than the
        // length promised.
        if (pageRow == 0 || visited.contains(pageRow) || mdb_find_pg_row(mdb, pageRow, &buffer, &start, &size) != 0)
            return std::nullopt;
        visited.insert(pageRow);
        start &= offsetMask;
        const int skip = chained ? 4 : 0;
        const size_t page = mdb->fmt->pg_size;
        // The size is compared with the page first, so that the subtraction cannot wrap around.
        // The last test makes sure that a chained part has its 4 address bytes, which are read
        // below.
        if (size > page || size_t(start) > page - size || size < size_t(skip))
            return std::nullopt;
        const auto* row = static_cast<const unsigned char*>(buffer) + start;
        bytes.append(reinterpret_cast<const char*>(row + skip), qsizetype(size) - skip);
        // There is no further part to follow; whether this one was long enough is settled after
        // the loop.
        if (!chained)
            break;
        pageRow = int(qFromLittleEndian<quint32>(row));
    }
    // An incomplete memo is reported as unreadable rather than returned in part.
    if (bytes.size() < length)
        return std::nullopt;
    bytes.truncate(length);
    return bytes;
}

} // namespace

// Owns libmdb's handle. `mdb` stays null until mdb_open() has succeeded, so open() may drop the
// source at any point before or after that and the destructor does the right closing.
struct JetSource::Handle {
    MdbHandle* mdb = nullptr;
    std::vector<MdbCatalogEntry*> entries; // one per table in tables_

    ~Handle() {
        if (mdb)
            mdb_close(mdb);
    }
};

JetSource::~JetSource() = default;

std::unique_ptr<JetSource> JetSource::open(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("No se puede leer el archivo de origen «%1»: %2").arg(path, file.errorString());
        return nullptr;
    }
    const QByteArray head = file.read(4096);
    const qint64 size = file.size();

    // The length is tested first because the version is read from bytes 0x14 to 0x17 below.
    if (head.size() < 0x20 || sqlite::fileKind(head) != sqlite::FileKind::Access) {
        *error = QStringLiteral("«%1» no es una base de datos de Access (Jet o ACE).").arg(path);
        return nullptr;
    }
    const quint32 version = qFromLittleEndian<quint32>(head.constData() + 0x14);
    // The page size decides both the size check and where page 2 is looked for: at byte 4096 in a
    // Jet 3 file and at byte 8192 in the others.
    const qint64 pageSize = version == MDB_VER_JET3 ? 2048 : 4096;
    // Three pages are the least that can hold page 2, and a file ends on a page boundary. With
    // pages of 4096, a size of 12288 passes, while 8192 is too small and 14000 leaves a remainder.
    if (size < 3 * pageSize || size % pageSize != 0) {
        *error = QStringLiteral("«%1» está truncado: su tamaño (%2 bytes) no corresponde a un archivo de Access "
                                "completo.")
                     .arg(path)
                     .arg(size);
        return nullptr;
    }
    // Page 2 holds the catalog's table definition: where it is not, the version byte (which sets the page size)
    // or the file itself is damaged, and libmdb would read the rest of the header, password included, wrongly.
    char definition[2] = {};
    if (!file.seek(2 * pageSize) || file.read(definition, 2) != 2 || definition[0] != 0x02 || definition[1] != 0x01) {
        *error = QStringLiteral("«%1» está dañado: su encabezado no corresponde a su contenido.").arg(path);
        return nullptr;
    }
    file.close();

    auto source = std::unique_ptr<JetSource>(new JetSource);
    source->path_ = path;
    // Every version other than these two is labelled as ACE.
    switch (version) {
    case MDB_VER_JET3:
        source->format_ = QStringLiteral("Jet 3 (Access 97)");
        break;
    case MDB_VER_JET4:
        source->format_ = QStringLiteral("Jet 4 (Access 2000-2003)");
        break;
    default:
        source->format_ = QStringLiteral("ACE (Access 2007 o posterior)");
        break;
    }

    // Text arrives as UTF-8 whatever the environment says.
    qputenv("MDB_ICONV", "UTF-8");
    source->handle_ = std::make_unique<Handle>();
    const QByteArray nativePath = libmdbPath(path);
    if (nativePath.isEmpty()) {
        *error = QStringLiteral("libmdb no puede abrir «%1»: el nombre tiene caracteres que no admite la página de "
                                "códigos del sistema, y no tiene nombre corto (8.3). Copie el archivo a una carpeta "
                                "con un nombre más sencillo.")
                     .arg(path);
        return nullptr;
    }
    MdbHandle* mdb = mdb_open(nativePath.constData(), MDB_NOFLAGS);
    if (!mdb) {
        *error = QStringLiteral("libmdb no puede abrir «%1»: el archivo está truncado o dañado.").arg(path);
        return nullptr;
    }
    // From here on the handle belongs to the source, so each early return below closes it.
    source->handle_->mdb = mdb;

    // Tested before the catalog is read, so that a password is reported as such and not as a
    // damaged catalog.
    if (mdb->f->db_passwd[0] != '\0') {
        *error = QStringLiteral("«%1» está protegido con contraseña. Quite la contraseña en Access (Archivo > "
                                "Información > Descifrar base de datos) y vuelva a intentarlo.")
                     .arg(path);
        return nullptr;
    }

    // All kinds of objects are asked for, as system tables, queries and linked tables are needed
    // besides the user's tables.
    GPtrArray* catalog = mdb_read_catalog(mdb, MDB_ANY);
    // An Access catalog lists its own system tables. If none turns up, the catalog was not really
    // read, even if libmdb returned a list without complaint.
    bool systemTables = false;
    for (guint i = 0; catalog && i < catalog->len; ++i) {
        auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(catalog, i));
        systemTables = systemTables || (entry->object_type == MDB_TABLE && mdb_is_system_table(entry));
    }
    // A null catalog ends here as well, since the loop above then finds nothing; that is why the
    // loop below uses it without a test. The key from the header only chooses between the two
    // messages, and not for Jet 3.
    if (!systemTables) {
        *error = version != MDB_VER_JET3 && mdb->f->db_key != 0
                     ? QStringLiteral("«%1» está cifrado: su catálogo no se puede leer. Descífrelo en Access y "
                                      "vuelva a intentarlo.")
                           .arg(path)
                     : QStringLiteral("No se puede leer el catálogo de «%1»: el archivo está truncado, dañado o "
                                      "cifrado con contraseña.")
                           .arg(path);
        return nullptr;
    }

    // Queries and linked tables are kept by name alone; system tables and other objects such as
    // forms are passed over.
    for (guint i = 0; i < catalog->len; ++i) {
        auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(catalog, i));
        const QString name = catalogName(entry->object_name);
        if (entry->object_type == MDB_QUERY) {
            source->queries_.append(name);
            continue;
        }
        if (entry->object_type == MDB_LINKED_TABLE) {
            source->linked_.append(name);
            continue;
        }
        if (entry->object_type != MDB_TABLE || !mdb_is_user_table(entry))
            continue;
        MdbTableDef* def = mdb_read_table(entry);
        // One unreadable definition refuses the whole file, so that no table is left out
        // unnoticed. The definition may exist even though its columns could not be read, and is
        // then freed here.
        if (!def || !mdb_read_columns(def)) {
            if (def)
                mdb_free_tabledef(def);
            *error =
                QStringLiteral("No se puede leer la definición de la tabla «%1»: el archivo está truncado o dañado.")
                    .arg(name);
            return nullptr;
        }
        JetTable table;
        table.name = name;
        // The count the definition claims; it is not checked against the rows until readRows() has
        // gone through them.
        table.declaredRows = def->num_rows;
        for (guint c = 0; c < def->num_cols; ++c) {
            const auto* col = static_cast<MdbColumn*>(g_ptr_array_index(def->columns, c));
            // libmdb keeps a Decimal's precision in col_scale and its scale in col_prec.
            const bool decimal = col->col_type == MDB_NUMERIC;
            table.columns.push_back(
                {catalogName(col->name), col->col_type, decimal ? col->col_scale : 0, decimal ? col->col_prec : 0});
        }
        // Index type 1 is the primary key; its key columns count from 1. The call fills def->indices.
        mdb_read_indices(def);
        if (def->indices) {
            for (guint i = 0; i < def->num_idxs; ++i) {
                const auto* index = static_cast<MdbIndex*>(g_ptr_array_index(def->indices, i));
                // Only a key of a single column is recorded; one made of several columns leaves
                // primaryKey unset. A key_col_num of 1 is columns[0], and a number outside the
                // table's columns is ignored.
                if (index->index_type == 1 && index->num_keys == 1 && index->key_col_num[0] >= 1 &&
                    size_t(index->key_col_num[0]) <= table.columns.size())
                    table.primaryKey = table.columns[size_t(index->key_col_num[0] - 1)].name;
            }
        }
        // Only the catalog entry is kept; readRows() reads the definition anew for each pass.
        mdb_free_tabledef(def);
        // Both lists grow together and only for a table that was read completely, so that one
        // index serves both.
        source->tables_.push_back(std::move(table));
        source->handle_->entries.push_back(entry);
    }
    return source;
}

// Returns the name as the catalog spells it, or a null string. catalogQueryText() compares names
// exactly, so it needs this spelling.
QString JetSource::queryName(const QString& name) const {
    for (const QString& query : queries_) {
        if (query.compare(name, Qt::CaseInsensitive) == 0)
            return query;
    }
    return {};
}

namespace {

// The rows of a system table, each column's value as libmdb gives it in text; false where it cannot be read.
bool readCatalogTable(MdbHandle* mdb, const char* table, const std::vector<const char*>& columns,
                      const std::function<void(const std::vector<QString>&)>& onRow) {
    // libmdb takes the names as plain char pointers, hence the casts here and at the binding.
    MdbTableDef* def = mdb_read_table_by_name(mdb, const_cast<char*>(table), MDB_TABLE);
    if (!def)
        return false;
    const auto freeDef = qScopeGuard([def] { mdb_free_tabledef(def); });
    if (!mdb_read_columns(def))
        return false;
    // libmdb keeps pointers into these buffers and lengths once they are bound, so neither list
    // may be resized before the last row is read.
    std::vector<QByteArray> buffers(columns.size(), QByteArray(MDB_BIND_SIZE, '\0'));
    std::vector<int> lengths(columns.size(), 0);
    for (size_t c = 0; c < columns.size(); ++c) {
        // A negative result means that the table has no column of that name.
        if (mdb_bind_column_by_name(def, const_cast<char*>(columns[c]), buffers[c].data(), &lengths[c]) < 0)
            return false;
    }
    // Puts the reading position before the first row.
    mdb_rewind_table(def);
    std::vector<QString> values(columns.size());
    while (mdb_fetch_row(def)) {
        // Each fetch overwrites the buffers, so the values are copied out of them; the length is
        // clamped to keep the copy inside the buffer. The `values` list is reused too, so onRow
        // must copy what it wants to keep.
        for (size_t c = 0; c < columns.size(); ++c)
            values[c] = QString::fromUtf8(buffers[c].constData(), std::clamp(lengths[c], 0, int(MDB_BIND_SIZE)));
        onRow(values);
    }
    return true;
}

} // namespace

// Works in two passes: the first finds the query's Id in MSysObjects by its exact name, the second
// gathers the rows of MSysQueries that carry this Id. The pieces may come in any order, so the
// statement is put together only at the end.
std::optional<QString> JetSource::catalogQueryText(const QString& name, QString* error) const {
    MdbHandle* mdb = handle_->mdb;
    QString id;
    const bool objects =
        readCatalogTable(mdb, "MSysObjects", {"Id", "Name", "Type"}, [&](const std::vector<QString>& row) {
            // The values arrive as text, so the type is compared as a string as well.
            if (row[2] == QLatin1String("5") && row[1] == name)
                id = row[0];
        });
    if (!objects || id.isEmpty()) {
        *error = QStringLiteral("no se encuentra la consulta en el catálogo");
        return std::nullopt;
    }
    // Attributes: 3 its flags (2: DISTINCT), 5 a table, 6 a column, 8 the WHERE, 11 an ORDER BY term.
    bool distinct = false;
    QStringList columns, tables, order;
    QString where;
    const bool queries = readCatalogTable(
        mdb, "MSysQueries", {"ObjectId", "Attribute", "Expression", "Flag", "Name1"},
        [&](const std::vector<QString>& row) {
            // The table holds the rows of all queries together.
            if (row[0] != id)
                return;
            switch (row[1].toInt()) {
            case 3:
                // Only this bit counts: a flag of 2 or 3 gives DISTINCT, a flag of 1 does not.
                distinct = row[3].toInt() & 2;
                break;
            case 5:
                // The brackets keep a name with spaces or a reserved word in one piece.
                tables.append(QStringLiteral("[%1]").arg(row[4]));
                break;
            case 6:
                columns.append(row[2]);
                break;
            case 8:
                where = row[2];
                break;
            case 11:
                // Name1 holds "D" for a descending term; anything else leaves the term ascending.
                order.append(row[2] + (row[4] == QLatin1String("D") ? QStringLiteral(" DESC") : QString()));
                break;
            default:
                break;
            }
        });
    if (!queries) {
        *error = QStringLiteral("no se puede leer MSysQueries");
        return std::nullopt;
    }
    // For columns a and b, table T, condition a>1 and a descending term b, the result is SELECT
    // a,b FROM [T] WHERE a>1 ORDER BY b DESC. The three pieces go into one arg() call, so a
    // percent sign followed by a digit inside an expression is not taken for a place to fill.
    QString sql = QStringLiteral("SELECT %1%2 FROM %3 ")
                      .arg(distinct ? QStringLiteral("DISTINCT ") : QString(), columns.join(QLatin1Char(',')),
                           tables.join(QLatin1Char(',')));
    if (!where.isEmpty())
        sql += QStringLiteral("WHERE %1 ").arg(where);
    if (!order.isEmpty())
        sql += QStringLiteral("ORDER BY ") + order.join(QLatin1Char(','));
    // Without WHERE and ORDER BY a blank is left at the end.
    return sql.trimmed();
}

// Both ways give trimmed text, or nothing and a reason in *error. The reason is a lower-case
// fragment without the query's name, for the caller to build into its own message.
std::optional<QString> JetSource::queryText(const QString& name, QString* error) const {
#ifdef _WIN32
    return catalogQueryText(name, error);
#else
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("mdb-queries"));
    if (tool.isEmpty()) {
        *error = QStringLiteral("no se encontró la orden mdb-queries (paquete mdbtools)");
        return std::nullopt;
    }
    QProcess process;
    // The tool's own complaints go to this program's error output, so the standard output read
    // below holds the query's text alone.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(tool, {path_, name});
    // A tool that could not be started also ends here, because waiting for it fails at once. The
    // limit is 60 seconds, and kill() ends a tool that is still running after it.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        *error = QStringLiteral("mdb-queries no pudo leer la consulta");
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // An empty answer counts as a failure even though the tool reported success.
    if (text.isEmpty()) {
        *error = QStringLiteral("mdb-queries no devolvió el texto de la consulta");
        return std::nullopt;
    }
    return text;
#endif
}

// Calls onRow once per row with the values in the order of the definition, and stops when it
// returns false; *error is not set in that case. Rows already passed on are not taken back when a
// later one fails, so the caller must discard them. notes->textDigest is set only after the last
// row.
bool JetSource::readRows(const JetTable& table, const std::function<bool(std::vector<Value>&)>& onRow,
                         TableNotes* notes, QString* error) {
    // The table is found by its address, not by its name. For a copy the search runs to the end,
    // and at() throws instead of reading past the entries.
    const auto found = std::find_if(tables_.begin(), tables_.end(), [&](const JetTable& t) { return &t == &table; });
    MdbCatalogEntry* entry = handle_->entries.at(size_t(found - tables_.begin()));
    MdbHandle* mdb = handle_->mdb;

    MdbTableDef* def = mdb_read_table(entry);
    if (!def || !mdb_read_columns(def)) {
        if (def)
            mdb_free_tabledef(def);
        *error = QStringLiteral("No se puede leer la tabla «%1»: el archivo está truncado o dañado.").arg(table.name);
        return false;
    }
    // Frees the definition on each way out, including the returns from inside the row loop.
    const auto freeDef = qScopeGuard([def] { mdb_free_tabledef(def); });
    const guint columnCount = def->num_cols;
    const bool jet3 = mdb->f->jet_version == MDB_VER_JET3;
    // One counter per column of the dates that jetDateToIso() reports as rounded.
    notes->roundedSeconds.assign(columnCount, 0);
    // The text as stored, per column of the current row, for the digest that the store's text must match.
    TextDigest digest;
    std::vector<std::optional<QByteArray>> units(columnCount);

    // libmdb reads OLE blobs through a bound buffer; everything else is decoded from the row itself.
    std::vector<QByteArray> oleBuffers(columnCount);
    // The bound addresses stay in use during the whole reading, so the buffers must not be resized
    // after this. Columns are bound by number from 1, while the list counts from 0.
    for (guint c = 0; c < columnCount; ++c) {
        const auto* col = static_cast<MdbColumn*>(g_ptr_array_index(def->columns, c));
        if (col->col_type == MDB_OLE) {
            oleBuffers[c] = QByteArray(oleBufferSize, '\0');
            mdb_bind_column(def, int(c) + 1, oleBuffers[c].data(), nullptr);
        }
    }

    const auto fail = [&](const QString& columnName, const QString& what) {
        *error = QStringLiteral("Tabla «%1», columna «%2»: %3").arg(table.name, columnName, what);
        return false;
    };

    std::vector<MdbField> fields(columnCount);
    std::vector<Value> values(columnCount);
    // Counts the rows finished so far, so messages name the current one as rows + 1.
    quint64 rows = 0;
    mdb_rewind_table(def);
    while (mdb_fetch_row(def)) {
        // mdb_fetch_row has just read row cur_row - 1 of the page in pg_buf; cracking it again gives the null
        // flags, which its bound strings cannot tell from empty text.
        int start = 0;
        size_t length = 0;
        // A cur_row of 0 would ask for row -1. The offset still carries its flags, which are
        // masked off before use, and a row that gives fewer fields than the table has columns is
        // taken as damaged.
        if (def->cur_row == 0 || mdb_find_row(mdb, int(def->cur_row) - 1, &start, &length) != 0 ||
            mdb_crack_row(def, start & offsetMask, length, fields.data()) < int(columnCount)) {
            *error = QStringLiteral("Tabla «%1»: no se puede leer la fila %2; el archivo está dañado.")
                         .arg(table.name)
                         .arg(rows + 1);
            return false;
        }
        // The fields need not come in the order of the columns; colnum says where each one
        // belongs. It is read from the file's data, so its range is tested before it is used as an
        // index.
        for (guint f = 0; f < columnCount; ++f) {
            const MdbField& field = fields[f];
            if (field.colnum < 0 || guint(field.colnum) >= columnCount)
                return fail(QString::number(field.colnum), QStringLiteral("columna fuera de la definición"));
            auto* col = static_cast<MdbColumn*>(g_ptr_array_index(def->columns, field.colnum));
            const QString columnName = catalogName(col->name);
            Value& value = values[size_t(field.colnum)];
            std::optional<QByteArray>& stored = units[size_t(field.colnum)];
            // Without this a null would keep the previous row's text and enter the digest as that
            // text.
            stored.reset();
            // This pointer may be used only after needs() has confirmed that the bytes lie within
            // the page.
            const unsigned char* at = mdb->pg_buf + field.start;
            if (col->col_type == MDB_BOOL) {
                value = Value::fromInteger(field.is_null ? 0 : 1); // a Yes/No lives in the null bitmap
                continue;
            }
            if (field.is_null) {
                value = Value::null();
                continue;
            }
            // Tells whether the field has that many bytes and they end inside the page. On a page
            // of 4096 bytes, 8 bytes from 4088 just fit, while 8 bytes from 4090 would end at 4098
            // and are refused.
            const auto needs = [&](int bytes) {
                return field.siz >= bytes && field.start >= 0 && field.start + bytes <= int(mdb->fmt->pg_size);
            };
            switch (col->col_type) {
            case MDB_BYTE:
                if (!needs(1))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                value = Value::fromInteger(at[0]);
                break;
            case MDB_INT:
                if (!needs(2))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                // Read as signed: the bytes FF FF give -1. A Byte column above has no sign and
                // runs from 0 to 255.
                value = Value::fromInteger(qFromLittleEndian<qint16>(at));
                break;
            case MDB_LONGINT:
                if (!needs(4))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                value = Value::fromInteger(qFromLittleEndian<qint32>(at));
                break;
            case MDB_MONEY:
                if (!needs(8))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                // The amount goes on as text, because a double cannot hold every 64-bit integer
                // exactly.
                value = Value::fromText(currencyToDecimal(qFromLittleEndian<qint64>(at)));
                break;
            case MDB_FLOAT: {
                if (!needs(4))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                float single = 0;
                // Copied rather than read through a float pointer, since a field may start at any
                // address; the same holds for the 8-byte values below.
                std::memcpy(&single, at, sizeof single);
                value = Value::fromReal(singleToDouble(single));
                break;
            }
            case MDB_DOUBLE: {
                if (!needs(8))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                double real = 0;
                std::memcpy(&real, at, sizeof real);
                value = Value::fromReal(real);
                break;
            }
            case MDB_DATETIME: {
                if (!needs(8))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                double days = 0;
                std::memcpy(&days, at, sizeof days);
                bool rounded = false;
                const QString iso = jetDateToIso(days, &rounded);
                // An empty text is how jetDateToIso() reports a date it cannot express.
                if (iso.isEmpty())
                    return fail(columnName, QStringLiteral("fecha fuera del intervalo de Access, años 100 a 9999 "
                                                           "(fila %1)")
                                                .arg(rows + 1));
                notes->roundedSeconds[size_t(field.colnum)] += rounded ? 1 : 0;
                value = Value::fromText(iso);
                break;
            }
            case MDB_NUMERIC: {
                if (!needs(17))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                // As in open(), col_prec is the scale and col_scale the precision. A number that
                // decimalFitsInteger() accepts is stored as an integer and any other as text, so
                // the choice depends on the column and not on the single value.
                const QString text = decimalToText(at, col->col_prec);
                if (decimalFitsInteger(col->col_scale, col->col_prec))
                    value = Value::fromInteger(text.toLongLong());
                else
                    value = Value::fromText(text);
                break;
            }
            case MDB_REPID:
                if (!needs(16))
                    return fail(columnName, QStringLiteral("valor incompleto"));
                value = Value::fromText(guidToText(at));
                break;
            case MDB_BINARY:
                value = Value::fromBlob(field.siz > 0 && needs(field.siz)
                                            ? QByteArray(reinterpret_cast<const char*>(at), field.siz)
                                            : QByteArray());
                break;
            case MDB_TEXT:
                // Empty text is a value of its own here: the stored units become an empty array
                // rather than nothing, so that the digest can tell it from a null.
                if (field.siz <= 0) {
                    value = Value::fromText(QByteArray(""));
                    stored = QByteArray();
                } else if (jet3) {
                    // Jet 3 text is not UTF-16, so libmdb converts it. The stored units stay
                    // unset, as no digest is made for Jet 3.
                    value = Value::fromText(
                        takeString(mdb_col_to_string(mdb, mdb->pg_buf, field.start, MDB_TEXT, field.siz)));
                } else if (!needs(field.siz) || !utf16Text(QByteArrayView(at, field.siz), value, stored)) {
                    return fail(columnName, QStringLiteral("texto UTF-16 no válido (fila %1)").arg(rows + 1));
                }
                break;
            case MDB_MEMO: {
                // A field too short for the memo's header is taken as empty text, not as null.
                if (field.siz < MDB_MEMO_OVERHEAD || !needs(MDB_MEMO_OVERHEAD)) {
                    value = Value::fromText(QByteArray(""));
                    stored = QByteArray();
                    break;
                }
                if (!jet3) {
                    // The field may hold the text or only the address of it; memoBytes() follows
                    // either and gives the whole text or nothing.
                    const std::optional<QByteArray> raw = memoBytes(mdb, at, field.siz);
                    if (!raw)
                        return fail(
                            columnName,
                            QStringLiteral("no se puede leer el memo (fila %1); el archivo está dañado").arg(rows + 1));
                    if (!utf16Text(*raw, value, stored))
                        return fail(columnName, QStringLiteral("texto UTF-16 no válido (fila %1)").arg(rows + 1));
                    break;
                }
                // Room for the longest UTF-8 the memo's bytes can turn into.
                const quint32 memoLength = qFromLittleEndian<quint32>(at) & 0x3fffffff;
                // A memo of 100000 bytes gets room for 300064; a short one keeps the usual size.
                const size_t room = std::max<size_t>(defaultBindSize, 3 * size_t(memoLength) + 64);
                mdb_set_bind_size(mdb, room);
                QByteArray text = takeString(mdb_col_to_string(mdb, mdb->pg_buf, field.start, MDB_MEMO, field.siz));
                // Put back at once, so that the larger size does not apply to the columns and rows
                // that follow.
                mdb_set_bind_size(mdb, defaultBindSize);
                // Text that fills the room up to its terminating zero may have been cut off, so it
                // is refused.
                if (size_t(text.size()) + 1 >= room)
                    return fail(columnName,
                                QStringLiteral("memo demasiado largo para leerlo entero (fila %1)").arg(rows + 1));
                value = Value::fromText(std::move(text));
                break;
            }
            case MDB_OLE: {
                // As with memos, a field shorter than its header holds no data and gives an empty
                // blob.
                if (field.siz < MDB_MEMO_OVERHEAD) {
                    value = Value::fromBlob({});
                    break;
                }
                size_t blobSize = 0;
                void* blob = mdb_ole_read_full(mdb, col, &blobSize);
                value = Value::fromBlob(QByteArray(static_cast<const char*>(blob), qsizetype(blobSize)));
                // The array has its own copy, and libmdb leaves its buffer for the caller to free.
                free(blob);
                break;
            }
            default:
                // An unknown type stops the table instead of being stored as null, which would
                // lose data silently.
                return fail(columnName,
                            QStringLiteral("libmdb no sabe leer este tipo de columna (código %1)").arg(col->col_type));
            }
        }
        // The digest takes the text columns in the order of the definition, whatever order the
        // fields had in the row. Nulls are added as well, so that a null and an empty text give
        // different digests.
        for (guint c = 0; c < columnCount && !jet3; ++c) {
            if (!isJetText(static_cast<MdbColumn*>(g_ptr_array_index(def->columns, c))->col_type))
                continue;
            if (units[c])
                digest.addUtf16(*units[c]);
            else
                digest.addNull();
        }
        ++rows;
        // The callback may change the values or move them out, since the next row assigns them
        // again. The digest is not affected, as it has already taken this row's text.
        if (!onRow(values))
            return false;
    }
    // An empty array tells the caller that there is no digest to compare for Jet 3.
    notes->textDigest = jet3 ? QByteArray() : digest.result();
    // libmdb can stop early at a damaged page without reporting it, so the count is what reveals
    // missing rows. It must match exactly; surplus rows fail as well.
    if (rows != def->num_rows) {
        *error = QStringLiteral("La tabla «%1» declara %2 filas, pero solo se pudieron leer %3: el archivo está "
                                "truncado o dañado.")
                     .arg(table.name)
                     .arg(def->num_rows)
                     .arg(rows);
        return false;
    }
    return true;
}

} // namespace vesk::convert
