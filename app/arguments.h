#pragma once

#include <QString>
#include <QStringList>

namespace vesk::app {

// What the command line asks for: the store to open, the usage text, or a refusal with the usage.
struct Arguments {
    enum class Action { Open, Help, Refuse } action = Action::Open;
    QString store; // empty: the file beside the executable (see storeToOpen)
};

// From the arguments after the program's name: none for the file beside the executable, one for a server
// connection or the path of an SQLite file (relative to the current folder), --help for the usage. Needs no
// application object.
Arguments readArguments(const QStringList& arguments);

// The store an Open stands for; the file beside the executable needs the application object.
QString storeToOpen(const Arguments& arguments);

QString usage();

} // namespace vesk::app
