/*
 * Reads the command line into an action and a store name by a chain of tests in which the first
 * match decides, so their order matters. The store stays empty when no argument is given, and
 * storeToOpen turns that emptiness into the default path later. A refusal and the help leave the
 * store empty too, so the action has to be looked at first.
 */
#include "app/arguments.h"

#include "data/engines.h"
#include "data/paths.h"

#include <QDir>

namespace vesk::app {

Arguments readArguments(const QStringList& arguments) {
    if (arguments.isEmpty())
        return {Arguments::Action::Open, {}};
    if (arguments.size() > 1)
        return {Arguments::Action::Refuse, {}};
    const QString& argument = arguments.first();
    if (argument == QLatin1String("--help"))
        return {Arguments::Action::Help, {}};
    // An empty argument is refused here; resolved as a path it would give the current folder
    // itself.
    if (argument.startsWith(QLatin1Char('-')) || argument.isEmpty())
        return {Arguments::Action::Refuse, {}};
    // Connection names must stay as typed: resolved as a path, DSN=clientes would become something
    // like C:/datos/DSN=clientes.
    if (data::isServerName(argument) || data::isOdbcConnectionString(argument))
        return {Arguments::Action::Open, argument};
    return {Arguments::Action::Open, QDir::current().absoluteFilePath(argument)};
}

QString storeToOpen(const Arguments& arguments) {
    return arguments.store.isEmpty() ? data::databasePath() : arguments.store;
}

QString usage() {
    return QStringLiteral("Uso: vesk [BASE]\n"
                          "\n"
                          "Repara los clientes duplicados de la base de datos de clientes.\n"
                          "\n"
                          "Sin BASE abre el archivo clientes.mdb de la carpeta del programa.\n"
                          "BASE puede ser:\n"
                          "  una conexión a un servidor PostgreSQL, como URI o en la forma de libpq:\n"
                          "    postgresql://usuario@servidor/clientes\n"
                          "    \"host=servidor dbname=clientes user=usuario\"\n"
                          "    service=clientes\n"
                          "  una cadena de conexión ODBC:\n"
                          "    DSN=clientes\n"
                          "    \"Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:\\datos\\clientes.mdb\"\n"
                          "  la ruta de un archivo SQLite o de Access (relativa a la carpeta actual).\n"
                          "\n"
                          "  --help  muestra esta ayuda y termina.\n");
}

} // namespace vesk::app
