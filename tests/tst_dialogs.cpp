/*
 * Opens the program's real modal dialogs, alone and then from the main window over a temporary
 * database, and checks their wording, icons, default buttons, keys and answers. A prompt blocks
 * its caller in an event loop of its own, so a test first arms whenModal, whose timer ticks inside
 * that loop, acts on the dialog and leaves what it saw in the test's local variables. The prompt
 * is called next, and the assertions follow once it has returned. Armed after the call, the watch
 * would come too late to answer anything.
 */
#include "lookup/existecli.h"
#include "tests/fixture.h"
#include "tests/session.h"
#include "ui/prompts.h"
#include "ui/vesk.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <functional>
#include <memory>

using namespace vesk;

namespace {

// Counted from the arming of the watch, not from the dialog's appearance: the wait for the dialog
// and the wait for its closing share these five seconds.
constexpr qint64 modalDeadlineMs = 5000;

// What became of a wait for a modal dialog.
struct ModalWatch {
    // Says that a dialog was handed over, not that it closed by itself.
    bool seen = false;
    bool timedOut = false;
    // A dialog that was found but had to be closed at the deadline counts as a failure too.
    bool ok() const { return seen && !timedOut; }
};

// Waits for a modal dialog of type D to take the focus and hands it over once; assertions belong after exec() has
// returned. A dialog still open at the deadline, or any modal dialog when none of type D came, is closed so that
// exec() returns.
template <typename D> std::shared_ptr<ModalWatch> whenModal(std::function<void(D*)> act) {
    // Shared between the caller and the timer's lambda: the lambda goes on using it after this
    // function returns, and the caller reads it after the timer is gone.
    auto watch = std::make_shared<ModalWatch>();
    // Owned by the application, as the dialog does not exist yet; finish() deletes it earlier.
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    // A QPointer becomes null when the dialog is destroyed, so a later tick can notice that
    // without touching freed memory.
    auto handled = std::make_shared<QPointer<D>>();
    QObject::connect(timer, &QTimer::timeout, [timer, act, watch, clock, handled] {
        // finish() runs inside the timer's own timeout handler, hence deleteLater(): deleting the
        // timer at once would destroy the lambda being executed.
        const auto finish = [timer] {
            timer->stop();
            timer->deleteLater();
        };
        if (!watch->seen) {
            auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
            // A dialog just shown may have no focus yet. Keys sent by act go to its focus widget,
            // so it is left for a later tick until it has one and is the active window.
            if (dialog && dialog->focusWidget() && dialog->isActiveWindow()) {
                // Recorded before act runs, so later ticks take the second half of this handler
                // and act runs once, whatever it does to the dialog.
                watch->seen = true;
                *handled = dialog;
                act(dialog);
            } else if (clock->elapsed() > modalDeadlineMs) {
                watch->timedOut = true;
                // Cast to QDialog and not to D: this closes a dialog of another type as well as
                // one of type D that never took the focus.
                if (auto* other = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                    other->done(QDialog::Rejected);
                finish();
            }
            // Even the tick that ran act leaves here; whether the dialog has closed is judged from
            // the next tick on.
            return;
        }
        // A dialog may be hidden before it is destroyed; either state means it has closed and the
        // watch can end.
        if (!*handled || !(*handled)->isVisible()) {
            finish();
        } else if (clock->elapsed() > modalDeadlineMs) {
            // The rejection lets exec() return, while this flag makes ok() false although act did
            // run.
            watch->timedOut = true;
            (*handled)->done(QDialog::Rejected);
            finish();
        }
    });
    // The ticks need a running event loop, which the prompt supplies. At 50 ms, about 100 of them
    // fit before the deadline.
    timer->start(50);
    return watch;
}

// Sends a key where the dialog's focus is, then, once a button's animated click has had time to end, closes the
// dialog with close() if the key left it open; reports whether it did.
template <typename D>
void pressInDialog(D* dialog, int key, Qt::KeyboardModifiers modifiers, bool* leftOpen, std::function<void(D*)> close) {
    // Sent to the focus widget and not to the dialog, so that in the input box a letter reaches
    // the line as real typing would.
    QTest::keyClick(dialog->focusWidget(), Qt::Key(key), modifiers);
    // With the dialog as context, the shot is dropped if the key has led to its destruction within
    // the 400 ms. *leftOpen is then never written, so the caller must start it as false.
    QTimer::singleShot(400, dialog, [dialog, leftOpen, close] {
        *leftOpen = dialog->isVisible();
        if (*leftOpen)
            close(dialog);
    });
}

// A copy of what the box showed, because the box itself may be gone by the time the assertions
// run.
struct BoxSeen {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    // Stays empty when the box has no default button.
    QString defaultButton;
};

// To be called while the box is open, from the function given to whenModal.
BoxSeen read(QMessageBox* box) {
    BoxSeen seen{box->windowTitle(), box->text(), box->icon(), {}, {}};
    for (QAbstractButton* button : box->buttons())
        seen.buttons.append(button->text());
    // The order of the buttons is not under test; sorted, "&No" comes before "&Sí", as the
    // expected lists are written.
    seen.buttons.sort();
    if (box->defaultButton())
        seen.defaultButton = box->defaultButton()->text();
    return seen;
}

// The text must match whole, mnemonic mark included: "&Sí" is found, "Sí" is not. Null if there is
// no such button.
QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void confirm_data();
    void confirm();
    void askText_data();
    void askText();
    void alert_data();
    void alert();
    void alertWithDetails();
    void messageBoxKeys_data();
    void messageBoxKeys();
    void inputBoxKeys_data();
    void inputBoxKeys();
    void windowWithRealDialogs();
    void windowByKeyboard();
};

void TestDialogs::cleanup() {
    // A dialog left from one test could be taken by the next test's watch, so the run waits until
    // no top-level widget exists, hidden ones included.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestDialogs::confirm_data() {
    // A button's text with its "&", or the word Return, which sends that key instead of clicking.
    QTest::addColumn<QString>("press");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("noByDefault");
    QTest::newRow("Sí") << "&Sí" << true << false;
    QTest::newRow("No") << "&No" << false << false;
    QTest::newRow("undo, Sí") << "&Sí" << true << true;
    // Here Return must answer No; for the ordinary confirmation, messageBoxKeys expects the same
    // key to answer Sí.
    QTest::newRow("undo, Return") << "Return" << false << true;
}

void TestDialogs::confirm() {
    QFETCH(QString, press);
    QFETCH(bool, answer);
    QFETCH(bool, noByDefault);
    BoxSeen seen;
    // Capturing locals by reference works because the lambda runs while the prompt below is still
    // blocking this function.
    auto watch = whenModal<QMessageBox>([&](QMessageBox* box) {
        seen = read(box);
        if (press == "Return")
            QTest::keyClick(box, Qt::Key_Return);
        else if (QPushButton* button = buttonNamed(box, press))
            button->click();
        else
            box->reject();
    });
    ui::DialogPrompts prompts;
    const QString text = "Esta seguro de borrar este cliente";
    QCOMPARE(noByDefault ? prompts.confirmDefaultNo(nullptr, "Atención", text)
                         : prompts.confirm(nullptr, "Atención", text),
             answer);
    QVERIFY(watch->ok());
    QCOMPARE(seen.title, "Atención");
    QCOMPARE(seen.text, "Esta seguro de borrar este cliente");
    // Borrar's confirmation keeps the critical icon; the undo's question has the question icon.
    QCOMPARE(seen.icon, noByDefault ? QMessageBox::Question : QMessageBox::Critical);
    QCOMPARE(seen.buttons, QStringList({"&No", "&Sí"}));
    QCOMPARE(seen.defaultButton, noByDefault ? "&No" : "&Sí");
}

void TestDialogs::askText_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<QString>("reply");
    // The spaces around 57 must come back: the prompt returns the text as typed, untrimmed.
    QTest::newRow("Aceptar") << "&Aceptar"
                             << " 57 ";
    // The same " 57 " is typed before cancelling, so the empty reply shows that cancelling
    // discards it.
    QTest::newRow("Cancelar") << "&Cancelar"
                              << "";
}

