/*
 * Tells server names from file paths, words a store's name for messages, and keeps the one
 * password prompt the whole process shares.
 */
#include "data/store.h"

#include "data/postgres/pq.h"

#include <QDir>

namespace vesk::data {

namespace {

PasswordPrompt& prompt() {
    static PasswordPrompt instance;
    return instance;
}

} // namespace

bool isServerName(const QString& databaseName) {
    return pq::isConnectionString(databaseName);
}

QString storeName(const QString& databaseName) {
    if (!isServerName(databaseName))
        return QDir::toNativeSeparators(databaseName);
    const pq::Target target = pq::describeTarget(databaseName);
    if (!target.service.isEmpty())
        return QStringLiteral("servicio %1 del servidor").arg(target.service);
    return QStringLiteral("servidor %1, puerto %2, base de datos %3, usuario %4")
        .arg(target.host, target.port, target.dbname, target.user);
}

void setPasswordPrompt(PasswordPrompt prompt) {
    // The parameter hides the function of the same name, so the call needs the data:: in front.
    data::prompt() = std::move(prompt);
}

// With no prompt set this is an empty function, which throws if called: test it first.
const PasswordPrompt& passwordPrompt() {
    return prompt();
}

} // namespace vesk::data
