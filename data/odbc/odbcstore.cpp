/*
 * Gives the program's client store over an ODBC source, either an Access file or a connection
 * string, by way of a helper program reached through a channel. Opening finds the helper and
 * driver, connects, then checks the view VESK (when duplicates are wanted) and the table CLIENTES;
 * what it learns of their columns and key is kept in shape_, from which the later SQL is built.
 * Reading VESK goes through a row reader with its own connection on the same channel, while the
 * checks, counts and writes use the store's connection. A successful open() must therefore come
 * before reads and writes, and close() stops the channel that they share.
 */
#include "data/odbc/odbcstore.h"

#include "data/odbc/driverstatus.h"

#include "data/names.h"
#include "data/outcome.h"
#include "data/rowblock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace vesk::data {

namespace {

// ODBC's SQL data types that the program tells apart.
constexpr std::int16_t SQL_NUMERIC = 2, SQL_DECIMAL = 3, SQL_INTEGER = 4, SQL_SMALLINT = 5, SQL_REAL = 7,
                       SQL_BIGINT = -5, SQL_TINYINT = -6, SQL_BIT = -7;

// Tells the column types that hold whole numbers, so that changeCode() can refuse a fraction
// before it reaches the driver.
bool isIntegerType(std::int16_t type) {
    return type == SQL_INTEGER || type == SQL_SMALLINT || type == SQL_BIGINT || type == SQL_TINYINT || type == SQL_BIT;
}

// A connection string's keywords and values, values unbraced ("{a;b}" is a;b, "}}" inside braces is one "}").
QList<std::pair<QString, QString>> attributes(const QString& connectionString) {
    // Pairs stay in the order of the string, and a repeated keyword stays repeated. For
    // "Driver={a;b};DBQ= x.mdb" the result is (Driver, a;b), (DBQ, x.mdb): an unbraced value is
    // trimmed, a braced one is kept to the letter.
    QList<std::pair<QString, QString>> out;
    qsizetype at = 0;
    const qsizetype n = connectionString.size();
    while (at < n) {
        const qsizetype equals = connectionString.indexOf(QLatin1Char('='), at);
        if (equals < 0)
            break;
        const QString key = connectionString.mid(at, equals - at).trimmed();
        QString value;
        at = equals + 1;
        if (at < n && connectionString[at] == QLatin1Char('{')) {
            for (++at; at < n; ++at) {
                if (connectionString[at] == QLatin1Char('}')) {
                    // A doubled brace is one character of the value, so the loop goes on; a single
                    // one ends the value. "{a}}b}" gives a}b. Without the look ahead, the value
                    // would end at a, and the rest would be skipped.
                    if (at + 1 < n && connectionString[at + 1] == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        ++at;
                        continue;
                    }
                    ++at;
                    break;
                }
                value += connectionString[at];
            }
            // Whatever stands between the closing brace and the next semicolon is passed over. A
            // brace that is not closed takes the rest of the string as its value, and at is then
            // already n.
            const qsizetype semicolon = connectionString.indexOf(QLatin1Char(';'), at);
            at = semicolon < 0 ? n : semicolon + 1;
        } else {
            const qsizetype semicolon = connectionString.indexOf(QLatin1Char(';'), at);
            value = connectionString.mid(at, semicolon < 0 ? -1 : semicolon - at).trimmed();
            at = semicolon < 0 ? n : semicolon + 1;
        }
        if (!key.isEmpty())
            out.append({key, value});
    }
    return out;
}

// Goes through the parsed attributes instead of searching the text, so that a keyword inside a
// value, as in "DBQ={C:\timeout=1.db}", does not count as one.
bool hasAttribute(const QString& connectionString, const char* keyword) {
    const QList<std::pair<QString, QString>> all = attributes(connectionString);
    return std::any_of(all.begin(), all.end(), [&](const std::pair<QString, QString>& attribute) {
        return attribute.first.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
    });
}

// How long a write waits for another program's lock, as on the program's own stores.
constexpr int lockWaitMs = 5000;

// The inverse of what attributes() does to a value: plain values stay as they are, and one with a
// semicolon or a brace is wrapped, with its closing braces doubled. "a;b" becomes "{a;b}" and
// "a}b" becomes "{a}}b}". Without it, a path with a semicolon would be cut in two in a connection
// string.
QString braced(const QString& value) {
    if (!value.contains(QLatin1Char(';')) && !value.contains(QLatin1Char('{')) && !value.contains(QLatin1Char('}')))
        return value;
    QString inner = value;
    inner.replace(QLatin1String("}"), QLatin1String("}}"));
    return QLatin1Char('{') + inner + QLatin1Char('}');
}

// A decimal column's text as the number it is, where a double holds it.
odbc::wire::Value numberOf(odbc::wire::Value value) {
    // The conversion follows the C locale, with a point for decimals, whatever the system's
    // language: "12.50" becomes 12.5. Text that is not a number, and values of other types, come
    // back unchanged.
    if (const auto* text = std::get_if<std::string>(&value)) {
        bool ok = false;
        const double number = QString::fromStdString(*text).toDouble(&ok);
        if (ok)
            return number;
    }
    return value;
}

void addValue(RowBlock& block, const odbc::wire::Value& value) {
    // The cases are positions in the variant odbc::wire::Value: 1 integer, 2 real, 3 text, 4
    // bytes. They have to follow the order of its declaration, because std::get throws if the case
    // and the type disagree. Position 0 falls to the default and is stored as null.
    switch (value.index()) {
    case 1:
        return block.addInteger(std::get<std::int64_t>(value));
    case 2:
        return block.addReal(std::get<double>(value));
    case 3: {
        const std::string& text = std::get<std::string>(value);
        return block.addText(QByteArrayView(text.data(), qsizetype(text.size())));
    }
    case 4: {
        const std::string& bytes = std::get<odbc::wire::Bytes>(value).bytes;
        return block.addBlob(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    }
    default:
        return block.addNull();
    }
}

// Whether a 32-bit helper is there besides the native one (on 64-bit Windows), for drivers of 32 bits only.
bool thirtyTwoBitHelper() {
    const QString program = odbc::Channel::program(true);
    // Where there is one helper, both calls give the same path, and a second attempt would repeat
    // the first.
    return program != odbc::Channel::program(false) && QFileInfo(program).isFile();
}

} // namespace

// Shared by writable(), which refuses before a write starts, and finished(), which puts this
// message on a refusal that comes from the driver, so that the user reads the same words in both
// cases.
Status OdbcStore::readOnlyRefusal() {
    return {Status::Code::ReadOnly,
            QStringLiteral("La base de datos es de solo lectura (el archivo, su carpeta o el origen de datos no "
                           "permiten cambios): no se ha hecho ningún cambio.")};
}

namespace {

// One pass over VESK on a connection of its own, in blocks of rows asked of the helper.
class OdbcRowReader : public RowReader {
public:
    OdbcRowReader(std::shared_ptr<odbc::Channel> channel, bool hasKey, bool codeIsDecimal)
        : connection_(std::move(channel))
        , hasKey_(hasKey)
        , codeIsDecimal_(codeIsDecimal) {}