void TestDialogs::askText() {
    QFETCH(QString, press);
    QFETCH(QString, reply);
    QString title, label, startText;
    QStringList buttons;
    auto watch = whenModal<QInputDialog>([&](QInputDialog* dialog) {
        title = dialog->windowTitle();
        label = dialog->labelText();
        // Read before anything is typed, to check that the line starts empty.
        startText = dialog->findChild<QLineEdit*>()->text();
        for (QAbstractButton* button : dialog->findChild<QDialogButtonBox*>()->buttons())
            buttons.append(button->text());
        buttons.sort();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(), " 57 ");
        // Without the button nothing closes the dialog here; the deadline does, and ok() then
        // fails.
        if (QPushButton* button = buttonNamed(dialog, press))
            button->click();
    });
    ui::DialogPrompts prompts;
    QCOMPARE(prompts.askText(nullptr, "Cambiar codigo 10 por codigo...", "Nuevo número"), reply);
    QVERIFY(watch->ok());
    QCOMPARE(title, "Cambiar codigo 10 por codigo...");
    QCOMPARE(label, "Nuevo número");
    QCOMPARE(startText, "");
    QCOMPARE(buttons, QStringList({"&Aceptar", "&Cancelar"}));
}

void TestDialogs::alert_data() {
    QTest::addColumn<bool>("notice");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    // The two rows tell the calls apart by icon: alert() shows the critical one, notice() the
    // warning one.
    QTest::newRow("refusal") << false << "Atención ese Código ya existe"
                             << "Ese Cliente ya existe, debe debe elegir otro número de cliente"
                             << int(QMessageBox::Critical);
    QTest::newRow("notice") << true << "Carpeta de red"
                            << "La base de datos de clientes está en una carpeta de red" << int(QMessageBox::Warning);
}

