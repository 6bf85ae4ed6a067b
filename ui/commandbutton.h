#pragma once

#include <QPushButton>

namespace vesk::ui {

// A command button of the main window: Return and the keypad's Enter press it while it has the focus, as Space
// does, without it ever being the window's default.
class CommandButton : public QPushButton {
    Q_OBJECT

public:
    explicit CommandButton(const QString& text, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace vesk::ui
