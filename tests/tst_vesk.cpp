/*
 * Drives the duplicates window through its real widgets against a scratch database file, then
 * checks both what the window shows and what the file holds. Most tests get a Session from open(),
 * queue answers in its fake prompts, press a button, and then compare the prompts shown, the rows
 * and a query run on the file by its path. Answers must be queued before the press, because the
 * prompts take them while the command runs. Tests that watch the loading itself write the file and
 * build the Session by hand. After each test, cleanup() requires that no window and no open handle
 * on the database is left.
 */
#include "lookup/existecli.h"
#include "tests/fixture.h"
#include "tests/session.h"
#include "ui/grid.h"
#include "ui/twips.h"
#include "ui/vesk.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace vesk;
using namespace vesk::test;
using Shown = FakePrompts::Shown;

namespace {} // namespace

// Qt Test finds the private slots through the meta-object and runs init() and cleanup() around
// each test, and around each row of a test that has a matching _data() slot.
class TestVesk : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void showsTheDuplicates();
    void layoutInTwips();
    void gridRefusesEditing();
    void codesShownPlainly();
    void emptyViewStillWorks();
    void clickBeforeTheRows_data();
    void clickBeforeTheRows();
    void longListGrowsWhileShown_data();
    void longListGrowsWhileShown();
    void startupFailureIsShown();
    void salirEndsTheProgram_data();
    void salirEndsTheProgram();

    void borrarNoChangesNothing();
    void borrarDeletesTheSelectedTwin();
    void borrarLastRowLeavesEmptyGrid();
    void borrarRefusedByTheDatabase();
    void borrarRowGoneMeanwhile();
    void readFailureUnderTheQuestionComesAfter_data();
    void readFailureUnderTheQuestionComesAfter();

    void cambiarCancel();
    void cambiarFreeCode();
    void cambiarTakenCode_data();
    void cambiarTakenCode();
    void cambiarBlanksGiveZero();
    void cambiarFractionKeepsTheNumber();
    void cambiarNullCode();
    void cambiarOutOfRange();
    void cambiarRefusedSaveIsDropped();
    void cambiarLookupOpensOnce();

private:
    // Usable once init() has run, since it goes through dir. It only names the file: nothing
    // exists there until a test writes it, which startupFailureIsShown() relies on.
    QString path() const { return dir->filePath(QStringLiteral("clientes.mdb")); }
    // The default database holds six clients with codes 10, 10, 20, 20, 20 and 30. Tests append
    // SQL to it, such as a trigger, or pass a schema of their own.
    std::unique_ptr<Session> open(const QByteArray& sql = QByteArray(storeSchema) + duplicatedClients);

    // Assigning a new directory in init() destroys the previous one, and the previous test's
    // database goes with it.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestVesk::init() {
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// A test's Session is a local variable, so it is gone by now even when a failed check made the
// test return early.
void TestVesk::cleanup() {
    // Keeps events running while it retries, so a widget whose deletion is deferred still has time
    // to go.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    QCOMPARE(openHandles(path()), 0);
}

std::unique_ptr<Session> TestVesk::open(const QByteArray& sql) {
    return openSession(path(), sql);
}

