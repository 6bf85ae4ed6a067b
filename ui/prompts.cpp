/*
 * Puts questions and messages to the user in modal dialogs with Spanish buttons. Each call builds
 * its dialog on the stack, runs it with exec() and returns once it is closed, while other events
 * go on being handled. Yes-or-no questions go through askYesNo() and messages through
 * showMessage(); the base-class versions at the end serve implementations that have no notice or
 * password dialog of their own.
 */
#include "ui/prompts.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>

#include <algorithm>

namespace vesk::ui {

namespace {

// A message box whose details button speaks Spanish. Qt names that button itself, in English, when the box is shown
// and on each of its clicks, and sizes it for its English names; this names it again after Qt, wide enough for
// either Spanish name.
class MessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

    // The text goes in first, because that is what makes Qt create the details button. Slots run
    // in the order they were connected, so this one comes after Qt's own and its name is the one
    // that stays.
    void setDetails(const QString& details) {
        setDetailedText(details);
        if (auto* buttons = findChild<QDialogButtonBox*>())
            connect(buttons, &QDialogButtonBox::clicked, this, &MessageBox::nameDetailsButton);
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        nameDetailsButton();
    }

private:
    void nameDetailsButton() {
        auto* detailsView = findChild<QTextEdit*>();
        // A box without details has no such view, and showEvent() comes here for those too.
        if (!detailsView)
            return;
        // Asks whether the view would be visible once the box is, which also holds while the box
        // is still being shown.
        const bool shown = detailsView->isVisibleTo(this);
        const QString showText = QStringLiteral("Mostrar detalles…");
        const QString hideText = QStringLiteral("Ocultar detalles…");
        for (QAbstractButton* button : buttons()) {
            // The details button has the action role; Aceptar has another and keeps its text.
            if (buttonRole(button) != ActionRole)
                continue;
            int width = 0;
            for (const QString& text : {showText, hideText}) {
                button->setText(text);
                // Measures both names and keeps the wider, so the button does not change size when
                // clicked. The qualified call skips the size hint of Qt's own details button,
                // which goes by the English names.
                width = std::max(width, static_cast<QPushButton*>(button)->QPushButton::sizeHint().width());
            }
            button->setMinimumWidth(width);
            button->setText(shown ? hideText : showText);
        }
    }
};

// The message box itself answers a button's underlined letter, alone or with Alt.
bool askYesNo(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
              QMessageBox::StandardButton byDefault) {
    QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Sí"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&No"));
    box.setDefaultButton(byDefault);
    // Escape and the close control count as No, even where Yes is the default.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

// Return answers Yes here, but No in confirmDefaultNo().
bool DialogPrompts::confirm(QWidget* parent, const QString& title, const QString& text) {
    return askYesNo(parent, QMessageBox::Critical, title, text, QMessageBox::Yes);
}

bool DialogPrompts::confirmDefaultNo(QWidget* parent, const QString& title, const QString& text) {
    return askYesNo(parent, QMessageBox::Question, title, text, QMessageBox::No);
}

// The input line takes the letters, so only Alt with a letter answers here.
QString DialogPrompts::askText(QWidget* parent, const QString& title, const QString& prompt) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(prompt);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextValue(QString());
    dialog.setOkButtonText(QStringLiteral("&Aceptar"));
    dialog.setCancelButtonText(QStringLiteral("&Cancelar"));
    // Cancel gives the same empty text as accepting an empty line, so callers cannot tell them
    // apart. Blanks alone do come back as text.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.textValue();
}

namespace {

void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                 const QString& details) {
    MessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("&Aceptar"));
    box.setDefaultButton(QMessageBox::Ok);
    if (!details.isEmpty())
        box.setDetails(details);
    box.exec();
}

} // namespace

void DialogPrompts::alert(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    showMessage(parent, QMessageBox::Critical, title, text, details);
}

void DialogPrompts::notice(QWidget* parent, const QString& title, const QString& text) {
    showMessage(parent, QMessageBox::Warning, title, text, {});
}

void Prompts::notice(QWidget* parent, const QString& title, const QString& text) {
    alert(parent, title, text);
}

// False means that no password was given, as with Cancel, and the password argument is left alone.
bool Prompts::askPassword(QWidget*, const QString&, bool, QString&) {
    return false;
}

QString passwordPromptText(const QString& store, bool wrong) {
    const QString asked = QStringLiteral("Contraseña para %1:").arg(store);
    return wrong ? QStringLiteral("La contraseña no es correcta. Escríbala de nuevo.\n") + asked : asked;
}

// The password is written only when the dialog is accepted, and it may then be empty. After a
// Cancel the caller's string is unchanged.
bool DialogPrompts::askPassword(QWidget* parent, const QString& store, bool wrong, QString& password) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Contraseña del servidor"));
    dialog.setLabelText(passwordPromptText(store, wrong));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(QStringLiteral("&Aceptar"));
    dialog.setCancelButtonText(QStringLiteral("&Cancelar"));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    password = dialog.textValue();
    dialog.setTextValue(QString());
    return true;
}

} // namespace vesk::ui
