#include "scale/scale_link.h"

#include <array>
#include <iostream>

#include "common/generales.h"
#include "common/number_text.h"
#include "scale/scale_formats.h"

namespace velmora {
namespace {

constexpr std::array<int, 15> kBaudRates = {110,   300,   600,    1200,   2400,
                                            4800,  9600,  14400,  19200,  38400,
                                            56000, 57600, 115200, 128000, 256000};
constexpr std::array<StopBits, 3> kStopBits = {StopBits::One, StopBits::OneAndHalf, StopBits::Two};
constexpr std::array<int, 4> kDataBits = {5, 6, 7, 8};

// The table entry for a list index; nothing for no selection or an index
// outside the table, which leaves the port's setting as it was.
template <class T, std::size_t N>
const T* entryAt(const std::array<T, N>& table, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < N
               ? &table[static_cast<std::size_t>(index)]
               : nullptr;
}

}  // namespace

ScaleLink::ScaleLink(ScaleWindow& window) : framers(window, &ComPort1, &ComPort2), window_(window) {
    ComPort2.setPort("COM1");
    ComPort1.setOnReceive(
        [this](std::string_view bytes) { framers.feedAttached(&ComPort1, bytes); });
    ComPort1.setOnDeviceLost([this](const Error& error) { reportLostDevice(error); });
}

void ScaleLink::LeeDatosCOM() {
    // Whoever reconfigures the link takes over from the lost-device watch.
    deviceLost_ = false;
    reportingErrors([this] { configureAndOpen(); });
}

void ScaleLink::configureAndOpen() {
    ComPort1.Close();
    ComPort1.setPort(window_.editText(EditId::EditPuertoBascula));
    framers.ComDataTorrey.setStartString("\r");
    framers.ComDataTorrey.setStopString("\r");
    const int format = formatIndex();
    applyLineSettings(format);
    for (TComDataPacket* framer : framers.all()) {
        framer->setComPort(nullptr);
    }
    attachFramerOf(format);
    ComPort1.Open();
    Bitacora(summaryLine());
}

void ScaleLink::applyLineSettings(int format) {
    if (const int* rate = entryAt(kBaudRates, window_.selectedIndex(ListId::ComboBoxBaudRate))) {
        ComPort1.setBaudRate(*rate);
    }
    if (const StopBits* bits =
            entryAt(kStopBits, window_.selectedIndex(ListId::ComboBoxStopBits))) {
        ComPort1.setStopBits(*bits);
    }
    if (const int* bits = entryAt(kDataBits, window_.selectedIndex(ListId::ComboBoxDataBits))) {
        ComPort1.setDataBits(*bits);
    }
    if (format == kFormatToledo) {
        ComPort1.setParity(Parity::Even);
    } else if (format >= kFormatCondec && format <= kFormatTorrey) {
        ComPort1.setParity(Parity::None);
    }
}

void ScaleLink::attachFramerOf(int format) {
    if (TComDataPacket* framer = framers.forFormat(format)) {
        framer->setComPort(&ComPort1);
    }
}

std::string ScaleLink::summaryLine() const {
    return window_.editText(EditId::EditPort) + " " + window_.editText(EditId::EditPuertoBascula) +
           " " + window_.reading().tara() + " " +
           std::to_string(window_.selectedIndex(ListId::ComboBoxBaudRate)) + " " +
           std::to_string(window_.selectedIndex(ListId::ComboBoxStopBits)) + " " +
           std::to_string(window_.selectedIndex(ListId::ComboBoxFormato));
}

void ScaleLink::Timer1Timer() {
    reopenWhenDeviceIsBack();
    try {
        pollOrSimulate();
    } catch (const Error& error) {
        Bitacora(errorReport(error));
        LeeDatosCOM();
    }
    window_.processPendingEvents();
}

// Separate tests that each read the format anew: the pending events handled
// in the middle of a TOLEDO poll may carry the operator's change of format.
void ScaleLink::pollOrSimulate() {
    if (formatIndex() == kFormatCondec) {
        writeIfConnected(std::string(kSampleCondec));
    }
    if (formatIndex() == kFormatAND) {
        writeIfConnected(std::string(kSampleAND));
    }
    if (formatIndex() == kFormatWeighTronix) {
        writeIfConnected(std::string(kSampleWeighTronix));
    }
    if (formatIndex() == kFormatOhaus) {
        writeIfConnected(std::string(kSampleOhaus));
    }
    if (formatIndex() == kFormatToledo) {
        pollToledo();
    }
    if (formatIndex() == kFormatTorrey) {
        writeIfConnected("P");
    }
    if (formatIndex() == kFormatTest) {
        simulateTestWeight();
    }
}

void ScaleLink::writeIfConnected(const std::string& datoTx) {
    if (ComPort1.Connected()) {
        ComPort1.WriteStr(datoTx);
    }
}

void ScaleLink::pollToledo() {
    if (!ComPort1.Connected()) {
        window_.appendMemoLine("Puerto no coenctado ");
        // While the device of a lost port stays away, the quiet check at the
        // start of the tick is the only retry.
        if (!deviceLost_) {
            ComPort1.Open();
        }
        return;
    }
    std::string datoTx = "\r\n";
    window_.appendMemoLine("WriteStr #13#10" + datoTx);
    writeIfConnected(datoTx);
    window_.processPendingEvents();
    datoTx = "P";
    window_.appendMemoLine("WriteStr " + datoTx);
    writeIfConnected(datoTx);
    window_.processPendingEvents();
}

// Without a scale the weight climbs by 0.001 every fifth tick, starting over
// from the tare once it would leave 0..10.
void ScaleLink::simulateTestWeight() {
    if (gContador > 4) {
        WeightReading& reading = window_.reading();
        reading.setUnidades("Kg");
        window_.setCaption(LabelId::Label4, "Kg");
        const char separator = decimalSeparator();
        double x = roundToDouble(parseNumber(reading.peso(), separator).value_or(0.0L) + 0.001L);
        if (x > 10 || x < 0) {
            x = roundToDouble(parseNumber(reading.tara(), separator).value_or(0.0L) + 0.001L);
        }
        const std::string peso = formatGeneral(x, separator);
        reading.setPeso(peso);
        if (!peso.empty()) {
            window_.setCaption(LabelId::lblDisplay, peso);
        }
        gContador = 0;
    }
    ++gContador;
}

int ScaleLink::formatIndex() const {
    return window_.selectedIndex(ListId::ComboBoxFormato);
}

void ScaleLink::reportLostDevice(const Error& error) {
    deviceLost_ = true;
    try {
        Bitacora(errorReport(error));
    } catch (const Error& logFailure) {
        std::cerr << errorReport(error) << '\n' << errorReport(logFailure) << std::endl;
    }
}

void ScaleLink::reopenWhenDeviceIsBack() {
    if (deviceLost_ && ComPort1.deviceAvailable()) {
        LeeDatosCOM();
    }
}

}  // namespace velmora
