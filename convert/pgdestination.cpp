#include "convert/pgdestination.h"

#include "convert/accessquery.h"
#include "convert/value.h"
#include "data/names.h"
#include "data/postgres/postgresstore.h"
#include "data/postgres/pq.h"
#include "data/store.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <algorithm>

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace vesk::convert {

namespace {

using data::CLICOD;
using data::CLIENTES;
using data::CLIES;
using data::CLINOM;
using data::quoteIdentifier;
using data::VESK;

constexpr int maxIdentifierBytes = 63;          // PostgreSQL cuts longer names
constexpr qsizetype copyChunkBytes = 16 * 1024; // small pieces keep the server parsing while rows are made

// While a conversion runs, an interrupting signal ends the reading child and puts the terminal's echo back before
// the program ends as the signal says; the server rolls back the transaction of the connection that goes with it.
class InterruptGuard {
public:
    InterruptGuard() {
        struct sigaction action {};
        action.sa_handler = &InterruptGuard::handle;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(handledSignals); ++i)
            sigaction(handledSignals[i], &action, &previous_[i]);
    }
    ~InterruptGuard() {
        for (size_t i = 0; i < std::size(handledSignals); ++i)
            sigaction(handledSignals[i], &previous_[i], nullptr);
        reader_ = 0;
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    void setReader(pid_t group) { reader_ = group; }
    // The terminal's settings while its echo is off for a password; -1 when it is not.
    static inline volatile sig_atomic_t silencedTerminal = -1;
    static inline termios terminalSettings{};

private:
    static constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};

    static void handle(int signal) {
        if (reader_ > 0)
            kill(-reader_, SIGKILL);
        if (silencedTerminal >= 0)
            tcsetattr(silencedTerminal, TCSANOW, &terminalSettings);
        std::signal(signal, SIG_DFL);
        raise(signal);
    }

    static inline volatile sig_atomic_t reader_ = 0;
    struct sigaction previous_[std::size(handledSignals)]{};
};

// Asks for the server's password on the terminal, without echo; false where there is no terminal or no answer.
bool askOnTerminal(const QString& storeName, bool wrong, QString& password) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    const QByteArray prompt = ((wrong ? QStringLiteral("Contraseña incorrecta. ") : QString()) +
                               QStringLiteral("Contraseña para %1: ").arg(storeName))
                                  .toLocal8Bit();
    bool answered = ::write(tty, prompt.constData(), size_t(prompt.size())) == prompt.size();
    termios settings{};
    const bool terminal = tcgetattr(tty, &settings) == 0;
    if (terminal) {
        InterruptGuard::terminalSettings = settings;
        InterruptGuard::silencedTerminal = tty;
        termios silent = settings;
        silent.c_lflag &= ~tcflag_t(ECHO);
        silent.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &silent);
    }
    QByteArray line;
    char c = 0;
    ssize_t got = 0;
    while (answered && (got = ::read(tty, &c, 1)) == 1 && c != '\n')
        line.append(c);
    answered = answered && (got == 1 || !line.isEmpty());
    if (terminal) {
        tcsetattr(tty, TCSAFLUSH, &settings);
        InterruptGuard::silencedTerminal = -1;
    }
    ::close(tty);
    if (line.endsWith('\r'))
        line.chop(1);
    password = QString::fromLocal8Bit(line);
    line.fill('\0');
    return answered;
}

QByteArray quoted(const QString& name) {
    return quoteIdentifier(name).toUtf8();
}

// COPY's text format: backslash, tab, newline and carriage return escaped.
void appendEscaped(std::string& out, QByteArrayView text) {
    const auto special = [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; };
    if (std::none_of(text.begin(), text.end(), special)) {
        out.append(text.data(), size_t(text.size()));
        return;
    }
    for (const char c : text) {
        switch (c) {
        case '\\':
            out.append("\\\\");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            out.push_back(c);
        }
    }
}

void append(std::string& out, QByteArrayView bytes) {
    out.append(bytes.data(), size_t(bytes.size()));
}

// A real's bits as the server sends them in binary form; every NaN alike.
template <typename Real> QByteArray realBits(Real value) {
    if (std::isnan(value))
        return QByteArrayLiteral("NaN");
    using Bits = std::conditional_t<sizeof(Real) == 4, quint32, quint64>;
    const Bits big = qToBigEndian(std::bit_cast<Bits>(value));
    return QByteArray(reinterpret_cast<const char*>(&big), sizeof big);
}

