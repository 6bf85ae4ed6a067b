/*
 * Sends rows to PostgreSQL with COPY in text format and reads rows in COPY's binary format, over
 * libpq. CopyIn gathers escaped fields in one buffer and sends it in pieces; the server's verdict
 * comes only with complete(), while abandon() calls the copy off. CopyOut collects chunks in a
 * buffer of its own and hands out rows as views of it: begin(), then next() until it returns
 * false, then complete(). A copy's results are drained at its end, because libpq takes no new
 * command before that.
 */
#include "convert/pgcopy.h"

#include "data/postgres/pq.h"

#include <QtEndian>

#include <algorithm>

#include <libpq-fe.h>

namespace vesk::convert {

namespace {

constexpr size_t pieceBytes = 16 * 1024; // small pieces keep the server parsing while rows are made

// Sends a COPY statement and checks that the server went into the copy it asks for.
bool startCopy(pq::Connection& connection, const QByteArray& sql, ExecStatusType expected, QString* detail) {
    const pq::Result started(PQexec(connection.handle(), sql.constData()));
    // PQexec can return null, as when memory runs out; the words are then the connection's.
    if (!started.isNull() && PQresultStatus(started.handle()) == expected)
        return true;
    *detail = started.isNull() ? connection.errorMessage() : started.errorMessage();
    return false;
}

// Reads the server's results after a copy's data until libpq has none left; false where one is a failure, with
// its words (or the connection's) in *detail.
bool drainResults(pq::Connection& connection, QString* detail) {
    bool done = true;
    // Goes on past a failure; where several come, the words of the last one stay.
    while (PGresult* result = PQgetResult(connection.handle())) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            done = false;
            *detail = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        }
        PQclear(result);
    }
    if (!done && detail->isEmpty())
        *detail = connection.errorMessage();
    return done;
}

} // namespace

CopyIn::CopyIn(pq::Connection& connection)
    : connection_(connection) {
    // Pieces are sent only at the end of a row, so the buffer can pass 16 KiB by one row; rows up
    // to 64 KiB fit without reallocation.
    buffer_.reserve(pieceBytes + 64 * 1024);
}

bool CopyIn::begin(const QByteArray& sql, QString* detail) {
    open_ = startCopy(connection_, sql, PGRES_COPY_IN, detail);
    return open_;
}

// Writes the separator and hands out the buffer for the value to be appended. Three calls in a row
// give two tabs; endRow() starts the count again.
std::string& CopyIn::field() {
    if (fields_++ > 0)
        buffer_.push_back('\t');
    return buffer_;
}

bool CopyIn::endRow() {
    buffer_.push_back('\n');
    fields_ = 0;
    return buffer_.size() < pieceBytes || send();
}

bool CopyIn::complete(QString* detail) {
    // Cleared first, so that a later abandon() does nothing.
    open_ = false;
    if ((!buffer_.empty() && !send()) || PQputCopyEnd(connection_.handle(), nullptr) != 1) {
        *detail = connection_.errorMessage();
        return false;
    }
    return drainResults(connection_, detail);
}

void CopyIn::abandon() {
    if (!open_)
        return;
    open_ = false;
    // A text in place of nullptr makes the server fail the COPY, so none of its rows stay.
    PQputCopyEnd(connection_.handle(), "conversion stopped");
    QString ignored;
    drainResults(connection_, &ignored);
}

bool CopyIn::send() {
    const bool sent = PQputCopyData(connection_.handle(), buffer_.data(), int(buffer_.size())) == 1;
    buffer_.clear(); // keeps its capacity
    return sent;
}

