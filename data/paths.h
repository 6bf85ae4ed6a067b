#pragma once

#include <QString>

namespace vesk::data {

// The clients database beside the running executable (never the current folder).
QString databasePath();

} // namespace vesk::data
