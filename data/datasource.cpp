/*
 * Gives the program its two record sources, the duplicates list and the client table, over a store
 * that is opened when first needed. Operations connect first and then pass the store's answer
 * through a check that drops a lost connection, so the next operation starts on a new one. The
 * duplicates source can also read ahead: its rows are read and held back while a thread opens the
 * store, and open() lets them in only once that opening has succeeded.
 */
#include "data/datasource.h"

#include "data/code.h"
#include "data/engines.h"
#include "data/names.h"

namespace vesk::data {

DataSource::DataSource(Store::Source source, QObject* parent)
    : QObject(parent)
    , source_(source) {}

QLatin1StringView DataSource::connectString() const {
    return ACCESS_CONNECT;
}

QString DataSource::recordSource() const {
    return source_ == Store::Source::Duplicates ? QString(VESK) : QString(CLIENTES);
}

// Does nothing when already open, so each operation can call it first. A store that fails to open
// is dropped rather than kept half made.
Status DataSource::connectStore() {
    if (isOpen())
        return {};
    store_ = makeStore(databaseName_);
    Status status = store_->open(source_);
    if (!status.ok())
        store_.reset();
    return status;
}

void DataSource::close() {
    store_.reset();
}

// Hands the status back unchanged; its one effect is to close the store after a lost connection.
Status DataSource::checked(Status status) {
    if (status.code() == Status::Code::ConnectionLost)
        close();
    return status;
}

DuplicatesSource::DuplicatesSource(QObject* parent)
    : DataSource(Store::Source::Duplicates, parent) {}

// Starts from nothing: earlier reading, rows and store all go first. Where the store cannot read
// early, ahead_ stays empty, which open() takes as the sign to read the ordinary way.
void DuplicatesSource::readAhead(const QString& databaseName) {
    dropReadingAhead();
    model_.clear();
    close();
    std::unique_ptr<Store> store = makeStore(databaseName);
    std::unique_ptr<RowReader> early = store->readDuplicatesEarly();
    if (!early)
        return;
    model_.read(std::move(early));
    model_.hold();
    ahead_ = std::make_unique<Ahead>();
    ahead_->databaseName = databaseName;
    ahead_->store = std::move(store);
    // The thread works through a raw pointer to the Ahead object, which therefore must outlive it.
    // Until the thread is joined, opened and store belong to it and must not be touched from here.
    ahead_->opening =
        std::jthread([ahead = ahead_.get()] { ahead->opened = ahead->store->open(Store::Source::Duplicates); });
}

void DuplicatesSource::dropReadingAhead() {
    if (!ahead_)
        return;
    // Destroying the jthread joins it, so this waits for an opening still under way.
    ahead_.reset();
    model_.clear(); // before the release, which would let its rows in
    model_.release();
}

Status DuplicatesSource::open() {
    if (ahead_ && ahead_->databaseName == databaseName()) {
        // Joined first, because the thread writes opened. The early reading is kept only if the
        // opening passed and the reading is still going without failure.
        ahead_->opening.join();
        if (ahead_->opened.ok() && model_.isReading() && !model_.readingFailed())
            return keepAhead();
    }
    // Else all is begun again: a check refused then may pass now.
    readAhead(databaseName());
    if (!ahead_)
        return Refresh(); // a store whose reading needs it open
    ahead_->opening.join();
    // Copied, because dropReadingAhead() destroys the object that holds it.
    if (const Status opened = ahead_->opened; !opened.ok()) {
        dropReadingAhead(); // nothing of a refused view is shown, nor what its reading met
        return opened;
    }
    return keepAhead();
}

// Call only after the thread is joined and its opening has succeeded. The store is taken over
// before ahead_ goes, and the held rows are released last, when the source already has its open
// store.
Status DuplicatesSource::keepAhead() {
    close();
    adoptStore(std::move(ahead_->store));
    ahead_.reset();
    model_.release();
    return {};
}

Status DuplicatesSource::Refresh() {
    dropReadingAhead();
    model_.clear();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    Status status;
    std::unique_ptr<RowReader> reader = store().readDuplicates(status);
    if (!status.ok())
        return checked(status);
    model_.read(std::move(reader));
    return {};
}

// Common path of the changes to the selected row. The row is copied before the reading ends and
// the store is reached, so the write gets the one selected at the call; with none selected,
// nothing is touched.
Status DuplicatesSource::writeCurrent(const std::function<Status(const Row&)>& write) {
    const std::optional<Row> row = model_.current();
    if (!row)
        return {Status::Code::NoCurrentRow, QStringLiteral("No hay ningún cliente seleccionado.")};
    model_.endReading();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    return checked(write(*row));
}

Status DuplicatesSource::Delete() {
    // store() is called inside the lambda, so it runs only after writeCurrent() has connected.
    return writeCurrent([this](const Row& row) { return store().deleteClient(row); });
}

Status DuplicatesSource::changeCode(double newCode) {
    return writeCurrent([this, newCode](const Row& row) { return store().changeCode(row, newCode); });
}

Status DuplicatesSource::lastChange(std::optional<Change>& change, qint64 before) {
    // Emptied first, so a failure cannot leave the caller with an earlier change.
    change.reset();
    model_.endReading();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    return checked(store().lastChange(change, before));
}

Status DuplicatesSource::undo(const Change& change) {
    model_.endReading();
    if (Status connected = connectStore(); !connected.ok())
        return connected;
    return checked(store().undo(change));
}

// Does not open a store just to ask; a closed source has no notice.
QString DuplicatesSource::journalNotice() {
    return isOpen() ? store().journalNotice() : QString();
}

ClientsSource::ClientsSource(QObject* parent)
    : DataSource(Store::Source::Clients, parent) {}

// Closes first, so that opening always makes a new connection even if one is in place.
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
        // After a loss, checked() has closed the store, so the second round connects anew. A
        // second loss ends the loop and is returned.
        status = connectStore();
        if (status.ok())
            status = checked(store().findCode(*code, found));
        if (status.code() != Status::Code::ConnectionLost)
            break;
    }
    if (!status.ok())
        return status;
    // Set only by a search that went through; after a bad criterion or a failure it keeps the
    // result of the search before.
    noMatch_ = !found;
    return {};
}

} // namespace vesk::data