void TestDialogs::alert() {
    QFETCH(bool, notice);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, icon);
    BoxSeen seen;
    auto watch = whenModal<QMessageBox>([&](QMessageBox* box) {
        seen = read(box);
        box->buttons().first()->click();
    });
    ui::DialogPrompts prompts;
    if (notice)
        prompts.notice(nullptr, title, text);
    else
        prompts.alert(nullptr, title, text);
    QVERIFY(watch->ok());
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, text);
    QCOMPARE(int(seen.icon), icon);
    QCOMPARE(seen.buttons, QStringList("&Aceptar"));
}

// The engine's own words stay out of the message, behind a details button that speaks Spanish in both its states.
void TestDialogs::alertWithDetails() {
    BoxSeen seen;
    QString detailedText;
    QStringList detailsLabels;
    QList<bool> detailsShown;
    QList<bool> detailsFit; // the button as wide as its Spanish name needs
    auto watch = whenModal<QMessageBox>([&](QMessageBox* box) {
        seen = read(box);
        detailedText = box->detailedText();
        QAbstractButton* details = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            // Found by its role, since its text changes with every click.
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                details = button;
        }
        auto* detailsView = box->findChild<QTextEdit*>();
        // Rejecting early leaves the lists below empty, so their comparisons fail instead of a
        // null pointer being used.
        if (!details || !detailsView) {
            box->reject();
            return;
        }
        // Three looks with two clicks between them: details hidden, shown, hidden again. The last
        // pass does not click.
        for (int i = 0; i < 3; ++i) {
            detailsLabels.append(details->text());
            detailsShown.append(detailsView->isVisible() && detailsView->toPlainText() == detailedText);
            // A fresh button with the same text and font gives the width that text needs; a
            // details button still sized for a shorter label would fall below it.
            QPushButton named(details->text());
            named.setFont(details->font());
            detailsFit.append(details->width() >= named.sizeHint().width());
            if (i < 2)
                details->click();
        }
        buttonNamed(box, "&Aceptar")->click();
    });
    ui::DialogPrompts prompts;
    prompts.alert(nullptr, "Error en la base de datos",
                  "No se puede escribir en la base de datos de clientes: el archivo es de solo lectura.",
                  "attempt to write a readonly database");
    QVERIFY(watch->ok());
    QCOMPARE(seen.title, "Error en la base de datos");
    QCOMPARE(seen.text, "No se puede escribir en la base de datos de clientes: el archivo es de solo lectura.");
    QCOMPARE(detailedText, "attempt to write a readonly database");
    QCOMPARE(seen.buttons, QStringList({"&Aceptar", "Mostrar detalles…"}));
    QCOMPARE(seen.defaultButton, "&Aceptar");
    QCOMPARE(detailsLabels, QStringList({"Mostrar detalles…", "Ocultar detalles…", "Mostrar detalles…"}));
    QCOMPARE(detailsShown, QList<bool>({false, true, false}));
    QCOMPARE(detailsFit, QList<bool>({true, true, true}));
}

