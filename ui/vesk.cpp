#include "vesk.h"

#include "code.h"
#include "commandbutton.h"
#include "existecli.h"
#include "fieldbinding.h"
#include "grid.h"
#include "icon.h"
#include "leadingnumber.h"
#include "names.h"
#include "prompts.h"
#include "twips.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace vesk::ui {

namespace {

// Design measures, in twips.
constexpr int clientWidth = 6000;
constexpr int clientHeight = 4545;
constexpr int gridLeft = 45;
constexpr int gridTop = 45;
constexpr int gridWidth = 5940;
constexpr int gridHeight = 3855;
constexpr int buttonTop = 3915;
constexpr int buttonWidth = 1905;
constexpr int buttonHeight = 615;

const QString databaseErrorTitle = QStringLiteral("Error en la base de datos");

QFont buttonFont() {
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setStyleHint(QFont::SansSerif);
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
    field->hide();
    return field;
}

} // namespace

Vesk::Vesk(QString databasePath, Prompts& prompts, lookup::ExistecliHolder& existecli, QWidget* parent)
    : QWidget(parent)
    , Data1(new data::DataSource(QString(data::VESK), data::Recordset::Mode::Cached, this))
    , Data2(new data::DataSource(QString(data::CLIENTES), data::Recordset::Mode::Probe, this))
    , Text1(makeHiddenField(this, "Text1"))
    , Text2(makeHiddenField(this, "Text2"))
    , Command1(makeButton(this, "Command1", QStringLiteral("Borrar"), QStringLiteral("Borrar Cliente")))
    , Command2(makeButton(this, "Command2", QStringLiteral("Salir"), QStringLiteral("Salir de la utilidad")))
    , Command3(makeButton(this, "Command3", QStringLiteral("Cambiar"),
                          QStringLiteral("Cambia el Código del cliente por otro nuevo")))
    , DBGrid1(new Grid(this))
    , databasePath_(std::move(databasePath))
    , prompts_(prompts)
    , existecli_(existecli)
    , text1Binding_(new FieldBinding(Text1, &Data1->recordset(), data::Field::Code, this))
    , text2Binding_(new FieldBinding(Text2, &Data1->recordset(), data::Field::Code, this)) {
    setObjectName(QStringLiteral("Vesk"));
    Data1->setObjectName(QStringLiteral("Data1"));
    Data2->setObjectName(QStringLiteral("Data2"));
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    setWindowTitle(QStringLiteral("Ver - Borrar Duplicados"));
    setWindowIcon(drawWindowIcon());

    const Twips twips(this);
    setMinimumSize(twips(clientWidth), twips(clientHeight));
    resize(minimumSize());

    DBGrid1->setFont(gridFont());
    DBGrid1->horizontalHeader()->setFont(gridFont());
    DBGrid1->verticalHeader()->setMinimumSectionSize(0);
    DBGrid1->verticalHeader()->setDefaultSectionSize(QFontMetrics(gridFont()).height() + 4);
    DBGrid1->bind(&Data1->recordset());
    DBGrid1->setColumnWidthsInTwips(870, 4245, 570);

    setTabOrder(DBGrid1, Command1);
    setTabOrder(Command1, Command2);
    setTabOrder(Command2, Command3);
    DBGrid1->setFocus();

    // The list was shown before all of it was read; an error met later is the user's to know.
    connect(&Data1->recordset(), &data::Recordset::readFailed, this, &Vesk::succeeded);
    connect(Command1, &QPushButton::clicked, this, &Vesk::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Vesk::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &Vesk::Command3_Click);
}

Vesk::~Vesk() = default;

void Vesk::Form_Load() {
    Data1->setDatabaseName(databasePath_);
    Data2->setDatabaseName(databasePath_);
}

bool Vesk::load() {
    Form_Load();
    for (data::DataSource* source : {Data1, Data2}) {
        const data::Status opened = source->open();
        if (!opened.ok()) {
            prompts_.alert(this, databaseErrorTitle,
                           QStringLiteral("No se puede abrir la base de datos de clientes\n%1\n\n%2")
                               .arg(QDir::toNativeSeparators(databasePath_), opened.message()));
            return false;
        }
    }
    return true;
}

void Vesk::Command1_Click() {
    data::Recordset& duplicates = Data1->recordset();
    if (duplicates.atBOF() && duplicates.atEOF())
        return;
    if (!prompts_.confirm(this, QStringLiteral("Atención"), QStringLiteral("Esta seguro de borrar este cliente")))
        return;
    if (!succeeded(duplicates.Delete()))
        return;
    succeeded(Data1->Refresh());
}

void Vesk::Command2_Click() {
    QApplication::closeAllWindows();
    QCoreApplication::exit(0);
}

void Vesk::Command3_Click() {
    data::Recordset& duplicates = Data1->recordset();
    if (duplicates.atBOF() && duplicates.atEOF())
        return;

    const QString oldCode = Text1->text();
    const QString reply =
        prompts_.askText(this, QStringLiteral("Cambiar codigo ") + oldCode + QStringLiteral(" por codigo..."),
                         QStringLiteral("Nuevo número"));
    if (reply.isEmpty())
        return;

    const std::optional<double> newCode = readLeadingNumber(reply);
    if (!newCode) {
        prompts_.alert(this, QStringLiteral("Número fuera de rango"),
                       QStringLiteral("El número escrito es demasiado grande o demasiado pequeño para ser un "
                                      "código de cliente. No se ha hecho ningún cambio."));
        return;
    }

    const lookup::Existecli::Answer answer = existecli_.get().isCodeTaken(*newCode);
    if (!succeeded(answer.status))
        return;
    if (answer.taken) {
        refuseTakenCode();
        return;
    }

    if (!succeeded(text2Binding_->write(data::codeValue(*newCode))))
        return;
    const data::Status saved = Data1->Refresh();
    if (saved.code() == data::Status::Code::CodeTaken)
        refuseTakenCode();
    else
        succeeded(saved);
}

void Vesk::refuseTakenCode() {
    prompts_.alert(this, QStringLiteral("Atención ese Código ya existe"),
                   QStringLiteral("Ese Cliente ya existe, debe debe elegir otro número de cliente"));
}

bool Vesk::succeeded(const data::Status& status) {
    if (status.ok())
        return true;
    prompts_.alert(this, databaseErrorTitle, status.message());
    // The list no longer tells the truth about this client: read it again.
    if (status.code() == data::Status::Code::RowChanged)
        succeeded(Data1->Refresh());
    return false;
}

void Vesk::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The grid takes any extra room; the buttons stay along the bottom.
    const Twips twips(this);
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
    if (centred_)
        return;
    centred_ = true;
    if (const QScreen* shown = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(shown->availableGeometry().center());
        move(frame.topLeft());
    }
}

void Vesk::closeEvent(QCloseEvent* event) {
    event->accept();
    QCoreApplication::exit(0);
}

} // namespace vesk::ui
