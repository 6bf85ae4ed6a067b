#pragma once

#include <QString>
#include <QStringList>

namespace vesk::app {

// What the command line asks for: the store to open, the usage text, or a refusal with the usage.
struct Arguments {
    enum class Action { Open, Help, Refuse } action = Action::Open;
    QString store;
};

// From the arguments after the program's name: none for the file beside the executable, one for a server
// connection or the path of an SQLite file (relative to the current folder), --help for the usage.
Arguments readArguments(const QStringList& arguments);

QString usage();

} // namespace vesk::app
