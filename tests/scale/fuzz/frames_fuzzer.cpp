// Feeds random chunks of bytes to every framer and decoder pair, as a port
// would deliver them. The input is a sequence of records: one byte whose low
// six bits give the chunk's length (0 to 63), then that many bytes. Every
// chunk goes to all six framers.
//
// Beyond the sanitizers, it checks what must hold whatever arrives: no
// framer buffer reaches its limit, and no decoded weight is longer than a
// packet can make it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scale/packet_framers.h"

namespace {

using velmora::LabelId;
using velmora::Rgb;

// Keeps nothing: a long run would otherwise grow the trace list without end.
class DiscardingWindow : public velmora::ScaleWindow {
  public:
    velmora::ScaleSettings scaleSettings() const override { return {}; }
    std::string listeningPort() const override { return {}; }
    void setCaption(LabelId, const std::string&) override {}
    void setColor(LabelId, Rgb) override {}
    Rgb windowColor() const override { return {}; }
    void appendMemoLine(const std::string&) override {}
    void setPanelText(int, const std::string&) override {}
    void processPendingEvents() override {}
    velmora::WeightReading& reading() override { return reading_; }

  private:
    velmora::WeightReading reading_;
};

// The longest packet is 18 bytes, and a byte above 127 becomes two in UTF-8.
constexpr std::size_t kLongestWeight = 2 * 18;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DiscardingWindow window;
    velmora::PacketFramers framers(window, nullptr, nullptr);
    // As the link runs them after start-up.
    framers.ComDataAND.setStopString("\n");
    framers.ComDataTorrey.setStartString("\r");
    framers.ComDataTorrey.setStopString("\r");

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = static_cast<unsigned char>(input[at]) & 0x3f;
        const std::string_view chunk = input.substr(at + 1, length);
        at += 1 + chunk.size();
        for (velmora::TComDataPacket* framer : framers.all()) {
            framer->feed(chunk);
            require(framer->buffer().size() < framer->maxBufferSize(), "framer buffer bounded");
            require(window.reading().peso().size() <= kLongestWeight, "weight within a packet");
        }
    }
    return 0;
}
