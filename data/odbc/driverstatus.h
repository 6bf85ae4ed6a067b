#pragma once

#include "data/odbc/channel.h"
#include "data/status.h"

#include <vector>

namespace vesk::data::odbc {

struct Info;

// The driver's failure as a Status: the Spanish explanation by SQLSTATE (and the native number where the driver's
// are known: SQLite's and Jet's), the driver's own words as the detail.
Status driverStatus(const std::vector<wire::Diagnostic>& diagnostics, const Info& info);

} // namespace vesk::data::odbc