bool isDecimalText(QByteArrayView text) {
    qsizetype i = text.startsWith('-') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            digits = true;
        else if (text[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digits;
}

// A checksum over a table's values in row order; each value tagged, so that NULL and empty text differ. Values are
// gathered and hashed in large pieces, which gives the digest of the same bytes at a fraction of the calls; BLAKE2b
// is several times faster here than SHA-256.
class Checksum {
public:
    void addNull() { pending_.push_back('\0'); }
    void add(QByteArrayView canonical) {
        const quint32 size = qToBigEndian(quint32(canonical.size()));
        pending_.push_back('\1');
        pending_.append(reinterpret_cast<const char*>(&size), sizeof size);
        pending_.append(canonical.data(), size_t(canonical.size()));
    }
    void endRow() {
        ++rows_;
        if (pending_.size() >= 64 * 1024)
            flush();
    }
    quint64 rows() const { return rows_; }
    QByteArray result() {
        flush();
        return hash_.result().toHex();
    }

private:
    void flush() {
        hash_.addData(QByteArrayView(pending_.data(), qsizetype(pending_.size())));
        pending_.clear(); // keeps its capacity
    }
    QCryptographicHash hash_{QCryptographicHash::Blake2b_256};
    std::string pending_;
    quint64 rows_ = 0;
};

// Appends a value as a field of COPY's text format to *copy, and to the checksum the bytes that reading the column
// back from the server gives for it. False where the value does not fit the type.
bool appendField(ServerType type, const Value& value, std::string& copy, Checksum& checksum) {
    const bool integer = value.kind == Value::Kind::Integer;
    const bool text = value.kind == Value::Kind::Text;
    char digits[24];
    const auto number = [&digits](qint64 n) {
        const auto written = std::to_chars(digits, digits + sizeof digits, n);
        return QByteArrayView(digits, written.ptr - digits);
    };
    switch (type) {
    case ServerType::Boolean:
        if (!integer)
            return false;
        copy.push_back(value.integer != 0 ? 't' : 'f');
        checksum.add(value.integer != 0 ? QByteArrayView("true") : QByteArrayView("false"));
        return true;
    case ServerType::SmallInt:
    case ServerType::Integer:
    case ServerType::BigInt: {
        if (!integer)
            return false;
        const QByteArrayView n = number(value.integer);
        append(copy, n);
        checksum.add(n);
        return true;
    }
    case ServerType::Real:
        if (value.kind != Value::Kind::Real)
            return false;
        append(copy, shortestReal(float(value.real)));
        checksum.add(realBits(float(value.real)));
        return true;
    case ServerType::Double: {
        if (value.kind != Value::Kind::Real && !integer)
            return false;
        const double real = integer ? double(value.integer) : value.real;
        append(copy, shortestReal(real));
        checksum.add(realBits(real));
        return true;
    }
    case ServerType::Numeric: {
        const QByteArrayView n = integer ? number(value.integer) : QByteArrayView(value.bytes);
        if (!integer && !(text && isDecimalText(value.bytes)))
            return false;
        append(copy, n);
        checksum.add(n);
        return true;
    }
    case ServerType::Timestamp: {
        if (!text || value.bytes.size() != 19 || value.bytes.at(10) != 'T')
            return false;
        append(copy, value.bytes);
        char moment[19];
        std::memcpy(moment, value.bytes.constData(), sizeof moment);
        moment[10] = ' ';
        checksum.add(QByteArrayView(moment, sizeof moment));
        return true;
    }
    case ServerType::Text:
        if (!text || value.bytes.contains('\0'))
            return false;
        appendEscaped(copy, value.bytes);
        checksum.add(value.bytes);
        return true;
    case ServerType::Bytea:
        if (value.kind != Value::Kind::Blob)
            return false;
        copy.append("\\\\x");
        append(copy, value.bytes.toHex());
        checksum.add(value.bytes);
        return true;
    case ServerType::Uuid: {
        if (!text || value.bytes.size() != 38 || !value.bytes.startsWith('{') || !value.bytes.endsWith('}'))
            return false;
        const QByteArray uuid = value.bytes.mid(1, 36).toLower();
        append(copy, uuid);
        checksum.add(uuid);
        return true;
    }
    }
    return false;
}

// What a timestamp column turned out to hold.
struct Moments {
    bool any = false;
    bool onlyDates = true; // every time 00:00:00
    bool onlyTimes = true; // every day 1899-12-30, Access's day zero
    QString narrowed;      // "date" or "time" where the column became one
};

struct Loaded {
    QByteArray checksum;
    quint64 rows = 0;
    QByteArray textDigest;
};

// A name for the added key that no column of the table takes, in any case.
QString freeKeyName(const ServerTable& table) {
    QSet<QString> taken;
    for (const ServerColumn& column : table.columns)
        taken.insert(column.name.toLower());
    QString name = ADDED_KEY;
    for (int n = 2; taken.contains(name.toLower()); ++n)
        name = QStringLiteral("%1_%2").arg(ADDED_KEY).arg(n);
    return name;
}

class ServerConversion {
public:
    ServerConversion(RowSource& source, const QString& conninfo, const ProgressFn& progress, ConversionReport& report)
        : source_(source)
        , conninfo_(conninfo)
        , progress_(progress)
        , report_(report) {}

    bool run(QString* error);

private:
    bool fail(const QString& message) {
        error_ = message;
        return false;
    }
    // A statement's failure: the server's refusal, or the lost connection.
    bool serverFailed(const QString& doing, const QString& detail) {
        const QString text = pq::hidePassword(detail, conninfo_);
        if (!connection_.isUp())
            return fail(QStringLiteral("Se perdió la conexión con el servidor al %1 (%2).").arg(doing, text));
        return fail(QStringLiteral("El servidor rechazó %1: %2").arg(doing, text));
    }
    bool exec(const QByteArray& sql, const QString& doing, pq::Result* result = nullptr,
              const pq::Parameters& parameters = {}) {
        pq::Result got = connection_.exec(sql, parameters);
        if (!got.ok())
            return serverFailed(doing, got.isNull() ? connection_.errorMessage() : got.errorMessage());
        if (result)
            *result = std::move(got);
        return true;
    }
    QByteArray qualified(const QString& name) const { return schemaSql_ + '.' + quoted(name); }

    bool checkNames();
    bool findFreeNames();
    bool loadTable(size_t t);
    bool narrowMoments(size_t t);
    bool addPrimaryKey(size_t t);
    bool prepareClients();
    bool tryView(const QString& select, bool readThrough, QString* problem);
    QString respell(const QString& sql) const;
    bool readBack(size_t t, Loaded* back);

    RowSource& source_;
    QString conninfo_;
    ProgressFn progress_;
    ConversionReport& report_;
    QString error_;
    bool uncertain_ = false; // the connection went during the COMMIT
    pq::Connection connection_;
    QString schema_;
    QByteArray schemaSql_;
    std::vector<std::vector<Moments>> moments_;
    std::vector<Loaded> loaded_;
    std::vector<bool> keyed_; // the table has the source's primary key
    qsizetype clients_ = -1;
    QString addedKey_; // the identity column CLIENTES is made with, where the source brings no key
    QString key_;
};

bool ServerConversion::checkNames() {
    const ServerCatalog& catalog = source_.catalog();
    QSet<QString> tables;
    for (const ServerTable& table : catalog.tables) {
        if (table.name.toUtf8().size() > maxIdentifierBytes)
            return fail(QStringLiteral("El nombre de la tabla «%1» tiene más de %2 bytes, lo que PostgreSQL no admite.")
                            .arg(table.name)
                            .arg(maxIdentifierBytes));
        if (tables.contains(table.name))
            return fail(QStringLiteral("El origen tiene dos tablas llamadas «%1».").arg(table.name));
        tables.insert(table.name);
        QSet<QString> columns;
        for (const ServerColumn& column : table.columns) {
            if (column.name.toUtf8().size() > maxIdentifierBytes)
                return fail(QStringLiteral("El nombre de la columna «%1» de «%2» tiene más de %3 bytes, lo que "
                                           "PostgreSQL no admite.")
                                .arg(column.name, table.name)
                                .arg(maxIdentifierBytes));
            if (columns.contains(column.name))
                return fail(
                    QStringLiteral("La tabla «%1» tiene dos columnas llamadas «%2».").arg(table.name, column.name));
            columns.insert(column.name);
        }
    }
    return true;
}

// Every name the conversion will create must be free in the schema; nothing is created otherwise.
bool ServerConversion::findFreeNames() {
    QStringList names;
    for (const ServerTable& table : source_.catalog().tables)
        names.append(table.name);
    if (clients_ >= 0)
        names.append(VESK);
    QStringList taken;
    for (const QString& name : std::as_const(names)) {
        pq::Result found;
        if (!exec("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname = $1 AND c.relname = $2",
                  QStringLiteral("buscar los nombres en el esquema"), &found, {schema_.toUtf8(), name.toUtf8()}))
            return false;
        if (found.rows() > 0)
            taken.append(name);
    }
    if (!taken.isEmpty())
        return fail(
            QStringLiteral("El esquema «%1» del servidor ya tiene %2: no se sobrescribe ni se mezcla nada. "
                           "Use una base de datos o un esquema sin esos nombres.")
                .arg(schema_,
                     (taken.size() == 1 ? QStringLiteral("un objeto llamado ") : QStringLiteral("objetos llamados ")) +
                         QStringLiteral("«") + taken.join(QStringLiteral("», «")) + QStringLiteral("»")));
    return true;
}

bool ServerConversion::loadTable(size_t t) {
    const ServerTable& table = source_.catalog().tables[t];
    TableReport& report = report_.tables[t];
    QStringList definitions;
    QStringList columns;
    for (const ServerColumn& column : table.columns) {
        definitions.append(quoteIdentifier(column.name) + QLatin1Char(' ') + column.typeSql);
        columns.append(quoteIdentifier(column.name));
    }
    if (qsizetype(t) == clients_ && !addedKey_.isEmpty())
        definitions.append(quoteIdentifier(addedKey_) + QStringLiteral(" bigint GENERATED BY DEFAULT AS IDENTITY"));
    if (!exec("CREATE TABLE " + qualified(table.name) + " (" + definitions.join(QStringLiteral(", ")).toUtf8() + ")",
              QStringLiteral("crear la tabla «%1»").arg(table.name)))
        return false;
    const QByteArray copy =
        "COPY " + qualified(table.name) + " (" + columns.join(QStringLiteral(", ")).toUtf8() + ") FROM STDIN";
    pq::Result started(PQexec(connection_.handle(), copy.constData()));
    if (started.isNull() || PQresultStatus(started.handle()) != PGRES_COPY_IN)
        return serverFailed(QStringLiteral("empezar la copia de «%1»").arg(table.name),
                            started.isNull() ? connection_.errorMessage() : started.errorMessage());

    std::vector<Moments>& moments = moments_[t];
    moments.assign(table.columns.size(), {});
    Checksum checksum;
    TableNotes notes;
    std::vector<Value> values(table.columns.size());
    std::string buffer;
    buffer.reserve(copyChunkBytes + 64 * 1024);
    const auto send = [this, &buffer]() {
        const bool sent = PQputCopyData(connection_.handle(), buffer.data(), int(buffer.size())) == 1;
        buffer.clear(); // keeps its capacity
        return sent;
    };
    const auto abandon = [this](const QString& message) {
        PQputCopyEnd(connection_.handle(), "conversion stopped");
        while (PGresult* rest = PQgetResult(connection_.handle()))
            PQclear(rest);
        return fail(message);
    };
    if (progress_)
        progress_(table.name, 0, table.declaredRows);
    for (;;) {
        QString problem;
        const RowSource::Next next = source_.next(values, &notes, &problem);
        if (next == RowSource::Next::Failed)
            return abandon(problem);
        if (next == RowSource::Next::TableEnd)
            break;
        for (size_t c = 0; c < values.size(); ++c) {
            if (c > 0)
                buffer.push_back('\t');
            const Value& value = values[c];
            if (value.kind == Value::Kind::Null) {
                buffer.append("\\N");
                checksum.addNull();
                continue;
            }
            const ServerColumn& column = table.columns[c];
            if (!appendField(column.type, value, buffer, checksum))
                return abandon(QStringLiteral("Tabla «%1», columna «%2», fila %3: un valor que %4 no admite%5.")
                                   .arg(table.name, column.name)
                                   .arg(checksum.rows() + 1)
                                   .arg(column.typeSql, value.kind == Value::Kind::Text && value.bytes.contains('\0')
                                                            ? QStringLiteral(" (el carácter nulo)")
                                                            : QString()));
            if (column.type == ServerType::Timestamp) {
                Moments& m = moments[c];
                m.any = true;
                m.onlyDates = m.onlyDates && value.bytes.endsWith("T00:00:00");
                m.onlyTimes = m.onlyTimes && value.bytes.startsWith("1899-12-30T");
            }
        }
        buffer.push_back('\n');
        checksum.endRow();
        if (buffer.size() >= size_t(copyChunkBytes) && !send()) {
            return abandon(QStringLiteral("Se perdió la conexión con el servidor al copiar «%1» (%2).")
                               .arg(table.name, connection_.errorMessage()));
        }
        if (progress_ && checksum.rows() % 1000 == 0)
            progress_(table.name, checksum.rows(), table.declaredRows);
    }
    if ((!buffer.empty() && !send()) || PQputCopyEnd(connection_.handle(), nullptr) != 1)
        return serverFailed(QStringLiteral("copiar «%1»").arg(table.name), connection_.errorMessage());
    bool copied = true;
    QString detail;
    while (PGresult* result = PQgetResult(connection_.handle())) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            copied = false;
            detail = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        }
        PQclear(result);
    }
    if (!copied)
        return serverFailed(QStringLiteral("copiar «%1»").arg(table.name),
                            detail.isEmpty() ? connection_.errorMessage() : detail);
    for (size_t c = 0; c < report.columns.size() && c < notes.roundedSeconds.size(); ++c)
        report.columns[c].roundedSeconds = notes.roundedSeconds[c];
    if (progress_)
        progress_(table.name, checksum.rows(), checksum.rows());
    report.rows = checksum.rows();
    loaded_[t] = {checksum.result(), checksum.rows(), notes.textDigest};
    return true;
}

