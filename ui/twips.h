#pragma once

class QWidget;

namespace vesk::ui {

// Window measures are given in twips (1/1440 inch); this turns them into pixels at a widget's logical DPI.
class Twips {
public:
    explicit Twips(const QWidget* widget);
    explicit Twips(double dpi)
        : dpi_(dpi) {}

    int operator()(int twips) const;

private:
    double dpi_;
};

} // namespace vesk::ui
