#pragma once

#include <QString>

namespace vesk::ui {
class Prompts;
}

namespace vesk::app {

// Shows the duplicates window over the store a database name stands for (see data::makeStore) and runs until the
// user leaves; the exit status.
int run(const QString& databaseName, ui::Prompts& prompts);

} // namespace vesk::app