// A Date/Time column that holds only days becomes date, one that holds only times of Access's day zero time.
bool ServerConversion::narrowMoments(size_t t) {
    const ServerTable& table = source_.catalog().tables[t];
    QStringList changes;
    for (size_t c = 0; c < table.columns.size(); ++c) {
        Moments& m = moments_[t][c];
        if (!m.any || m.onlyDates == m.onlyTimes)
            continue;
        m.narrowed = m.onlyDates ? QStringLiteral("date") : QStringLiteral("time");
        const QString name = quoteIdentifier(table.columns[c].name);
        changes.append(QStringLiteral("ALTER COLUMN %1 TYPE %2 USING %1::%2").arg(name, m.narrowed));
        report_.notes.append(
            m.onlyDates ? QStringLiteral("%1.%2: solo fechas, sin hora: date.").arg(table.name, table.columns[c].name)
                        : QStringLiteral("%1.%2: solo horas (del día 1899-12-30 de Access): time.")
                              .arg(table.name, table.columns[c].name));
    }
    if (changes.isEmpty())
        return true;
    return exec("ALTER TABLE " + qualified(table.name) + ' ' + changes.join(QStringLiteral(", ")).toUtf8(),
                QStringLiteral("cambiar el tipo de las fechas de «%1»").arg(table.name));
}