void TestVesk::showsTheDuplicates() {
    auto s = open();
    // QVERIFY returns from the test when it fails, so the lines below never use a null session.
    // The other tests that call open() begin the same way.
    QVERIFY(s);
    ui::Vesk& w = s->window;

    QCOMPARE(w.windowTitle(), "Ver - Borrar Duplicados");
    QVERIFY(!w.windowIcon().isNull());
    QCOMPARE(w.Data1->recordSource(), "VESK");
    QCOMPARE(w.Data2->recordSource(), "CLIENTES");
    QCOMPARE(w.Data1->databaseName(), path());
    QCOMPARE(w.Data2->databaseName(), path());
    QVERIFY(w.Data2->isOpen());

    // The table has six clients, but the one with code 30 has no twin and the view leaves it out.
    QCOMPARE(s->rows(), 5);
    QCOMPARE(s->model()->columnCount(), 3);
    const QStringList headings{s->model()->headerData(0, Qt::Horizontal).toString(),
                               s->model()->headerData(1, Qt::Horizontal).toString(),
                               s->model()->headerData(2, Qt::Horizontal).toString()};
    QCOMPARE(headings, QStringList({"Código", "Cliente", "Estado"}));
    QCOMPARE(s->cell(0, 0), "10");
    QCOMPARE(s->cell(2, 1), "Luis Gil");
    QCOMPARE(s->cell(3, 2), "");
    QCOMPARE(s->currentRow(), 0);
    QVERIFY(w.DBGrid1->selectionModel()->isRowSelected(0, {}));
    // Both fields are hidden yet follow the current row. Other tests read them to learn which code
    // the window holds as current.
    QCOMPARE(w.Text1->text(), "10");
    QCOMPARE(w.Text2->text(), "10");
    QVERIFY(w.Text1->isHidden() && w.Text2->isHidden());

    // Buttons: captions, tooltips, fonts, and tab order Borrar, Salir, Cambiar.
    QCOMPARE(w.Command1->text(), "Borrar");
    QCOMPARE(w.Command2->text(), "Salir");
    QCOMPARE(w.Command3->text(), "Cambiar");
    QCOMPARE(w.Command1->toolTip(), "Borrar Cliente");
    QCOMPARE(w.Command2->toolTip(), "Salir de la utilidad");
    QCOMPARE(w.Command3->toolTip(), "Cambia el Código del cliente por otro nuevo");
    QCOMPARE(w.Command3->font().pointSizeF(), 14.25);
    QVERIFY(w.Command3->font().bold());
    QCOMPARE(w.DBGrid1->font().pointSizeF(), 8.25);
    QCOMPARE(w.Command1->nextInFocusChain(), w.Command2);
    QCOMPARE(w.Command2->nextInFocusChain(), w.Command3);

    // Grid settings.
    QVERIFY(w.DBGrid1->verticalHeader()->isHidden());
    // Section 0 exists only because the rows are in by now; the question would make no sense on an
    // empty grid.
    QCOMPARE(w.DBGrid1->verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
    QCOMPARE(w.DBGrid1->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(w.DBGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);
    // Expected widths are converted with the grid's own resolution, so the check does not depend
    // on the screen's DPI.
    const ui::Twips twips(w.DBGrid1);
    QCOMPARE(w.DBGrid1->columnWidth(0), twips(870));
    QCOMPARE(w.DBGrid1->columnWidth(1), twips(4245));
    QCOMPARE(w.DBGrid1->columnWidth(2), twips(570));
}

void TestVesk::layoutInTwips() {
    // A twip is 1/1440 of an inch: 15 twips at 96 DPI are 15 * 96 / 1440 = 1 pixel and 6000 are
    // 400, while at 144 DPI the same 6000 are 600.
    QCOMPARE(ui::Twips(96.0)(15), 1);
    QCOMPARE(ui::Twips(96.0)(6000), 400);
    QCOMPARE(ui::Twips(144.0)(6000), 600);

    auto s = open();
    QVERIFY(s);
    ui::Vesk& w = s->window;
    const ui::Twips twips(&w);
    QCOMPARE(w.size(), QSize(twips(6000), twips(4545)));
    QCOMPARE(w.minimumSize(), w.size());
    QCOMPARE(w.DBGrid1->geometry(), QRect(twips(45), twips(45), twips(5940), twips(3855)));
    QCOMPARE(w.Command1->geometry(), QRect(twips(60), twips(3915), twips(1905), twips(615)));
    QCOMPARE(w.Command3->geometry().left(), twips(1980));
    QCOMPARE(w.Command2->geometry().left(), twips(4065));
    // Centred by its frame, title bar included, within the part of the screen that panels leave
    // free.
    QCOMPARE(w.frameGeometry().center(), w.screen()->availableGeometry().center());

    // Enlarged, the grid takes the room and the buttons stay along the bottom.
    w.resize(w.width() + 200, w.height() + 100);
    // The retry lets pending resize events arrive; once the height is right, the checks below can
    // compare at once.
    QTRY_COMPARE(w.DBGrid1->height(), twips(3855) + 100);
    QCOMPARE(w.DBGrid1->width(), twips(5940) + 200);
    QCOMPARE(w.Command2->geometry().bottom(), w.Command1->geometry().bottom());
    // The buttons keep their distance from the bottom edge: 4545 - 3915 = 630 twips, which is 42
    // pixels at 96 DPI.
    QCOMPARE(w.height() - w.Command2->geometry().top(), twips(4545) - twips(3915));
}

void TestVesk::gridRefusesEditing() {
    auto s = open();
    QVERIFY(s);
    ui::Grid* grid = s->window.DBGrid1;
    grid->setFocus();

    // A move by keyboard has to reach the list's own current row too, not just the grid's. Two
    // steps down from row 0 lead to row 2, the first with code 20.
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(s->currentRow(), 1);
    QCOMPARE(s->list().currentRow(), 1);
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(s->window.Text1->text(), "20");

    // Typing (even a name's first letter), Delete, F2 and a double click change nothing.
    QTest::keyClicks(grid, "P9");
    QTest::keyClick(grid, Qt::Key_Delete);
    QTest::keyClick(grid, Qt::Key_F2);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(s->model()->index(2, 1)).center());
    QCOMPARE(s->currentRow(), 2);
    // An open cell editor would be a line edit somewhere below the grid.
    QVERIFY(!grid->findChild<QLineEdit*>());
    QCOMPARE(s->rows(), 5);
    QCOMPARE(s->cell(2, 1), "Luis Gil");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "6");

    s->clickRow(4);
    QCOMPARE(s->list().currentRow(), 4);
    // Ctrl+click on the current row leaves it highlighted: what is highlighted is what the commands act on.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      grid->visualRect(s->model()->index(4, 1)).center());
    QVERIFY(grid->selectionModel()->isRowSelected(4, {}));
    QCOMPARE(grid->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(s->list().current()->name.toString(), "Pilar Díaz");
}

void TestVesk::codesShownPlainly() {
    QCOMPARE(QLocale().decimalPoint(), QStringLiteral(",")); // this file runs under a Spanish locale
    auto s = open(R"sql(
        CREATE TABLE CLIENTES (CLICOD DOUBLE, CLINOM TEXT, CLIES TEXT);
        INSERT INTO CLIENTES VALUES (57, 'a', 'A'), (12.5, 'b', 'A'), (1234567, 'c', 2.5);
        CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES ORDER BY rowid;
    )sql");
    QVERIFY(s);
    // The column is declared DOUBLE, so SQLite stores 57 as a real number. The grid must still
    // show it without decimals.
    QCOMPARE(scalar(path(), "SELECT typeof(CLICOD) FROM CLIENTES WHERE rowid = 1"), "real");
    QCOMPARE(s->cell(0, 0), "57");
    // The point stays a point although the locale writes decimals with a comma.
    QCOMPARE(s->cell(1, 0), "12.5");
    QCOMPARE(s->cell(2, 0), "1234567");
    // CLIES is a TEXT column, so SQLite has already turned the number 2.5 into text when it was
    // inserted.
    QCOMPARE(s->cell(2, 2), "2.5");
    QCOMPARE(s->window.Text1->text(), "57");
    s->clickRow(1);
    QCOMPARE(s->window.Text1->text(), "12.5");
}

void TestVesk::emptyViewStillWorks() {
    // A single client has no twin, so the view is empty while the table is not.
    auto s = open(QByteArray(storeSchema) + "INSERT INTO CLIENTES VALUES (1, 'a', 'A', NULL);");
    QVERIFY(s);
    QCOMPARE(s->rows(), 0);
    QCOMPARE(s->window.Text1->text(), "");
    QVERIFY(s->list().atBOF() && s->list().atEOF());
    // Both commands need a current row. Without one they end before any question, so neither a
    // prompt nor the lookup appears.
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(s->press(s->window.Command3));
    QVERIFY(s->prompts.shown.isEmpty());
    QVERIFY(!s->existecli.exists());
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "1");
}

