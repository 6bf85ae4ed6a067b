#include "prompts.h"

#include <QCoreApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

namespace vesk::ui {

namespace {

// The message box names its details button itself, through the application's translators.
class DetailsButtonTexts : public QTranslator {
public:
    DetailsButtonTexts() { QCoreApplication::installTranslator(this); }
    ~DetailsButtonTexts() override { QCoreApplication::removeTranslator(this); }

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override {
        if (qstrcmp(context, "QMessageBox") != 0)
            return {};
        if (qstrcmp(sourceText, "Show Details...") == 0)
            return QStringLiteral("Mostrar detalles…");
        if (qstrcmp(sourceText, "Hide Details...") == 0)
            return QStringLiteral("Ocultar detalles…");
        return {};
    }
};

} // namespace

// A message box answers the underlined letter of a button alone as well as with Alt.
bool DialogPrompts::confirm(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Sí"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&No"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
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
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.textValue();
}

void DialogPrompts::alert(QWidget* parent, const QString& title, const QString& text, const QString& details) {
    DetailsButtonTexts spanish;
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("&Aceptar"));
    box.setDefaultButton(QMessageBox::Ok);
    box.setDetailedText(details);
    box.exec();
}

} // namespace vesk::ui