    // A pass left before its end still has its statement open, so it is closed here. done_ is set
    // when the rows run out or when a call fails.
    ~OdbcRowReader() override {
        if (!done_)
            connection_.close(statement_);
    }

    // Connects and keeps the query without running it. A query the driver rejects is thus reported
    // by the first read(), not here.
    Status start(const QString& connectionString, const QString& select) {
        if (Status status = connection_.connect(connectionString); !status.ok())
            return status;
        statement_ = connection_.newStatement();
        select_ = select;
        return {};
    }

    // Fills the block until it has maxRows rows, the time budget is spent or the rows run out.
    // done tells the caller whether to come back. After a failure done_ stays set, so a further
    // call gives no rows and reports the end instead of running the query again.
    Status read(RowBlock& block, int maxRows, qint64 budgetNs, bool& done) override {
        QElapsedTimer clock;
        clock.start();
        done = done_;
        const int width = hasKey_ ? 4 : 3;
        int got = 0;
        // The query runs here, on the reading thread, not the window's: a driver may work out the whole result
        // before it gives the first row (SQLite's does).
        if (!executed_ && !done_) {
            // Set before the query runs, so that the query is sent once however it ends.
            executed_ = true;
            odbc::Result result;
            if (Status status = connection_.execute(statement_, select_, {}, result); !status.ok()) {
                done_ = true;
                return status;
            }
        }
        while (!done_ && got < maxRows) {
            // Cancelling is noticed here, between one request to the helper and the next; a query
            // or fetch under way is waited for.
            if (cancelled_)
                return outcome::cancelled();
            values_.clear();
            // Rows are asked for in requests of at most 512, and not more than the block still
            // lacks: for maxRows = 1300 they are 512, 512 and 276. Smaller requests let the cancel
            // and budget checks come round more often.
            const int ask = std::min(maxRows - got, got == 0 && maxRows <= 64 ? maxRows : 512);
            if (Status status = connection_.fetch(statement_, std::uint32_t(ask), values_, done_); !status.ok()) {
                done_ = true;
                return status;
            }
            // The values come as one flat list, width per row. The bound leaves out an incomplete
            // row at the end instead of reading past it.
            for (std::size_t at = 0; at + width <= values_.size(); at += width) {
                // The block takes four values per row, key first. A view without a key gets a null
                // in that place, so that code, name and state keep their positions.
                if (!hasKey_)
                    block.addNull();
                for (int column = 0; column < width; ++column) {
                    // The code is the second column after a key and the first without one. It
                    // alone is turned from decimal text into a number; a name such as "007" stays
                    // text.
                    const bool code = column == (hasKey_ ? 1 : 0);
                    addValue(block, code && codeIsDecimal_ ? numberOf(values_[at + column]) : values_[at + column]);
                }
                ++got;
            }
            // Looked at after a request is complete, so a call brings at least one request's rows
            // even with a tiny budget, and the pass moves on. A budget of zero or less means no
            // limit.
            if (budgetNs > 0 && clock.nsecsElapsed() > budgetNs)
                break;
        }
        done = done_;
        return {};
    }

