#include "app/UnitBascula.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QPalette>
#include <chrono>
#include <type_traits>

#include "app/idle_event.h"
#include "common/error.h"
#include "common/frame_history.h"
#include "common/generales.h"
#include "common/number_text.h"
#include "common/startup_number.h"
#include "fleet/fleet_settings.h"
#include "scale/scale_formats.h"
#include "service/session_limit.h"
#include "service/session_registry.h"

namespace velmora {
namespace {

// The window's fonts. The design's Tahoma, Arial Black and MS Sans Serif are
// not found on Linux; DejaVu Sans is the nearest free face. Its regular width
// runs longer than Tahoma's, so the window's own small text uses the condensed
// cut, which keeps "Puerto Bascula" clear of the field beside it.
constexpr const char* kFontFamily = "DejaVu Sans";
constexpr const char* kSmallFontFamily = "DejaVu Sans Condensed";

// Milliseconds after which a reading no longer counts as current.
constexpr StartupNumber kVigenciaLectura{
    "Vigencia Lectura", 1, 3600000, WeightReading::kDefaultStaleAfter.count(), "no válida", " ms"};
// How many clients may follow the reading's event stream at once.
constexpr StartupNumber kSuscriptoresLectura{
    "Suscriptores Lectura", 1, 20000, WeightReading::kDefaultMaxSubscribers, "no válido", ""};
// How many clients may follow the frames' event stream (the /tramas page) at once.
constexpr StartupNumber kSuscriptoresTramas{
    "Suscriptores Tramas", 1, 1000, FrameHistory::kDefaultMaxSubscribers, "no válido", ""};

QFont pixelFont(int pixels, bool bold, const char* family = kFontFamily) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QString toQt(const std::string& text) {
    return QString::fromStdString(text);
}
std::string fromQt(const QString& text) {
    return text.toStdString();
}

// A whole number of 32 bits, or the default: the rule for list indexes.
int wholeNumberOr(const std::string& text, int fallback) {
    return parseWholeWithPlus<int>(text).value_or(fallback);
}

template <class Widget>
Widget* place(Widget* widget, int left, int top, int width, int height) {
    widget->setGeometry(left, top, width, height);
    return widget;
}

// A label that sizes itself to its caption, at the given corner.
QLabel* autoSizeLabel(QWidget* parent, const char* text, int left, int top) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

// A list of the items' texts.
template <class Items>
QComboBox* dropDownList(QWidget* parent, const Items& items, int left, int top) {
    auto* list = place(new QComboBox(parent), left, top, 121, 21);
    for (const auto& item : items) {
        if constexpr (std::is_convertible_v<decltype(item), const char*>) {
            list->addItem(QString::fromUtf8(item));
        } else {
            list->addItem(QString::fromUtf8(item.text));
        }
    }
    return list;
}

}  // namespace

TFormBascula::TFormBascula(ErrorReporter& errorReport, std::filesystem::path installDir,
                           WeightReading& reading, FleetPublisher* fleet)
    : errorReport_(errorReport),
      installDir_(std::move(installDir)),
      reading_(reading),
      fleet_(fleet) {
    setWindowTitle(QStringLiteral("Servidor de bascula"));
    resize(455, 467);
    setFont(pixelFont(11, false, kSmallFontFamily));
    setAutoFillBackground(true);
    createControls();
    scaleLink_ = std::make_unique<ScaleLink>(*this);
    setTabOrder();
    connectEvents();
    Timer1->start();
}

TFormBascula::~TFormBascula() {
    if (fleet_) {
        fleet_->stop();
    }
}

// Every control is a child of the window, which owns and frees it.
void TFormBascula::createControls() {
    ButtonStart = place(new QPushButton(QStringLiteral("Start"), this), 223, 128, 75, 25);
    ButtonStop = place(new QPushButton(QStringLiteral("Stop"), this), 304, 128, 75, 25);
    EditPort =
        place(new QLineEdit(QString::fromUtf8(kDefaultListeningPort), this), 258, 171, 121, 21);
    Label1 = autoSizeLabel(this, "Puerto ", 179, 174);
    Label1->setAutoFillBackground(true);
    ButtonOpenBrowser =
        place(new QPushButton(QStringLiteral("Open Browser"), this), 111, 128, 107, 25);
    ButtonOpenBrowser->hide();

    Label5 = autoSizeLabel(this, "Tara", 128, 43);
    Label5->setFont(pixelFont(16, true));
    Label5->adjustSize();

    lblDisplay = place(new QLabel(QStringLiteral("12345.67"), this), 121, 0, 223, 43);
    lblDisplay->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblDisplay->setFont(pixelFont(32, true));
    lblDisplay->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));

    Label4 = place(new QLabel(QStringLiteral("Kg"), this), 343, 22, 49, 23);
    Label4->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label4->setFont(pixelFont(13, true));

    LabelTara = place(new QLabel(QStringLiteral("12345.67"), this), 184, 43, 168, 23);
    LabelTara->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    LabelTara->setFont(pixelFont(16, true));
    LabelTara->setStyleSheet(QStringLiteral("color: rgb(0, 0, 128);"));

    Button3 = place(new QPushButton(QStringLiteral("&Peso Tara"), this), 304, 72, 75, 25);
    Button1 = place(new QPushButton(QStringLiteral("&Agregar"), this), 304, 97, 75, 25);
    Button1->hide();

    Label2 = autoSizeLabel(this, "Puerto Bascula", 179, 197);
    // The design shows the default settings, but no format until one is read.
    const ScaleSettings defaults;
    EditPuertoBascula = place(new QLineEdit(toQt(defaults.portName), this), 258, 194, 121, 21);
    Label3 = autoSizeLabel(this, "BaudRate", 179, 221);
    Label3->setAutoFillBackground(true);
    Label6 = autoSizeLabel(this, "StopBits", 179, 245);
    Label7 = autoSizeLabel(this, "DataBits", 179, 269);
    Label8 = autoSizeLabel(this, "Formato", 179, 293);

    ComboBoxBaudRate = dropDownList(this, kBaudRateItems, 258, 218);
    ComboBoxBaudRate->setCurrentIndex(defaults.baudRateIndex);
    ComboBoxStopBits = dropDownList(this, kStopBitsItems, 258, 242);
    ComboBoxStopBits->setCurrentIndex(defaults.stopBitsIndex);
    ComboBoxDataBits = dropDownList(this, kDataBitsItems, 258, 265);
    ComboBoxDataBits->setCurrentIndex(defaults.dataBitsIndex);
    ComboBoxFormato = dropDownList(this, kFormatItems, 258, 289);
    ComboBoxFormato->setCurrentIndex(-1);
    ComboBoxFormato->setPlaceholderText(
        QString::fromUtf8(kFormatItems[static_cast<std::size_t>(defaults.formatIndex)]));

    Edit1 = place(new QLineEdit(QStringLiteral("P"), this), 24, 88, 121, 21);
    Button4 = place(new QPushButton(QStringLiteral("Button4"), this), 40, 293, 75, 25);
    Button5 = place(new QPushButton(QStringLiteral("Button5"), this), 40, 324, 75, 25);
    Button2 =
        place(new QPushButton(QStringLiteral("Guardar configuración"), this), 258, 328, 121, 25);

    Memo1 = place(new QPlainTextEdit(this), 0, 359, 455, 89);
    Memo1->setMaximumBlockCount(kMemoLineLimit);

    StatusBar1 = place(new QWidget(this), 0, 448, 455, 19);
    auto* panelsLayout = new QHBoxLayout(StatusBar1);
    panelsLayout->setContentsMargins(0, 0, 0, 0);
    panelsLayout->setSpacing(2);
    const int panelWidths[] = {110, 110, 50};
    for (int i = 0; i < 3; ++i) {
        panels_[i] = new QLabel(StatusBar1);
        panels_[i]->setFrameShape(QFrame::Panel);
        panels_[i]->setFrameShadow(QFrame::Sunken);
        panels_[i]->setFixedWidth(panelWidths[i]);
        panelsLayout->addWidget(panels_[i]);
    }
    panels_[1]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    panelsLayout->addStretch();

    Timer1 = new QTimer(this);
    Timer1->setInterval(kTimer1IntervalMs);
}