// Names of the converted tables and columns, written bare in an SQLite query, quoted with their spelling; the row
// id names (where no column takes them) as the key.
QString ServerConversion::respell(const QString& sql) const {
    const ServerCatalog& catalog = source_.catalog();
    QHash<QString, QString> spelling;
    for (const ServerTable& table : catalog.tables) {
        spelling.insert(table.name.toLower(), table.name);
        for (const ServerColumn& column : table.columns)
            spelling.insert(column.name.toLower(), column.name);
    }
    spelling.insert(key_.toLower(), key_);
    const auto isWordChar = [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
    };
    QString out;
    QString previousWord;
    for (qsizetype i = 0; i < sql.size();) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('\'')) {
            const qsizetype start = i++;
            while (i < sql.size()) {
                if (sql.at(i) == QLatin1Char('\'') && (i + 1 >= sql.size() || sql.at(i + 1) != QLatin1Char('\''))) {
                    ++i;
                    break;
                }
                i += sql.at(i) == QLatin1Char('\'') ? 2 : 1;
            }
            out += sql.mid(start, i - start);
            previousWord.clear();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('[')) {
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            QString name;
            for (++i; i < sql.size(); ++i) {
                if (sql.at(i) == close) {
                    if (close == QLatin1Char('"') && i + 1 < sql.size() && sql.at(i + 1) == close) {
                        name += close;
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                name += sql.at(i);
            }
            out += quoteIdentifier(spelling.value(name.toLower(), name));
            previousWord.clear();
        } else if (c.isLetter() || c == QLatin1Char('_')) {
            const qsizetype start = i;
            while (i < sql.size() && isWordChar(sql.at(i)))
                ++i;
            const QString word = sql.mid(start, i - start);
            const QString lower = word.toLower();
            const bool alias = previousWord == QLatin1String("as");
            if (!alias && !spelling.contains(lower) && data::isRowidName(lower))
                out += quoteIdentifier(key_);
            else if (!alias && spelling.contains(lower))
                out += quoteIdentifier(spelling.value(lower));
            else
                out += word;
            previousWord = lower;
        } else if (c.isDigit()) {
            while (i < sql.size() && (isWordChar(sql.at(i)) || sql.at(i) == QLatin1Char('.')))
                out += sql.at(i++);
            previousWord.clear();
        } else {
            out += c;
            ++i;
            if (!c.isSpace())
                previousWord.clear();
        }
    }
    return out;
}