    void cancel() override { cancelled_ = true; }

private:
    odbc::Connection connection_;
    std::uint32_t statement_ = 0;
    bool hasKey_;
    bool codeIsDecimal_;
    QString select_;
    bool executed_ = false;
    bool done_ = false;
    // Atomic because cancel() may be called from another thread while read() is running.
    std::atomic<bool> cancelled_{false};
    odbc::Values values_;
};

} // namespace

// Looks at the first keyword alone. "DSN=ventas" is a connection string; "C:\datos\a=b.mdb" has an
// equals sign too, but what precedes it is no ODBC keyword, so it is taken for a file.
bool odbc::isConnectionString(const QString& databaseName) {
    const qsizetype equals = databaseName.indexOf(QLatin1Char('='));
    if (equals < 0)
        return false;
    const QString keyword = databaseName.left(equals).trimmed();
    for (const char* odbcKeyword : {"DSN", "FILEDSN", "DRIVER"})
        if (keyword.compare(QLatin1String(odbcKeyword), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Leaves out the password's keywords and puts the rest together again, braced where needed:
// "DSN=ventas;UID=caja;PWD=x" shows as "DSN=ventas;UID=caja".
QString odbc::displayName(const QString& connectionString) {
    QStringList parts;
    for (const auto& [key, value] : attributes(connectionString)) {
        if (key.compare(QLatin1String("PWD"), Qt::CaseInsensitive) == 0 ||
            key.compare(QLatin1String("PASSWORD"), Qt::CaseInsensitive) == 0)
            continue;
        parts << key + QLatin1Char('=') + braced(value);
    }
    return parts.join(QLatin1Char(';'));
}

// Gives the file behind a connection string, or an empty string where none can be told. DBQ
// decides at once. For DATABASE the whole string is read first, since a server's keyword may come
// after it: "Database=clientes.db" gives clientes.db, "Database=clientes.db;Server=s" gives
// nothing, and neither does "Database=ventas", which has no folder or extension.
QString OdbcStore::namedFile(const QString& connectionString) {
    QString database;
    bool server = false;
    for (const auto& [key, value] : attributes(connectionString)) {
        const auto is = [&](const char* name) { return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
        if (is("DBQ"))
            return value;
        if (is("DATABASE"))
            database = value;
        server =
            server || is("SERVER") || is("SERVERNAME") || is("HOST") || is("HOSTNAME") || is("ADDRESS") || is("PORT");
    }
    // DATABASE is a file for a driver of files (SQLite's: a path, or a name with an extension), and the name of a
    // database for a server's.
    if (server || database.isEmpty())
        return {};
    if (database.contains(QLatin1Char('/')) || database.contains(QLatin1Char('\\')) ||
        !QFileInfo(database).suffix().isEmpty())
        return database;
    return {};
}

// accessFile_ is worked out from the member, as the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so databaseName_ has to be declared before
// accessFile_.
OdbcStore::OdbcStore(QString databaseName)
    : databaseName_(std::move(databaseName))
    , accessFile_(!odbc::isConnectionString(databaseName_)) {}

OdbcStore::~OdbcStore() {
    close();
}

// The order matters: checkView() records the view's columns, and checkClients() looks for the key
// among them. The first failure skips the remaining steps and closes everything, so a store that
// failed to open is not left half connected.
Status OdbcStore::open(Source source) {
    close();
    source_ = source;
    Status status = connect();
    if (status.ok() && source == Source::Duplicates)
        status = checkView();
    if (status.ok())
        status = checkClients();
    if (status.ok() && source == Source::Duplicates && file_.isEmpty())
        status = checkTableJournal();
    if (!status.ok())
        close();
    return status;
}

// The connection is let go before the channel it speaks through is stopped. Readers from
// readDuplicates() share this channel, so closing the store ends their access too, even though
// their pointer keeps the object alive.
void OdbcStore::close() {
    journal_.reset();
    connection_.reset();
    if (channel_)
        channel_->stop();
    channel_.reset();
}

bool OdbcStore::isOpen() const {
    return connection_ && connection_->isConnected();
}

// Uses the helper already running, if there is one, and thirtyTwoBit then has no effect:
// accessConnectionString() leaves in channel_ the helper in which it found the driver. When the
// first connection fails the helper is stopped and dropped, so that connect() can try again with
// the other one.
Status OdbcStore::connectThrough(bool thirtyTwoBit, const QString& connectionString) {
    if (!channel_) {
        auto channel = std::make_shared<odbc::Channel>();
        if (Status status = channel->start(odbc::Channel::program(thirtyTwoBit)); !status.ok())
            return status;
        channel_ = std::move(channel);
    }
    connection_ = std::make_unique<odbc::Connection>(channel_);
    if (Status status = connection_->connect(connectionString); !status.ok()) {
        connection_.reset();
        channel_->stop();
        channel_.reset();
        return status;
    }
    connectionString_ = connectionString;
    // SQLite's driver waits for another program's lock for 100 seconds unless told otherwise: as long as the program
    // waits on its own stores instead. A write meets the lock twice, as it begins the transaction and as it runs.
    if (connection_->info().driver.contains(QLatin1String("sqlite"), Qt::CaseInsensitive) &&
        !hasAttribute(connectionString, "TIMEOUT")) {
        // The driver's name is known once connected, so the connection is made a second time with
        // the timeout added. Two waits of 2500 ms make up the 5000 of lockWaitMs. The longer
        // string is kept in connectionString_, and readers opened later get the same timeout.
        connectionString_ = connectionString + QStringLiteral(";Timeout=%1").arg(lockWaitMs / 2);
        connection_ = std::make_unique<odbc::Connection>(channel_);
        if (Status status = connection_->connect(connectionString_); !status.ok()) {
            connection_.reset();
            return status;
        }
    }
    // The driver can add a reason for being read-only, but does not take away the one connect()
    // found in the file or its folder.
    readOnly_ = readOnly_ || connection_->info().readOnly;
    return {};
}

// Asks the native helper for its list of drivers, then the 32-bit one if it exists, and takes the
// first driver whose name mentions the wanted extension. On success the helper stays running in
// channel_, because the driver may exist for that helper's bits alone. A helper without a fitting
// driver is stopped.
Status OdbcStore::accessConnectionString(QString& connectionString, bool& thirtyTwoBit) {
    QFile file(databaseName_);
    if (!file.open(QIODevice::ReadOnly))
        return {Status::Code::Engine, QStringLiteral("No se puede leer el archivo."), file.errorString()};
    // The engine's name at byte 4: "Standard Jet DB" (.mdb) or "Standard ACE DB" (.accdb), which only ACE opens.
    const bool ace = file.read(19).mid(4).startsWith("Standard ACE DB");
    const QLatin1StringView wanted = ace ? QLatin1StringView("*.accdb") : QLatin1StringView("*.mdb");
    const int tries = thirtyTwoBitHelper() ? 2 : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        thirtyTwoBit = attempt == 1;
        auto channel = std::make_shared<odbc::Channel>();
        if (Status status = channel->start(odbc::Channel::program(thirtyTwoBit)); !status.ok())
            return status;
        std::string reply;
        std::vector<odbc::wire::Diagnostic> diagnostics;
        if (Status status =
                channel->call(odbc::wire::Writer(std::uint8_t(odbc::wire::Request::Drivers)), reply, diagnostics);
            !status.ok()) {
            channel->stop();
            return diagnostics.empty() ? status : odbc::driverStatus(diagnostics, {});
        }
        odbc::wire::Reader reader(reply);
        // The reply is a count followed by that many names. reader.ok() ends the loop if the reply
        // is shorter than its count says.
        for (std::uint32_t n = reader.u32(); reader.ok() && n > 0; --n) {
            const QString driver = odbc::toQString(reader.text());
            if (!driver.contains(wanted, Qt::CaseInsensitive))
                continue;
            // Both values go in through one arg() call, so a "%2" that happens to be in the
            // driver's name is not taken for a place to fill. The path is made absolute so that it
            // does not depend on the folder the helper runs in.
            connectionString =
                QStringLiteral("Driver={%1};DBQ=%2;")
                    .arg(driver, braced(QDir::toNativeSeparators(QFileInfo(databaseName_).absoluteFilePath())));
            if (readOnly_)
                connectionString += QStringLiteral("ReadOnly=1;");
            channel_ = std::move(channel);
            return {};
        }
        channel->stop();
    }
    return {
        Status::Code::AccessFile,
        QStringLiteral("El archivo es una base de datos de Access, y este equipo no tiene el controlador ODBC de "
                       "Access que la abre. Instale el «Microsoft Access Database Engine» (el controlador «Microsoft "
                       "Access Driver (*.mdb, *.accdb)») de los mismos bits que Office, o conviértala con "
                       "vesk-importar: cámbiele el nombre (por ejemplo, a clientes-access.mdb) y ejecute: "
                       "vesk-importar clientes-access.mdb clientes.mdb")};
}

// Checks the file, if one is named, and then connects. readOnly_ has to be settled before
// accessConnectionString(), which adds ReadOnly=1 according to it.
Status OdbcStore::connect() {
    readOnly_ = false;
    const QString file = accessFile_ ? databaseName_ : namedFile(databaseName_);
    file_ = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath();
    if (!file.isEmpty()) {
        // Some drivers make a missing file: none is ever given one.
        const QFileInfo info(file);
        if (!info.exists())
            return {Status::Code::NoFile,
                    QStringLiteral("No existe el archivo %1.").arg(QDir::toNativeSeparators(info.absoluteFilePath()))};
        if (!info.isFile())
            return {Status::Code::NotDatabase,
                    QStringLiteral("%1 no es un archivo.").arg(QDir::toNativeSeparators(info.absoluteFilePath()))};
        // The folder counts as well as the file, because engines such as SQLite create a journal
        // next to the database while they write.
        readOnly_ = !info.isWritable() || !QFileInfo(info.absolutePath()).isWritable();
    }
    if (accessFile_) {
        QString connectionString;
        bool thirtyTwoBit = false;
        if (Status status = accessConnectionString(connectionString, thirtyTwoBit); !status.ok())
            return status;
        return connectThrough(thirtyTwoBit, connectionString);
    }
    Status status = connectThrough(false, databaseName_);
    // A data source or driver of 32 bits only is reached through the 32-bit helper, where there is one.
    if (status.code() == Status::Code::NotDatabase && thirtyTwoBitHelper()) {
        // The second answer counts if it connected or failed for some other reason, such as a
        // lock, since the data source was then found. If it is NotDatabase again, the native
        // helper's status is returned.
        if (Status second = connectThrough(true, databaseName_);
            second.ok() || second.code() != Status::Code::NotDatabase)
            return second;
    }
    return status;
}

// The condition 1 = 0 lets no row through, so the driver describes the columns without handing
// over data. A general engine error is reported as a missing source, with the driver's own words
// kept in the detail.
Status OdbcStore::describe(QLatin1StringView source, std::vector<odbc::wire::Column>& columns) {
    const std::uint32_t statement = connection_->newStatement();
    odbc::Result result;
    const Status status = connection_->execute(
        statement, QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(connection_->quoted(source)), {}, result);
    connection_->close(statement);
    // A source the driver cannot read for a reason of its own (a lock, a damaged file) is not a missing one.
    if (!status.ok() && status.code() != Status::Code::Engine && status.code() != Status::Code::MissingSource)
        return status;
    if (!status.ok()) {
        const Status missing = outcome::missingSource(source);
        return {missing.code(), missing.message(), status.detail()};
    }
    columns = result.columns;
    return {};
}

Status OdbcStore::checkView() {
    std::vector<odbc::wire::Column> columns;
    if (Status status = describe(VESK, columns); !status.ok())
        return status;
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES})
        if (odbc::columnIndex(columns, field) < 0)
            return outcome::missingField(VESK, field);
    viewColumns_.clear();
    // Kept for checkClients(), which compares these names with the table's key.
    for (const odbc::wire::Column& column : columns)
        viewColumns_ << odbc::toQString(column.name);
    return {};
}

// Looks for one column that tells records apart, from the surest source to the least: the driver's
// row identifier, a unique index, a COUNTER column, SQLite's rowid. Drivers may lack some of these
// catalogue calls, so an error moves on to the next source; a lost connection alone ends the
// search. An ok status with an empty key means that none was found.
Status OdbcStore::uniqueKey(QString& key) {
    const auto catalogRows = [this](odbc::wire::CatalogCall call, std::vector<odbc::wire::Column>& columns,
                                    odbc::Values& values) {
        const std::uint32_t statement = connection_->newStatement();
        odbc::Result result;
        Status status = connection_->catalog(statement, call, CLIENTES, result);
        if (status.ok())
            status = connection_->fetchAll(statement, values);
        connection_->close(statement);
        columns = result.columns;
        return status;
    };
    const auto text = [](const odbc::wire::Value& value) {
        return value.index() == 3 ? odbc::toQString(std::get<std::string>(value)) : QString();
    };
    const auto integer = [](const odbc::wire::Value& value) {
        return value.index() == 1 ? std::get<std::int64_t>(value) : std::int64_t(-1);
    };
    std::vector<odbc::wire::Column> columns;
    odbc::Values values;
    // The driver's best row identifier, where it is one column (COLUMN_NAME is the second).
    if (Status status = catalogRows(odbc::wire::CatalogCall::BestRowid, columns, values);
        status.code() == Status::Code::ConnectionLost)
        return status;
    else if (status.ok() && columns.size() >= 2 && values.size() == columns.size()) {
        // As many values as columns means exactly one row. An identifier of two columns gives two
        // rows and is passed over, since neither column is enough by itself.
        key = text(values[1]);
        if (!key.isEmpty())
            return {};
    }
    // A unique index of one column (NON_UNIQUE 4th, INDEX_NAME 6th, TYPE 7th, COLUMN_NAME 9th).
    values.clear();
    if (Status status = catalogRows(odbc::wire::CatalogCall::UniqueIndexes, columns, values);
        status.code() == Status::Code::ConnectionLost)
        return status;
    else if (status.ok() && columns.size() >= 9) {
        QHash<QString, QStringList> indexes;
        QStringList order;
        for (std::size_t at = 0; at + columns.size() <= values.size(); at += columns.size()) {
            // Keeps the rows of unique indexes. A value that is not an integer reads as -1, so an
            // unknown NON_UNIQUE is left out. TYPE 0 is a row of statistics about the table and
            // names no index column.
            if (integer(values[at + 3]) != 0 || integer(values[at + 6]) == 0)
                continue;
            const QString index = text(values[at + 5]);
            if (!indexes.contains(index))
                order << index;
            // An index has one row per column, so its columns are gathered before judging it. With
            // index A on X and Y and index B on Z, A has two columns and is skipped, and Z becomes
            // the key. order keeps the driver's sequence, which a QHash would lose.
            indexes[index] << text(values[at + 8]);
        }
        for (const QString& index : order)
            if (indexes[index].size() == 1 && !indexes[index].front().isEmpty()) {
                key = indexes[index].front();
                return {};
            }
    }
    // An AutoNumber column (TYPE_NAME COUNTER, 6th; COLUMN_NAME 4th).
    values.clear();
    if (Status status = catalogRows(odbc::wire::CatalogCall::Columns, columns, values);
        status.code() == Status::Code::ConnectionLost)
        return status;
    else if (status.ok() && columns.size() >= 6)
        for (std::size_t at = 0; at + columns.size() <= values.size(); at += columns.size())
            if (text(values[at + 5]).compare(QLatin1String("COUNTER"), Qt::CaseInsensitive) == 0) {
                key = text(values[at + 3]);
                return {};
            }
    // SQLite's rowid, where the driver does not name it.
    if (isSqlite())
        key = ROWID;
    return {};
}

// Checks the table's columns and fills shape_ afresh. Names are taken as the driver spells them
// and stored quoted, ready to be put into SQL.
Status OdbcStore::checkClients() {
    std::vector<odbc::wire::Column> columns;
    if (Status status = describe(CLIENTES, columns); !status.ok())
        return status;
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES})
        if (odbc::columnIndex(columns, field) < 0)
            return outcome::missingField(CLIENTES, field);
    const odbc::wire::Column& code = columns[std::size_t(odbc::columnIndex(columns, CLICOD))];
    const auto named = [&](QLatin1StringView field) {
        return connection_->quoted(odbc::toQString(columns[std::size_t(odbc::columnIndex(columns, field))].name));
    };
    shape_ = {};
    shape_.clients = connection_->quoted(CLIENTES);
    shape_.code = named(CLICOD);
    shape_.name = named(CLINOM);
    shape_.state = named(CLIES);
    shape_.codeType = code.type;
    QString key;
    if (Status status = uniqueKey(key); !status.ok())
        return status;
    if (!key.isEmpty()) {
        // SQLite's rowid goes by several names, none of them a column's.
        const bool rowid = isSqlite() && isRowidName(key);
        shape_.key = rowid ? key : connection_->quoted(key);
        // VESK hands the key over under its own name, or as its column rowid, as on the other engines.
        for (const QString& column : viewColumns_)
            if (column.compare(key, Qt::CaseInsensitive) == 0 || column.compare(ROWID, Qt::CaseInsensitive) == 0 ||
                (rowid && isRowidName(column)))
                shape_.viewKey = connection_->quoted(column);
    }
    // The order is a contract with OdbcRowReader: the key first if the view has one, then code,
    // name and state. Its width of 4 or 3 and the place of the code depend on it.
    QStringList select;
    if (!shape_.viewKey.isEmpty())
        select << shape_.viewKey;
    select << shape_.code << shape_.name << shape_.state;
    shape_.viewSelect =
        QStringLiteral("SELECT %1 FROM %2").arg(select.join(QLatin1String(", ")), connection_->quoted(VESK));
    return {};
}

