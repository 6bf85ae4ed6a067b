/*
 * Shows the duplicates list and keeps the view's current row equal to the model's. A move in the
 * view goes to the model through setCurrentRow; a move or reset in the model comes back through
 * showCurrentRow. That method stops when the view already agrees, so the two signals do not chase
 * each other.
 */
#include "ui/grid.h"

#include "data/duplicatesmodel.h"
#include "ui/twips.h"

#include <QHeaderView>

namespace vesk::ui {

Grid::Grid(QWidget* parent)
    : QTableView(parent) {
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsMovable(false);
}

void Grid::bind(data::DuplicatesModel* model) {
    list_ = model;
    setModel(list_);
    connect(list_, &data::DuplicatesModel::currentRowChanged, this, &Grid::showCurrentRow);
    connect(list_, &QAbstractItemModel::modelReset, this, &Grid::showCurrentRow);
    // setModel makes a new selection model, so this connection has to come after it.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { list_->setCurrentRow(current.isValid() ? current.row() : -1); });
    showCurrentRow();
}

void Grid::setColumnWidthsInTwips(int code, int name, int state) {
    const Twips twips(this);
    setColumnWidth(0, twips(code));
    setColumnWidth(1, twips(name));
    setColumnWidth(2, twips(state));
}

void Grid::keyboardSearch(const QString&) {
    // Typing does nothing: rows move only through the arrow keys and clicks.
}

QItemSelectionModel::SelectionFlags Grid::selectionCommand(const QModelIndex& index, const QEvent*) const {
    // The highlighted row is always the current one, the row the commands act on: Ctrl+click cannot clear it.
    if (!index.isValid())
        return QItemSelectionModel::NoUpdate;
    return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void Grid::showCurrentRow() {
    const int row = list_->currentRow();
    // An empty list, or a row such as -1, leaves nothing current or selected.
    if (row < 0 || row >= list_->rowCount()) {
        selectionModel()->clear();
        return;
    }
    if (currentIndex().row() == row && selectionModel()->isRowSelected(row, {}))
        return;
    // Keeps the column the user was in. With no current index column() is -1, and qMax turns that
    // into 0.
    const QModelIndex index = list_->index(row, qMax(0, currentIndex().column()));
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

} // namespace vesk::ui
