#include "data/duplicatesmodel.h"

#include "data/code.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace vesk::data {

namespace {

// Rows of the first block: enough for the first screen of the grid.
constexpr int firstRows = 40;
// Later blocks: large enough that the window does little per row, short enough that rows keep coming.
constexpr int blockRows = 65536;
// 25 ms in nanoseconds. The first block is read with a budget of 0 instead, so that only its 40
// rows limit it.
constexpr qint64 blockBudgetNs = 25'000'000;

const QString headings[] = {QStringLiteral("Código"), QStringLiteral("Cliente"), QStringLiteral("Estado")};

} // namespace

DuplicatesModel::DuplicatesModel(QObject* parent)
    : QAbstractTableModel(parent) {
    // A queued connection to readFailed has to copy its Status argument, which Qt can do only for
    // a registered type.
    qRegisterMetaType<vesk::data::Status>();
}

DuplicatesModel::~DuplicatesModel() {
    // A std::thread destroyed while joinable ends the program, and the worker uses this object, so
    // it is joined before the members go.
    endReading();
}

int DuplicatesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_;
}

int DuplicatesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(std::size(headings));
}

QVariant DuplicatesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole)
        return {};
    Q_ASSERT(checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid));
    int inBlock = 0;
    const RowBlock& block = blockOf(index.row(), inBlock);
    // Column 0 of a block is the key; then code, name and state.
    const QVariant value = block.value(inBlock, index.column() + 1);
    // Text, not numbers: the view would format numbers by the user's locale.
    if (index.column() == 0)
        return codeText(value);
    // A null name or state shows as an empty cell.
    return value.isNull() ? QString() : value.toString();
}

QVariant DuplicatesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return {};
    return headings[section];
}

Qt::ItemFlags DuplicatesModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// Finds the block by binary search over the first row of each. With starts 0, 40 and 65576, row 40
// gives the third entry as the first one beyond it, so block 1, position 0; row 39 gives block 0,
// position 39. The row must be in the list: with no blocks the index would wrap around.
const RowBlock& DuplicatesModel::blockOf(int row, int& inBlock) const {
    const auto next = std::upper_bound(blockStarts_.begin(), blockStarts_.end(), row);
    const size_t block = size_t(next - blockStarts_.begin()) - 1;
    inBlock = row - blockStarts_[block];
    return *blocks_[block];
}

Row DuplicatesModel::row(int row) const {
    int inBlock = 0;
    return blockOf(row, inBlock).row(inBlock);
}

std::optional<Row> DuplicatesModel::current() const {
    if (currentRow_ < 0)
        return std::nullopt;
    return row(currentRow_);
}

void DuplicatesModel::setCurrentRow(int row) {
    // -1 stands for no current row. A row outside the list is ignored, and setting the same row
    // again emits nothing.
    if (row < -1 || row >= rows_ || row == currentRow_)
        return;
    currentRow_ = row;
    emit currentRowChanged();
}

void DuplicatesModel::clear() {
    // The reading goes first, so that none of its blocks can land in the emptied list.
    endReading();
    complete_ = false;
    if (rows_ > 0 || !blocks_.empty()) {
        beginResetModel();
        blocks_.clear();
        blockStarts_.clear();
        rows_ = 0;
        endResetModel();
    }
    setCurrentRow(-1);
}

void DuplicatesModel::read(std::unique_ptr<RowReader> reader) {
    // One list at a time: the old rows go before the new ones come.
    clear();
    reader_ = std::move(reader);
    thread_ = std::thread(&DuplicatesModel::run, this, reader_.get(), generation_);
}

void DuplicatesModel::awaitCurrentRow(int timeoutMs) {
    if (currentRow_ >= 0 || !reader_ || holds_ > 0)
        return;
    QEventLoop loop;
    connect(this, &DuplicatesModel::currentRowChanged, &loop, &QEventLoop::quit);
    connect(this, &DuplicatesModel::readingFinished, &loop, &QEventLoop::quit);
    connect(this, &DuplicatesModel::readFailed, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void DuplicatesModel::run(RowReader* reader, quint64 generation) {
    int maxRows = firstRows;
    for (;;) {
        Delivery delivery;
        delivery.block = std::make_shared<RowBlock>();
        delivery.status =
            reader->read(*delivery.block, maxRows, maxRows == firstRows ? 0 : blockBudgetNs, delivery.done);
        delivery.block->squeeze();
        const bool last = delivery.done || !delivery.status.ok();
        QMetaObject::invokeMethod(
            this, [this, generation, delivery = std::move(delivery)] { deliver(generation, delivery); },
            Qt::QueuedConnection);
        if (last)
            return;
        maxRows = blockRows;
    }
}

void DuplicatesModel::deliver(quint64 generation, Delivery delivery) {
    if (generation != generation_)
        return; // a reading since stopped
    if (holds_ > 0) {
        held_.push_back(std::move(delivery));
        return;
    }
    apply(std::move(delivery));
}

// Takes its delivery by value, so the block and status survive endReading() emptying held_ and
// first_.
void DuplicatesModel::apply(Delivery delivery) {
    const bool last = delivery.done || !delivery.status.ok();
    if (last)
        endReading(); // the thread has posted its last block: this joins at once and closes the connection
    if (!delivery.status.ok()) {
        // A list cut short by an error must not pass for the whole list.
        clear();
        emit readFailed(delivery.status);
        return;
    }
    // The last block may be empty, when the view ended just where the block before did.
    const int count = delivery.block->rowCount();
    if (count > 0) {
        // With 40 rows in and 65536 coming, rows 40 to 65575 are announced, the block's start is
        // 40 and rows_ becomes 65576.
        beginInsertRows({}, rows_, rows_ + count - 1);
        blockStarts_.push_back(rows_);
        blocks_.push_back(std::move(delivery.block));
        rows_ += count;
        endInsertRows();
        if (currentRow_ < 0)
            setCurrentRow(0);
    }
    if (delivery.done) {
        complete_ = true;
        emit readingFinished();
    }
}

void DuplicatesModel::endReading() {
    ++generation_;
    held_.clear();
    if (reader_)
        reader_->cancel();
    if (thread_.joinable())
        thread_.join();
    reader_.reset();
}

void DuplicatesModel::hold() {
    ++holds_;
}

void DuplicatesModel::release() {
    // Holds nest, and only the release of the outermost one lets blocks in. A release without a
    // hold does nothing.
    if (holds_ == 0 || --holds_ > 0)
        return;
    // Moved out first, because apply() can clear held_ or add to it during the loop.
    std::vector<Delivery> held = std::exchange(held_, {});
    const quint64 generation = generation_;
    for (Delivery& delivery : held) {
        // A handler of what came in may have started another reading, or held this one again.
        if (generation != generation_)
            return;
        if (holds_ > 0) {
            held_.push_back(std::move(delivery));
            continue;
        }
        apply(std::move(delivery));
    }
}

qsizetype DuplicatesModel::memoryUsed() const {
    // Counts capacity, not size, so the vectors' spare room is included.
    qsizetype bytes = qsizetype(blocks_.capacity() * sizeof(blocks_[0]) + blockStarts_.capacity() * sizeof(int));
    for (const auto& block : blocks_)
        bytes += block->memoryUsed();
    return bytes;
}

} // namespace vesk::data
