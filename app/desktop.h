#pragma once

#include <QString>

// Where the program meets the desktop it runs on: how a text reaches the user who started it, and which stores lie on
// a network folder. The one place where the Windows and the POSIX forms differ.
namespace vesk::app {

// Shows the usage or a refusal to whoever started the program: on standard output, or on standard error for an
// error. A Windows program without a console of its own, started from cmd or PowerShell, writes to its parent's
// console; started from Explorer, with no console at all, it shows the text in a message box.
void tellUser(const QString& text, bool isError);

// Whether a store's file lies on a network folder, where SQLite cannot lock it reliably: on Windows a UNC path
// (\\servidor\carpeta\clientes.mdb) or a drive that Windows reports as a network drive; never elsewhere.
bool isOnNetworkFolder(const QString& path);

// The notice shown once at start for a store on a network folder; the program goes on after it.
extern const QString networkFolderTitle;
QString networkFolderNotice(const QString& path);

} // namespace vesk::app
