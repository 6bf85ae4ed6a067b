#pragma once

#include "datasource.h"

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace vesk::lookup {
class ExistecliHolder;
}

namespace vesk::ui {

class FieldBinding;
class Grid;
class Prompts;

// The duplicates window: the rows of VESK in a read-only grid, and the commands "Borrar", "Cambiar" and "Salir".
class Vesk : public QWidget {
    Q_OBJECT

public:
    Vesk(QString databasePath, Prompts& prompts, lookup::ExistecliHolder& existecli, QWidget* parent = nullptr);
    ~Vesk() override;

    // Form_Load, then both data sources open. False, once the user has been told why, when they cannot.
    bool load();

    void Form_Load();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();

    data::DataSource* const Data1; // VESK, the duplicates view
    data::DataSource* const Data2; // CLIENTES
    QLineEdit* const Text1;        // CLICOD of the current row, for reading
    QLineEdit* const Text2;        // CLICOD of the current row, for writing
    QPushButton* const Command1;   // Borrar
    QPushButton* const Command2;   // Salir
    QPushButton* const Command3;   // Cambiar
    Grid* const DBGrid1;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Shows a failure; false when there was one.
    bool succeeded(const data::Status& status);
    void refuseTakenCode();

    QString databasePath_;
    Prompts& prompts_;
    lookup::ExistecliHolder& existecli_;
    FieldBinding* text1Binding_;
    FieldBinding* text2Binding_;
    bool centred_ = false;
};

} // namespace vesk::ui