void TestVesk::clickBeforeTheRows_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("empty");
    QTest::newRow("Borrar") << "Borrar" << false;
    QTest::newRow("Cambiar") << "Cambiar" << false;
    QTest::newRow("Borrar, a list that is empty") << "Borrar" << true;
    QTest::newRow("Cambiar, a list that is empty") << "Cambiar" << true;
}

// A command clicked as the window appears, before the list's first rows are in (they come from the event loop), does
// what it does once they are there; on a list that turns out empty it stays silent.
void TestVesk::clickBeforeTheRows() {
    QFETCH(QString, command);
    QFETCH(bool, empty);
    // Not through open(): the sessions it returns already have their rows, and this test needs the
    // moment before that.
    writeDatabase(path(),
                  QByteArray(storeSchema) + (empty ? QByteArray("INSERT INTO CLIENTES VALUES (1, 'a', 'A', NULL);")
                                                   : QByteArray(duplicatedClients)));
    Session s(path());
    QVERIFY(s.window.load());
    s.window.show();
    // Makes sure of the premise: the window is loaded and shown but no row is in, so the click
    // below really comes early.
    QCOMPARE(s.rows(), 0);
    // Answers No to Borrar. Cambiar does not use it and, with no text answer queued, gets the
    // empty text; on an empty list it stays in the queue.
    s.prompts.confirmAnswers.enqueue(false);
    (command == "Borrar" ? s.window.Command1 : s.window.Command3)->click(); // Cambiar's question gets Cancel
    QVERIFY(s.waitForList());
    if (empty) {
        QVERIFY(s.prompts.shown.isEmpty());
        return;
    }
    // One click gives exactly one question: the early click is neither lost nor repeated.
    QCOMPARE(s.prompts.shown.size(), 1);
    QCOMPARE(s.prompts.shown[0].kind, command == "Borrar" ? Shown::Confirm : Shown::AskText);
    if (command == "Cambiar")
        QCOMPARE(s.prompts.shown[0].text, "Nuevo número");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "6");
}

