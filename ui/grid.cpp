#include "grid.h"

#include "code.h"
#include "recordset.h"
#include "twips.h"

#include <QHeaderView>

namespace vesk::ui {

namespace {

constexpr data::Field columnFields[] = {data::Field::Code, data::Field::Name, data::Field::State};

QString cellText(data::Field field, const QVariant& value) {
    if (field == data::Field::Code)
        return data::codeText(value);
    return value.isNull() ? QString() : value.toString();
}

} // namespace

RecordsetModel::RecordsetModel(const data::Recordset* recordset, QObject* parent)
    : QAbstractTableModel(parent)
    , recordset_(recordset) {
    connect(recordset_, &data::Recordset::rowsReset, this, [this] {
        beginResetModel();
        rows_ = int(recordset_->rows().size());
        endResetModel();
    });
    connect(recordset_, &data::Recordset::rowsAppended, this, [this] {
        const int rows = int(recordset_->rows().size());
        if (rows <= rows_)
            return;
        beginInsertRows({}, rows_, rows - 1);
        rows_ = rows;
        endInsertRows();
    });
    rows_ = int(recordset_->rows().size());
}

int RecordsetModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int RecordsetModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(std::size(columnFields));
}

QVariant RecordsetModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid) || role != Qt::DisplayRole)
        return {};
    const data::Field field = columnFields[index.column()];
    // Text, not numbers: the view would format numbers by the user's locale.
    return cellText(field, recordset_->rows()[index.row()].value(field));
}

QVariant RecordsetModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return {};
    static const QString headings[] = {QStringLiteral("Código"), QStringLiteral("Cliente"), QStringLiteral("Estado")};
    return headings[section];
}

Qt::ItemFlags RecordsetModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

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

void Grid::bind(data::Recordset* recordset) {
    recordset_ = recordset;
    model_ = new RecordsetModel(recordset, this);
    setModel(model_);
    connect(recordset_, &data::Recordset::currentChanged, this, &Grid::showCurrentRow);
    connect(model_, &QAbstractItemModel::modelReset, this, &Grid::showCurrentRow);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { recordset_->setPosition(current.isValid() ? current.row() : -1); });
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
    const int row = recordset_->position();
    if (row < 0 || row >= model_->rowCount()) {
        selectionModel()->clear();
        return;
    }
    if (currentIndex().row() == row && selectionModel()->isRowSelected(row, {}))
        return;
    const QModelIndex index = model_->index(row, qMax(0, currentIndex().column()));
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

} // namespace vesk::ui
