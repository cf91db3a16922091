#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "scale/com_data_packet.h"
#include "scale/scale_window.h"

namespace velmora {

// The six framers of the scale formats, each wired to its decoder. Each
// packet's reading is stored in the window's WeightReading and handed to the
// window to draw. Plain C++, so the cutting and decoding can be driven without
// a serial port.
class PacketFramers {
  public:
    // The framers start as the window's design leaves them: attached to
    // `designPort2`, except TOLEDO on `designPort1`; the AND stop string and
    // the TORREY start and stop strings empty until the link sets them.
    PacketFramers(ScaleWindow& window, const TComPort* designPort1, const TComPort* designPort2);
    PacketFramers(const PacketFramers&) = delete;
    PacketFramers& operator=(const PacketFramers&) = delete;

    TComDataPacket ComDataCondec;
    TComDataPacket ComDataAND;
    TComDataPacket ComDataWT;
    TComDataPacket ComDataOhaus;
    TComDataPacket ComDataToledo;
    TComDataPacket ComDataTorrey;

    // In the order the link detaches them.
    std::array<TComDataPacket*, 6> all();
    // The framer of a format index; nullptr for TEST and for no selection.
    TComDataPacket* forFormat(int formatIndex);

    // Gives a received chunk to every framer attached to `port`; without one
    // the bytes are dropped.
    void feedAttached(const TComPort* port, std::string_view bytes);

  private:
    using Decoder = std::function<ScaleReading(std::string_view packet)>;
    void wire(TComDataPacket& framer, int size, Decoder decoder, const TComPort* designPort);
    void deliver(const Decoder& decoder, const std::string& packet);

    ScaleWindow& window_;
};

}  // namespace velmora
