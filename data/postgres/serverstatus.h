#pragma once

#include "data/postgres/pq.h"
#include "data/status.h"

// What the server reports, as a Status for the user.
namespace vesk::data {

// A failure the server reported, as a Status: by its SQLSTATE, and by the connection's state when it is gone. A
// refused right is named: right on object (for instance UPDATE on CLIENTES).
Status serverStatus(const pq::Connection& connection, const pq::Result& result, const char* right = nullptr,
                    const QString& object = {});

// A failure by its SQLSTATE alone, on a connection still up.
Status stateStatus(const QByteArray& state, const QString& engineText, const char* right, const QString& object);

// The connection is gone; the server undoes what it had not finished.
Status connectionLost(const QString& engineText);

// Messages of libpq's verbose form end with the place in the server's source, of no use to anyone reading them.
QString withoutLocation(const QString& message);

} // namespace vesk::data
