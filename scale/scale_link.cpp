#include "scale/scale_link.h"

#include <algorithm>
#include <iostream>

#include "common/generales.h"
#include "common/number_text.h"
#include "scale/capture_replay.h"
#include "scale/scale_formats.h"
#include "scale/tcp_link.h"

namespace velmora {

ScaleLink::ScaleLink(ScaleWindow& window) : framers(window, &ComPort1, &ComPort2), window_(window) {
    ComPort2.setPort("COM1");
    ComPort1.setOnReceive(
        [this](std::string_view bytes) { framers.feedAttached(&ComPort1, bytes); });
    ComPort1.setOnDeviceLost([this](const Error& error) { reportLostDevice(error); });
    ComPort1.setOnConnectedChange([this](bool open) {
        window_.reading().setLinkOpen(open);
        if (open && deviceLost_) {
            reportDeviceBack();
        }
    });
}

void ScaleLink::LeeDatosCOM() {
    // Whoever reconfigures the link takes over from the lost-device watch.
    deviceLost_ = false;
    reportingErrors([this] { configureAndOpen(window_.scaleSettings()); });
}

void ScaleLink::configureAndOpen(const ScaleSettings& settings) {
    ComPort1.Close();
    ComPort1.setPort(settings.portName);
    framers.ComDataTorrey.setStartString("\r");
    framers.ComDataTorrey.setStopString("\r");
    takeUpDescription(settings);
    applyLineSettings(settings);
    for (TComDataPacket* framer : framers.all()) {
        framer->setComPort(nullptr);
    }
    attachFramerOf(settings.formatIndex);
    showLinkKind(settings.formatIndex);
    ComPort1.Open();
    Bitacora(settingsSummary(window_.listeningPort(), settings, window_.reading().tara()));
}

// The description is read again at every reconfiguration, so an edited file
// takes effect at the next save. One that cannot be used leaves the port
// closed: better no reading than one read by a wrong description.
void ScaleLink::takeUpDescription(const ScaleSettings& settings) {
    if (settings.formatIndex != kFormatDescribed) {
        framers.useDescription(nullptr);
        return;
    }
    try {
        framers.useDescription(
            loadFrameDescription(customFormatPath(settings.installDir, settings.customFormat)));
        window_.showLinkProblem(std::string());
        ticksSincePoll_ = 0;
    } catch (const Error& error) {
        framers.useDescription(nullptr);
        window_.showLinkProblem(error.message());
        throw;
    }
}

void ScaleLink::applyLineSettings(const ScaleSettings& settings) {
    if (const auto rate = valueAt(kBaudRateItems, settings.baudRateIndex)) {
        ComPort1.setBaudRate(*rate);
    }
    if (const auto bits = valueAt(kStopBitsItems, settings.stopBitsIndex)) {
        ComPort1.setStopBits(*bits);
    }
    if (const auto bits = valueAt(kDataBitsItems, settings.dataBitsIndex)) {
        ComPort1.setDataBits(*bits);
    }
    const int format = settings.formatIndex;
    if (format == kFormatToledo) {
        ComPort1.setParity(Parity::Even);
    } else if (format >= kFormatCondec && format <= kFormatTorrey) {
        ComPort1.setParity(Parity::None);
    } else if (format == kFormatDescribed && framers.description()) {
        ComPort1.setParity(framers.description()->parity);
    }
}

void ScaleLink::attachFramerOf(int format) {
    if (TComDataPacket* framer = framers.forFormat(format)) {
        framer->setComPort(&ComPort1);
    }
}

void ScaleLink::Timer1Timer() {
    showLinkKind(formatIndex());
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
    if (formatIndex() == kFormatDescribed) {
        pollDescribed();
    }
}

// The first tick after the link is configured polls, then every tick at
// which the interval has passed: the timer's tick is the finest step.
void ScaleLink::pollDescribed() {
    const auto& description = framers.description();
    if (!description || !description->poll) {
        return;
    }
    const long long every = std::max<long long>(
        1, (description->poll->interval.count() + kTimer1IntervalMs - 1) / kTimer1IntervalMs);
    if (ticksSincePoll_ % every == 0) {
        writeIfConnected(description->poll->command);
    }
    ticksSincePoll_ = (ticksSincePoll_ + 1) % every;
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

void ScaleLink::showLinkKind(int format) {
    LinkKind kind = LinkKind::Serial;
    if (format == kFormatTest) {
        kind = LinkKind::Simulated;
    } else if (ComPort1.port().starts_with(kTcpPrefix)) {
        kind = LinkKind::Network;
    } else if (ComPort1.port().starts_with(kCapturePrefix)) {
        kind = LinkKind::Capture;
    }
    window_.reading().setLinkKind(kind);
}

// Without a scale the weight climbs by 0.001 every fifth tick, starting over
// from the tare once it would leave 0..10. Every tick is a reading all the
// same, as a scale that sends continuously gives one with every frame: the
// weight stays current between its steps.
void ScaleLink::simulateTestWeight() {
    if (gContador <= 4) {
        window_.reading().record({std::nullopt, "Kg", std::nullopt, std::nullopt});
    } else {
        const WeightReading& held = window_.reading();
        const char separator = decimalSeparator();
        double x = roundToDouble(parseNumber(held.peso(), separator).value_or(0.0L) + 0.001L);
        if (x > 10 || x < 0) {
            x = roundToDouble(parseNumber(held.tara(), separator).value_or(0.0L) + 0.001L);
        }
        ScaleReading step;
        step.unidades = "Kg";
        step.unitCaption = "Kg";
        step.peso = formatGeneral(x, separator);
        step.weighingMode = WeighingMode::Unknown;
        step.weighingStatus = WeighingStatus::Unknown;
        if (!step.peso->empty()) {
            step.display = step.peso;
        }
        step.storeIn(window_.reading());
        window_.showReading(step);
        gContador = 0;
    }
    ++gContador;
}

int ScaleLink::formatIndex() const {
    return window_.scaleSettings().formatIndex;
}

void ScaleLink::reportLostDevice(const Error& error) {
    deviceLost_ = true;
    try {
        Bitacora(errorReport(error));
    } catch (const Error& logFailure) {
        std::cerr << errorReport(error) << '\n' << errorReport(logFailure) << std::endl;
    }
}

// A port that reconnects by itself (TCP) is back without a reconfiguration;
// the log says so as a reopened port's does, with the settings line.
void ScaleLink::reportDeviceBack() {
    deviceLost_ = false;
    try {
        Bitacora(settingsSummary(window_.listeningPort(), window_.scaleSettings(),
                                 window_.reading().tara()));
    } catch (const Error& logFailure) {
        std::cerr << errorReport(logFailure) << std::endl;
    }
}

void ScaleLink::reopenWhenDeviceIsBack() {
    if (deviceLost_ && ComPort1.deviceAvailable()) {
        LeeDatosCOM();
    }
}

}  // namespace velmora
