/*
 * Scales twips by dpi / 1440 and rounds to the nearest pixel: 870 at 96 dpi give 58.
 */
#include "ui/twips.h"

#include <QWidget>

#include <cmath>

namespace vesk::ui {

Twips::Twips(const QWidget* widget)
    : dpi_(widget->logicalDpiY()) {}

int Twips::operator()(int twips) const {
    return static_cast<int>(std::lround(twips * dpi_ / 1440.0));
}

} // namespace vesk::ui