void TestVesk::longListGrowsWhileShown_data() {
    QTest::addColumn<int>("failAt"); // the view row that fails to compute, or 0
    // Row ids start at 1, so 0 matches no row and the same view then reads through to its end.
    QTest::newRow("whole") << 0;
    QTest::newRow("error after the first rows") << 9000;
}

void TestVesk::longListGrowsWhileShown() {
    QFETCH(int, failAt);
    // All the inserts share one transaction; without it SQLite would commit ten thousand times and
    // the test would crawl.
    QByteArray sql = "CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES); BEGIN;";
    for (int i = 1; i <= 10000; ++i)
        sql += "INSERT INTO CLIENTES VALUES (" + QByteArray::number(i) + ", 'Cliente " + QByteArray::number(i) +
               "', 'A');";
    // The smallest 64-bit integer has no positive counterpart, so abs() of it makes SQLite fail
    // with an integer overflow when that row is computed. It is written as a subtraction because
    // 9223372036854775808 by itself does not fit an integer and would be read as a real.
    sql +=
        "COMMIT; CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CASE WHEN rowid = " + QByteArray::number(failAt) +
        " THEN abs(-9223372036854775807 - 1) ELSE CLINOM END AS CLINOM, CLIES FROM CLIENTES ORDER BY rowid;";
    writeDatabase(path(), sql);
    Session s(path());
    // Connected before load(), so the very first batch of rows is caught.
    QSignalSpy inserted(s.model(), &QAbstractItemModel::rowsInserted);
    QVERIFY(s.window.load());
    s.window.show();
    QVERIFY(s.waitForList());
    // The first rows came on their own, before the rest of the view was read.
    QVERIFY(inserted.size() >= 1);
    // Argument 2 of rowsInserted is the batch's last row, counted from 0. Had the whole view come
    // at once it would be 9999, and 9999 + 1 is not below 10000.
    QVERIFY(inserted[0][2].toInt() + 1 < 10000);

    if (failAt == 0) {
        QCOMPARE(s.rows(), 10000);
        QCOMPARE(s.cell(9999, 1), "Cliente 10000");
        QCOMPARE(s.currentRow(), 0);
        QVERIFY(s.prompts.shown.isEmpty());
    } else {
        // As a view that fails at once: the program says why, and never shows a shorter list.
        QCOMPARE(s.prompts.alerts().size(), 1);
        QVERIFY2(s.prompts.shown[0].text.contains("No se puede abrir la base de datos de clientes"),
                 qPrintable(s.prompts.shown[0].text));
        QVERIFY2(s.prompts.shown[0].details.contains("overflow"), qPrintable(s.prompts.shown[0].details));
        // The rows already inserted are taken back as well, and the code field is emptied with
        // them.
        QCOMPARE(s.rows(), 0);
        QCOMPARE(s.window.Text1->text(), "");
    }
}

void TestVesk::startupFailureIsShown() {
    Session s(path()); // no file
    QVERIFY(!s.window.load());
    QCOMPARE(s.prompts.shown.size(), 1);
    QCOMPARE(s.prompts.shown[0].kind, Shown::Alert);
    QVERIFY(s.prompts.shown[0].text.contains(QDir::toNativeSeparators(path())));
    QVERIFY(s.prompts.shown[0].text.contains("No existe el archivo"));
    // SQLite creates a missing file by default when it opens one; a failed start must leave no
    // empty database behind.
    QVERIFY(!QFile::exists(path()));
}