void TFormBascula::setTabOrder() {
    QWidget* const order[] = {ButtonStart,
                              ButtonStop,
                              EditPort,
                              ButtonOpenBrowser,
                              Button3,
                              Button1,
                              EditPuertoBascula,
                              ComboBoxBaudRate,
                              ComboBoxStopBits,
                              ComboBoxDataBits,
                              Button2,
                              ComboBoxFormato,
                              Memo1,
                              Button4,
                              Button5,
                              Edit1};
    for (size_t i = 1; i < std::size(order); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

void TFormBascula::connectEvents() {
    connect(Timer1, &QTimer::timeout, this, [this] { handle([this] { Timer1Timer(); }); });
    auto onClick = [this](QPushButton* button, void (TFormBascula::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, handler] { handle([this, handler] { (this->*handler)(); }); });
    };
    onClick(ButtonStart, &TFormBascula::ButtonStartClick);
    onClick(ButtonStop, &TFormBascula::ButtonStopClick);
    onClick(Button2, &TFormBascula::Button2Click);
    onClick(Button3, &TFormBascula::Button3Click);
    onClick(Button4, &TFormBascula::Button4Click);
    onClick(Button5, &TFormBascula::Button5Click);
    // Only the operator's own choices count as a change of the format.
    connect(ComboBoxFormato, &QComboBox::activated, this,
            [this] { handle([this] { ComboBoxFormatoChange(); }); });
    ApplicationEvents1 = new IdleEvent(
        errorReport_, [this] { ApplicationEvents1Idle(); }, this);
}

void TFormBascula::handle(const std::function<void()>& handler) {
    runEventHandler(errorReport_, handler);
}

// Start-up. Every step runs under one catch-all; the first error is logged
// and the remaining steps are skipped, but the window comes up all the same.
void TFormBascula::FormCreate() {
    handle([this] {
        reportingErrors([this] {
            leeLimitesLectura();
            leeConfiguracionMqtt();
            processSessionRegistry().setMaxSessions(leeSesionesMaximas());
            LeeConfiguracion();
            const bool maintenance = LeeDatoRegestry("Mantenimiento") == "T";
            Edit1->setVisible(maintenance);
            Button4->setVisible(maintenance);
            Button5->setVisible(maintenance);
            // The listener and its TLS files beside the executable; nothing
            // is loaded or bound until Start.
            FServer = std::make_unique<HttpsListener>(installDir_);
            loadSettingsIntoControls();
            if (reading_.tara().empty()) {
                setTareText("0.00");
            }
            Bitacora(settingsSummary(listeningPort(), scaleSettings(), reading_.tara()));
            setCaption(LabelId::lblDisplay, "0.00");
            reading_.setPeso("0.00");
            if (editText(EditId::EditPuertoBascula).empty()) {
                setEditText(EditId::EditPuertoBascula, ScaleSettings().portName);
            }
            if (editText(EditId::EditPort).empty()) {
                setEditText(EditId::EditPort, kDefaultListeningPort);
            }
            scaleLink_->useLineFeedAsANDStop();
            LeeDatosCOM();
        });
    });
}

// A missing or unusable value leaves the default: start-up goes on whatever
// these values hold.
void TFormBascula::leeLimitesLectura() {
    reading_.setStaleAfter(std::chrono::milliseconds(leeNumeroDeInicio(kVigenciaLectura)));
    reading_.setMaxSubscribers(static_cast<std::size_t>(leeNumeroDeInicio(kSuscriptoresLectura)));
    reading_.frames().setMaxSubscribers(
        static_cast<std::size_t>(leeNumeroDeInicio(kSuscriptoresTramas)));
}

// The fleet publisher's settings. Publishing stays off, with the reason in
// the log, as soon as one value cannot be used: a station that published
// to the wrong place or without its credentials would be worse than one
// that says it does not publish.
void TFormBascula::leeConfiguracionMqtt() {
    if (!fleet_) {
        return;
    }
    FleetSettingsResult result;
    try {
        result = parseFleetSettings([](const char* key) { return LeeDatoRegestry(key); },
                                    shortHostName(), decimalSeparator());
    } catch (const Error& error) {
        result = FleetRefused{error.message()};
    }
    if (std::holds_alternative<FleetOff>(result)) {
        return;
    }
    std::string reason;
    if (const auto* refusal = std::get_if<FleetRefused>(&result)) {
        reason = refusal->reason;
    } else {
        const auto& settings = std::get<FleetSettings>(result);
        try {
            fleet_->configure(settings, installDir_);
            Bitacora(fleetSettingsSummary(settings));
            return;
        } catch (const Error& error) {
            reason = error.message();
        }
    }
    fleet_->refuse(reason);
    Bitacora("MQTT desactivado: " + reason);
}

void TFormBascula::LeeConfiguracion() {
    reportingErrors([this] {
        loadSettingsIntoControls();
        LeeDatosCOM();
    });
}

// Each control takes its value as soon as it is read, so a value that cannot
// be read leaves the controls before it loaded.
void TFormBascula::loadSettingsIntoControls() {
    const ScaleSettings defaults;
    setEditText(EditId::EditPort, LeeDatoRegestry("Puerto"));
    setEditText(EditId::EditPuertoBascula, LeeDatoRegestry(kPortNameKey));
    setSelectedIndex(ListId::ComboBoxBaudRate,
                     wholeNumberOr(LeeDatoRegestry(kBaudRateKey), defaults.baudRateIndex));
    setSelectedIndex(ListId::ComboBoxStopBits,
                     wholeNumberOr(LeeDatoRegestry(kStopBitsKey), defaults.stopBitsIndex));
    setSelectedIndex(ListId::ComboBoxDataBits,
                     wholeNumberOr(LeeDatoRegestry(kDataBitsKey), defaults.dataBitsIndex));
    setSelectedIndex(ListId::ComboBoxFormato,
                     wholeNumberOr(LeeDatoRegestry(kFormatKey), defaults.formatIndex));
    setTareText(LeeDatoRegestry("Tara"));
}

// "Formato Personalizado" has no control: it is read anew at every
// reconfiguration, so a changed setting takes effect at the next save.
void TFormBascula::LeeDatosCOM() {
    reportingErrors([this] { customFormat_ = LeeDatoRegestry(kCustomFormatKey); });
    scaleLink_->LeeDatosCOM();
}

void TFormBascula::Timer1Timer() {
    scaleLink_->Timer1Timer();
}

// Without a listener (start-up ended before creating it) Start and Stop do
// nothing.
void TFormBascula::ButtonStartClick() {
    if (FServer) {
        FServer->StartServer(listeningPort());
        if (fleet_) {
            fleet_->start();
        }
    }
}

void TFormBascula::ButtonStopClick() {
    if (FServer) {
        TerminateThreads();
        // Answers the calls that wait for a stable weight and ends the
        // event streams as it stops.
        FServer->setActive(false);
        FServer->clearBindings();
        if (fleet_) {
            // The brokers hear that the station is off line.
            fleet_->stop();
        }
    }
}

// Ends every open REST session.
void TFormBascula::TerminateThreads() {
    processSessionRegistry().endAll();
}

// Saves the serial and listening settings as the controls hold them, then
// reapplies the serial link. Nothing is saved while TEST is selected.
void TFormBascula::Button2Click() {
    const ScaleSettings settings = scaleSettings();
    if (settings.formatIndex == kFormatTest) {
        return;
    }
    GuardaDatoRegestry("Puerto", listeningPort());
    storeScaleSettings(settings);
    LeeDatosCOM();
}

// The tare is whatever the display shows; it takes effect before it is
// stored, so a failed store still leaves it in use.
void TFormBascula::Button3Click() {
    setTareText(caption(LabelId::lblDisplay));
    GuardaDatoRegestry("Tara", reading_.tara());
}

std::string TFormBascula::setTareFor(const std::string& tare, const ChangeOrigin& origin) {
    setTareText(tare);
    Bitacora("Tara " + tare + " fijada por el usuario " + origin.user + " desde " + origin.address);
    GuardaDatoRegestry("Tara", reading_.tara());
    return reading_.tara();
}

// None of the scale formats we read names a command that zeroes the scale,
// and sending a guess to a scale could do anything; a format that names one
// is what this would send.
void TFormBascula::zeroScaleFor(const ChangeOrigin& origin) {
    Bitacora("Cero pedido por el usuario " + origin.user + " desde " + origin.address +
             ": el formato de la báscula no tiene orden de cero");
    throw Error("ESinCero", "La báscula no tiene orden de cero en su formato");
}

void TFormBascula::ComboBoxFormatoChange() {
    reportingErrors(
        [this] { Button2->setEnabled(selectedIndex(ListId::ComboBoxFormato) != kFormatTest); });
}

void TFormBascula::Button4Click() {
    reportingErrors([this] {
        Timer1->stop();
        LeeDatosCOM();
        scaleLink_->ComPort1.WriteStr(editText(EditId::Edit1));
    });
}

void TFormBascula::Button5Click() {
    if (!Timer1->isActive()) {
        Timer1->start();
    }
}

// The only thing that keeps Start, Stop and the port field in step with the
// listener: they change at the next idle moment after a start or a stop.
void TFormBascula::ApplicationEvents1Idle() {
    if (!FServer) {
        return;
    }
    const bool active = FServer->active();
    ButtonStart->setEnabled(!active);
    ButtonStop->setEnabled(active);
    EditPort->setEnabled(!active);
}

// Nothing is saved on closing; the scale's port is closed and the brokers hear
// that the station is off line.
void TFormBascula::FormClose() {
    if (fleet_) {
        fleet_->stop();
    }
    scaleLink_->ComPort1.Close();
}

void TFormBascula::closeEvent(QCloseEvent* event) {
    handle([this] { FormClose(); });
    event->accept();
}

QLabel* TFormBascula::label(LabelId id) const {
    switch (id) {
        case LabelId::lblDisplay:
            return lblDisplay;
        case LabelId::Label1:
            return Label1;
        case LabelId::Label3:
            return Label3;
        case LabelId::Label4:
            return Label4;
        case LabelId::LabelTara:
            return LabelTara;
    }
    return nullptr;
}

QLineEdit* TFormBascula::edit(EditId id) const {
    switch (id) {
        case EditId::EditPort:
            return EditPort;
        case EditId::EditPuertoBascula:
            return EditPuertoBascula;
        case EditId::Edit1:
            return Edit1;
    }
    return nullptr;
}

QComboBox* TFormBascula::list(ListId id) const {
    switch (id) {
        case ListId::ComboBoxBaudRate:
            return ComboBoxBaudRate;
        case ListId::ComboBoxStopBits:
            return ComboBoxStopBits;
        case ListId::ComboBoxDataBits:
            return ComboBoxDataBits;
        case ListId::ComboBoxFormato:
            return ComboBoxFormato;
    }
    return nullptr;
}

ScaleSettings TFormBascula::scaleSettings() const {
    return {editText(EditId::EditPuertoBascula),
            selectedIndex(ListId::ComboBoxBaudRate),
            selectedIndex(ListId::ComboBoxStopBits),
            selectedIndex(ListId::ComboBoxDataBits),
            selectedIndex(ListId::ComboBoxFormato),
            customFormat_,
            installDir_.string()};
}

std::string TFormBascula::listeningPort() const {
    return editText(EditId::EditPort);
}

void TFormBascula::setCaption(LabelId id, const std::string& text) {
    QLabel* target = label(id);
    target->setText(toQt(text));
    // Labels without a fixed size follow their caption.
    if (target == Label1 || target == Label3) {
        target->adjustSize();
    }
}

std::string TFormBascula::caption(LabelId id) const {
    return fromQt(label(id)->text());
}

void TFormBascula::setColor(LabelId id, Rgb colour) {
    QLabel* target = label(id);
    QPalette palette = target->palette();
    palette.setColor(QPalette::Window, QColor(colour.red, colour.green, colour.blue));
    target->setPalette(palette);
}

Rgb TFormBascula::windowColor() const {
    const QColor colour = palette().color(QPalette::Window);
    return {static_cast<std::uint8_t>(colour.red()), static_cast<std::uint8_t>(colour.green()),
            static_cast<std::uint8_t>(colour.blue())};
}

std::string TFormBascula::editText(EditId id) const {
    return fromQt(edit(id)->text());
}

void TFormBascula::setEditText(EditId id, const std::string& text) {
    edit(id)->setText(toQt(text));
}

int TFormBascula::selectedIndex(ListId id) const {
    return list(id)->currentIndex();
}

void TFormBascula::setSelectedIndex(ListId id, int index) {
    QComboBox* target = list(id);
    // The design text shows only until the program first chooses an item.
    target->setPlaceholderText(QString());
    target->setCurrentIndex(index >= 0 && index < target->count() ? index : -1);
}

void TFormBascula::setTareText(const std::string& text) {
    reading_.setTara(text);
    LabelTara->setText(toQt(text));
}

void TFormBascula::appendMemoLine(const std::string& line) {
    // A text with line breaks becomes several lines, whichever break it uses.
    QString text = toQt(line);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar(u'\r'), QChar(u'\n'));
    Memo1->appendPlainText(text);
}

void TFormBascula::setPanelText(int panel, const std::string& text) {
    if (panel >= 0 && panel < 3) {
        panels_[panel]->setText(toQt(text));
    }
}

std::string TFormBascula::panelText(int panel) const {
    return panel >= 0 && panel < 3 ? fromQt(panels_[panel]->text()) : std::string();
}

void TFormBascula::processPendingEvents() {
    QCoreApplication::processEvents();
}

}  // namespace velmora
