#pragma once

#include <QString>

// What the program asks of the operating system about where it runs. The one place where the POSIX and the Windows
// forms differ for the data layer.
namespace vesk::data::system {

// This PC's host name.
QString hostName();
// The name of the user running the program (the one libpq also takes for a missing user name).
QString userName();

} // namespace vesk::data::system