void TestDialogs::messageBoxKeys_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    // The button the key amounts to, or "open" when the key must leave the box as it is.
    QTest::addColumn<QString>("answer");

    const Qt::KeyboardModifiers none;
    const Qt::KeyboardModifiers alt(Qt::AltModifier);
    QTest::newRow("confirm, s") << "confirm" << int(Qt::Key_S) << none << "Sí";
    QTest::newRow("confirm, S") << "confirm" << int(Qt::Key_S) << Qt::KeyboardModifiers(Qt::ShiftModifier) << "Sí";
    QTest::newRow("confirm, n") << "confirm" << int(Qt::Key_N) << none << "No";
    QTest::newRow("confirm, Alt+S") << "confirm" << int(Qt::Key_S) << alt << "Sí";
    QTest::newRow("confirm, Alt+N") << "confirm" << int(Qt::Key_N) << alt << "No";
    QTest::newRow("confirm, Return") << "confirm" << int(Qt::Key_Return) << none << "Sí";
    QTest::newRow("confirm, Escape") << "confirm" << int(Qt::Key_Escape) << none << "No";
    QTest::newRow("confirm, a") << "confirm" << int(Qt::Key_A) << none << "open";
    QTest::newRow("alert, a") << "alert" << int(Qt::Key_A) << none << "Aceptar";
    QTest::newRow("alert, Alt+A") << "alert" << int(Qt::Key_A) << alt << "Aceptar";
    QTest::newRow("alert, Return") << "alert" << int(Qt::Key_Return) << none << "Aceptar";
    QTest::newRow("alert, s") << "alert" << int(Qt::Key_S) << none << "open";
    // With details the box has a second button, which must take neither the letter nor Return away
    // from Aceptar.
    QTest::newRow("alert with details, a") << "details" << int(Qt::Key_A) << none << "Aceptar";
    QTest::newRow("alert with details, Return") << "details" << int(Qt::Key_Return) << none << "Aceptar";
}

void TestDialogs::messageBoxKeys() {
    QFETCH(QString, box);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, answer);

    bool leftOpen = false;
    auto watch = whenModal<QMessageBox>([&](QMessageBox* shown) {
        pressInDialog<QMessageBox>(shown, key, modifiers, &leftOpen, [](QMessageBox* open) {
            // A confirmation has a No button; an alert does not, so button() gives null and Ok is
            // clicked instead.
            QAbstractButton* close = open->button(QMessageBox::No);
            (close ? close : open->button(QMessageBox::Ok))->click();
        });
    });
    ui::DialogPrompts prompts;
    QString answered;
    if (box == "confirm") {
        answered = prompts.confirm(nullptr, "Atención", "Esta seguro de borrar este cliente") ? "Sí" : "No";
    } else {
        prompts.alert(nullptr, "Error en la base de datos", "No se puede abrir la base de datos de clientes",
                      box == "details" ? "unable to open database file" : "");
        answered = "Aceptar";
    }
    QVERIFY(watch->ok());
    // leftOpen comes first because the fallback also yields an answer: for "confirm, a" the box is
    // closed with No and answered holds "No", yet the row expects "open".
    QCOMPARE(leftOpen ? QStringLiteral("open") : answered, answer);
}

