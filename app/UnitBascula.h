#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>

#include "app/error_report.h"
#include "common/scale_control.h"
#include "common/weight_reading.h"
#include "fleet/fleet_publisher.h"
#include "scale/scale_link.h"
#include "scale/scale_window.h"
#include "web/https_listener.h"

namespace velmora {

// The controls the commands and tests reach by name, beside LabelId.
enum class EditId { EditPort, EditPuertoBascula, Edit1 };
enum class ListId { ComboBoxBaudRate, ComboBoxStopBits, ComboBoxDataBits, ComboBoxFormato };

// The one main window: the scale reading on display, the serial and listening
// settings, the operator's commands and the trace list. It keeps the weight
// reading and the tare text up to date; the listener's threads read them only
// through reading().snapshot(). The reading is handed in because the web
// module class that serves it is registered before the window exists.
class TFormBascula : public QWidget, public ScaleWindow {
  public:
    // `fleet`, when given, publishes to the MQTT brokers of the settings
    // while the listener runs; it must outlive the window.
    TFormBascula(ErrorReporter& errorReport, std::filesystem::path installDir,
                 WeightReading& reading, FleetPublisher* fleet = nullptr);
    ~TFormBascula() override;

    // Runs the start-up sequence; called once, right after construction.
    void FormCreate();

    // ScaleWindow
    ScaleSettings scaleSettings() const override;
    std::string listeningPort() const override;
    void appendMemoLine(const std::string& line) override;
    void processPendingEvents() override;
    WeightReading& reading() override { return reading_; }
    // The drawing steps of a reading, open to the commands and tests too.
    void setCaption(LabelId label, const std::string& text) override;
    void setColor(LabelId label, Rgb colour) override;
    Rgb windowColor() const override;
    void setPanelText(int panel, const std::string& text) override;

    // Window operations of the start-up sequence and the commands.
    std::string caption(LabelId label) const;
    std::string editText(EditId edit) const;
    int selectedIndex(ListId list) const;
    void setEditText(EditId edit, const std::string& text);
    // An index outside the list leaves no item selected; no change event.
    void setSelectedIndex(ListId list, int index);
    void setTareText(const std::string& text);
    std::string panelText(int panel) const;

    // Window event handlers.
    void ButtonStartClick();
    void ButtonStopClick();
    void Button2Click();
    void Button3Click();
    // The tare and the zero asked for by a client (the REST methods, through
    // WindowScaleControl): the tare as Button3Click takes it (the same store
    // and display) but with the client's text, logged with who asked.
    // Returns the tare in effect.
    std::string setTareFor(const std::string& tare, const ChangeOrigin& origin);
    void zeroScaleFor(const ChangeOrigin& origin);
    void ComboBoxFormatoChange();
    void Button4Click();
    void Button5Click();
    void ApplicationEvents1Idle();
    void Timer1Timer();
    void FormClose();

    // The controls, named as in the design, for the commands and for tests.
    QPushButton* ButtonStart;
    QPushButton* ButtonStop;
    QLineEdit* EditPort;
    QLabel* Label1;
    QObject* ApplicationEvents1;
    QPushButton* ButtonOpenBrowser;
    QWidget* StatusBar1;
    QLabel* Label5;
    QLabel* lblDisplay;
    QLabel* Label4;
    QLabel* LabelTara;
    QPushButton* Button3;
    QPushButton* Button1;
    QLabel* Label2;
    QLineEdit* EditPuertoBascula;
    QLabel* Label3;
    QLabel* Label6;
    QLabel* Label7;
    QComboBox* ComboBoxBaudRate;
    QComboBox* ComboBoxStopBits;
    QComboBox* ComboBoxDataBits;
    QPushButton* Button2;
    QLabel* Label8;
    QComboBox* ComboBoxFormato;
    QTimer* Timer1;
    QPlainTextEdit* Memo1;
    QPushButton* Button4;
    QPushButton* Button5;
    QLineEdit* Edit1;

    // The HTTPS listener; none when start-up ended before creating it.
    HttpsListener* listener() const { return FServer.get(); }

    // The scale link, for the commands and for tests.
    ScaleLink& scaleLink() { return *scaleLink_; }

    // The trace list keeps its most recent lines only.
    static constexpr int kMemoLineLimit = 1000;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void createControls();
    void setTabOrder();
    void connectEvents();
    void LeeConfiguracion();
    void leeLimitesLectura();
    void leeConfiguracionMqtt();
    void loadSettingsIntoControls();
    void LeeDatosCOM();
    void TerminateThreads();
    QLabel* label(LabelId id) const;
    QLineEdit* edit(EditId id) const;
    QComboBox* list(ListId id) const;
    // Runs a window event handler under the default error report.
    void handle(const std::function<void()>& handler);

    ErrorReporter& errorReport_;
    std::filesystem::path installDir_;
    // The setting "Formato Personalizado" as last read.
    std::string customFormat_;
    QLabel* panels_[3] = {};
    WeightReading& reading_;
    // The scale's port, framers, decoders and timer logic; it works on this
    // window and so is destroyed (closing the port) before the controls are.
    std::unique_ptr<ScaleLink> scaleLink_;
    // Created stopped at start-up; destroying it stops it.
    std::unique_ptr<HttpsListener> FServer;
    FleetPublisher* fleet_;
};

}  // namespace velmora