bool OdbcStore::isSqlite() const {
    return connection_->info().dbms.contains(QLatin1String("SQLite"), Qt::CaseInsensitive);
}

Status OdbcStore::requireOpen() const {
    if (!isOpen())
        return {Status::Code::ConnectionLost, QStringLiteral("La conexión con el origen de datos ODBC está cerrada.")};
    return {};
}

// Returns null when status is not ok. The reader is told whether the code column is NUMERIC or
// DECIMAL, whose values may arrive as text and have to be made numbers.
std::unique_ptr<RowReader> OdbcStore::readDuplicates(Status& status) {
    status = requireOpen();
    if (!status.ok())
        return {};
    auto reader = std::make_unique<OdbcRowReader>(channel_, !shape_.viewKey.isEmpty(),
                                                  shape_.codeType == SQL_NUMERIC || shape_.codeType == SQL_DECIMAL);
    status = reader->start(connectionString_, shape_.viewSelect);
    if (!status.ok())
        return {};
    return reader;
}

// Builds the WHERE that finds a record still as it was read, and adds the parameters in the order
// of their question marks. With a null name and a key it is key = ? AND code = ? AND name IS NULL
// AND state = ?, with three parameters. The old values are compared even with a key, so a record
// altered meanwhile does not match.
QString OdbcStore::recordCondition(const Row& row, const QVariant& key, odbc::Values& parameters) const {
    QStringList parts;
    if (!key.isNull()) {
        parts << shape_.key + QLatin1String(" = ?");
        parameters.push_back(odbc::wireValue(key));
    }
    const std::pair<const QString&, const QVariant&> fields[] = {
        {shape_.code, row.code}, {shape_.name, row.name}, {shape_.state, row.state}};
    for (const auto& [column, value] : fields) {
        // In SQL a comparison with NULL is not true even for NULL, so "= ?" would miss the record.
        if (value.isNull()) {
            parts << column + QLatin1String(" IS NULL");
            continue;
        }
        parts << column + QLatin1String(" = ?");
        parameters.push_back(odbc::wireValue(value));
    }
    return parts.join(QLatin1String(" AND "));
}

