#pragma once

#include <QString>

#include <optional>

struct sqlite3;

namespace vesk::convert {

struct ClientsOutcome {
    enum class View { None, Carried, Default };

    bool hasClients = false; // CLIENTES with CLICOD is there
    View view = View::None;
    QString note; // what VESK became and why, in Spanish
};

// Where the store has CLIENTES with CLICOD, adds the index on CLICOD and the view VESK: from the Access query
// text when one is given, translates and works in SQLite, otherwise the default duplicates view. Returns
// std::nullopt with *error set where the index cannot be made.
std::optional<ClientsOutcome> prepareClientsStore(sqlite3* db, const std::optional<QString>& accessVeskSql,
                                                  QString* error);

} // namespace vesk::convert
