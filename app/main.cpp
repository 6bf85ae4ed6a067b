#include "paths.h"
#include "program.h"
#include "prompts.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vesk"));
    vesk::ui::DialogPrompts prompts;
    return vesk::app::run(vesk::data::databasePath(), prompts);
}
