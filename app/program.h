#pragma once

#include <QString>

namespace vesk::ui {
class Prompts;
}

namespace vesk::app {

// Shows the duplicates window over the database at a path and runs until the user leaves; the exit status.
int run(const QString& databasePath, ui::Prompts& prompts);

} // namespace vesk::app
