#include "arguments.h"
#include "program.h"
#include "prompts.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vesk"));
    const vesk::app::Arguments arguments = vesk::app::readArguments(QApplication::arguments().mid(1));
    switch (arguments.action) {
    case vesk::app::Arguments::Action::Help:
        std::fputs(vesk::app::usage().toLocal8Bit().constData(), stdout);
        return 0;
    case vesk::app::Arguments::Action::Refuse:
        std::fputs(vesk::app::usage().toLocal8Bit().constData(), stderr);
        return 2;
    case vesk::app::Arguments::Action::Open:
        break;
    }
    vesk::ui::DialogPrompts prompts;
    return vesk::app::run(arguments.store, prompts);
}
