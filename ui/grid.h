#pragma once

#include <QTableView>

namespace vesk::data {
class DuplicatesModel;
}

namespace vesk::ui {

// The duplicates grid: whole-row selection that follows the list's current row and moves it; no editing, no row
// deleting, no type-to-search, no row resizing, no record-selector column.
class Grid : public QTableView {
    Q_OBJECT

public:
    explicit Grid(QWidget* parent = nullptr);

    // Shows a list, keeping its current row and the selection in step.
    void bind(data::DuplicatesModel* model);
    void setColumnWidthsInTwips(int code, int name, int state);

    void keyboardSearch(const QString& search) override;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    void showCurrentRow();

    data::DuplicatesModel* list_ = nullptr;
};

} // namespace vesk::ui