void TestVesk::salirEndsTheProgram_data() {
    QTest::addColumn<bool>("byCloseControl");
    QTest::addColumn<bool>("afterCambiar");
    QTest::newRow("Salir") << false << false;
    QTest::newRow("close control") << true << false;
    QTest::newRow("Salir after Cambiar") << false << true;
    QTest::newRow("close control after Cambiar") << true << true;
}

void TestVesk::salirEndsTheProgram() {
    QFETCH(bool, byCloseControl);
    QFETCH(bool, afterCambiar);
    auto s = open();
    QVERIFY(s);
    if (afterCambiar) {
        s->prompts.textAnswers.enqueue("30"); // taken: refused, but the lookup holder now exists
        QVERIFY(s->press(s->window.Command3));
        QVERIFY(s->existecli.exists());
    }

    // Queued for the event loop, because asking the application to quit before exec() is running
    // has no effect.
    QTimer::singleShot(0, &s->window, [&] {
        if (byCloseControl)
            s->window.close();
        else
            s->window.Command2->click();
    });
    QTimer watchdog;
    // If the window fails to end the program, exec() returns 99 after ten seconds and the
    // comparison fails instead of the test hanging.
    watchdog.callOnTimeout([] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!s->window.isVisible());
    // The Session still owns the window, which counts as a top-level widget even when hidden;
    // hence up to one is allowed.
    QVERIFY(QApplication::topLevelWidgets().size() <= 1);
}

void TestVesk::borrarNoChangesNothing() {
    auto s = open();
    QVERIFY(s);
    // A row other than the first, so that a current row falling back to 0 after the No would be
    // noticed.
    s->clickRow(2);
    s->prompts.confirmAnswers.enqueue(false);
    QVERIFY(s->press(s->window.Command1));
    QCOMPARE(s->prompts.shown.size(), 1);
    QCOMPARE(s->prompts.shown[0].kind, Shown::Confirm);
    QCOMPARE(s->prompts.shown[0].title, "Atención");
    QCOMPARE(s->prompts.shown[0].text, "Esta seguro de borrar este cliente");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "6");
    QCOMPARE(s->rows(), 5);
    QCOMPARE(s->currentRow(), 2);
    QCOMPARE(s->window.Text1->text(), "20");
}

void TestVesk::borrarDeletesTheSelectedTwin() {
    auto s = open();
    QVERIFY(s);
    s->clickRow(1); // the twin with phone 222
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QVERIFY(s->prompts.alerts().isEmpty());
    // The twins share code 10 and are told apart here by phone. That 111 is still there shows the
    // delete went by row; by code, both would have gone.
    QCOMPARE(scalar(path(), "SELECT group_concat(CLITEL) FROM CLIENTES WHERE CLICOD = 10"), "111");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "5");
    // Read again: the remaining twin no longer counts as a duplicate.
    QCOMPARE(s->rows(), 3);
    QCOMPARE(s->cell(0, 0), "20");
    QCOMPARE(s->currentRow(), 0);
    QCOMPARE(s->window.Text1->text(), "20");
}

void TestVesk::borrarLastRowLeavesEmptyGrid() {
    // A view that lists every client: one row.
    auto s = open("CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES); INSERT INTO CLIENTES VALUES (1, 'a', 'A');"
                  "CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CLINOM, CLIES FROM CLIENTES;");
    QVERIFY(s);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QCOMPARE(s->rows(), 0);
    // With no row left to follow, the field is emptied instead of keeping the deleted client's
    // code.
    QCOMPARE(s->window.Text1->text(), "");
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "0");
}

void TestVesk::borrarRefusedByTheDatabase() {
    // RAISE(ABORT) undoes the delete and hands its text back as the error message, so the alert
    // can be recognised by that text.
    auto s =
        open(QByteArray(storeSchema) + duplicatedClients +
             "CREATE TRIGGER keep BEFORE DELETE ON CLIENTES BEGIN SELECT RAISE(ABORT, 'cliente con facturas'); END;");
    QVERIFY(s);
    s->clickRow(3);
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY(s->prompts.alerts()[0].contains("cliente con facturas"));
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "6");
    // A refused delete leaves both the list and the chosen row as they were.
    QCOMPARE(s->rows(), 5);
    QCOMPARE(s->currentRow(), 3);
}

