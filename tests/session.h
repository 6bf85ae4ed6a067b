#pragma once

#include "lookup/existecli.h"
#include "tests/fakeprompts.h"
#include "tests/fixture.h"
#include "ui/grid.h"
#include "ui/vesk.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace vesk::test {

// Waits, boundedly, until a list is no longer being read; false if it still is.
inline bool waitForList(const data::DuplicatesModel& list, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return !list.isReading(); }, timeoutMs);
}

// The main window over a database, with prompts answered by the test and its grid's model checked throughout.
struct Session {
    explicit Session(const QString& path)
        : existecli(path)
        , window(path, prompts, existecli)
        , modelTester(window.DBGrid1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest) {}
    FakePrompts prompts;
    lookup::ExistecliHolder existecli;
    ui::Vesk window;
    QAbstractItemModelTester modelTester;

    data::DuplicatesModel& list() const { return window.Data1->Recordset(); }
    QAbstractItemModel* model() const { return window.DBGrid1->model(); }
    int rows() const { return model()->rowCount(); }
    QString cell(int row, int column) const { return model()->index(row, column).data().toString(); }
    int currentRow() const { return window.DBGrid1->currentIndex().row(); }
    bool waitForList() const { return test::waitForList(list()); }

    void clickRow(int row) {
        ui::Grid* grid = window.DBGrid1;
        const QRect cell = grid->visualRect(model()->index(row, 1));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    }
    // Presses a command's button and waits for the list it reads again.
    bool press(QPushButton* button) {
        button->click();
        return waitForList();
    }
    // Ctrl+Z on the active window, the confirmation answered, and waits for the list it reads again.
    bool undo(bool answer = true) {
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window))
            return false;
        prompts.confirmAnswers.enqueue(answer);
        QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier);
        return waitForList();
    }
};

// The shown window over a store, its list read whole; null if it does not load.
inline std::unique_ptr<Session> openSession(const QString& store) {
    auto session = std::make_unique<Session>(store);
    if (!session->window.load())
        return nullptr;
    session->window.show();
    if (!QTest::qWaitForWindowExposed(&session->window) || !session->waitForList())
        return nullptr;
    return session;
}

// Writes a store at path and opens the shown window over it, as above.
inline std::unique_ptr<Session> openSession(const QString& path, const QByteArray& sql) {
    writeDatabase(path, sql);
    return openSession(path);
}

} // namespace vesk::test
