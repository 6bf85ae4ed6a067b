#pragma once

#include <QString>

class QSqlError;

namespace vesk::data {

// Outcome of a data-layer call. Failures carry a Spanish explanation for the user.
class [[nodiscard]] Status {
public:
    enum class Code {
        Ok,
        NoFile,        // the database file does not exist
        EmptyFile,     // a file of zero bytes
        AccessFile,    // an Access/Jet database, not an SQLite one
        NotDatabase,   // not an SQLite database
        MissingSource, // no such table or view
        MissingField,  // a record source lacks a required column
        NoCurrentRow,  // the record set has no current row
        RowChanged,    // the client was changed or removed by someone else since it was read
        CodeTaken,     // another client already holds the new code
        BadCriterion,  // a criterion that the data layer does not understand
        Busy,          // another program holds the database locked
        ReadOnly,      // the file or its folder cannot be written
        Engine,        // any other refusal of the engine
    };

    Status() = default;
    Status(Code code, QString message)
        : code_(code)
        , message_(std::move(message)) {}

    static Status fromSqlError(const QSqlError& error);

    bool ok() const { return code_ == Code::Ok; }
    Code code() const { return code_; }
    const QString& message() const { return message_; }

private:
    Code code_ = Code::Ok;
    QString message_;
};

} // namespace vesk::data