// Takes the key from the row if the view supplied it, and otherwise looks it up by the row's
// values. If several records are identical the first will do, as they differ in nothing but the
// key. An ok status with a null key means that the table has none, and changeOne() then has to
// catch twins.
Status OdbcStore::locate(const Row& row, QVariant& key) {
    key = shape_.viewKey.isEmpty() ? QVariant() : row.key;
    if (!key.isNull() || shape_.key.isEmpty())
        return {};
    // One of the records that hold the row's values: twins are told apart by their key.
    odbc::Values parameters;
    const QString condition = recordCondition(row, {}, parameters);
    odbc::Values found;
    if (Status status =
            selectRows(QStringLiteral("SELECT %1 FROM %2 WHERE %3").arg(shape_.key, shape_.clients, condition),
                       parameters, 1, found);
        !status.ok())
        return status;
    if (found.empty())
        return outcome::rowChanged();
    key = odbc::variantOf(found.front());
    return {};
}

// Makes a single fetch of up to maxRows rows and closes the statement whether or not it worked.
// columns may be null if the caller does not need them.
Status OdbcStore::selectRows(const QString& sql, const odbc::Values& parameters, std::uint32_t maxRows,
                             odbc::Values& values, std::vector<odbc::wire::Column>* columns) {
    const std::uint32_t statement = connection_->newStatement();
    odbc::Result result;
    bool done = false;
    Status status = connection_->execute(statement, sql, parameters, result);
    if (status.ok())
        status = connection_->fetch(statement, maxRows, values, done);
    connection_->close(statement);
    if (columns)
        *columns = result.columns;
    return status;
}

