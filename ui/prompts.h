#pragma once

#include <QString>

class QWidget;

namespace vesk::ui {

// Every question and message the window puts to the user goes through here, so that tests can answer them.
// All of them are modal; their buttons answer to their underlined letters.
class Prompts {
public:
    virtual ~Prompts() = default;

    // Yes/No with the critical icon, Yes the default; true on Yes.
    virtual bool confirm(QWidget* parent, const QString& title, const QString& text) = 0;
    // Yes/No with the question icon, No the default, for a step the user may not have meant; true on Yes.
    virtual bool confirmDefaultNo(QWidget* parent, const QString& title, const QString& text) = 0;
    // A line of text; the empty text on Cancel.
    virtual QString askText(QWidget* parent, const QString& title, const QString& prompt) = 0;
    // An error or a refusal, with one button and the critical icon; details, when given, are kept behind a button of
    // their own.
    virtual void alert(QWidget* parent, const QString& title, const QString& text, const QString& details = {}) = 0;
    // A notice, with one button and the warning icon: something the user should know that went wrong nowhere. Shown
    // as an alert unless overridden.
    virtual void notice(QWidget* parent, const QString& title, const QString& text);
    // The password a server asks for, typed masked; wrong tells that the last one was refused. False on Cancel, as
    // when nobody is there to answer.
    virtual bool askPassword(QWidget* parent, const QString& store, bool wrong, QString& password);
};

// What the password dialog says: the store, and first that the last password was refused when it was.
QString passwordPromptText(const QString& store, bool wrong);

// The real dialogs, with Spanish buttons.
class DialogPrompts : public Prompts {
public:
    bool confirm(QWidget* parent, const QString& title, const QString& text) override;
    bool confirmDefaultNo(QWidget* parent, const QString& title, const QString& text) override;
    QString askText(QWidget* parent, const QString& title, const QString& prompt) override;
    void alert(QWidget* parent, const QString& title, const QString& text, const QString& details = {}) override;
    void notice(QWidget* parent, const QString& title, const QString& text) override;
    bool askPassword(QWidget* parent, const QString& store, bool wrong, QString& password) override;
};

} // namespace vesk::ui
