#pragma once

#include <QIcon>

namespace vesk::ui {

// The window's icon, drawn at 32x32 and 16x16: two client cards, the second struck out.
QIcon drawWindowIcon();

} // namespace vesk::ui
