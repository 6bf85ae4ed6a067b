#include "program.h"

#include "existecli.h"
#include "vesk.h"

#include <QApplication>

namespace vesk::app {

int run(const QString& databasePath, ui::Prompts& prompts) {
    lookup::ExistecliHolder existecli(databasePath);
    ui::Vesk window(databasePath, prompts, existecli);
    if (!window.load())
        return 1;
    window.show();
    return QApplication::exec();
}

} // namespace vesk::app
