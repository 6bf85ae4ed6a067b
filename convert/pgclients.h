#pragma once

#include "convert/pgsession.h"
#include "convert/report.h"
#include "convert/rowsource.h"

#include <QLatin1StringView>
#include <QString>

namespace vesk::convert {

// The key added to a CLIENTES that brings no single-column primary key of its own: an identity column.
inline constexpr QLatin1StringView ADDED_KEY{"vesk_id"};

// A name for the added key that no column of the table takes, in any case.
QString freeKeyName(const ServerTable& table);

// Makes the source's single-column primary key the table's key, where the values allow it (an SQLite key column
// may hold NULLs); *keyed tells whether it did, and a note in *report why not. False where the session failed.
bool addSourceKey(ServerSession& session, const ServerTable& table, bool* keyed, ConversionReport* report);

// CLIENTES' key (the source's where `keyed`, else the identity column `addedKey` the table was made with, or one
// added now), the index on CLICOD, and VESK: the source's query or view where it works on the server, else the
// default duplicates view. What became of them goes into *report. False where the session failed.
bool prepareServerClients(ServerSession& session, const ServerCatalog& catalog, const ServerTable& clients, bool keyed,
                          const QString& addedKey, ConversionReport* report);

} // namespace vesk::convert
