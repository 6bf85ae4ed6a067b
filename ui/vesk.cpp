/*
 * Shows the list of duplicates in a grid and lets the user delete a client, change its code or
 * undo a change. load() opens both sources, and the rows may still be arriving while the window is
 * up. A command leaves if waiting_ is set, clears starting_, puts a ReadingHold on the list, asks
 * through prompts_, has Data1 do the write, tells the outcome and rereads the list where needed.
 * Data1 runs its store calls through runWhilePainting, whose nested event loop is why waiting_
 * exists. starting_ decides whether a read failure is an ordinary error or a failed start.
 */
#include "ui/vesk.h"

#include "data/code.h"
#include "data/engines.h"
#include "data/journal.h"
#include "data/outcome.h"
#include "data/system.h"
#include "lookup/existecli.h"
#include "ui/commandbutton.h"
#include "ui/grid.h"
#include "ui/icon.h"
#include "ui/leadingnumber.h"
#include "ui/prompts.h"
#include "ui/twips.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>

#include <algorithm>
#include <thread>

namespace vesk::ui {

namespace {

// Design measures, in twips.
constexpr int clientWidth = 6000;
constexpr int clientHeight = 4545;
constexpr int gridLeft = 45;
constexpr int gridTop = 45;
constexpr int gridWidth = 5940;
constexpr int gridHeight = 3855;
// The grid ends at 45 + 3855 = 3900, so the buttons begin 15 twips below it and end at 3915 + 615
// = 4530, 15 above the bottom of the client area.
constexpr int buttonTop = 3915;
constexpr int buttonWidth = 1905;
constexpr int buttonHeight = 615;

// How long a command clicked before the list's first row waits for it: the first rows come in a moment, the whole
// GROUP BY of a million clients in a fraction of a second.
constexpr int firstRowWaitMs = 10000;

const QString databaseErrorTitle = QStringLiteral("Error en la base de datos");
const QString undoTitle = QStringLiteral("Deshacer");

QString openFailure(const QString& path, const data::Status& status) {
    // Both values go in with one arg call, so a "%2" inside the store name is not taken for a
    // placeholder.
    return QStringLiteral("No se puede abrir la base de datos de clientes\n%1\n\n%2")
        .arg(data::storeName(path), status.message());
}

// "¿Deshacer el borrado del cliente 57 «Ana García» del 18/12/2026 a las 21:40?", in local time, and who made it
// when it was another PC.
QString undoQuestion(const data::Change& change) {
    const QDateTime at = change.at.toLocalTime();
    const QString when = QStringLiteral("del %1 a las %2")
                             .arg(at.toString(QStringLiteral("dd/MM/yyyy")), at.toString(QStringLiteral("HH:mm")));
    // The client's name is free text: passing all the values to one arg call keeps a "%3" in it
    // from being replaced.
    QString what =
        change.kind == data::Change::Kind::Deleted
            ? QStringLiteral("el borrado del cliente %1 «%2» %3")
                  .arg(data::codeText(change.oldCode), change.name.toString(), when)
            : QStringLiteral("el cambio de código del cliente %1 «%2» a %3 %4")
                  .arg(data::codeText(change.oldCode), change.name.toString(), data::codeText(change.newCode), when);
    // Appended after the name is in place, so no placeholder is looked for in text that holds it.
    // An empty host names nobody.
    if (!change.host.isEmpty() && change.host != data::system::hostName())
        what += QStringLiteral(", hecho en %1 por %2").arg(change.host, change.user);
    return QStringLiteral("¿Deshacer %1?").arg(what);
}

QFont buttonFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setStyleHint(QFont::SansSerif);
    // Points scale with the DPI as twips do, so caption and button grow together: 14.25 pt is 285
    // twips, in a button 615 high.
    font.setPointSizeF(14.25);
    font.setBold(true);
    return font;
}

QFont gridFont() {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    return font;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& caption, const QString& tip) {
    auto* button = new CommandButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setToolTip(tip);
    button->setFont(buttonFont());
    return button;
}

QLineEdit* makeHiddenField(QWidget* parent, const char* name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    // An explicit hide keeps the field hidden when its parent is shown; it serves as storage for a
    // code, not as an input.
    field->hide();
    return field;
}

} // namespace

