/*
 * Feeds a frame history more than it may hold and checks what stays, what is announced, who may
 * subscribe and how raw bytes are written out. Frames and chunks are numbered separately from 1,
 * and the numbers go on counting when old entries are dropped. A reader can therefore pass the
 * last numbers it saw and get only what is newer.
 */
#include "common/frame_history.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// Whatever a scale sends, the history holds a bounded amount: the newest
// frames and chunks, each cut to its bound.
TEST(FrameHistory, KeepsTheNewestWithinItsBoundsInCountAndBytes) {
    FrameHistory history;
    for (int i = 1; i <= 120; ++i) {
        history.addFrame("frame " + std::to_string(i), std::nullopt, "no");
    }
    // This is frame 121. The oldest one kept is number 72, so the history holds 121 - 72 + 1 = 50
    // frames, oldest first.
    history.addFrame(std::string(FrameHistory::kMaxFrameBytes + 100, 'x'), std::nullopt, "no");
    // A chunk longer than its bound keeps its newest bytes.
    history.addChunk(std::string(FrameHistory::kMaxChunkBytes, 'a') + "end");
    for (int i = 0; i < 2000; ++i) {
        history.addChunk(std::string(100, 'c'));
    }
    // Chunk 2002: the long one, 2000 of 100 bytes, and this one. Its number shows that dropped
    // chunks still count.
    history.addChunk("last");

    const FrameHistory::Snapshot kept = history.snapshot();
    ASSERT_EQ(kept.frames.size(), FrameHistory::kMaxFrames);
    EXPECT_EQ(kept.frames.front().bytes, "frame 72");
    EXPECT_EQ(kept.frames.front().number, 72u);
    EXPECT_EQ(kept.frames.back().bytes.size(), FrameHistory::kMaxFrameBytes);
    EXPECT_EQ(kept.frames.back().number, 121u);

    std::size_t bytes = 0;
    for (const auto& chunk : kept.chunks) {
        EXPECT_LE(chunk.bytes.size(), FrameHistory::kMaxChunkBytes);
        bytes += chunk.bytes.size();
    }
    EXPECT_LE(kept.chunks.size(), FrameHistory::kMaxChunks);
    EXPECT_LE(bytes, FrameHistory::kMaxChunkTotalBytes);
    EXPECT_EQ(kept.chunks.back().bytes, "last");
    EXPECT_EQ(kept.chunks.back().number, 2002u);

    // A fresh history holds the long chunk alone, so at(0) is sure to be it. Three of the leading
    // bytes give way to "end".
    FrameHistory longChunk;
    longChunk.addChunk(std::string(FrameHistory::kMaxChunkBytes, 'a') + "end");
    const auto chunk = longChunk.snapshot().chunks.at(0).bytes;
    EXPECT_EQ(chunk.size(), FrameHistory::kMaxChunkBytes);
    EXPECT_TRUE(chunk.ends_with("end"));
}

TEST(FrameHistory, SinceGivesOnlyWhatCameAfterAndEachAdditionIsAnnounced) {
    FrameHistory history;
    int told = 0;
    const auto listening = history.changes().listen([&told] { ++told; });
    history.addChunk("ab");
    history.addFrame(
        "ab", FrameHistory::FrameReading{"1", "kg", WeighingMode::Gross, WeighingStatus::Stable},
        "");
    history.addChunk("");  // nothing came: nothing kept, nothing told
    history.addChunk("cd");
    // Two chunks and one frame; the empty chunk is not announced.
    EXPECT_EQ(told, 3);

    // Frame 1 and chunk 1 count as already seen, so only "cd" is news.
    const auto news = history.since(1, 1);
    ASSERT_EQ(news.chunks.size(), 1u);
    EXPECT_EQ(news.chunks[0].bytes, "cd");
    EXPECT_TRUE(news.frames.empty());
    EXPECT_EQ(history.since(0, 0).frames.at(0).reading->unidad, "kg");
}

TEST(FrameHistory, SubscribersHaveABoundAndALeavingOneFreesItsPlace) {
    FrameHistory history;
    history.setMaxSubscribers(2);
    auto first = history.subscribe();
    auto second = history.subscribe();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(history.subscribe(), nullptr);
    first.reset();
    // The subscription returned here is dropped at the end of the statement, so it holds no place
    // afterwards.
    EXPECT_NE(history.subscribe(), nullptr);
    // A bound of 0 is raised to 1.
    history.setMaxSubscribers(0);
    EXPECT_EQ(history.maxSubscribers(), 1u);
}

TEST(FrameHistory, BytesAreWrittenSoThatNoneCanPassForMarkupOrBeLost) {
    const struct {
        std::string bytes, text, hex;
    } cases[] = {
        {"ST,+1.5kg\r\n", "ST,+1.5kg<CR><LF>", "53 54 2C 2B 31 2E 35 6B 67 0D 0A"},
        {"\x02<b>&\x7f\xff", "<STX><x3C>b>&<x7F><xFF>", "02 3C 62 3E 26 7F FF"},
        {std::string("\0", 1), "<NUL>", "00"},
        {"", "", ""},
    };
    // Control and high bytes become names or hex codes in angle brackets. A "<" that was really
    // sent is therefore written as <x3C>, or a device sending the text "<CR>" would look like one
    // sending a carriage return.
    for (const auto& c : cases) {
        EXPECT_EQ(escapedFrame(c.bytes), c.text);
        EXPECT_EQ(hexBytes(c.bytes), c.hex);
    }
}

}  // namespace
}  // namespace velmora
