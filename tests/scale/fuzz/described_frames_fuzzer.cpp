// Feeds random chunks of bytes to the framer and decoder of each shipped
// frame description, as a port would deliver them. The input's first byte
// picks the description; then come records as in the frames fuzzer: one byte
// whose low six bits give the chunk's length, then that many bytes.
//
// Beyond the sanitizers, it checks what must hold whatever arrives: the
// framer's buffer stays under its bound, and a weight is only ever stored as
// a number.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "scale/frame_description.h"
#include "scale/packet_framers.h"

namespace {

using velmora::LabelId;
using velmora::Rgb;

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

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

const std::vector<std::shared_ptr<const velmora::FrameDescription>>& shipped() {
    static const auto descriptions = [] {
        std::vector<std::shared_ptr<const velmora::FrameDescription>> all;
        for (const auto& entry : std::filesystem::directory_iterator(VELMORA_FORMATOS_DIR)) {
            all.push_back(velmora::loadFrameDescription(entry.path().string()));
        }
        return all;
    }();
    return descriptions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto& description = shipped()[data[0] % shipped().size()];
    DiscardingWindow window;
    velmora::PacketFramers framers(window, nullptr, nullptr);
    framers.useDescription(description);
    framers.setFrameWatcher([](const velmora::FrameOutcome& outcome) {
        if (outcome.reading) {
            require(velmora::parseNumber(outcome.reading->peso.value_or(""), '.').has_value(),
                    "a reading's weight is a number");
        } else {
            require(!outcome.reason.empty(), "a frame without a reading says why");
        }
    });
    velmora::TComDataPacket& framer = framers.ComDataPersonalizado;

    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = static_cast<unsigned char>(input[at]) & 0x3f;
        const std::string_view chunk = input.substr(at + 1, length);
        at += 1 + chunk.size();
        framer.feed(chunk);
        require(framer.buffer().size() < framer.maxBufferSize(), "framer buffer bounded");
    }
    return 0;
}
