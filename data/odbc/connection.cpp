/*
 * Speaks the helper's request and reply protocol for one ODBC connection. Each operation packs its
 * fields into a wire::Writer, sends them over the shared Channel and unpacks the reply with a
 * wire::Reader in the same field order. Connection and statement ids come from one counter of the
 * channel, so Fetch and Close can name a statement without its connection. A failure that comes
 * with diagnostics is worded by driverStatus() from the Info that connect() gathered; one without
 * them keeps the channel's own Status.
 */
#include "data/odbc/connection.h"

#include "data/odbc/driverstatus.h"

#include <QStringList>

namespace vesk::data::odbc {

QString toQString(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// Of several columns whose names differ only in case, the leftmost is found.
qsizetype columnIndex(const std::vector<wire::Column>& columns, QLatin1StringView name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (toQString(columns[i].name).compare(name, Qt::CaseInsensitive) == 0)
            return qsizetype(i);
    return -1;
}

std::string toUtf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

wire::Value wireValue(const QVariant& value) {
    // Tested before the type: a typed null still reports its type and would otherwise go out as 0
    // or an empty text. In Qt 6 a variant holding a null QString is not itself null, so it goes
    // out as an empty text.
    if (value.isNull())
        return wire::Null{};
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Bool:
        return std::int64_t(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return wire::Bytes{std::string(bytes.constData(), std::size_t(bytes.size()))};
    }
    // Types without a case above travel in their text form: a QDate of 5 March 2024 goes out as
    // 2024-03-05, and an unsigned 64-bit integer as its digits.
    default:
        return toUtf8(value.toString());
    }
}

QVariant variantOf(const wire::Value& value) {
    // The cases follow the order of the alternatives in wire::Value; reordering those without
    // changing this switch would make std::get throw. Null falls to the default and gives an
    // invalid QVariant.
    switch (value.index()) {
    case 1:
        return qint64(std::get<std::int64_t>(value));
    case 2:
        return std::get<double>(value);
    case 3:
        return toQString(std::get<std::string>(value));
    case 4: {
        const std::string& bytes = std::get<wire::Bytes>(value).bytes;
        return QByteArray(bytes.data(), qsizetype(bytes.size()));
    }
    default:
        return {};
    }
}

Connection::Connection(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel))
    , id_(channel_->newId()) {}

Connection::~Connection() {
    // Only a connection that connect() completed has anything to end in the helper. A destructor
    // has no way to report a failure, so the outcome is dropped.
    if (connected_) {
        std::string reply;
        std::vector<wire::Diagnostic> diagnostics;
        (void)channel_->call(wire::Writer(std::uint8_t(wire::Request::Disconnect)).u32(id_), reply, diagnostics);
    }
}

Status Connection::call(const wire::Writer& request, std::string& reply) {
    std::vector<wire::Diagnostic> diagnostics;
    const Status status = channel_->call(request, reply, diagnostics);
    if (status.ok() || diagnostics.empty())
        return status;
    return driverStatus(diagnostics, info_);
}

Status Connection::connect(const QString& connectionString) {
    std::string reply;
    std::vector<wire::Diagnostic> diagnostics;
    // Goes to the channel directly, not through call(), because the first diagnostic may have to
    // be altered before driverStatus() reads it.
    const Status status = channel_->call(
        wire::Writer(std::uint8_t(wire::Request::Connect)).u32(id_).text(toUtf8(connectionString)), reply, diagnostics);
    if (!status.ok() && !diagnostics.empty()) {
        // unixODBC tells of a driver it cannot load with a general warning as the connection's failure.
        if (diagnostics.front().state == "01000")
            diagnostics.front().state = "IM003";
        return driverStatus(diagnostics, info_);
    }
    if (!status.ok())
        return status;
    wire::Reader reader(reply);
    // ODBC drivers report a blank when they cannot quote identifiers; trimming makes it the empty
    // string that quoted() tests for.
    info_.quote = toQString(reader.text()).trimmed();
    info_.dbms = toQString(reader.text());
    info_.driver = toQString(reader.text());
    info_.readOnly = reader.u8() != 0;
    info_.transactions = reader.u8() != 0;
    connected_ = true;
    return {};
}

QString Connection::quoted(const QString& name) const {
    if (info_.quote.isEmpty())
        return name;
    QString inner = name;
    // A quote inside the name is doubled so that it does not end the identifier: with the quote ",
    // a"b becomes "a""b".
    inner.replace(info_.quote, info_.quote + info_.quote);
    return info_.quote + inner + info_.quote;
}

std::uint32_t Connection::newStatement() {
    return channel_->newId();
}

Status Connection::readResult(const std::string& reply, Result& result) {
    wire::Reader reader(reply);
    result.rowsAffected = reader.i64();
    // The count comes first and sizes the list; the loop then fills in each column's name and
    // type. Catalog replies have this same layout.
    result.columns.resize(reader.u16());
    for (wire::Column& column : result.columns) {
        column.name = reader.text();
        column.type = std::int16_t(reader.u16());
    }
    if (!reader.ok())
        return {Status::Code::Engine, QStringLiteral("El controlador ODBC ha respondido de forma incomprensible.")};
    return {};
}

