#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace vesk::pq {
class Connection;
}

namespace vesk::convert {

// COPY ... FROM STDIN in the text format: rows written field by field into a buffer that goes to the server in
// pieces, and a checked completion. An unfinished copy ends as failed when the object goes: the server keeps none
// of its rows.
class CopyIn {
public:
    explicit CopyIn(pq::Connection& connection);
    ~CopyIn() { abandon(); }
    CopyIn(const CopyIn&) = delete;
    CopyIn& operator=(const CopyIn&) = delete;

    // Sends the COPY statement; false with the server's or the connection's words in *detail.
    bool begin(const QByteArray& sql, QString* detail);
    // The buffer, ready for the next field of the row: the field's text goes after what is there (see
    // appendCopyText).
    std::string& field();
    void nullField() { field().append("\\N"); }
    // Ends the row, and sends what is pending once it is a piece's worth; false where the connection went.
    bool endRow();
    // Sends the rest and ends the copy; false with the server's or the connection's words in *detail.
    bool complete(QString* detail);
    void abandon();

private:
    bool send();

    pq::Connection& connection_;
    std::string buffer_;
    int fields_ = 0; // of the row being written
    bool open_ = false;
};

// Appends text as a field of COPY's text format: backslash, tab, newline and carriage return escaped.
void appendCopyText(std::string& out, QByteArrayView text);

// COPY (...) TO STDOUT (FORMAT binary), read row by row, and a checked completion. A read not completed is read
// to its end when the object goes.
class CopyOut {
public:
    enum class Outcome { Done, Failed, Unreadable };
    using Fields = std::vector<std::optional<QByteArrayView>>;

    // `fields`: how many fields each row must have.
    CopyOut(pq::Connection& connection, size_t fields);
    ~CopyOut();
    CopyOut(const CopyOut&) = delete;
    CopyOut& operator=(const CopyOut&) = delete;

    // Sends the COPY statement; false with the server's or the connection's words in *detail.
    bool begin(const QByteArray& sql, QString* detail);
    // The next row's fields, std::nullopt for NULL, valid until the next call. False after the last row, and where
    // the reading failed or does not parse: complete() tells which.
    bool next(Fields& row);
    // Reads what is left and the copy's result: Done, Failed with the server's or the connection's words in
    // *detail, or Unreadable where the data are not the binary format with the expected fields.
    Outcome complete(QString* detail);

private:
    void receive();
    void parseHeader();
    bool parseRow(Fields& row);

    pq::Connection& connection_;
    size_t fields_;
    // What has come and is not parsed yet; the server sends whole rows, one a message, so this stays small.
    std::string data_;
    size_t at_ = 0; // parsed up to here
    bool open_ = false;
    bool header_ = false;
    bool trailer_ = false;
    bool malformed_ = false;
    bool ended_ = false; // libpq has no more data
    bool lost_ = false;  // the connection went
};

} // namespace vesk::convert
