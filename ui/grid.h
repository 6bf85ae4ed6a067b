#pragma once

#include <QAbstractTableModel>
#include <QTableView>

namespace vesk::data {
class Recordset;
}

namespace vesk::ui {

// Read-only table over the rows of a cached record set: "Código", "Cliente", "Estado".
class RecordsetModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit RecordsetModel(const data::Recordset* recordset, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const data::Recordset* recordset_;
    int rows_ = 0; // rows the view has been told of
};

// The duplicates grid: whole-row selection that follows the record set's current row and moves it; no editing,
// no row deleting, no type-to-search, no row resizing, no record-selector column.
class Grid : public QTableView {
    Q_OBJECT

public:
    explicit Grid(QWidget* parent = nullptr);

    // Binds the grid to a record set: rows shown, selection and current row kept in step.
    void bind(data::Recordset* recordset);
    void setColumnWidthsInTwips(int code, int name, int state);

    void keyboardSearch(const QString& search) override;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    void showCurrentRow();

    data::Recordset* recordset_ = nullptr;
    RecordsetModel* model_ = nullptr;
};

} // namespace vesk::ui