Status Connection::execute(std::uint32_t statement, const QString& sql, const Values& parameters, Result& result) {
    wire::Writer request(std::uint8_t(wire::Request::Execute));
    // The parameter count goes ahead of the values and travels as 16 bits, so a statement can
    // carry at most 65535 parameters.
    request.u32(id_).u32(statement).text(toUtf8(sql)).u16(std::uint16_t(parameters.size()));
    for (const wire::Value& value : parameters)
        request.value(value);
    std::string reply;
    const Status status = call(request, reply);
    return status.ok() ? readResult(reply, result) : status;
}

Status Connection::execute(const QString& sql, const Values& parameters, qint64& rowsAffected) {
    const std::uint32_t statement = newStatement();
    Result result;
    const Status status = execute(statement, sql, parameters, result);
    // Closed after a failure too, as the statement's number is known only here. If the request
    // itself failed, rowsAffected is the -1 a Result starts with.
    close(statement);
    rowsAffected = result.rowsAffected;
    return status;
}

Status Connection::deleteFirst(const QString& select, const Values& parameters, bool& deleted,
                               std::vector<wire::Column>& columns, Values& row) {
    deleted = false;
    row.clear();
    const std::uint32_t statement = newStatement();
    wire::Writer request(std::uint8_t(wire::Request::DeleteFirst));
    request.u32(id_).u32(statement).text(toUtf8(select)).u16(std::uint16_t(parameters.size()));
    for (const wire::Value& value : parameters)
        request.value(value);
    std::string reply;
    std::vector<wire::Diagnostic> diagnostics;
    Status status = channel_->call(request, reply, diagnostics);
    // HYC00 is ODBC's state for an optional feature that is not implemented. It is looked for in
    // the raw diagnostics, which call() would already have turned into a general Status.
    if (!status.ok() && !diagnostics.empty() && diagnostics.front().state == "HYC00")
        return {Status::Code::Unsupported, QString()};
    if (!status.ok())
        return diagnostics.empty() ? status : driverStatus(diagnostics, info_);
    // The reply opens with a row count, read only to reach the columns behind it.
    wire::Reader reader(reply);
    (void)reader.i64();
    columns.resize(reader.u16());
    for (wire::Column& column : columns) {
        column.name = reader.text();
        column.type = std::int16_t(reader.u16());
    }
    // Values follow the columns only when a row was deleted. The flag is set before the reply has
    // been checked to its end, so it counts only together with an ok Status.
    deleted = reader.u8() != 0;
    for (std::size_t i = 0; deleted && i < columns.size(); ++i)
        row.push_back(reader.value());
    if (!reader.ok() || !reader.atEnd())
        return {Status::Code::Engine, QStringLiteral("El controlador ODBC ha respondido de forma incomprensible.")};
    return {};
}

Status Connection::catalog(std::uint32_t statement, wire::CatalogCall call, const QString& table, Result& result) {
    std::string reply;
    // The parameter named call hides the method, hence this->.
    const Status status = this->call(wire::Writer(std::uint8_t(wire::Request::Catalog))
                                         .u32(id_)
                                         .u32(statement)
                                         .u8(std::uint8_t(call))
                                         .text(toUtf8(table)),
                                     reply);
    return status.ok() ? readResult(reply, result) : status;
}

Status Connection::fetch(std::uint32_t statement, std::uint32_t maxRows, Values& values, bool& done) {
    std::string reply;
    const Status status = call(wire::Writer(std::uint8_t(wire::Request::Fetch)).u32(statement).u32(maxRows), reply);
    if (!status.ok())
        return status;
    wire::Reader reader(reply);
    const std::uint32_t rows = reader.u32();
    done = reader.u8() != 0;
    // The reply does not say how many values it holds, so they are read until it ends or one
    // cannot be read.
    while (reader.ok() && !reader.atEnd())
        values.push_back(reader.value());
    if (!reader.ok() || (rows > 0 && values.size() % rows != 0))
        return {Status::Code::Engine, QStringLiteral("El controlador ODBC ha respondido de forma incomprensible.")};
    return {};
}

Status Connection::fetchAll(std::uint32_t statement, Values& values) {
    for (bool done = false; !done;) {
        const Status status = fetch(statement, 512, values, done);
        if (!status.ok()) {
            // The helper closes a statement itself only after its last row, so one that fails
            // midway is closed here. Rows read before the failure stay in values.
            close(statement);
            return status;
        }
    }
    return {};
}

void Connection::close(std::uint32_t statement) {
    // The outcome is dropped so that a caller cleaning up after a failure can return that first
    // failure.
    std::string reply;
    (void)call(wire::Writer(std::uint8_t(wire::Request::Close)).u32(statement), reply);
}

// Transactions belong to the whole connection, so the request carries its id and no statement.
// Info::transactions is not consulted here; that is left to the caller.
Status Connection::begin() {
    std::string reply;
    return call(
        wire::Writer(std::uint8_t(wire::Request::Transaction)).u32(id_).u8(std::uint8_t(wire::TransactionStep::Begin)),
        reply);
}

Status Connection::commit() {
    std::string reply;
    return call(
        wire::Writer(std::uint8_t(wire::Request::Transaction)).u32(id_).u8(std::uint8_t(wire::TransactionStep::Commit)),
        reply);
}

void Connection::rollback() {
    std::string reply;
    (void)call(wire::Writer(std::uint8_t(wire::Request::Transaction))
                   .u32(id_)
                   .u8(std::uint8_t(wire::TransactionStep::Rollback)),
               reply);
}

} // namespace vesk::data::odbc
