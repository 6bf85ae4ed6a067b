/*
 * Runs the window over one store, from the password prompt's registration to the end of the event
 * loop.
 */
#include "app/program.h"

#include "app/desktop.h"
#include "data/store.h"
#include "lookup/existecli.h"
#include "ui/prompts.h"
#include "ui/vesk.h"

#include <QApplication>
#include <QScopeGuard>

namespace vesk::app {

int run(const QString& databaseName, ui::Prompts& prompts) {
    // A server that wants a password asks the user, over the window once it is there.
    QWidget* shown = nullptr;
    // Captures shown by reference: a password asked for during load gets no parent, a later one
    // gets the window.
    data::setPasswordPrompt([&prompts, &shown](const QString& store, bool wrong, QString& password) {
        return prompts.askPassword(shown, store, wrong, password);
    });
    // Declared before the lookup holder and the window, so the prompt is withdrawn after both are
    // destroyed.
    const auto unset = qScopeGuard([] { data::setPasswordPrompt({}); });

    if (isOnNetworkFolder(databaseName))
        prompts.alert(nullptr, networkFolderTitle, networkFolderNotice(databaseName));

    lookup::ExistecliHolder existecli(databaseName);
    ui::Vesk window(databaseName, prompts, existecli);
    // Without a loaded list the event loop is never entered and the exit status is 1.
    if (!window.load())
        return 1;
    window.show();
    shown = &window;
    return QApplication::exec();
}

} // namespace vesk::app
