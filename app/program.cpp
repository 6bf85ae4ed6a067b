#include "app/program.h"

#include "app/desktop.h"
#include "data/store.h"
#include "lookup/existecli.h"
#include "ui/prompts.h"
#include "ui/vesk.h"

#include <QApplication>
#include <QScopeGuard>
#include <QThread>

namespace vesk::app {

int run(const QString& databaseName, ui::Prompts& prompts) {
    // A server that wants a password asks the user, over the window once it is there.
    QWidget* shown = nullptr;
    data::setPasswordPrompt([&prompts, &shown](const QString& store, bool wrong, QString& password) {
        bool answered = false;
        const auto ask = [&] { answered = prompts.askPassword(shown, store, wrong, password); };
        // A connection made by a command's long call asks on the window's thread, which waits for it.
        if (QThread::currentThread() == qApp->thread())
            ask();
        else
            QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
        return answered;
    });
    const auto unset = qScopeGuard([] { data::setPasswordPrompt({}); });

    if (isOnNetworkFolder(databaseName))
        prompts.notice(nullptr, networkFolderTitle, networkFolderNotice(databaseName));

    lookup::ExistecliHolder existecli(databaseName);
    ui::Vesk window(databaseName, prompts, existecli);
    // The program ends from the event loop, never from inside the list's signal that told of the failure; one that
    // came while load() still had the window, before the loop runs, is seen below.
    QObject::connect(
        &window, &ui::Vesk::startFailed, &window, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    if (!window.load() || window.hasStartFailed())
        return 1;
    window.show();
    shown = &window;
    return QApplication::exec();
}

} // namespace vesk::app