// Creates VESK from a SELECT and checks the columns the program asks for, reading it through or planning it; on
// failure leaves no view behind and tells why in *problem.
bool ServerConversion::tryView(const QString& select, bool readThrough, QString* problem) {
    if (!exec("SAVEPOINT vesk_view", QStringLiteral("preparar la vista VESK")))
        return false;
    bool ok = true;
    pq::Result result = connection_.exec("CREATE VIEW " + qualified(VESK) + " AS " + select.toUtf8());
    if (result.ok()) {
        pq::Result columns = connection_.exec("SELECT attname FROM pg_attribute WHERE attrelid = $1::regclass AND "
                                              "attnum > 0 AND NOT attisdropped",
                                              {qualified(VESK)});
        QStringList names;
        for (int r = 0; columns.ok() && r < columns.rows(); ++r)
            names.append(columns.text(r, 0));
        QStringList wanted;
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
            // A query carried from the source is read through on the server (every row computed, none sent); the
            // default view, made here, is only planned.
            const QByteArray select =
                "SELECT " + wanted.join(QStringLiteral(", ")).toUtf8() + " FROM " + qualified(VESK);
            result =
                connection_.exec(readThrough ? "SELECT count(*) FROM (" + select + ") AS listed" : "EXPLAIN " + select);
            ok = result.ok();
        }
    } else {
        ok = false;
    }
    if (!ok && problem->isEmpty())
        *problem = result.errorMessage();
    if (!connection_.isUp())
        return serverFailed(QStringLiteral("crear la vista VESK"), connection_.errorMessage());
    if (!ok && !exec("ROLLBACK TO SAVEPOINT vesk_view", QStringLiteral("deshacer la vista VESK")))
        return false;
    if (!exec("RELEASE SAVEPOINT vesk_view", QStringLiteral("crear la vista VESK")))
        return false;
    return ok;
}

// The source's single-column primary key, where the values allow it (an SQLite key column may hold NULLs).
bool ServerConversion::addPrimaryKey(size_t t) {
    const ServerTable& table = source_.catalog().tables[t];
    keyed_[t] = false;
    if (table.primaryKey.isEmpty())
        return true;
    if (!exec("SAVEPOINT vesk_key", QStringLiteral("preparar la clave primaria de «%1»").arg(table.name)))
        return false;
    const pq::Result added = connection_.exec("ALTER TABLE " + qualified(table.name) + " ADD PRIMARY KEY (" +
                                              quoted(table.primaryKey) + ")");
    keyed_[t] = added.ok();
    if (!connection_.isUp())
        return serverFailed(QStringLiteral("crear la clave primaria de «%1»").arg(table.name),
                            connection_.errorMessage());
    if (!keyed_[t] && !exec("ROLLBACK TO SAVEPOINT vesk_key", QStringLiteral("deshacer una clave primaria")))
        return false;
    if (!exec("RELEASE SAVEPOINT vesk_key", QStringLiteral("crear la clave primaria de «%1»").arg(table.name)))
        return false;
    if (!keyed_[t])
        report_.notes.append(QStringLiteral("%1: la clave primaria «%2» del origen tiene valores nulos o repetidos y "
                                            "no es clave en PostgreSQL (%3).")
                                 .arg(table.name, table.primaryKey, added.errorMessage()));
    return true;
}

