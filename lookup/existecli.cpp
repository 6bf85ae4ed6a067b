/*
 * Tells whether a client code is already held, opening the data source on the first question, and
 * creates the one shared object when it is first asked for.
 */
#include "lookup/existecli.h"

#include "data/code.h"

namespace vesk::lookup {

Existecli::Existecli(QString databasePath)
    : databasePath_(std::move(databasePath)) {}

data::Status Existecli::Form_Load() {
    Data1.setDatabaseName(databasePath_);
    return Data1.open();
}

Existecli::Answer Existecli::isCodeTaken(double code) {
    if (!isLoaded()) {
        // A failed open goes back as the status with taken left false, so taken counts only when
        // status is ok.
        if (data::Status loaded = Form_Load(); !loaded.ok())
            return {loaded};
    }
    // One probe of the index answers, whatever row a search reached before.
    if (data::Status found = Data1.FindFirst(data::codeCriterion(code)); !found.ok())
        return {found};
    return {{}, !Data1.NoMatch()};
}

Existecli& ExistecliHolder::get() {
    if (!instance_)
        instance_ = std::make_unique<Existecli>(databasePath_);
    return *instance_;
}

} // namespace vesk::lookup
