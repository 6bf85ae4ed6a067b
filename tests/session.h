#pragma once

#include "existecli.h"
#include "fakeprompts.h"
#include "grid.h"
#include "vesk.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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

} // namespace vesk::test
