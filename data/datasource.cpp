/*
 * Opens a store on demand and runs the duplicates list's reads and writes, and the search for a
 * client code, on it. Operations that need the store call connectStore() first and pass their
 * status through closeIfLost(), so a lost connection drops the store and the next operation opens
 * a new one. Before a write or a journal query, the duplicates source also ends the model's
 * reading.
 */
#include "data/datasource.h"

#include "data/code.h"
#include "data/engines.h"
#include "data/names.h"

namespace vesk::data {

DataSource::DataSource(Store::Source source, QObject* parent)
    : QObject(parent)
    , source_(source) {}

QString DataSource::recordSource() const {
    return source_ == Store::Source::Duplicates ? QString(VESK) : QString(CLIENTES);
}

Status DataSource::connectStore() {
    if (isOpen())
        return {};
    store_ = makeStore(databaseName_);
    Status status = store_->open(source_);
    // A store that failed to open is not kept, so the next call starts with a new one.
    if (!status.ok())
        store_.reset();
    return status;
}

void DataSource::close() {
    store_.reset();
}

Status DataSource::closeIfLost(Status status) {
    if (status.code() == Status::Code::ConnectionLost)
        close();
    return status;
}

DuplicatesSource::DuplicatesSource(QObject* parent)
    : DataSource(Store::Source::Duplicates, parent) {}

Status DuplicatesSource::open() {
    // Closing first makes connectStore() build a store from the current databaseName_ instead of
    // keeping the open one.
    close();
    return Refresh();
}

Status DuplicatesSource::Refresh() {
    // Cleared before connecting, so a failed refresh leaves no rows of the earlier reading.
    model_.clear();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    Status status;
    std::unique_ptr<RowReader> reader = store().readDuplicates(status);
    if (!status.ok())
        return closeIfLost(status);
    model_.read(std::move(reader));
    return {};
}

Status DuplicatesSource::writeCurrent(const std::function<Status(const Row&)>& write) {
    // The row is held as a local copy, taken before the reading ends and the store may be
    // replaced.
    const std::optional<Row> row = model_.current();
    if (!row)
        return {Status::Code::NoCurrentRow, QStringLiteral("No hay ningún cliente seleccionado.")};
    model_.endReading();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    return closeIfLost(run([&] { return write(*row); }));
}

Status DuplicatesSource::Delete() {
    return writeCurrent([this](const Row& row) { return store().deleteClient(row); });
}

Status DuplicatesSource::changeCode(double newCode) {
    return writeCurrent([this, newCode](const Row& row) { return store().changeCode(row, newCode); });
}

Status DuplicatesSource::lastChange(std::optional<Change>& change, qint64 before) {
    // Emptied first, so a failed connection cannot leave the caller with an earlier change.
    change.reset();
    model_.endReading();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    return closeIfLost(run([&] { return store().lastChange(change, before); }));
}

Status DuplicatesSource::undo(const Change& change) {
    model_.endReading();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    return closeIfLost(run([&] { return store().undo(change); }));
}

QString DuplicatesSource::journalNotice() {
    return isOpen() ? store().journalNotice() : QString();
}

ClientsSource::ClientsSource(QObject* parent)
    : DataSource(Store::Source::Clients, parent) {}

Status ClientsSource::open() {
    close();
    return connectStore();
}

Status ClientsSource::FindFirst(QStringView criterion) {
    const std::optional<double> code = parseCodeCriterion(criterion);
    if (!code)
        return {Status::Code::BadCriterion,
                QStringLiteral("Criterio de búsqueda no válido: «%1». Se esperaba «clicod = número».")
                    .arg(criterion.toString())};
    bool found = false;
    Status status;
    // A probe changes nothing: on a connection found lost it is asked once more, on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = connectStore();
        if (status.ok())
            status = closeIfLost(store().findCode(*code, found));
        // Success or any other error ends the loop; a loss on attempt 0 has already dropped the
        // store, so attempt 1 connects anew. A second loss is returned.
        if (status.code() != Status::Code::ConnectionLost)
            break;
    }
    if (!status.ok())
        return status;
    // Reached only after a completed search; a bad criterion or a failure leaves noMatch_ as it
    // was, so check the status first.
    noMatch_ = !found;
    return {};
}

} // namespace vesk::data
