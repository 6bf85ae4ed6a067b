#pragma once

#include "data/odbc/channel.h"

#include <QString>
#include <QVariant>

#include <memory>

namespace vesk::data::odbc {

using Values = std::vector<wire::Value>;

// What the driver tells of itself and of the data source on connecting.
struct Info {
    QString quote; // the identifier quote; empty when the driver has none
    QString dbms;
    QString driver;
    bool readOnly = false;
    bool transactions = true;
};

struct Result {
    qint64 rowsAffected = -1;
    std::vector<wire::Column> columns;
};

// One ODBC connection in the helper, and the statements made on it. Statements are numbers the caller takes from
// newStatement() and keeps while it reads their rows.
class Connection {
public:
    explicit Connection(std::shared_ptr<Channel> channel);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Status connect(const QString& connectionString);
    bool isConnected() const { return connected_ && channel_->isRunning(); }
    const Info& info() const { return info_; }
    // The name quoted as the driver quotes identifiers.
    QString quoted(const QString& name) const;

    std::uint32_t newStatement();
    Status execute(std::uint32_t statement, const QString& sql, const Values& parameters, Result& result);
    // Executes a statement that gives no rows; rowsAffected as the driver counts them.
    Status execute(const QString& sql, const Values& parameters, qint64& rowsAffected);
    Status catalog(std::uint32_t statement, wire::CatalogCall call, const QString& table, Result& result);
    // Appends up to maxRows rows, columns by row; done once the last row was read (the statement is then closed).
    Status fetch(std::uint32_t statement, std::uint32_t maxRows, Values& values, bool& done);
    // Deletes the first row of the SELECT where it stands, on a keyset cursor: deleted tells whether there was one,
    // with its columns and values. Code::Unsupported where the driver has no such cursor.
    Status deleteFirst(const QString& select, const Values& parameters, bool& deleted,
                       std::vector<wire::Column>& columns, Values& row);
    // Every row of a statement just executed, then closes it.
    Status fetchAll(std::uint32_t statement, Values& values);
    void close(std::uint32_t statement);

    Status begin();
    Status commit();
    void rollback();

private:
    Status call(const wire::Writer& request, std::string& reply);
    Status readResult(const std::string& reply, Result& result);

    std::shared_ptr<Channel> channel_;
    std::uint32_t id_;
    Info info_;
    bool connected_ = false;
};

QString toQString(const std::string& utf8);
// Where a column of that name (in any case) is among the columns, or -1.
qsizetype columnIndex(const std::vector<wire::Column>& columns, QLatin1StringView name);
// Values between the program's and the wire's forms: integers, reals, texts, bytes and null.
wire::Value wireValue(const QVariant& value);
QVariant variantOf(const wire::Value& value);
std::string toUtf8(const QString& text);

} // namespace vesk::data::odbc
