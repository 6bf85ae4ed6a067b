#pragma once

#include "prompts.h"

#include <QList>
#include <QQueue>
#include <QStringList>

namespace vesk::test {

// Answers the window's prompts from queues and records what each showed.
class FakePrompts : public ui::Prompts {
public:
    struct Shown {
        enum Kind { Confirm, AskText, Alert } kind;
        QString title;
        QString text;
        QString details;
    };

    QQueue<bool> confirmAnswers;
    QQueue<QString> textAnswers;
    QList<Shown> shown;

    bool confirm(QWidget*, const QString& title, const QString& text) override {
        shown.append({Shown::Confirm, title, text, {}});
        return !confirmAnswers.isEmpty() && confirmAnswers.dequeue();
    }
    QString askText(QWidget*, const QString& title, const QString& prompt) override {
        shown.append({Shown::AskText, title, prompt, {}});
        return textAnswers.isEmpty() ? QString() : textAnswers.dequeue();
    }
    void alert(QWidget*, const QString& title, const QString& text, const QString& details = {}) override {
        shown.append({Shown::Alert, title, text, details});
    }

    QStringList alerts() const {
        QStringList texts;
        for (const Shown& s : shown) {
            if (s.kind == Shown::Alert)
                texts.append(s.title + QLatin1String(" | ") + s.text);
        }
        return texts;
    }
};

} // namespace vesk::test
