/*
 * Lets Enter click the focused button, which QPushButton does not do with auto-default off.
 */
#include "ui/commandbutton.h"

#include <QKeyEvent>

namespace vesk::ui {

CommandButton::CommandButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent) {
    setAutoDefault(false);
}

void CommandButton::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, so that flag is ignored; Ctrl+Enter goes to the base
    // class.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace vesk::ui