void TestDialogs::inputBoxKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("leftOpen");
    QTest::addColumn<QString>("reply");

    const Qt::KeyboardModifiers none;
    const Qt::KeyboardModifiers alt(Qt::AltModifier);
    // The reply is "57" because the test types that before sending the row's key.
    QTest::newRow("Alt+A") << int(Qt::Key_A) << alt << false << "57";
    QTest::newRow("Alt+C") << int(Qt::Key_C) << alt << false << "";
    QTest::newRow("Return") << int(Qt::Key_Return) << none << false << "57";
    QTest::newRow("Escape") << int(Qt::Key_Escape) << none << false << "";
    // Letters alone are typed into the line; the box is then accepted with Aceptar.
    QTest::newRow("a") << int(Qt::Key_A) << none << true << "57a";
    QTest::newRow("c") << int(Qt::Key_C) << none << true << "57c";
}

void TestDialogs::inputBoxKeys() {
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, leftOpen);
    QFETCH(QString, reply);

    bool stayed = false;
    auto watch = whenModal<QInputDialog>([&](QInputDialog* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>(), "57");
        // A box left open is accepted, not rejected, so that the reply shows where the letter
        // went: 57 followed by "a" returns "57a", whereas a rejection would return nothing.
        pressInDialog<QInputDialog>(dialog, key, modifiers, &stayed, [](QInputDialog* open) { open->accept(); });
    });
    ui::DialogPrompts prompts;
    QCOMPARE(prompts.askText(nullptr, "Cambiar codigo 10 por codigo...", "Nuevo número"), reply);
    QVERIFY(watch->ok());
    QCOMPARE(stayed, leftOpen);
}

void TestDialogs::windowWithRealDialogs() {
    QTemporaryDir dir;
    const QString path = dir.filePath("clientes.mdb");
    test::writeDatabase(
        path, QByteArray(test::storeSchema) +
                  "INSERT INTO CLIENTES VALUES (10, 'a', 'A', '1'), (10, 'b', 'A', '2'), (30, 'c', 'A', '3');");
    {
        // Declared before the window that receives them, so they outlive it. The block ends before
        // the open handles are counted, when all three are destroyed.
        ui::DialogPrompts prompts;
        lookup::ExistecliHolder existecli(path);
        ui::Vesk window(path, prompts, existecli);
        QVERIFY(window.load());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(test::waitForList(window.Data1->Recordset()));

        // "Cambiar" to a taken code: the input box, then the refusal.
        BoxSeen refusal;
        QString askedTitle;
        // Set only once the input box has been handled, hence the null check before its ok().
        std::shared_ptr<ModalWatch> refusalWatch;
        auto askWatch = whenModal<QInputDialog>([&](QInputDialog* dialog) {
            askedTitle = dialog->windowTitle();
            dialog->findChild<QLineEdit*>()->setText("30");
            // Armed before Aceptar is clicked, because the refusal opens within the same click on
            // Command3, which returns only after both dialogs have closed.
            refusalWatch = whenModal<QMessageBox>([&](QMessageBox* box) {
                refusal = read(box);
                box->buttons().first()->click();
            });
            buttonNamed(dialog, "&Aceptar")->click();
        });
        window.Command3->click();
        QVERIFY(askWatch->ok());
        QVERIFY(refusalWatch && refusalWatch->ok());
        QCOMPARE(askedTitle, "Cambiar codigo 10 por codigo...");
        QCOMPARE(refusal.title, "Atención ese Código ya existe");
        // Both clients still have code 10, so the refused change wrote nothing.
        QCOMPARE(test::scalar(path, "SELECT count(*) FROM CLIENTES WHERE CLICOD = 10"), "2");

        // "Borrar", confirmed with Sí.
        auto confirmWatch = whenModal<QMessageBox>([](QMessageBox* box) { buttonNamed(box, "&Sí")->click(); });
        window.Command1->click();
        QVERIFY(confirmWatch->ok());
        // The client with CLITEL 1 is gone, which shows that the first of the two was deleted and
        // not its namesake in code.
        QCOMPARE(test::scalar(path, "SELECT group_concat(CLITEL) FROM CLIENTES"), "2,3");
    }
    QCOMPARE(test::openHandles(path), 0);
}