// Accepts a change of exactly one record: none means it changed since it was read, several mean
// twins without a key, and a negative count means the driver does not know. The SQL has already
// run by then, so an error from here has to go through finished(), whose rollback undoes it.
Status OdbcStore::changeOne(const QString& sql, const odbc::Values& parameters) {
    qint64 changed = 0;
    if (Status status = connection_->execute(sql, parameters, changed); !status.ok())
        return status;
    if (changed == 1)
        return {};
    if (changed == 0)
        return outcome::rowChanged();
    if (changed > 1)
        return twinsWithoutKey();
    return {Status::Code::Engine,
            QStringLiteral("El controlador ODBC no dice cuántos registros ha cambiado: no se ha hecho ningún cambio.")};
}

Status OdbcStore::twinsWithoutKey() {
    return {
        Status::Code::Engine,
        QStringLiteral("Hay varios clientes exactamente iguales a este y la tabla %1 no tiene ninguna clave que los "
                       "distinga: no se ha cambiado ninguno. Corríjalos con el programa de la base de datos.")
            .arg(CLIENTES)};
}

Status OdbcStore::writable() const {
    if (Status status = requireOpen(); !status.ok())
        return status;
    return readOnly_ ? readOnlyRefusal() : Status();
}

// Ends the transaction: commits if the work went well, and rolls back if it or the commit failed,
// except on a lost connection, where there is nothing left to ask. committed is true only after a
// successful commit.
Status OdbcStore::finished(Status status, bool& committed) {
    committed = false;
    if (status.ok()) {
        status = connection_->commit();
        committed = status.ok();
    }
    if (!status.ok() && status.code() != Status::Code::ConnectionLost)
        connection_->rollback();
    if (status.code() == Status::Code::ReadOnly)
        return {status.code(), readOnlyRefusal().message(), status.detail()};
    return status;
}

