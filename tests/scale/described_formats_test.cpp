// The coded decoders against the shipped descriptions of the same formats:
// fed the same bytes in the same chunks, both must cut the same packets and
// agree on the weight, the sign, the unit, the mode and the status of each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/number_text.h"
#include "scale/described_decoder.h"
#include "scale/frame_description.h"
#include "scale/packet_framers.h"
#include "scale/scale_formats.h"
#include "tests/scale/recording_window.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::RecordingWindow;

// The fuzz corpus's records: a byte whose low six bits give a chunk's
// length, then the chunk; as the fuzzer cuts them.
std::vector<std::string> chunksOf(const std::string& record) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < record.size();) {
        const std::size_t length = static_cast<unsigned char>(record[at]) & 0x3f;
        chunks.push_back(record.substr(at + 1, length));
        at += 1 + chunks.back().size();
    }
    return chunks;
}

std::string fileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// One stream to feed: its name and its chunks.
struct Stream {
    std::string name;
    std::vector<std::string> chunks;
};

struct Pair {
    int format;
    const char* file;
};

const Pair kPairs[] = {
    {kFormatCondec, "condec.json"},
    {kFormatAND, "and.json"},
    {kFormatWeighTronix, "weigh-tronix.json"},
    {kFormatOhaus, "ohaus.json"},
    {kFormatTorrey, "torrey.json"},
};

std::vector<Stream> corpus() {
    std::vector<Stream> streams;
    for (const auto& entry : fs::directory_iterator(VELMORA_FRAME_SEEDS_DIR)) {
        streams.push_back(
            {"seed " + entry.path().filename().string(), chunksOf(fileText(entry.path()))});
    }
    // The frames the poll timer writes, whole and a byte at a time.
    for (const std::string_view sample :
         {kSampleCondec, kSampleAND, kSampleWeighTronix, kSampleOhaus}) {
        streams.push_back({"poll sample", {std::string(sample), std::string(sample)}});
        Stream bytewise{"poll sample byte by byte", {}};
        for (const char c : sample) {
            bytewise.chunks.emplace_back(1, c);
        }
        streams.push_back(bytewise);
    }
    // Every description's samples, one stream per description.
    for (const Pair& pair : kPairs) {
        const auto description =
            loadFrameDescription((fs::path(VELMORA_FORMATOS_DIR) / pair.file).string());
        Stream samples{std::string("samples of ") + pair.file, {}};
        for (const DescriptionSample& sample : description->samples) {
            samples.chunks.push_back(sample.frame);
        }
        streams.push_back(samples);
    }
    return streams;
}

// The coded framers set up as the link leaves them after start-up.
void asAfterStartUp(PacketFramers& framers) {
    framers.ComDataAND.setStopString("\n");
    framers.ComDataTorrey.setStartString("\r");
    framers.ComDataTorrey.setStopString("\r");
}

std::optional<long double> weightOf(const ScaleReading& reading) {
    return parseNumber(reading.peso.value_or(""), '.');
}

// A coded reading that carries no weight: its weight is no number, or, for
// the free-form formats, "0.0" from a packet without a digit.
bool carriesNoWeight(const FrameOutcome& coded) {
    if (!weightOf(*coded.reading)) {
        return true;
    }
    return coded.reading->peso == "0.0" &&
           coded.frame.find_first_of("0123456789") == std::string::npos;
}

TEST(DescribedFormats, AgreeWithTheCodedDecodersOnTheWholeCorpus) {
    const std::vector<Stream> streams = corpus();
    std::size_t compared = 0;
    std::size_t agreedOnNoWeight = 0;
    for (const Pair& pair : kPairs) {
        const auto description =
            loadFrameDescription((fs::path(VELMORA_FORMATOS_DIR) / pair.file).string());
        for (const Stream& stream : streams) {
            SCOPED_TRACE(std::string(pair.file) + " on " + stream.name);
            RecordingWindow codedWindow;
            RecordingWindow describedWindow;
            PacketFramers coded(codedWindow, nullptr, nullptr);
            PacketFramers described(describedWindow, nullptr, nullptr);
            asAfterStartUp(coded);
            described.useDescription(description);
            std::vector<FrameOutcome> codedOutcomes;
            std::vector<FrameOutcome> describedOutcomes;
            coded.setFrameWatcher([&](const FrameOutcome& o) { codedOutcomes.push_back(o); });
            described.setFrameWatcher(
                [&](const FrameOutcome& o) { describedOutcomes.push_back(o); });
            for (const std::string& chunk : stream.chunks) {
                coded.forFormat(pair.format)->feed(chunk);
                described.forFormat(kFormatDescribed)->feed(chunk);
            }

            ASSERT_EQ(codedOutcomes.size(), describedOutcomes.size());
            for (std::size_t i = 0; i < codedOutcomes.size(); ++i) {
                const FrameOutcome& a = codedOutcomes[i];
                const FrameOutcome& b = describedOutcomes[i];
                SCOPED_TRACE("packet " + std::to_string(i));
                ASSERT_EQ(a.frame, b.frame) << "cut differently";
                ASSERT_TRUE(a.reading);
                if (!b.reading) {
                    EXPECT_TRUE(carriesNoWeight(a))
                        << "the coded decoder read " << a.reading->peso.value_or("") << " from "
                        << escapedFrame(a.frame)
                        << " where the description gave none: " << b.reason;
                    ++agreedOnNoWeight;
                    continue;
                }
                ++compared;
                EXPECT_EQ(weightOf(*a.reading), weightOf(*b.reading))
                    << a.reading->peso.value_or("") << " / " << b.reading->peso.value_or("");
                EXPECT_EQ(a.reading->signo, b.reading->signo);
                EXPECT_EQ(a.reading->unidades, b.reading->unidades);
                EXPECT_EQ(a.reading->weighingMode, b.reading->weighingMode);
                EXPECT_EQ(a.reading->weighingStatus, b.reading->weighingStatus);
            }
        }
    }
    // The corpus must exercise both sides: readings compared, and frames
    // neither side could read.
    EXPECT_GT(compared, 20u);
    EXPECT_GT(agreedOnNoWeight, 0u);
}

}  // namespace
}  // namespace velmora