// prompts and existecli are kept as references, so both must outlive the window. The controls and
// sources are children of the window, which deletes them.
Vesk::Vesk(QString databasePath, Prompts& prompts, lookup::ExistecliHolder& existecli, QWidget* parent)
    : QWidget(parent)
    , Data1(new data::DuplicatesSource(this))
    , Data2(new data::ClientsSource(this))
    , Text1(makeHiddenField(this, "Text1"))
    , Text2(makeHiddenField(this, "Text2"))
    , Command1(makeButton(this, "Command1", QStringLiteral("Borrar"), QStringLiteral("Borrar Cliente")))
    , Command2(makeButton(this, "Command2", QStringLiteral("Salir"), QStringLiteral("Salir de la utilidad")))
    , Command3(makeButton(this, "Command3", QStringLiteral("Cambiar"),
                          QStringLiteral("Cambia el Código del cliente por otro nuevo")))
    , DBGrid1(new Grid(this))
    , databasePath_(std::move(databasePath))
    , prompts_(prompts)
    , existecli_(existecli) {
    setObjectName(QStringLiteral("Vesk"));
    Data1->setObjectName(QStringLiteral("Data1"));
    Data2->setObjectName(QStringLiteral("Data2"));
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    setWindowTitle(QStringLiteral("Ver - Borrar Duplicados"));
    setWindowIcon(drawWindowIcon());

    const Twips twips(this);
    // The minimum is the design size, 400 x 303 pixels at 96 DPI, so the extra room computed in
    // resizeEvent does not go negative at that DPI.
    setMinimumSize(twips(clientWidth), twips(clientHeight));
    resize(minimumSize());

    DBGrid1->setFont(gridFont());
    DBGrid1->horizontalHeader()->setFont(gridFont());
    // Cleared first, because the style's own minimum could otherwise keep the rows taller than the
    // size set next.
    DBGrid1->verticalHeader()->setMinimumSectionSize(0);
    DBGrid1->verticalHeader()->setDefaultSectionSize(QFontMetrics(gridFont()).height() + 4);
    DBGrid1->bind(&Data1->Recordset());
    DBGrid1->setColumnWidthsInTwips(870, 4245, 570);

    setTabOrder(DBGrid1, Command1);
    setTabOrder(Command1, Command2);
    // The tab order is Borrar, Salir, Cambiar, while on screen Cambiar stands between the other
    // two.
    setTabOrder(Command2, Command3);
    DBGrid1->setFocus();

    data::DuplicatesModel& list = Data1->Recordset();
    connect(&list, &data::DuplicatesModel::currentRowChanged, this, &Vesk::showCurrentCode);
    // The list is shown before all of it is read; an error met later is the user's to know.
    connect(&list, &data::DuplicatesModel::readFailed, this, &Vesk::showReadFailure);
    connect(&list, &data::DuplicatesModel::readingFinished, this, [this] { starting_ = false; });
    connect(Command1, &QPushButton::clicked, this, &Vesk::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Vesk::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &Vesk::Command3_Click);
    Data1->setCallRunner([this](const std::function<data::Status()>& call) { return runWhilePainting(call); });
    auto* undo = new QShortcut(QKeySequence::Undo, this);
    undo->setObjectName(QStringLiteral("Deshacer"));
    connect(undo, &QShortcut::activated, this, &Vesk::undoLastChange);
}

Vesk::~Vesk() = default;

// Must run before the sources are opened, so load() calls it first.
void Vesk::Form_Load() {
    Data1->setDatabaseName(databasePath_);
    Data2->setDatabaseName(databasePath_);
}

bool Vesk::load() {
    Form_Load();
    data::Status opened = Data1->open();
    // Data2 is tried only if Data1 opened, so a single failure is reported.
    if (opened.ok())
        opened = Data2->open();
    if (!opened.ok()) {
        if (opened.code() == data::Status::Code::NoPassword)
            return false; // the user chose to leave
        const data::ReadingHold hold(Data1->Recordset());
        prompts_.alert(this, databaseErrorTitle, openFailure(databasePath_, opened), opened.detail());
        return false;
    }
    return true;
}

