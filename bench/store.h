#pragma once

#include <QString>

namespace vesk::bench {

// Writes a clients store of the sample's shape at path: CLIENTES with the CLICOD index and the VESK view, and
// about 5% of the clients on codes that two or three of them share. The same count always gives the same rows.
// Empty on success, else the engine's message.
QString makeStore(const QString& path, int clients);

} // namespace vesk::bench
