#pragma once

#include <QLatin1StringView>

namespace vesk::data {

// Record sources and fields of the clients database.
inline constexpr QLatin1StringView CLIENTES{"CLIENTES"};
inline constexpr QLatin1StringView VESK{"VESK"};
inline constexpr QLatin1StringView CLICOD{"CLICOD"};
inline constexpr QLatin1StringView CLINOM{"CLINOM"};
inline constexpr QLatin1StringView CLIES{"CLIES"};
// The column of the duplicates view that ties each of its rows to a client.
inline constexpr QLatin1StringView ROWID{"rowid"};

// Connect string of every data source: the plain connection to the clients database.
inline constexpr QLatin1StringView ACCESS_CONNECT{"Access"};

inline constexpr QLatin1StringView DATABASE_FILE{"clientes.mdb"};

} // namespace vesk::data
