#pragma once

#include <QMetaType>
#include <QString>

namespace vesk::data {

// Outcome of a data-layer call. A failure carries a Spanish explanation for the user and, apart from it, the
// engine's own words, untranslated, for whoever wants the details.
class [[nodiscard]] Status {
public:
    enum class Code {
        Ok,
        NoFile,         // the database file does not exist
        EmptyFile,      // a file of zero bytes
        AccessFile,     // an Access/Jet database, not an SQLite one
        NotDatabase,    // not a database of this engine, or a damaged one
        MissingSource,  // no such table or view
        MissingField,   // a record source lacks a required column
        NoCurrentRow,   // the list has no current row
        RowChanged,     // the client was changed or removed by someone else since it was read
        CodeTaken,      // another client already holds the new code
        KeyTaken,       // a record to bring back finds its key held by another
        UndoRefused,    // what the journal entry or the table holds now does not let the change be undone
        Uncertain,      // a write's commit failed and whether it was made could not be told
        BadCriterion,   // a criterion that the data layer does not understand
        BadCode,        // a code that the column cannot hold exactly
        Busy,           // another program holds the database locked
        ReadOnly,       // the file or its folder cannot be written
        ConnectionLost, // the connection to the server is gone, or cannot be made
        NoPassword,     // the user declined to give the password the server asks for
        Denied,         // the server refused the user a right the operation needs
        Cancelled,      // a reading stopped on request
        Unsupported,    // the driver does not offer what the operation needs
        Engine,         // any other refusal of the engine
    };

    Status() = default;
    Status(Code code, QString message, QString detail = {})
        : code_(code)
        , message_(std::move(message))
        , detail_(std::move(detail)) {}

    bool ok() const { return code_ == Code::Ok; }
    Code code() const { return code_; }
    const QString& message() const { return message_; }
    const QString& detail() const { return detail_; }

private:
    Code code_ = Code::Ok;
    QString message_;
    QString detail_;
};

} // namespace vesk::data

Q_DECLARE_METATYPE(vesk::data::Status)
