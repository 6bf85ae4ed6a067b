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
    // FindFirst searches from the first row whatever the current one, so one probe of the index answers.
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
