/*
 * Draws the window's icon with QPainter, separately for each of its two sizes. The shapes are laid
 * out on a square of 32 units, and the painter's scale fits them to the pixmap.
 */
#include "ui/icon.h"

#include <QPainter>
#include <QPixmap>

namespace vesk::ui {

namespace {

QPixmap drawIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // At size 16 a unit is 0.5, so a card of 20 by 16 covers 10 by 8 pixels.
    const qreal unit = size / 32.0;
    painter.scale(unit, unit);

    const auto card = [&painter](QRectF rect, QColor fill) {
        painter.setPen(QPen(QColor(0, 0, 128), 1.5));
        painter.setBrush(fill);
        painter.drawRoundedRect(rect, 2, 2);
        painter.setPen(QPen(QColor(0, 0, 128), 1.5));
        painter.drawLine(QPointF(rect.left() + 4, rect.top() + 6), QPointF(rect.right() - 4, rect.top() + 6));
        painter.drawLine(QPointF(rect.left() + 4, rect.top() + 11), QPointF(rect.right() - 7, rect.top() + 11));
    };
    card(QRectF(2, 3, 20, 16), QColor(255, 255, 192));
    // Drawn second, so that it covers the first card's lower right corner; the cross goes on top
    // of it.
    card(QRectF(10, 13, 20, 16), QColor(192, 255, 255));

    painter.setPen(QPen(QColor(192, 0, 0), 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(14, 17), QPointF(26, 27));
    painter.drawLine(QPointF(26, 17), QPointF(14, 27));
    return pixmap;
}

} // namespace

QIcon drawWindowIcon() {
    QIcon icon;
    icon.addPixmap(drawIcon(32));
    icon.addPixmap(drawIcon(16));
    return icon;
}

} // namespace vesk::ui