// The keyboard alone: Return on "Borrar" then a letter in the box; the keypad's Enter on "Cambiar", a number, Alt+A.
void TestDialogs::windowByKeyboard() {
    QTemporaryDir dir;
    const QString path = dir.filePath("clientes.mdb");
    // Three clients share code 10, so that after one is deleted a pair remains for "Cambiar" to
    // work on.
    test::writeDatabase(path, QByteArray(test::storeSchema) +
                                  "INSERT INTO CLIENTES VALUES (10, 'a', 'A', '1'), (10, 'b', 'A', '2'), "
                                  "(10, 'c', 'A', '3'), (30, 'd', 'A', '4');");
    {
        ui::DialogPrompts prompts;
        lookup::ExistecliHolder existecli(path);
        ui::Vesk window(path, prompts, existecli);
        QVERIFY(window.load());
        QVERIFY(test::waitForList(window.Data1->Recordset()));
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Keys go where the focus is, once the window has it back from the last dialog.
        const auto pressOn = [](QWidget* button, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
            button->activateWindow();
            button->setFocus();
            // Focus arrives some time after it is asked for. If it never does, no key is sent and
            // the caller's QVERIFY fails.
            if (!QTest::qWaitFor([button] { return QApplication::focusWidget() == button; }))
                return false;
            // The key opens a modal dialog, so this call returns only when the dialog has been
            // answered; the watch must be armed before pressOn is called.
            QTest::keyClick(button, key, modifiers);
            return true;
        };
        const auto answerWith = [](Qt::Key letter) {
            return whenModal<QMessageBox>([letter](QMessageBox* box) { QTest::keyClick(box->focusWidget(), letter); });
        };

        auto no = answerWith(Qt::Key_N);
        QVERIFY(pressOn(window.Command1, Qt::Key_Return));
        QVERIFY(no->ok());
        QCOMPARE(test::scalar(path, "SELECT count(*) FROM CLIENTES"), "4");

        auto yes = answerWith(Qt::Key_S);
        QVERIFY(pressOn(window.Command1, Qt::Key_Return));
        QVERIFY(yes->ok());
        QCOMPARE(test::scalar(path, "SELECT count(*) FROM CLIENTES"), "3");
        QVERIFY(test::waitForList(window.Data1->Recordset())); // read again after the delete

        auto asked = whenModal<QInputDialog>([](QInputDialog* dialog) {
            // Typing at the focus widget, without looking for the line, also checks that the box
            // opens with its line ready for input.
            QTest::keyClicks(dialog->focusWidget(), "40");
            // Alt is needed here: a plain "a" would be typed after the 40.
            QTest::keyClick(dialog->focusWidget(), Qt::Key_A, Qt::AltModifier);
        });
        QVERIFY(pressOn(window.Command3, Qt::Key_Enter, Qt::KeypadModifier));
        QVERIFY(asked->ok());
        // Exactly one client has the new code: the change touches a single record, not all those
        // sharing code 10.
        QCOMPARE(test::scalar(path, "SELECT count(*) FROM CLIENTES WHERE CLICOD = 40"), "1");
    }
    // Counted after the block has destroyed the window and the holder, which must leave no handle
    // open on the file.
    QCOMPARE(test::openHandles(path), 0);
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
