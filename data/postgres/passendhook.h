#pragma once

#include "data/store.h"

#include <functional>

// For tests only: a hook into a pass over VESK on the server.
namespace vesk::data {

// Called on a pass's thread once it has read the end of VESK, before it hands its connection back to the store; none
// by default. Lets a test land a cancel() there. May be set from any thread, while passes run.
void setPassEndHook(std::function<void(RowReader&)> hook);

} // namespace vesk::data
