/*
 * Reads the command line twice: first raw, so that help and plain refusals are answered without a
 * display, then again after QApplication has removed Qt's options. Only an Open goes on to run.
 */
#include "app/arguments.h"
#include "app/program.h"
#include "ui/prompts.h"

#include <QApplication>

#include <cstdio>

namespace {

// Exit status 0 for help that was asked for, 2 for a refusal.
int answer(const vesk::app::Arguments& arguments) {
    const bool help = arguments.action == vesk::app::Arguments::Action::Help;
    std::fputs(vesk::app::usage().toLocal8Bit().constData(), help ? stdout : stderr);
    return help ? 0 : 2;
}

} // namespace

int main(int argc, char* argv[]) {
    // Help and refusals need no display, unless an argument may be one of Qt's own options (-platform, ...), which
    // the application takes off the list first.
    QStringList raw;
    bool qtOption = false;
    for (int i = 1; i < argc; ++i) {
        raw.append(QString::fromLocal8Bit(argv[i]));
        // "-platform offscreen" is two words and so a refusal at first; the single dash lets it
        // through to QApplication, which removes both. "--otra" is refused at once.
        qtOption = qtOption || (raw.last().startsWith(QLatin1Char('-')) && !raw.last().startsWith(QLatin1String("--")));
    }
    if (const vesk::app::Arguments early = vesk::app::readArguments(raw);
        early.action == vesk::app::Arguments::Action::Help ||
        (early.action == vesk::app::Arguments::Action::Refuse && !qtOption))
        return answer(early);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vesk"));
    const vesk::app::Arguments arguments = vesk::app::readArguments(QApplication::arguments().mid(1));
    if (arguments.action != vesk::app::Arguments::Action::Open)
        return answer(arguments);
    vesk::ui::DialogPrompts prompts;
    return vesk::app::run(vesk::app::storeToOpen(arguments), prompts);
}