// CLIENTES' key (the source's, else an added identity column), the index on CLICOD and VESK.
bool ServerConversion::prepareClients() {
    const ServerCatalog& catalog = source_.catalog();
    if (clients_ < 0) {
        report_.unopened = QStringLiteral("no hay una tabla CLIENTES");
        return true;
    }
    const ServerTable& table = catalog.tables[size_t(clients_)];
    const auto spelled = [&table](QLatin1StringView field) {
        for (const ServerColumn& column : table.columns) {
            if (column.name.compare(field, Qt::CaseInsensitive) == 0)
                return column.name;
        }
        return QString();
    };
    const QString code = spelled(CLICOD);
    if (code.isEmpty()) {
        report_.unopened = QStringLiteral("a la tabla CLIENTES le falta la columna CLICOD");
        return true;
    }
    report_.hasClients = true;
    QStringList odd;
    QStringList missing;
    for (QLatin1StringView field : {CLICOD, CLINOM, CLIES}) {
        const QString name = spelled(field);
        if (name.isEmpty())
            missing.append(field);
        else if (name != field && name != QString(field).toLower())
            odd.append(name);
    }
    if (table.name != CLIENTES && table.name != QString(CLIENTES).toLower())
        odd.prepend(table.name);
    if (!missing.isEmpty())
        report_.unopened = QStringLiteral("a la tabla CLIENTES le falta %1 %2")
                               .arg(missing.size() == 1 ? QStringLiteral("la columna") : QStringLiteral("las columnas"),
                                    missing.join(QStringLiteral(" y ")));
    else if (!odd.isEmpty())
        report_.unopened = QStringLiteral("en PostgreSQL vesk busca los nombres en mayúsculas o en minúsculas, y "
                                          "«%1» no lo están")
                               .arg(odd.join(QStringLiteral("», «")));

    // The key: the source's, else an identity column numbered in the source's order.
    const bool keyed = keyed_[size_t(clients_)];
    if (keyed) {
        key_ = table.primaryKey;
        report_.key = QStringLiteral("clave primaria «%1», la del origen").arg(key_);
    }
    if (!keyed) {
        // The identity column came with the table and was numbered by the COPY; where the source's key was
        // expected and failed, it comes now, numbered by a rewrite of the table in its stored order.
        key_ = addedKey_.isEmpty() ? freeKeyName(table) : addedKey_;
        const QByteArray sql =
            addedKey_.isEmpty() ? " ADD COLUMN " + quoted(key_) + " bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                : " ADD PRIMARY KEY (" + quoted(key_) + ")";
        if (!exec("ALTER TABLE " + qualified(table.name) + sql, QStringLiteral("añadir la clave de CLIENTES")))
            return false;
        report_.key = QStringLiteral("clave primaria «%1» añadida (bigint, columna de identidad numerada en el orden "
                                     "del origen), porque el origen no tiene una clave de una sola columna")
                          .arg(key_);
    }

    if (!exec("CREATE INDEX ON " + qualified(table.name) + " (" + quoted(code) + ")",
              QStringLiteral("crear el índice sobre CLICOD")))
        return false;

    for (const ServerTable& other : catalog.tables) {
        if (other.name.compare(VESK, Qt::CaseInsensitive) == 0) {
            report_.vesk = QStringLiteral("no se creó la vista VESK: el origen ya tiene una tabla con ese nombre");
            return true;
        }
    }

    QString reason;
    if (catalog.accessVesk || catalog.sqliteVesk) {
        QString problem;
        std::optional<QString> select;
        if (catalog.accessVesk) {
            select = translateVeskQuery(*catalog.accessVesk, QStringLiteral("rowid"), &problem);
            if (select)
                select = respell(*select);
        } else {
            select = respell(*catalog.sqliteVesk);
        }
        const bool carried = select && tryView(*select, true, &problem);
        if (!carried && !error_.isEmpty())
            return false;
        if (carried) {
            report_.vesk = QStringLiteral("vista trasladada de %1, con la clave en la columna rowid: %2")
                               .arg(catalog.accessVesk ? QStringLiteral("la consulta VESK de Access")
                                                       : QStringLiteral("la vista VESK de SQLite"),
                                    *select);
            return true;
        }
        const QString what = catalog.accessVesk ? QStringLiteral("la consulta VESK de Access")
                                                : QStringLiteral("la vista VESK de SQLite");
        reason = select ? QStringLiteral("%1 no funciona en PostgreSQL (%2)").arg(what, problem)
                        : QStringLiteral("%1 no es una selección simple sobre CLIENTES que se pueda trasladar (%2)")
                              .arg(what, problem);
    } else if (catalog.hasVeskQuery) {
        reason = QStringLiteral("la consulta VESK de Access no se pudo leer (%1)").arg(catalog.veskProblem);
    } else {
        reason = QStringLiteral("el origen no tiene %1 VESK")
                     .arg(catalog.format.startsWith(QLatin1String("SQLite")) ? QStringLiteral("una vista")
                                                                             : QStringLiteral("una consulta"));
    }

    const QString clientsSql = QString::fromUtf8(qualified(table.name));
    const auto name = [&spelled](QLatin1StringView field) {
        const QString found = spelled(field);
        return quoteIdentifier(found.isEmpty() ? QString(field) : found);
    };
    const QString select =
        QStringLiteral("SELECT %1 AS rowid, %2, %3, %4 FROM %5 WHERE %2 IN (SELECT %2 FROM %5 GROUP BY %2 HAVING "
                       "count(*) > 1) ORDER BY %2, %1")
            .arg(quoteIdentifier(key_), name(CLICOD), name(CLINOM), name(CLIES), clientsSql);
    QString problem;
    if (tryView(select, false, &problem)) {
        report_.vesk = QStringLiteral("vista por defecto (clientes cuyo CLICOD se repite), porque %1").arg(reason);
    } else {
        if (!error_.isEmpty())
            return false;
        report_.vesk = QStringLiteral("no se pudo crear la vista VESK (%1); %2").arg(problem, reason);
        if (report_.unopened.isEmpty())
            report_.unopened = QStringLiteral("no tiene la vista VESK");
    }
    return true;
}