// call runs outside the GUI thread and must not touch widgets. The references the worker captures
// stay valid because the function does not return before the join.
data::Status Vesk::runWhilePainting(const std::function<data::Status()>& call) {
    // The call on a thread of its own; here the window paints, under a busy cursor, and takes no command.
    data::Status result;
    QEventLoop loop;
    waiting_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::thread worker([&] {
        result = call();
        // Queued, not called directly: if call ends before loop.exec() starts, a direct quit would
        // be lost and the loop would never end, while a queued one waits for it.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // User input is held back, not dropped, and is delivered once an ordinary loop runs again.
    // Other events still arrive, so the commands check waiting_ as well.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The join also makes the worker's write to result visible here before it is returned.
    worker.join();
    QApplication::restoreOverrideCursor();
    waiting_ = false;
    return result;
}

void Vesk::Command1_Click() {
    if (waiting_)
        return;
    data::DuplicatesModel& list = Data1->Recordset();
    list.awaitCurrentRow(firstRowWaitMs);
    // Both at once mean that there is no row to act on.
    if (list.atBOF() && list.atEOF())
        return;
    // Cleared only once there is a row to work on; from here a read failure is an ordinary error,
    // not a failed start.
    starting_ = false;
    // Declared before the question, so that it covers the dialog, the write and the rereading.
    const data::ReadingHold hold(list);
    if (!prompts_.confirm(this, QStringLiteral("Atención"), QStringLiteral("Esta seguro de borrar este cliente")))
        return;
    // A new write may add a newer journal entry, so Ctrl+Z must start again from the newest.
    undoBefore_ = std::numeric_limits<qint64>::max();
    reloadAfter(Data1->Delete());
}

void Vesk::Command2_Click() {
    QApplication::closeAllWindows();
    // Ends the event loop even if some window refused to close.
    QCoreApplication::exit(0);
}

void Vesk::Command3_Click() {
    if (waiting_)
        return;
    data::DuplicatesModel& list = Data1->Recordset();
    list.awaitCurrentRow(firstRowWaitMs);
    if (list.atBOF() && list.atEOF())
        return;
    starting_ = false;
    const data::ReadingHold hold(list);

    const QString oldCode = Text1->text();
    const QString reply =
        prompts_.askText(this, QStringLiteral("Cambiar codigo ") + oldCode + QStringLiteral(" por codigo..."),
                         QStringLiteral("Nuevo número"));
    // Cancel and an empty answer look the same here; both leave everything as it was.
    if (reply.isEmpty())
        return;

    const std::optional<double> newCode = readLeadingNumber(reply);
    if (!newCode) {
        prompts_.alert(this, QStringLiteral("Número fuera de rango"),
                       QStringLiteral("El número escrito es demasiado grande o demasiado pequeño para ser un "
                                      "código de cliente. No se ha hecho ningún cambio."));
        return;
    }

    // Asked first, so that a taken code is refused without a write. changeCode can still answer
    // CodeTaken itself, and tellOutcome then shows the same alert.
    const lookup::Existecli::Answer answer = existecli_.get().isCodeTaken(*newCode);
    if (!answer.status.ok()) {
        showError(answer.status);
        return;
    }
    if (answer.taken) {
        refuseTakenCode(data::outcome::codeTaken());
        return;
    }

    Text2->setText(data::codeText(*newCode));
    undoBefore_ = std::numeric_limits<qint64>::max();
    reloadAfter(Data1->changeCode(*newCode));
    // Needed after a failure too: Text2 already holds the new code and must go back to that of the
    // current row.
    showCurrentCode();
}

// Works from the journal, not from the current row, so unlike the other commands it neither waits
// for a first row nor stops at an empty list.
void Vesk::undoLastChange() {
    if (waiting_)
        return;
    data::DuplicatesModel& list = Data1->Recordset();
    starting_ = false;
    const data::ReadingHold hold(list);
    if (const QString notice = Data1->journalNotice(); !notice.isEmpty()) {
        prompts_.notice(this, undoTitle, notice);
        return;
    }
    std::optional<data::Change> change;
    if (const data::Status found = Data1->lastChange(change, undoBefore_); !found.ok()) {
        showError(found);
        // From here on, every exit without an undo calls completeList, in case the reading was cut
        // short.
        completeList();
        return;
    }
    if (!change) {
        prompts_.notice(this, undoTitle, QStringLiteral("No hay ningún cambio que deshacer."));
        completeList();
        return;
    }
    if (!prompts_.confirmDefaultNo(this, undoTitle, undoQuestion(*change))) {
        completeList();
        return;
    }
    const data::Status undone = Data1->undo(*change);
    const auto refusals = {data::Status::Code::RowChanged, data::Status::Code::KeyTaken,
                           data::Status::Code::UndoRefused};
    const bool refused = std::find(refusals.begin(), refusals.end(), undone.code()) != refusals.end();
    // If undoing entry 12 is refused, the next Ctrl+Z looks for entries below 12. After a success
    // or any other failure the search starts from the newest again, so a failed undo is offered
    // once more.
    undoBefore_ = refused ? change->id : std::numeric_limits<qint64>::max();
    // A refusal is the undo's own answer, not a failure of the database.
    if (refused)
        prompts_.notice(this, undoTitle, undone.message());
    else
        tellOutcome(undone);
    // Not reloadAfter, which would tell the outcome a second time and show a refusal as a database
    // error.
    readAgainAfter(undone);
}

void Vesk::completeList() {
    if (Data1->Recordset().isComplete())
        return;
    if (const data::Status read = Data1->Refresh(); !read.ok())
        showError(read);
}

void Vesk::reloadAfter(const data::Status& written) {
    tellOutcome(written);
    readAgainAfter(written);
}

void Vesk::tellOutcome(const data::Status& written) {
    if (written.code() == data::Status::Code::CodeTaken)
        refuseTakenCode(written);
    else if (!written.ok())
        showError(written);
}

void Vesk::readAgainAfter(const data::Status& written) {
    // A CodeTaken answer with the whole list on screen changes nothing, so the list stays; the
    // same answer with the list half read causes a new reading.
    if (written.ok() || written.code() == data::Status::Code::RowChanged ||
        written.code() == data::Status::Code::Uncertain || !Data1->Recordset().isComplete()) {
        if (const data::Status read = Data1->Refresh(); !read.ok())
            showError(read);
    }
}

void Vesk::showCurrentCode() {
    const std::optional<data::Row> row = Data1->Recordset().current();
    // With no current row both fields are emptied, so no code of an earlier row lingers.
    const QString code = row ? data::codeText(row->code) : QString();
    Text1->setText(code);
    Text2->setText(code);
}

// Takes no ReadingHold of its own: the commands that lead here already have one.
void Vesk::refuseTakenCode(const data::Status& refusal) {
    prompts_.alert(this, QStringLiteral("Atención ese Código ya existe"), refusal.message());
}

void Vesk::showError(const data::Status& status) {
    // Commands call this while holding the list themselves, so holds must be able to nest.
    const data::ReadingHold hold(Data1->Recordset());
    prompts_.alert(this, databaseErrorTitle, status.message(), status.detail());
}

void Vesk::showReadFailure(const data::Status& status) {
    if (!starting_) {
        showError(status);
        return;
    }
    // The first list never came whole: as when the database does not open. Whoever runs the window ends the program.
    {
        // The inner scope releases this hold before startFailed() is emitted.
        const data::ReadingHold hold(Data1->Recordset());
        prompts_.alert(this, databaseErrorTitle, openFailure(databasePath_, status), status.detail());
    }
    // Set before the signal, so that a slot asking hasStartFailed() gets true.
    startFailed_ = true;
    emit startFailed();
}

void Vesk::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The grid takes any extra room; the buttons stay along the bottom.
    const Twips twips(this);
    // At 96 DPI a client area of 500 x 403 gives 100 extra each way: the grid becomes 496 x 357
    // and the buttons move from 261 down to 361, their size unchanged.
    const int extraWidth = width() - twips(clientWidth);
    const int extraHeight = height() - twips(clientHeight);
    DBGrid1->setGeometry(twips(gridLeft), twips(gridTop), twips(gridWidth) + extraWidth,
                         twips(gridHeight) + extraHeight);
    const int top = twips(buttonTop) + extraHeight;
    Command1->setGeometry(twips(60), top, twips(buttonWidth), twips(buttonHeight));
    Command3->setGeometry(twips(1980), top, twips(buttonWidth), twips(buttonHeight));
    Command2->setGeometry(twips(4065), top, twips(buttonWidth), twips(buttonHeight));
}

void Vesk::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window can be shown more than once; centring it just the first time keeps the place the
    // user gave it.
    if (centred_)
        return;
    centred_ = true;
    if (const QScreen* shown = screen()) {
        QRect frame = frameGeometry();
        // move() positions the frame, not the client area, so the frame is what gets centred.
        frame.moveCenter(shown->availableGeometry().center());
        move(frame.topLeft());
    }
}

void Vesk::closeEvent(QCloseEvent* event) {
    event->accept();
    // Closing from the title bar ends the event loop with status 0, as Salir does.
    QCoreApplication::exit(0);
}

} // namespace vesk::ui
