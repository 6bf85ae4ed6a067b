/*
 * Stands in for the user in tests: each prompt call first appends an entry to one shared list, and
 * questions then take their answer from a queue filled beforehand. Confirmations and text
 * questions have separate queues, each used first in, first out. Questions run the optional
 * callback between recording and answering, so a test can act, or still queue the answer, while
 * the prompt counts as open. Alerts and notices are recorded only.
 */
#pragma once

#include "ui/prompts.h"

#include <QList>
#include <QQueue>
#include <QStringList>

#include <functional>

namespace vesk::test {

// Answers the window's prompts from queues and records what each showed.
class FakePrompts : public ui::Prompts {
public:
    struct Shown {
        enum Kind { Confirm, AskText, Alert, Notice } kind;
        QString title;
        QString text;
        QString details;
        bool noByDefault = false; // a confirmation whose default is No
    };

    QQueue<bool> confirmAnswers;
    QQueue<QString> textAnswers;
    QList<Shown> shown;
    // Runs while each prompt is up, as the user would take their time.
    std::function<void()> whileShown;

    bool confirm(QWidget*, const QString& title, const QString& text) override {
        shown.append({Shown::Confirm, title, text, {}});
        if (whileShown)
            whileShown();
        // An empty queue answers No, so an unexpected confirmation neither blocks nor agrees to
        // anything.
        return !confirmAnswers.isEmpty() && confirmAnswers.dequeue();
    }
    bool confirmDefaultNo(QWidget* parent, const QString& title, const QString& text) override {
        // Goes through confirm, so both kinds share one queue and are recorded as Confirm; only
        // the flag set afterwards tells them apart.
        const bool answer = confirm(parent, title, text);
        shown.last().noByDefault = true;
        return answer;
    }
    QString askText(QWidget*, const QString& title, const QString& prompt) override {
        shown.append({Shown::AskText, title, prompt, {}});
        if (whileShown)
            whileShown();
        // With no answer queued the result is a null QString, whereas a queued empty text need not
        // be null.
        return textAnswers.isEmpty() ? QString() : textAnswers.dequeue();
    }
    void alert(QWidget*, const QString& title, const QString& text, const QString& details = {}) override {
        shown.append({Shown::Alert, title, text, details});
    }
    void notice(QWidget*, const QString& title, const QString& text) override {
        shown.append({Shown::Notice, title, text, {}});
    }

    // The messages shown, alerts and notices alike.
    QStringList alerts() const {
        // Keeps the order of showing and skips questions. Title "A" with text "b" gives "A | b",
        // and details "c" make it "A | b | c".
        QStringList texts;
        for (const Shown& s : shown) {
            if (s.kind == Shown::Alert || s.kind == Shown::Notice)
                texts.append(s.title + QLatin1String(" | ") + s.text +
                             (s.details.isEmpty() ? QString() : QLatin1String(" | ") + s.details));
        }
        return texts;
    }
};

} // namespace vesk::test
