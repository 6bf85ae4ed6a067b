#include "existecli.h"

#include "code.h"
#include "names.h"

namespace vesk::lookup {

Existecli::Existecli(QString databasePath)
    : Data1(QString(data::CLIENTES), data::Recordset::Mode::Probe)
    , databasePath_(std::move(databasePath)) {}

data::Status Existecli::Form_Load() {
    Data1.setDatabaseName(databasePath_);
    return Data1.open();
}

Existecli::Answer Existecli::isCodeTaken(double code) {
    if (!isLoaded()) {
        if (data::Status loaded = Form_Load(); !loaded.ok())
            return {loaded};
    }
    data::Recordset& clients = Data1.recordset();
    // An empty clients table has no first row to move to; the search below answers for it all the same.
    if (data::Status moved = clients.MoveFirst(); !moved.ok())
        return {moved};
    if (data::Status found = clients.FindFirst(data::codeCriterion(code)); !found.ok())
        return {found};
    return {{}, !clients.NoMatch()};
}

Existecli& ExistecliHolder::get() {
    if (!instance_)
        instance_ = std::make_unique<Existecli>(databasePath_);
    return *instance_;
}

} // namespace vesk::lookup