// An empty optional in place of the new code is what marks the write as a deletion.
Status OdbcStore::deleteClient(const Row& row) {
    return journaledWrite(row, std::nullopt);
}

Status OdbcStore::changeCode(const Row& row, double newCode) {
    // Refuses a code that the column would round. An integer column takes 12 but not 12.5. A REAL
    // column takes 0.5, while 16777217 becomes 16777216 as a float and is refused. Otherwise the
    // client could end up under a different code from the one asked for.
    if (!std::isfinite(newCode) || (isIntegerType(shape_.codeType) && std::trunc(newCode) != newCode) ||
        (shape_.codeType == SQL_REAL && double(float(newCode)) != newCode))
        return {Status::Code::BadCode,
                QStringLiteral("El campo %1 no puede guardar exactamente ese número de cliente.").arg(CLICOD)};
    return journaledWrite(row, newCode);
}

Status OdbcStore::countCode(double code, qint64& holders) {
    const std::uint32_t statement = connection_->newStatement();
    odbc::Result result;
    odbc::Values found;
    Status status = connection_->execute(
        statement, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(shape_.clients, shape_.code), {code},
        result);
    if (status.ok())
        status = connection_->fetchAll(statement, found);
    connection_->close(statement);
    if (!status.ok())
        return status;
    // Some drivers give the count as decimal text, so it goes through numberOf() first. holders
    // keeps its earlier value if the query failed.
    holders = found.empty() ? 0 : odbc::variantOf(numberOf(found.front())).toLongLong();
    return {};
}

// Asks whether the code is in use by fetching one row at most, without counting the holders. On an
// error found is false, which says nothing about the code, so the status has to be looked at
// first.
Status OdbcStore::findCode(double code, bool& found) {
    if (Status status = requireOpen(); !status.ok())
        return status;
    const std::uint32_t statement = connection_->newStatement();
    odbc::Result result;
    odbc::Values values;
    bool done = false;
    Status status = connection_->execute(
        statement, QStringLiteral("SELECT %1 FROM %2 WHERE %1 = ?").arg(shape_.code, shape_.clients), {code}, result);
    if (status.ok())
        status = connection_->fetch(statement, 1, values, done);
    connection_->close(statement);
    found = !values.empty();
    return status;
}

} // namespace vesk::data