// Reads a table back in its stored order, through binary COPY, into a checksum built as on the way in.
bool ServerConversion::readBack(size_t t, Loaded* back) {
    const ServerTable& table = source_.catalog().tables[t];
    QStringList expressions;
    for (size_t c = 0; c < table.columns.size(); ++c) {
        const ServerColumn& column = table.columns[c];
        const QString name = quoteIdentifier(column.name);
        const QString& narrowed = moments_[t][c].narrowed;
        if (column.type == ServerType::Real || column.type == ServerType::Double || column.type == ServerType::Bytea)
            expressions.append(name);
        else if (narrowed == QLatin1String("date"))
            expressions.append(QStringLiteral("%1::timestamp::text").arg(name));
        else if (narrowed == QLatin1String("time"))
            expressions.append(QStringLiteral("(DATE '1899-12-30' + %1)::text").arg(name));
        else
            expressions.append(name + QStringLiteral("::text"));
    }
    const QString doing = QStringLiteral("leer de nuevo «%1»").arg(table.name);
    pq::Result counted;
    if (!exec("SELECT count(*) FROM " + qualified(table.name), doing, &counted))
        return false;
    const quint64 rows = counted.value(0, 0).toULongLong();

    const QByteArray copy = "COPY (SELECT " + expressions.join(QStringLiteral(", ")).toUtf8() + " FROM " +
                            qualified(table.name) + ") TO STDOUT (FORMAT binary)";
    pq::Result started(PQexec(connection_.handle(), copy.constData()));
    if (started.isNull() || PQresultStatus(started.handle()) != PGRES_COPY_OUT)
        return serverFailed(doing, started.isNull() ? connection_.errorMessage() : started.errorMessage());

    Checksum checksum;
    TextDigest digest;
    // What has come and is not parsed yet; the server sends whole rows, one a message, so this stays small.
    std::string data;
    size_t at = 0;
    bool header = false;
    bool trailer = false;
    bool malformed = false;
    const auto available = [&](size_t from, size_t bytes) { return data.size() >= from + bytes; };
    const auto big16 = [&](size_t from) { return qFromBigEndian<qint16>(data.data() + from); };
    const auto big32 = [&](size_t from) { return qFromBigEndian<qint32>(data.data() + from); };
    for (;;) {
        char* chunk = nullptr;
        const int got = PQgetCopyData(connection_.handle(), &chunk, 0);
        if (got > 0) {
            data.append(chunk, size_t(got));
            PQfreemem(chunk);
        } else if (got == -2) {
            return serverFailed(doing, connection_.errorMessage());
        }
        if (!header && available(0, 19)) {
            malformed = data.compare(0, 11, std::string_view("PGCOPY\n\377\r\n\0", 11)) != 0;
            const auto extension = size_t(quint32(big32(15)));
            if (available(0, 19 + extension)) {
                at = 19 + extension;
                header = true;
            }
        }
        while (header && !trailer && !malformed && available(at, 2)) {
            const qint16 fields = big16(at);
            if (fields == -1) {
                trailer = true;
                at += 2;
                break;
            }
            if (size_t(fields) != table.columns.size()) {
                malformed = true;
                break;
            }
            size_t end = at + 2;
            bool whole = true;
            for (int f = 0; f < fields && whole; ++f) {
                whole = available(end, 4);
                if (whole) {
                    const qint32 size = big32(end);
                    end += 4 + size_t(size > 0 ? size : 0);
                    whole = data.size() >= end;
                }
            }
            if (!whole)
                break;
            size_t p = at + 2;
            for (const ServerColumn& column : table.columns) {
                const qint32 size = big32(p);
                p += 4;
                if (size < 0) {
                    checksum.addNull();
                    if (column.jetText)
                        digest.addNull();
                    continue;
                }
                const QByteArrayView bytes(data.data() + p, size);
                p += size_t(size);
                if (column.type == ServerType::Real && size == 4)
                    checksum.add(realBits(std::bit_cast<float>(qFromBigEndian<quint32>(bytes.data()))));
                else if (column.type == ServerType::Double && size == 8)
                    checksum.add(realBits(std::bit_cast<double>(qFromBigEndian<quint64>(bytes.data()))));
                else
                    checksum.add(bytes);
                if (column.jetText)
                    digest.addUtf8(bytes);
            }
            checksum.endRow();
            at = end;
        }
        if (header && at > 0) {
            data.erase(0, at);
            at = 0;
        }
        if (got == -1)
            break;
    }
    bool done = true;
    QString detail;
    while (PGresult* result = PQgetResult(connection_.handle())) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            done = false;
            detail = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        }
        PQclear(result);
    }
    if (!done)
        return serverFailed(doing, detail);
    if (malformed || !trailer)
        return fail(
            QStringLiteral("No se puede verificar «%1»: la lectura del servidor no se entiende.").arg(table.name));
    if (rows != checksum.rows())
        return fail(QStringLiteral("No se puede verificar «%1»: count(*) da %2 filas y la lectura %3.")
                        .arg(table.name)
                        .arg(rows)
                        .arg(checksum.rows()));
    *back = {checksum.result(), checksum.rows(), digest.result()};
    return true;
}