void TestVesk::borrarRowGoneMeanwhile() {
    auto s = open();
    QVERIFY(s);
    s->clickRow(2);
    // Removes the chosen client behind the window's back, after the click, so the list shows a row
    // that the table no longer has.
    QVERIFY(execOn(path(), "DELETE FROM CLIENTES WHERE CLINOM = 'Luis Gil'"));
    s->prompts.confirmAnswers.enqueue(true);
    QVERIFY(s->press(s->window.Command1));
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY(s->prompts.alerts()[0].contains("Otro programa"));
    // Two clients with code 20 and two with code 10 remain, still duplicates of each other, so the
    // list goes from 5 rows to 4.
    QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "5"); // nobody else was deleted
    QCOMPARE(s->rows(), 4);                                         // the list shows the truth again
}

void TestVesk::readFailureUnderTheQuestionComesAfter_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Sí") << true;
    QTest::newRow("No") << false;
}

void TestVesk::readFailureUnderTheQuestionComesAfter() {
    QFETCH(bool, yes);
    // A long view whose row 9000 fails to compute while FALLO says so.
    QByteArray sql = "CREATE TABLE FALLO (SI); INSERT INTO FALLO VALUES (1);"
                     "CREATE TABLE CLIENTES (CLICOD, CLINOM, CLIES); BEGIN;";
    for (int i = 1; i <= 10000; ++i)
        sql += "INSERT INTO CLIENTES VALUES (" + QByteArray::number(i) + ", 'Cliente " + QByteArray::number(i) +
               "', 'A');";
    // FALLO works as a switch: while SI is 1, row 9000 overflows; once it is 0, the same view can
    // be read to its end.
    sql += "COMMIT; CREATE VIEW VESK AS SELECT rowid AS rowid, CLICOD, CASE WHEN rowid = 9000 AND (SELECT SI FROM "
           "FALLO) THEN abs(-9223372036854775807 - 1) ELSE CLINOM END AS CLINOM, CLIES FROM CLIENTES ORDER BY rowid;";
    writeDatabase(path(), sql);
    Session s(path());
    data::DuplicatesModel& list = s.list();
    // Held from its first rows on, the reading is still going on when "Borrar" is pressed.
    bool held = false;
    // Takes one hold, on the first batch only, to match the single release() made under the
    // question.
    connect(&list, &QAbstractItemModel::rowsInserted, this, [&] {
        if (!std::exchange(held, true))
            list.hold();
    });
    QVERIFY(s.window.load());
    s.window.show();
    QTRY_VERIFY(held);
    const int shown = s.rows();
    // Makes sure of the premise: the reading is unfinished and only part of the view is shown.
    QVERIFY(list.isReading() && shown < 10000);
    s.clickRow(1); // Cliente 2

    // No row count is -1, so the comparison further down fails if the question never appeared.
    int rowsUnderTheQuestion = -1;
    // Runs while the question is open. FALLO is switched off only after the wait, because doing it
    // sooner could let the reading get past row 9000 without the error this test is about.
    s.prompts.whileShown = [&] {
        list.release();    // only the window's own hold is left
        QTest::qWait(500); // the reading meets its error meanwhile
        rowsUnderTheQuestion = s.rows();
        // When this fails it returns from the lambda alone; the test is marked as failed but
        // carries on.
        QVERIFY(execOn(path(), "UPDATE FALLO SET SI = 0"));
    };
    s.prompts.confirmAnswers.enqueue(yes);
    QVERIFY(s.press(s.window.Command1));

    // Nothing changed under the question, and nothing was shown over it.
    QCOMPARE(rowsUnderTheQuestion, shown);
    QCOMPARE(s.prompts.shown.first().kind, Shown::Confirm);
    if (yes) {
        // The rows still to come were thrown away with the reading; the chosen client went, and the list is new.
        QVERIFY2(s.prompts.alerts().isEmpty(), qPrintable(s.prompts.alerts().join('\n')));
        QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES WHERE CLINOM = 'Cliente 2'"), "0");
        QCOMPARE(s.rows(), 9999);
        QCOMPARE(s.currentRow(), 0);
    } else {
        // The question comes first and the read error second, held back until the question was
        // closed.
        QCOMPARE(s.prompts.shown.size(), 2);
        QCOMPARE(s.prompts.shown[1].kind, Shown::Alert);
        QVERIFY2(s.prompts.shown[1].details.contains("overflow"), qPrintable(s.prompts.shown[1].details));
        QCOMPARE(s.rows(), 0); // never a shorter list
        QCOMPARE(scalar(path(), "SELECT count(*) FROM CLIENTES"), "10000");
        // The window goes on.
        s.prompts.confirmAnswers.enqueue(true);
        // The list is empty now, so Borrar asks nothing: the count of prompts stays at two and the
        // queued answer is not used.
        QVERIFY(s.press(s.window.Command1));
        QCOMPARE(s.prompts.shown.size(), 2);
        s.window.Command2->click();
    }
}

