#pragma once

#include "data/postgres/pq.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace vesk::convert {

// A conversion's connection to the server: statements whose failures are told in Spanish, the server's refusal
// apart from the lost connection, and names qualified with the schema the conversion writes to. The first
// failure's message stays in error().
class ServerSession {
public:
    explicit ServerSession(const QString& conninfo)
        : conninfo_(conninfo) {}

    // Connects (a missing password asked as data::passwordPrompt says), sets the session up for the conversion
    // and finds the schema: the first of the connection's search_path that exists.
    bool open();

    pq::Connection& connection() { return connection_; }
    const QString& schema() const { return schema_; }
    QByteArray qualified(const QString& name) const;

    bool exec(const QByteArray& sql, const QString& doing, pq::Result* result = nullptr,
              const pq::Parameters& parameters = {});
    // Runs `body` inside a savepoint and goes back to it where `body` gives false, leaving that in *kept. False
    // where the session failed: on the savepoint's statements (`preparing`, `undoing`, `doing`), or when the
    // connection went.
    bool attempt(const QByteArray& savepoint, const QString& preparing, const QString& doing, const QString& undoing,
                 const std::function<bool()>& body, bool* kept);

    // Keep a failure's message; false, for returning.
    bool fail(const QString& message);
    // A statement's failure while `doing` something: the server's refusal, or the lost connection.
    bool serverFailed(const QString& doing, const QString& detail);
    const QString& error() const { return error_; }
    // A text with the connection string's password masked.
    QString masked(const QString& text) const { return pq::hidePassword(text, conninfo_); }

private:
    QString conninfo_;
    pq::Connection connection_;
    QString schema_;
    QByteArray schemaSql_;
    QString error_;
};

} // namespace vesk::convert