void appendCopyText(std::string& out, QByteArrayView text) {
    const auto special = [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; };
    // Text with nothing to escape goes in as one block.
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

CopyOut::CopyOut(pq::Connection& connection, size_t fields)
    : connection_(connection)
    , fields_(fields) {}

CopyOut::~CopyOut() {
    if (open_) {
        QString ignored;
        complete(&ignored);
    }
}

bool CopyOut::begin(const QByteArray& sql, QString* detail) {
    open_ = startCopy(connection_, sql, PGRES_COPY_OUT, detail);
    return open_;
}

bool CopyOut::next(Fields& row) {
    // Drops the row handed out before, so its views hold only until this call.
    data_.erase(0, at_);
    at_ = 0;
    for (;;) {
        if (!header_ && !malformed_)
            parseHeader();
        if (header_ && !trailer_ && !malformed_ && parseRow(row))
            return true;
        // A false from parseRow can also mean that more bytes are needed; only these flags end the
        // reading.
        if (trailer_ || malformed_ || ended_ || lost_)
            return false;
        receive();
    }
}

CopyOut::Outcome CopyOut::complete(QString* detail) {
    open_ = false;
    // What was not read is thrown away, trailer included. Done therefore needs next() to have
    // reached the trailer; stopping early gives Unreadable.
    while (!ended_ && !lost_) {
        data_.clear();
        receive();
    }
    if (lost_) {
        *detail = connection_.errorMessage();
        return Outcome::Failed;
    }
    if (!drainResults(connection_, detail))
        return Outcome::Failed;
    return malformed_ || !trailer_ ? Outcome::Unreadable : Outcome::Done;
}

void CopyOut::receive() {
    char* chunk = nullptr;
    // With 0 the call waits for data. A positive result is the chunk's length, -1 the end of the
    // copy and -2 an error.
    const int got = PQgetCopyData(connection_.handle(), &chunk, 0);
    if (got > 0) {
        data_.append(chunk, size_t(got));
        PQfreemem(chunk);
    } else if (got == -2) {
        lost_ = true;
    } else {
        ended_ = true;
    }
}

// The signature, the flags and the header extension, once they have all come.
void CopyOut::parseHeader() {
    // Signature 11 bytes, flags 4, extension length 4: 19 in all. Without an extension the first
    // row starts at offset 19.
    if (data_.size() < 19)
        return;
    // The length is given because the signature ends in a NUL.
    if (data_.compare(0, 11, std::string_view("PGCOPY\n\377\r\n\0", 11)) != 0) {
        malformed_ = true;
        return;
    }
    const auto extension = size_t(qFromBigEndian<quint32>(data_.data() + 15));
    if (data_.size() >= 19 + extension) {
        at_ = 19 + extension;
        header_ = true;
    }
}

// One whole row at at_, or the trailer; false where the row has not all come yet, or is not of the expected fields.
bool CopyOut::parseRow(Fields& row) {
    const auto available = [this](size_t from, size_t bytes) { return data_.size() >= from + bytes; };
    if (!available(at_, 2))
        return false;
    const qint16 count = qFromBigEndian<qint16>(data_.data() + at_);
    if (count == -1) {
        trailer_ = true;
        at_ += 2;
        return false;
    }
    if (count < 0 || size_t(count) != fields_) {
        malformed_ = true;
        return false;
    }
    // This pass only measures. at_ stays put until the row is whole, so the next try starts at the
    // same place. A row of abc and NULL takes 2 + 4 + 3 + 4 = 13 bytes.
    size_t end = at_ + 2;
    for (int f = 0; f < count; ++f) {
        if (!available(end, 4))
            return false;
        const qint32 size = qFromBigEndian<qint32>(data_.data() + end);
        end += 4 + size_t(size > 0 ? size : 0);
        if (data_.size() < end)
            return false;
    }
    row.resize(fields_);
    size_t p = at_ + 2;
    for (size_t f = 0; f < fields_; ++f) {
        const qint32 size = qFromBigEndian<qint32>(data_.data() + p);
        p += 4;
        // A negative length is NULL; a length of 0 gives an empty view, which stays distinct from
        // it.
        if (size < 0) {
            row[f] = std::nullopt;
            continue;
        }
        row[f] = QByteArrayView(data_.data() + p, size);
        p += size_t(size);
    }
    at_ = end;
    return true;
}

} // namespace vesk::convert