void TestVesk::cambiarCancel() {
    auto s = open();
    QVERIFY(s);
    s->window.Command3->click(); // the fake answers the empty text, as Cancel does
    QCOMPARE(s->prompts.shown.size(), 1);
    QCOMPARE(s->prompts.shown[0].kind, Shown::AskText);
    // The lookup is created only when there is a code to look up, and Cancel gives none.
    QVERIFY(!s->existecli.exists());
    // The subquery puts the rows in row id order for group_concat, so a changed code would also
    // show which client it belongs to.
    QCOMPARE(scalar(path(), "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"),
             "10,10,20,20,20,30");
}

void TestVesk::cambiarFreeCode() {
    auto s = open();
    QVERIFY(s);
    s->clickRow(1);
    s->prompts.textAnswers.enqueue("500");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(s->prompts.shown[0].title, "Cambiar codigo 10 por codigo...");
    QCOMPARE(s->prompts.shown[0].text, "Nuevo número");
    QVERIFY(s->prompts.alerts().isEmpty());
    QCOMPARE(scalar(path(), "SELECT CLICOD FROM CLIENTES WHERE CLITEL = '222'"), "500");
    QCOMPARE(scalar(path(), "SELECT CLICOD FROM CLIENTES WHERE CLITEL = '111'"), "10");
    // The client moved to 500 and the twin it leaves behind both stop being duplicates: 5 - 2 = 3
    // rows, all with code 20.
    QCOMPARE(s->rows(), 3);
    QCOMPARE(s->currentRow(), 0);
    QCOMPARE(s->window.Text1->text(), "20");
}

void TestVesk::cambiarTakenCode_data() {
    QTest::addColumn<QString>("reply");
    // The client's present code counts as taken too, so giving it again is refused and not treated
    // as no change.
    QTest::newRow("its own code") << "20";
    QTest::newRow("another client's code") << "30";
    // Blanks inside the reply are skipped, so this reads as 10, which two clients have.
    QTest::newRow("a code spread by blanks") << "1 0";
}

void TestVesk::cambiarTakenCode() {
    QFETCH(QString, reply);
    auto s = open();
    QVERIFY(s);
    s->clickRow(3);
    s->prompts.textAnswers.enqueue(reply);
    QVERIFY(s->press(s->window.Command3));
    // Each alert is recorded as its title and its text joined by a bar, so one comparison checks
    // both and also that there was just one.
    QCOMPARE(
        s->prompts.alerts(),
        QStringList("Atención ese Código ya existe | Ese Cliente ya existe, debe debe elegir otro número de cliente"));
    QCOMPARE(scalar(path(), "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"),
             "10,10,20,20,20,30");
    QCOMPARE(s->currentRow(), 3);
    // The field is back at the row's own code; the refused reply does not linger in it.
    QCOMPARE(s->window.Text2->text(), "20");
}

void TestVesk::cambiarBlanksGiveZero() {
    auto s = open();
    QVERIFY(s);
    // Blanks are not the empty text that stands for Cancel. They go on to be read as a number, and
    // a reply without digits gives 0, which no client has here.
    s->prompts.textAnswers.enqueue("   ");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(scalar(path(), "SELECT CLICOD FROM CLIENTES WHERE CLITEL = '111'"), "0");
}

void TestVesk::cambiarFractionKeepsTheNumber() {
    auto s = open();
    QVERIFY(s);
    // Reading stops at the x, which leaves 12.5.
    s->prompts.textAnswers.enqueue("12.5xyz");
    QVERIFY(s->press(s->window.Command3));
    QVERIFY(s->prompts.alerts().isEmpty());
    // Compared inside SQL, so the value is not turned into text on the way, and typeof makes sure
    // a number was stored.
    QCOMPARE(scalar(path(), "SELECT CLICOD = 12.5 AND typeof(CLICOD) = 'real' FROM CLIENTES WHERE CLITEL = '111'"),
             "1");
}

