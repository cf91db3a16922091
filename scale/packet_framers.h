#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scale/com_data_packet.h"
#include "scale/frame_description.h"
#include "scale/frame_outcome.h"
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
    // The format read by a description ("Formato Personalizado").
    TComDataPacket ComDataPersonalizado;

    // In the order the link detaches them.
    std::array<TComDataPacket*, 7> all();
    // The framer of a format index; nullptr for TEST, for no selection and
    // for the described format while no description is in use.
    TComDataPacket* forFormat(int formatIndex);

    // The description the described format reads by, with its framing;
    // nullptr stops it (its framer then cuts nothing for anyone).
    void useDescription(std::shared_ptr<const FrameDescription> description);
    const std::shared_ptr<const FrameDescription>& description() const { return description_; }

    // Told of every packet of every format, in order, with what it gave.
    using FrameWatcher = std::function<void(const FrameOutcome& outcome)>;
    void setFrameWatcher(FrameWatcher watcher) { frameWatcher_ = std::move(watcher); }

    // Packets of the described format that gave no reading.
    std::uint64_t framesWithoutReading() const { return framesWithoutReading_; }

    // Gives a received chunk to every framer attached to `port`; without one
    // the bytes are dropped. Either way the chunk is kept in the reading's
    // frame history, and so is every frame it completes.
    void feedAttached(const TComPort* port, std::string_view bytes);

  private:
    using Decoder = std::function<FrameOutcome(std::string_view packet)>;
    void wire(TComDataPacket& framer, int size, Decoder decoder, const TComPort* designPort);
    void deliver(const Decoder& decoder, const std::string& packet);
    void show(const FrameOutcome& outcome);
    // Keeps the frame and what it gave in the reading's frame history.
    void remember(const FrameOutcome& outcome);
    FrameOutcome decodeDescribed(std::string_view packet) const;

    ScaleWindow& window_;
    std::shared_ptr<const FrameDescription> description_;
    FrameWatcher frameWatcher_;
    std::uint64_t framesWithoutReading_ = 0;
};

}  // namespace velmora
