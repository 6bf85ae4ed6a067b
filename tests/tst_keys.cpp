/*
 * Presses one key on a focused widget of the client window for each table row and works out which
 * command ran. The evidence is indirect: prompts recorded by the session show Borrar or Cambiar,
 * and an event loop ending with code 0 shows Salir. Each row opens its own session on a fresh
 * database.
 */
#include "tests/session.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace vesk;
using namespace vesk::test;
using Shown = FakePrompts::Shown;

class TestKeys : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void focusedButtonKeys_data();
    void focusedButtonKeys();
};

void TestKeys::cleanup() {
    // Retries for a while instead of looking once; a window left from one row could hold the focus
    // that the next row needs.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestKeys::focusedButtonKeys_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    // An empty command means that the key must run nothing.
    QTest::addColumn<QString>("command");

    const Qt::KeyboardModifiers none;
    QTest::newRow("Return on Borrar") << "Command1" << int(Qt::Key_Return) << none << "Borrar";
    // Qt has two keys here: Key_Return is the main one, Key_Enter the keypad's, which arrives with
    // KeypadModifier. Both must press the focused button.
    QTest::newRow("Enter on Borrar") << "Command1" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                     << "Borrar";
    QTest::newRow("Space on Borrar") << "Command1" << int(Qt::Key_Space) << none << "Borrar";
    QTest::newRow("Return on Cambiar") << "Command3" << int(Qt::Key_Return) << none << "Cambiar";
    QTest::newRow("Enter on Cambiar") << "Command3" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                      << "Cambiar";
    QTest::newRow("Return on Salir") << "Command2" << int(Qt::Key_Return) << none << "Salir";
    QTest::newRow("Enter on Salir") << "Command2" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                    << "Salir";
    QTest::newRow("a letter on Borrar") << "Command1" << int(Qt::Key_B) << none << "";
    // The grid gets the focus back from a button first: no button stays the window's default.
    QTest::newRow("Return on the grid") << "DBGrid1" << int(Qt::Key_Return) << none << "";
    QTest::newRow("Enter on the grid") << "DBGrid1" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                       << "";
}

// The key goes to the focused widget inside a running event loop, as "Salir" needs one to end.
void TestKeys::focusedButtonKeys() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, command);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clientes.mdb"));
    auto s = openSession(path, QByteArray(storeSchema) + duplicatedClients);
    QVERIFY(s);
    s->window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&s->window));
    auto* target = s->window.findChild<QWidget*>(focus);
    QVERIFY(target);
    s->window.Command1->setFocus();
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);

    // Fires only once exec() below is running. keyClick returns after the key has been handled, so
    // a window still visible then was not closed by it, and the loop is ended with 1. A closed
    // window gets no exit call: the loop must end by itself with 0.
    QTimer::singleShot(0, &s->window, [&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
        if (s->window.isVisible())
            QCoreApplication::exit(1);
    });
    QTimer watchdog;
    watchdog.callOnTimeout([] { QCoreApplication::exit(99); });
    // Ends a loop that nothing else ends. 99 differs from both 0 and 1, so a hang is not taken for
    // Salir.
    watchdog.start(10000);
    const int exitCode = QApplication::exec();

    QString ran;
    if (exitCode == 0)
        ran = QStringLiteral("Salir");
    // Appends one name for each prompt, so a key that ran its command twice gives "BorrarBorrar"
    // and fails, as does any alert.
    for (const Shown& shown : s->prompts.shown)
        ran += shown.kind == Shown::Confirm   ? QStringLiteral("Borrar")
               : shown.kind == Shown::AskText ? QStringLiteral("Cambiar")
                                              : QStringLiteral("alert");
    QCOMPARE(ran, command);
    QCOMPARE(exitCode == 0, !s->window.isVisible());
    // No answer was queued for the prompts, so all six records must still be there.
    QCOMPARE(scalar(path, "SELECT count(*) FROM CLIENTES"), "6");
}

QTEST_MAIN(TestKeys)
#include "tst_keys.moc"
