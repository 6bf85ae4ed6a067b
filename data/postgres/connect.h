#pragma once

#include "data/postgres/pq.h"
#include "data/status.h"

namespace vesk::data {

// The server as messages name it: by service, or by host, port, database and user (never a password).
QString serverName(const QString& conninfo);

// Connects to a server, asking the user for a password when the server wants one that the connection does not give
// (a password accepted is kept in memory for the next connections to the same store, never anywhere else), and sets
// the lock timeout. A failure as a Status for the user.
Status connectServer(const QString& conninfo, pq::Connection& connection);

} // namespace vesk::data
