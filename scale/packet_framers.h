#pragma once

#include <array>
#include <string>
#include <string_view>

#include "scale/com_data_packet.h"
#include "scale/frame_decoders.h"

namespace velmora {

// The six framers of the scale formats, each wired to its decoder. Plain C++,
// so the cutting and decoding can be driven without a serial port.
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
    FrameDecoders decoders;

    // In the order the link detaches them.
    std::array<TComDataPacket*, 6> all();
    // The framer of a format index; nullptr for TEST and for no selection.
    TComDataPacket* forFormat(int formatIndex);

    // Gives a received chunk to every framer attached to `port`; without one
    // the bytes are dropped.
    void feedAttached(const TComPort* port, std::string_view bytes);

  private:
    using Decoder = void (FrameDecoders::*)(std::string_view);
    void wire(TComDataPacket& framer, int size, Decoder decoder, const TComPort* designPort);
    void deliver(Decoder decoder, const std::string& packet);
};

}  // namespace velmora
