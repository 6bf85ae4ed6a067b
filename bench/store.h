#pragma once

#include <QByteArray>
#include <QString>

namespace vesk::bench {

// How the clients share codes: about 5% of them on codes that two or three share, or every one with a twin.
enum class Sharing { Some, Twinned };

// How VESK finds the clients whose code another client holds too.
enum class ViewForm {
    In,     // the usual view: codes counted by GROUP BY ... HAVING, then their clients
    Exists, // per client in code order along the index, whether another client holds its code
};

// The VESK view of a form, as CREATE VIEW.
QByteArray viewSql(ViewForm form);

// Writes a clients store of the sample's shape at path: CLIENTES with the CLICOD index and the VESK view. The same
// count and sharing always give the same rows. Empty on success, else the engine's message.
QString makeStore(const QString& path, int clients, Sharing sharing, ViewForm form);

// Puts another form of VESK into a store made above (the benchmark's own file, never the program's).
QString replaceView(const QString& path, ViewForm form);

} // namespace vesk::bench
