#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::sqlite {
class Connection;
}

namespace vesk::convert {

// The name among rowid, _rowid_ and oid that no column takes, so that it reaches the true row id; empty when
// all three are columns.
QString rowidAlias(const QStringList& columnNames);

struct ClientsOutcome {
    enum class View { None, Carried, Default };

    bool hasClients = false; // CLIENTES with CLICOD is there
    View view = View::None;
    QString note;     // what VESK became and why, in Spanish
    QString unopened; // where vesk will not open the store: why, in Spanish; empty where it will
};

// Where the store has CLIENTES with CLICOD, adds the index on CLICOD and the view VESK: from the Access query
// text when one is given, translates and works in SQLite, otherwise the default duplicates view. Either view
// hands over the true row id, also where a column of CLIENTES is named rowid. Returns std::nullopt with *error
// set where the index cannot be made.
std::optional<ClientsOutcome> prepareClientsStore(sqlite::Connection& db, const std::optional<QString>& accessVeskSql,
                                                  QString* error);

} // namespace vesk::convert
