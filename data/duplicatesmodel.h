#pragma once

#include "data/rowblock.h"
#include "data/status.h"
#include "data/store.h"

#include <QAbstractTableModel>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::data {

// The duplicates view as an item model: "Código", "Cliente", "Estado", one line a row, read-only, and the current
// row that the commands act on. The view is read on a thread of its own, through a reader that the store hands
// out, and its rows come in blocks, the first small so that it shows at once; the reader, and any statement or
// transaction of the reading, is gone as soon as the last row is in. While the reading is held, blocks and a failure
// wait, and come in on release.
class DuplicatesModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit DuplicatesModel(QObject* parent = nullptr);
    ~DuplicatesModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The original recordset's BOF and EOF (EOF is a C library macro): the position is before the first row, or past
    // the last. It is on a row, or on none before the first; past the last only when there is no row. Both true
    // together only on an empty list.
    bool atBOF() const { return currentRow_ < 0; }
    bool atEOF() const { return rows_ == 0; }
    int currentRow() const { return currentRow_; }
    void setCurrentRow(int row);
    std::optional<Row> current() const;
    Row row(int row) const;

    // Drops the rows shown and reads a new list from the reader; its first row becomes current.
    void read(std::unique_ptr<RowReader> reader);
    // While a reading has brought no row yet, waits for its first row, its end or its failure, at most timeoutMs,
    // taking in what the reading brings but no input of the user's.
    void awaitCurrentRow(int timeoutMs);
    // Ends the reading at once: the rows not yet in are dropped, and the list stays short.
    void endReading();
    bool isReading() const { return reader_ != nullptr; }
    // The last reading ended at the end of the view.
    bool isComplete() const { return complete_; }
    void clear();

    void hold();
    void release();

    // Bytes held by the rows.
    qsizetype memoryUsed() const;

signals:
    void currentRowChanged();
    void readingFinished();
    // The reading met an error: the rows are dropped and the error is for the user.
    void readFailed(const vesk::data::Status& status);

private:
    struct Delivery {
        std::shared_ptr<RowBlock> block;
        Status status;
        bool done = false;
    };

    void run(RowReader* reader, quint64 generation);
    void deliver(quint64 generation, Delivery delivery);
    void apply(Delivery delivery);
    const RowBlock& blockOf(int row, int& inBlock) const;

    std::vector<std::shared_ptr<const RowBlock>> blocks_;
    std::vector<int> blockStarts_;
    int rows_ = 0;
    int currentRow_ = -1;
    bool complete_ = false;

    std::unique_ptr<RowReader> reader_;
    std::thread thread_;
    quint64 generation_ = 0;
    int holds_ = 0;
    std::vector<Delivery> held_;
};

// Holds a model's reading for as long as it lives.
class ReadingHold {
public:
    explicit ReadingHold(DuplicatesModel& model)
        : model_(model) {
        model_.hold();
    }
    ~ReadingHold() { model_.release(); }
    ReadingHold(const ReadingHold&) = delete;
    ReadingHold& operator=(const ReadingHold&) = delete;

private:
    DuplicatesModel& model_;
};

} // namespace vesk::data
