#pragma once

#include "existecli.h"
#include "fakeprompts.h"
#include "fixture.h"
#include "grid.h"
#include "vesk.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace vesk::test {

// The main window over a database, with prompts answered by the test.
struct Session {
    explicit Session(const QString& path)
        : existecli(path)
        , window(path, prompts, existecli) {}
    FakePrompts prompts;
    lookup::ExistecliHolder existecli;
    ui::Vesk window;

    QAbstractItemModel* model() const { return window.DBGrid1->model(); }
    int rows() const { return model()->rowCount(); }
    QString cell(int row, int column) const { return model()->index(row, column).data().toString(); }
    int currentRow() const { return window.DBGrid1->currentIndex().row(); }

    void clickRow(int row) {
        ui::Grid* grid = window.DBGrid1;
        const QRect cell = grid->visualRect(model()->index(row, 1));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    }
};

// Writes a store at path and opens the shown window over it; null if it does not load.
inline std::unique_ptr<Session> openSession(const QString& path, const QByteArray& sql) {
    writeDatabase(path, sql);
    auto session = std::make_unique<Session>(path);
    if (!session->window.load())
        return nullptr;
    session->window.show();
    if (!QTest::qWaitForWindowExposed(&session->window))
        return nullptr;
    return session;
}

} // namespace vesk::test