bool ServerConversion::run(QString* error) {
    const bool ok = [this] {
        const ServerCatalog& catalog = source_.catalog();
        report_ = {};
        report_.sourceFormat = catalog.format;
        report_.linkedTables = catalog.linkedTables;
        for (const ServerTable& table : catalog.tables) {
            TableReport tableReport{table.name, table.name, {}, 0};
            for (const ServerColumn& column : table.columns)
                tableReport.columns.push_back(
                    {column.name, 0, TypeMapping{true, column.sourceType, column.typeSql, column.how}});
            report_.tables.push_back(std::move(tableReport));
            for (const ServerColumn& column : table.columns) {
                if (column.mixed)
                    report_.notes.append(QStringLiteral("%1.%2: la columna de SQLite mezcla tipos de valores; pasa a "
                                                        "text.")
                                             .arg(table.name, column.name));
            }
        }
        for (size_t t = 0; t < catalog.tables.size(); ++t) {
            if (catalog.tables[t].name == CLIENTES ||
                (clients_ < 0 && catalog.tables[t].name.compare(CLIENTES, Qt::CaseInsensitive) == 0))
                clients_ = qsizetype(t);
        }
        if (!checkNames())
            return false;
        if (clients_ >= 0) {
            const ServerTable& clients = catalog.tables[size_t(clients_)];
            const bool hasCode = std::any_of(clients.columns.begin(), clients.columns.end(), [](const ServerColumn& c) {
                return c.name.compare(CLICOD, Qt::CaseInsensitive) == 0;
            });
            if (hasCode && clients.primaryKey.isEmpty())
                addedKey_ = freeKeyName(clients);
        }

        // Without a terminal to ask on, a missing or refused password fails as libpq reports it.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        data::setPasswordPrompt(tty >= 0 ? data::PasswordPrompt(&askOnTerminal) : data::PasswordPrompt());
        if (tty >= 0)
            ::close(tty);
        const data::Status connected = data::connectServer(conninfo_, connection_);
        if (!connected.ok())
            return fail(connected.detail().isEmpty()
                            ? connected.message()
                            : QStringLiteral("%1 (%2)").arg(connected.message(),
                                                            pq::hidePassword(connected.detail(), conninfo_)));
        // The reading back goes in stored order: one process reads each table from its start.
        if (!connection_.run("SET DateStyle = 'ISO, YMD'; SET synchronize_seqscans = off; "
                             "SET max_parallel_workers_per_gather = 0; SET client_min_messages = warning")) {
            return serverFailed(QStringLiteral("preparar la sesión"), connection_.errorMessage());
        }
        pq::Result schema;
        if (!exec("SELECT current_schema()", QStringLiteral("buscar el esquema"), &schema))
            return false;
        if (schema.rows() != 1 || schema.isNull(0, 0))
            return fail(QStringLiteral("Ningún esquema del search_path de la conexión existe en el servidor: no hay "
                                       "dónde crear las tablas."));
        schema_ = schema.text(0, 0);
        schemaSql_ = quoted(schema_);
        report_.schema = schema_;

        pq::Transaction transaction(connection_);
        pq::Result failed;
        if (!transaction.begin(&failed))
            return serverFailed(QStringLiteral("empezar la transacción"), failed.errorMessage());
        if (!findFreeNames())
            return false;

        moments_.resize(catalog.tables.size());
        loaded_.resize(catalog.tables.size());
        for (size_t t = 0; t < catalog.tables.size(); ++t) {
            if (!loadTable(t))
                return false;
        }
        QString problem;
        if (!source_.finish(&problem))
            return fail(problem);
        keyed_.resize(catalog.tables.size());
        QStringList keys;
        for (size_t t = 0; t < catalog.tables.size(); ++t) {
            if (!narrowMoments(t) || !addPrimaryKey(t))
                return false;
            if (keyed_[t])
                keys.append(QStringLiteral("%1 (%2)").arg(catalog.tables[t].name, catalog.tables[t].primaryKey));
        }
        if (!keys.isEmpty())
            report_.notes.prepend(
                QStringLiteral("Claves primarias del origen: %1.").arg(keys.join(QStringLiteral(", "))));
        if (!prepareClients())
            return false;

        for (size_t t = 0; t < catalog.tables.size(); ++t) {
            const QString& name = catalog.tables[t].name;
            Loaded back;
            if (!readBack(t, &back))
                return false;
            if (back.rows != loaded_[t].rows)
                return fail(QStringLiteral("Verificación fallida en «%1»: se leyeron %2 filas y el servidor tiene %3.")
                                .arg(name)
                                .arg(loaded_[t].rows)
                                .arg(back.rows));
            if (back.checksum != loaded_[t].checksum)
                return fail(QStringLiteral("Verificación fallida en «%1»: los valores del servidor no coinciden con "
                                           "los leídos.")
                                .arg(name));
            if (!loaded_[t].textDigest.isEmpty() && back.textDigest != loaded_[t].textDigest)
                return fail(QStringLiteral("Verificación fallida en «%1»: los textos del servidor no son los del "
                                           "origen.")
                                .arg(name));
        }
        if (!transaction.commit(&failed)) {
            if (connection_.isUp())
                return serverFailed(QStringLiteral("guardar (COMMIT)"), failed.errorMessage());
            // The COMMIT may or may not have reached the server before the connection went.
            uncertain_ = true;
            return fail(QStringLiteral("Se perdió la conexión con el servidor durante el COMMIT (%1): no se sabe si la "
                                       "conversión quedó guardada. Compruebe el esquema «%2» antes de repetirla.")
                            .arg(pq::hidePassword(failed.isNull() ? connection_.errorMessage() : failed.errorMessage(),
                                                  conninfo_),
                                 schema_));
        }
        return true;
    }();
    if (!ok) {
        const QString log = source_.keepLog();
        *error = error_ + (uncertain_ ? QString() : QStringLiteral(" No queda nada de la conversión en el servidor.")) +
                 (log.isEmpty() ? QString() : QStringLiteral(" Los avisos de libmdb están en «%1».").arg(log));
    }
    return ok;
}

} // namespace

bool convertIntoServer(RowSource& source, const QString& conninfo, const ProgressFn& progress, ConversionReport* report,
                       QString* error) {
    InterruptGuard interrupt;
    interrupt.setReader(source.processGroup());
    ServerConversion conversion(source, conninfo, progress, *report);
    return conversion.run(error);
}

bool convertToServer(const QString& source, const QString& conninfo, const ProgressFn& progress,
                     ConversionReport* report, QString* error) {
    std::unique_ptr<RowSource> rows = openRowSource(source, error);
    if (!rows) {
        *error += QStringLiteral(" No se ha cambiado nada en el servidor.");
        return false;
    }
    return convertIntoServer(*rows, conninfo, progress, report, error);
}

} // namespace vesk::convert
