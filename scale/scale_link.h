#pragma once

#include <string>

#include "scale/com_port.h"
#include "scale/packet_framers.h"
#include "scale/scale_window.h"

namespace velmora {

// The scale link of the main window: the scale's port, the six framers with
// their decoders, and the poll and TEST timer. Everything runs on the window
// thread, and the window is reached only through ScaleWindow.
class ScaleLink {
  public:
    explicit ScaleLink(ScaleWindow& window);
    ScaleLink(const ScaleLink&) = delete;
    ScaleLink& operator=(const ScaleLink&) = delete;

    // The scale's port; the window closes it when it closes, and the
    // maintenance send writes through it.
    TComPort ComPort1;
    // Never opened; the port most framers name before the link is first
    // configured.
    TComPort ComPort2;
    PacketFramers framers;
    // TEST ticks counted since the last simulated step.
    int gContador = 0;

    // Closes the port, applies the window's scale settings (port name, line
    // settings), attaches the selected format's framer, opens the port and
    // logs the settings summary line. Its errors are logged, not thrown; only
    // a failing log call in that report leaves it.
    void LeeDatosCOM();

    // One tick of Timer1: the sample frame, poll or TEST step of the selected
    // format. An error is logged and the link reconfigured; only a failing
    // log call in that report leaves it.
    void Timer1Timer();

    // Start-up sets the AND frame's end to LF once, before the link is
    // configured the second time.
    void useLineFeedAsANDStop() { framers.ComDataAND.setStopString("\n"); }

    // True between the loss of the open port's device and its return (for a
    // TCP port: between a connection refused or dropped and the next one).
    bool deviceLost() const { return deviceLost_; }

  private:
    void configureAndOpen(const ScaleSettings& settings);
    void takeUpDescription(const ScaleSettings& settings);
    void pollDescribed();
    void applyLineSettings(const ScaleSettings& settings);
    void attachFramerOf(int formatIndex);

    void pollOrSimulate();
    void writeIfConnected(const std::string& datoTx);
    void pollToledo();
    void simulateTestWeight();
    // Tells the reading whether the simulation or the port gives it.
    void showLinkKind(int format);
    int formatIndex() const;

    void reportLostDevice(const Error& error);
    void reportDeviceBack();
    void reopenWhenDeviceIsBack();

    ScaleWindow& window_;
    bool deviceLost_ = false;
    // Ticks since the described format's last poll.
    int ticksSincePoll_ = 0;
};

}  // namespace velmora