void TestVesk::cambiarNullCode() {
    // The usual view leaves a NULL code out; this one lists it.
    const QByteArray schema = QByteArray(storeSchema).replace("WHERE EXISTS", "WHERE CLICOD IS NULL OR EXISTS");
    // replace() changes nothing, without complaint, when the phrase is not found; this makes sure
    // the altered view is the one in use.
    QVERIFY(schema.contains("CLICOD IS NULL"));
    auto s = open(schema + "INSERT INTO CLIENTES VALUES (NULL, 'Sin código', 'A', NULL);");
    QVERIFY(s);
    QCOMPARE(s->window.Text1->text(), "");
    s->prompts.textAnswers.enqueue("77");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(s->prompts.shown.size(), 1);
    // The NULL code becomes empty text, which leaves two blanks in a row in the title.
    QCOMPARE(s->prompts.shown[0].title, "Cambiar codigo  por codigo...");
    QVERIFY(s->prompts.alerts().isEmpty());
    // In SQL a comparison with NULL is never true, so an update that searched for the old code
    // would not have reached this client.
    QCOMPARE(scalar(path(), "SELECT CLINOM FROM CLIENTES WHERE CLICOD = 77"), "Sin código");
}

void TestVesk::cambiarOutOfRange() {
    auto s = open();
    QVERIFY(s);
    // The largest double is about 1.8e308, so this reply has no value. It is refused before the
    // lookup is created.
    s->prompts.textAnswers.enqueue("1e999");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY(s->prompts.alerts()[0].startsWith("Número fuera de rango | "));
    QVERIFY(s->prompts.alerts()[0].contains("demasiado grande"));
    QVERIFY(!s->existecli.exists());
    QCOMPARE(scalar(path(), "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"),
             "10,10,20,20,20,30");
}

void TestVesk::cambiarRefusedSaveIsDropped() {
    // The trigger fires only for codes above 999: 5000 is refused and, later on, 600 goes through.
    auto s = open(QByteArray(storeSchema) + duplicatedClients +
                  "CREATE TRIGGER range BEFORE UPDATE OF CLICOD ON CLIENTES WHEN NEW.CLICOD > 999 "
                  "BEGIN SELECT RAISE(ABORT, 'código fuera de rango'); END;");
    QVERIFY(s);
    s->clickRow(1);
    s->prompts.textAnswers.enqueue("5000");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(s->prompts.alerts().size(), 1);
    QVERIFY(s->prompts.alerts()[0].contains("código fuera de rango"));
    QCOMPARE(s->window.Text2->text(), "10");
    QCOMPARE(s->currentRow(), 1);

    // The window goes on, and nothing of the refused change is saved by a later action.
    s->prompts.textAnswers.enqueue("600");
    QVERIFY(s->press(s->window.Command3));
    // Had the refused 5000 still been waiting, it would have set off the trigger again or ended up
    // in a row. Only the second client changed, from 10 to 600.
    QCOMPARE(scalar(path(), "SELECT group_concat(CLICOD) FROM (SELECT CLICOD FROM CLIENTES ORDER BY rowid)"),
             "10,600,20,20,20,30");
}

void TestVesk::cambiarLookupOpensOnce() {
    auto s = open();
    QVERIFY(s);
    QVERIFY(!s->existecli.exists());
    s->prompts.textAnswers.enqueue("30");
    QVERIFY(s->press(s->window.Command3));
    QVERIFY(s->existecli.exists());
    // The address is kept to show that a later command uses this same object and not a new one.
    lookup::Existecli* first = &s->existecli.get();
    QCOMPARE(openHandles(path()), 3); // Data1, Data2 and the lookup; the list's reader is gone

    s->prompts.textAnswers.enqueue("31");
    QVERIFY(s->press(s->window.Command3));
    QCOMPARE(&s->existecli.get(), first);
    QCOMPARE(openHandles(path()), 4); // and the undo journal, made by the first change
    // The second lookup saw the first change: 31 is now on the row that had 10.
    s->prompts.textAnswers.enqueue("31");
    QVERIFY(s->press(s->window.Command3));
    // The first 30 and the last 31 are refused and the 31 between them is accepted, so there are
    // two alerts for three commands.
    QCOMPARE(s->prompts.alerts().size(), 2);
}

// Widgets need the QApplication this main creates. A class with Q_OBJECT in a .cpp file also needs
// its moc output included after it, or the program does not link.
QTEST_MAIN(TestVesk)
#include "tst_vesk.moc"
