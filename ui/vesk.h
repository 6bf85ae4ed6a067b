#pragma once

#include "data/datasource.h"

#include <QWidget>

#include <limits>

class QLineEdit;
class QPushButton;

namespace vesk::lookup {
class ExistecliHolder;
}

namespace vesk::ui {

class Grid;
class Prompts;

// The duplicates window: the rows of VESK in a read-only grid, and the commands "Borrar", "Cambiar" and "Salir".
class Vesk : public QWidget {
    Q_OBJECT

public:
    Vesk(QString databasePath, Prompts& prompts, lookup::ExistecliHolder& existecli, QWidget* parent = nullptr);
    ~Vesk() override;

    // Form_Load, then both data sources open. False, once the user has been told why, when they cannot.
    // A failure met later in the first reading of the list is shown too, then told by startFailed().
    bool load();
    // The first reading of the list failed and the user has been told: the program is to end with status 1.
    bool hasStartFailed() const { return startFailed_; }

    // The handlers and controls below keep the original program's names, against the house style.
    void Form_Load();
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    // Ctrl+Z: undoes the newest change not yet undone, once the user confirms it.
    void undoLastChange();

    data::DuplicatesSource* const Data1; // VESK, the duplicates view
    data::ClientsSource* const Data2;    // CLIENTES, checked at start; on a server it holds the lookups' session
    QLineEdit* const Text1;              // CLICOD of the current row, read as the old code
    QLineEdit* const Text2;              // CLICOD of the current row, given the new code
    QPushButton* const Command1;         // Borrar
    QPushButton* const Command2;         // Salir
    QPushButton* const Command3;         // Cambiar
    Grid* const DBGrid1;

signals:
    void startFailed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Runs a store call that may wait for another program's lock while the window keeps painting.
    data::Status runWhilePainting(const std::function<data::Status()>& call);
    void showCurrentCode();
    void showError(const data::Status& status);
    void showReadFailure(const data::Status& status);
    void refuseTakenCode(const data::Status& refusal);
    // The list read again when a command ended its reading before it was whole.
    void completeList();
    // After a write: its failure or refusal is told, then the list is read again when the store changed, when the row
    // no longer matched the client, or when the write ended the reading before the list was complete.
    void reloadAfter(const data::Status& written);
    void tellOutcome(const data::Status& written);
    void readAgainAfter(const data::Status& written);

    QString databasePath_;
    Prompts& prompts_;
    lookup::ExistecliHolder& existecli_;
    bool starting_ = true; // until the first list is whole or a command has run
    bool startFailed_ = false;
    bool waiting_ = false; // a store call runs: no command starts meanwhile
    bool centred_ = false;
    // Ctrl+Z looks for changes older than this entry: one whose undo was refused is passed by the next time.
    qint64 undoBefore_ = std::numeric_limits<qint64>::max();
};

} // namespace vesk::ui
