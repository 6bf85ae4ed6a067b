#include "existecli.h"
#include "fixture.h"
#include "modal.h"
#include "prompts.h"
#include "session.h"
#include "vesk.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace vesk;
using vesk::test::whenModal;

namespace {

struct BoxSeen {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QString defaultButton;
};

BoxSeen read(QMessageBox* box) {
    BoxSeen seen{box->windowTitle(), box->text(), box->icon(), {}, {}};
    for (QAbstractButton* button : box->buttons())
        seen.buttons.append(button->text());
    seen.buttons.sort();
    if (box->defaultButton())
        seen.defaultButton = box->defaultButton()->text();
    return seen;
}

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
    void alert();
    void windowWithRealDialogs();
};

void TestDialogs::cleanup() {
    QCOMPARE(test::missedModals(), 0);
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestDialogs::confirm_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<bool>("answer");
    QTest::newRow("Sí") << "Sí" << true;
    QTest::newRow("No") << "No" << false;
}

void TestDialogs::confirm() {
    QFETCH(QString, press);
    QFETCH(bool, answer);
    BoxSeen seen;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        seen = read(box);
        if (QPushButton* button = buttonNamed(box, press))
            button->click();
        else
            box->reject();
    });
    ui::DialogPrompts prompts;
    QCOMPARE(prompts.confirm(nullptr, "Atención", "Esta seguro de borrar este cliente"), answer);
    QCOMPARE(seen.title, "Atención");
    QCOMPARE(seen.text, "Esta seguro de borrar este cliente");
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QStringList({"No", "Sí"}));
    QCOMPARE(seen.defaultButton, "Sí");
}

void TestDialogs::askText_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<QString>("reply");
    QTest::newRow("Aceptar") << "Aceptar"
                             << " 57 ";
    QTest::newRow("Cancelar") << "Cancelar"
                              << "";
}

void TestDialogs::askText() {
    QFETCH(QString, press);
    QFETCH(QString, reply);
    QString title, label, startText;
    QStringList buttons;
    whenModal<QInputDialog>([&](QInputDialog* dialog) {
        title = dialog->windowTitle();
        label = dialog->labelText();
        startText = dialog->findChild<QLineEdit*>()->text();
        for (QAbstractButton* button : dialog->findChild<QDialogButtonBox*>()->buttons())
            buttons.append(button->text());
        buttons.sort();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(), " 57 ");
        buttonNamed(dialog, press)->click();
    });
    ui::DialogPrompts prompts;
    QCOMPARE(prompts.askText(nullptr, "Cambiar codigo 10 por codigo...", "Nuevo número"), reply);
    QCOMPARE(title, "Cambiar codigo 10 por codigo...");
    QCOMPARE(label, "Nuevo número");
    QCOMPARE(startText, "");
    QCOMPARE(buttons, QStringList({"Aceptar", "Cancelar"}));
}

void TestDialogs::alert() {
    BoxSeen seen;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        seen = read(box);
        box->buttons().first()->click();
    });
    ui::DialogPrompts prompts;
    prompts.alert(nullptr, "Atención ese Código ya existe",
                  "Ese Cliente ya existe, debe debe elegir otro número de cliente");
    QCOMPARE(seen.title, "Atención ese Código ya existe");
    QCOMPARE(seen.text, "Ese Cliente ya existe, debe debe elegir otro número de cliente");
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QStringList("Aceptar"));
}

void TestDialogs::windowWithRealDialogs() {
    QTemporaryDir dir;
    const QString path = dir.filePath("clientes.mdb");
    test::writeDatabase(
        path, QByteArray(test::storeSchema) +
                  "INSERT INTO CLIENTES VALUES (10, 'a', 'A', '1'), (10, 'b', 'A', '2'), (30, 'c', 'A', '3');");
    {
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
        whenModal<QInputDialog>([&](QInputDialog* dialog) {
            askedTitle = dialog->windowTitle();
            dialog->findChild<QLineEdit*>()->setText("30");
            buttonNamed(dialog, "Aceptar")->click();
            whenModal<QMessageBox>([&](QMessageBox* box) {
                refusal = read(box);
                box->buttons().first()->click();
            });
        });
        window.Command3->click();
        QCOMPARE(askedTitle, "Cambiar codigo 10 por codigo...");
        QCOMPARE(refusal.title, "Atención ese Código ya existe");
        QCOMPARE(test::scalar(path, "SELECT count(*) FROM CLIENTES WHERE CLICOD = 10"), "2");

        // "Borrar", confirmed with Sí.
        whenModal<QMessageBox>([](QMessageBox* box) { buttonNamed(box, "Sí")->click(); });
        window.Command1->click();
        QCOMPARE(test::scalar(path, "SELECT group_concat(CLITEL) FROM CLIENTES"), "2,3");
    }
    QCOMPARE(test::openHandles(path), 0);
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
