// CPU per frame of reading a frame by its description against the coded
// decoder of the same format: the decoder alone, and the whole path of one
// frame through its framer, the decoder, the shared reading and the window's
// drawing (onto a window that keeps nothing).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "scale/described_decoder.h"
#include "scale/frame_decoders.h"
#include "scale/frame_description.h"
#include "scale/packet_framers.h"
#include "scale/scale_formats.h"

namespace velmora::bench {
namespace {

class DiscardingWindow : public ScaleWindow {
  public:
    ScaleSettings scaleSettings() const override { return {}; }
    std::string listeningPort() const override { return {}; }
    void setCaption(LabelId, const std::string&) override {}
    void setColor(LabelId, Rgb) override {}
    Rgb windowColor() const override { return {}; }
    void appendMemoLine(const std::string&) override {}
    void setPanelText(int, const std::string&) override {}
    void processPendingEvents() override {}
    WeightReading& reading() override { return reading_; }

  private:
    WeightReading reading_;
};

std::shared_ptr<const FrameDescription> shipped(const char* file) {
    return loadFrameDescription(std::string(VELMORA_FORMATOS_DIR) + "/" + file);
}

const std::string kTorreyFrame = "\r12.345 kg\r";

void CodedDecoderAND(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComDataANDPacket(kSampleAND));
    }
}
BENCHMARK(CodedDecoderAND);

void DescribedDecoderAND(benchmark::State& state) {
    const auto description = shipped("and.json");
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeDescribedFrame(*description, kSampleAND));
    }
}
BENCHMARK(DescribedDecoderAND);

void CodedDecoderCondec(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComDataCondecPacket(kSampleCondec));
    }
}
BENCHMARK(CodedDecoderCondec);

void DescribedDecoderCondec(benchmark::State& state) {
    const auto description = shipped("condec.json");
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeDescribedFrame(*description, kSampleCondec));
    }
}
BENCHMARK(DescribedDecoderCondec);

void CodedDecoderTorrey(benchmark::State& state) {
    const std::string unit = "Kg";
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComDataTorreyPacket(kTorreyFrame, unit));
    }
}
BENCHMARK(CodedDecoderTorrey);

void DescribedDecoderTorrey(benchmark::State& state) {
    const auto description = shipped("torrey.json");
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeDescribedFrame(*description, kTorreyFrame));
    }
}
BENCHMARK(DescribedDecoderTorrey);

// The whole path of one AND frame, as the link runs it for each frame.
void CodedFrameAND(benchmark::State& state) {
    DiscardingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    framers.ComDataAND.setStopString("\n");
    for (auto _ : state) {
        framers.ComDataAND.feed(kSampleAND);
    }
}
BENCHMARK(CodedFrameAND);

void DescribedFrameAND(benchmark::State& state) {
    DiscardingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    framers.useDescription(shipped("and.json"));
    for (auto _ : state) {
        framers.ComDataPersonalizado.feed(kSampleAND);
    }
}
BENCHMARK(DescribedFrameAND);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
