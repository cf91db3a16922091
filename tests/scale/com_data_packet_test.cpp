/*
 * Checks how TComDataPacket cuts a stream of bytes into packets by size, start string, stop string
 * and line feed. A table of rules and streams is run through RecordingFramer, which keeps the
 * packets delivered and the bytes still waiting. Each stream is fed in two pieces at every
 * possible point and then byte by byte, since the result must not depend on how the bytes arrive.
 * Separate tests cover what the table cannot: the case where arrival does matter, the buffer
 * limit, changed settings and a handler that throws.
 */
#include "scale/com_data_packet.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scale/scale_formats.h"

namespace velmora {
namespace {

using namespace std::string_literals;

struct FramerRules {
    // The constructor lets a table row name only what differs from the defaults: {14} is a size
    // alone, and {18, "", "\n"} adds a stop string.
    FramerRules(int size, std::string start = "", std::string stop = "", bool includeStrings = true,
                bool caseInsensitive = false, bool resyncOnLineFeed = false)
        : size(size),
          start(std::move(start)),
          stop(std::move(stop)),
          includeStrings(includeStrings),
          caseInsensitive(caseInsensitive),
          resyncOnLineFeed(resyncOnLineFeed) {}
    // Zero stands for no fixed length, so the packet then ends only at a stop string.
    int size;
    std::string start;
    std::string stop;
    bool includeStrings;
    bool caseInsensitive;
    bool resyncOnLineFeed;
};

struct Cut {
    std::vector<std::string> packets;
    std::string leftover;
};

class RecordingFramer {
  public:
    // The settings are applied before any byte is fed, because changing most of them later drops a
    // partial packet.
    explicit RecordingFramer(const FramerRules& rules) {
        framer.setSize(rules.size);
        framer.setStartString(rules.start);
        framer.setStopString(rules.stop);
        framer.setIncludeStrings(rules.includeStrings);
        framer.setCaseInsensitive(rules.caseInsensitive);
        framer.setResyncOnLineFeed(rules.resyncOnLineFeed);
        // The handler keeps a pointer to this object, so a recorder must stay where it was built;
        // a copy would go on writing into the first one.
        framer.setOnPacket([this](const std::string& packet) { cut.packets.push_back(packet); });
    }
    Cut result() {
        // The leftover is read only here, so result() belongs after the last feed. Tests that want
        // the packets alone may read cut directly.
        cut.leftover = framer.buffer();
        return cut;
    }
    TComDataPacket framer;
    Cut cut;
};

// A split at 0 or at the end feeds one empty piece, which must change nothing.
Cut cutInTwo(const FramerRules& rules, const std::string& stream, std::size_t at) {
    RecordingFramer recorder(rules);
    recorder.framer.feed(std::string_view(stream).substr(0, at));
    recorder.framer.feed(std::string_view(stream).substr(at));
    return recorder.result();
}

Cut cutByteByByte(const FramerRules& rules, const std::string& stream) {
    RecordingFramer recorder(rules);
    for (const char byte : stream) {
        recorder.framer.feed(std::string_view(&byte, 1));
    }
    return recorder.result();
}

struct FramerCase {
    const char* name;
    FramerRules rules;
    std::string stream;
    std::vector<std::string> packets;
    std::string leftover;
};

// GoogleTest finds this by its name and argument type, and prints the case's name in place of a
// dump of its bytes.
void PrintTo(const FramerCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kCondec1 = std::string(kSampleCondec);
const std::string kCondec2 = "\x02   20001KG \r\n";
const std::string kCondec3 = "\x02   30002KG \r\n";
const std::string kCondec4 = "\x02   40003KG \r\n";
// Without its first 5 characters the first 14-character frame keeps 9, which makes 37 in all. Size
// alone then cuts two packets that straddle the real frames and leaves 9; with line feed resync
// the 9 are dropped and both whole frames come out.
const std::string kMisaligned = kCondec1.substr(5) + kCondec2 + kCondec3;

// With \r as both start and stop, each packet uses up two of them. A1 is dropped, "\r\nB2\r" is
// cut, "\nC3" is dropped because its opening \r is already spent, and "\r\nD4\r" follows, leaving
// "\n". In the row cut by size, the start counts towards the 18: \r and 17 characters make the
// packet, HIJ is dropped, and the final \r waits as a new start.
const FramerCase kFramerCases[] = {
    {"size alone cuts consecutive blocks",
     {14},
     kCondec1 + kCondec2 + "\x02  ",
     {kCondec1, kCondec2},
     "\x02  "},
    {"size alone keeps a misaligned stream misaligned",
     {14},
     kMisaligned,
     {kMisaligned.substr(0, 14), kMisaligned.substr(14, 14)},
     kMisaligned.substr(28)},
    {"LF resync joins a stream entered mid-frame at the next frame",
     {14, "", "", true, false, true},
     kCondec1.substr(5) + kCondec2 + kCondec3,
     {kCondec2, kCondec3},
     ""},
    {"LF resync drops the frame that lost a byte and keeps the rest",
     {14, "", "", true, false, true},
     kCondec1 + kCondec2.substr(1) + kCondec3 + kCondec4,
     {kCondec1, kCondec3, kCondec4},
     ""},
    {"LF resync skips garbage longer than a block up to its LF",
     {14, "", "", true, false, true},
     std::string(20, 'x') + "ab\n" + kCondec2,
     {kCondec2},
     ""},
    {"LF resync leaves an aligned stream as size alone cuts it",
     {17, "", "", true, false, true},
     std::string(kSampleOhaus) + std::string(kSampleOhaus) + "   1",
     {std::string(kSampleOhaus), std::string(kSampleOhaus)},
     "   1"},
    {"AND sample frame is one packet",
     {18, "", "\n"},
     std::string(kSampleAND),
     {std::string(kSampleAND)},
     ""},
    {"stop string ends a frame shorter than Size",
     {18, "", "\n"},
     "ST,GS,+0025\r\nST,",
     {"ST,GS,+0025\r\n"},
     "ST,"},
    {"TORREY frames A1 to D4 give every second frame",
     {18, "\r", "\r"},
     "A1\r\nB2\r\nC3\r\nD4\r\n",
     {"\r\nB2\r", "\r\nD4\r"},
     "\n"},
    {"TORREY frame longer than Size is cut after 18 characters",
     {18, "\r", "\r"},
     "\r0123456789ABCDEFGHIJ\r",
     {"\r0123456789ABCDEFG"},
     "\r"},
    {"stop search begins after the start string", {0, "\r", "\r"}, "\r\rX", {"\r\r"}, "X"},
    {"bytes before the start string are dropped",
     {0, "<<", ">>"},
     "junk<<12>>tail",
     {"<<12>>"},
     "tail"},
    {"without IncludeStrings the start and stop strings are stripped",
     {0, "<<", ">>", false},
     "junk<<12>>tail",
     {"12"},
     "tail"},
    {"CaseInsensitive matches start and stop in any case",
     {0, "st", "lb", true, true},
     "xxST,+12LBy",
     {"ST,+12LB"},
     "y"},
    {"every byte value passes, NUL included",
     {4},
     "\0\xff\r\x80\n\0\0\0"s,
     {"\0\xff\r\x80"s, "\n\0\0\0"s},
     ""},
    {"without Size or stop string the packet waits", {0, "<"}, "ab<cd", {}, "<cd"},
};

class FramerRuleTable : public ::testing::TestWithParam<FramerCase> {};

TEST_P(FramerRuleTable, CutsTheSameAtEverySplitPointAndByteByByte) {
    const FramerCase& c = GetParam();
    // The <= is deliberate: a stream of n bytes has n + 1 split points, counting both ends.
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
        const Cut cut = cutInTwo(c.rules, c.stream, at);
        EXPECT_EQ(cut.packets, c.packets) << "split at " << at;
        EXPECT_EQ(cut.leftover, c.leftover) << "split at " << at;
    }
    const Cut cut = cutByteByByte(c.rules, c.stream);
    EXPECT_EQ(cut.packets, c.packets) << "byte by byte";
    EXPECT_EQ(cut.leftover, c.leftover) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Rules, FramerRuleTable, ::testing::ValuesIn(kFramerCases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 // GoogleTest allows only letters, digits and underscores in these
                                 // names, so anything else becomes an underscore. Two rows whose
                                 // names differ only in punctuation would clash. The cast is
                                 // needed because isalnum is undefined for negative values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The size is tested against the bytes at hand before the stop string is looked for, so here the
// chunking does change the result. The table's row for a short frame avoids this: its whole stream
// is 16 bytes and never reaches 18.
TEST(TComDataPacket, SizeWinsOverAnEarlierStopWhenOneChunkCompletesBoth) {
    const FramerRules andRules{18, "", "\n"};
    const std::string shortFrame = "ST,GS,+002\r\n";  // 12 characters
    const std::string next = std::string(kSampleAND);

    RecordingFramer alone(andRules);
    // Only 12 bytes are present at this point, fewer than 18, so the stop string decides and the
    // frame comes out whole.
    alone.framer.feed(shortFrame);
    alone.framer.feed(next);
    EXPECT_EQ(alone.result().packets, (std::vector<std::string>{shortFrame, next}));

    RecordingFramer together(andRules);
    // 12 and 6 make exactly 18, so the packet swallows the start of the next frame although a line
    // feed stands at its twelfth character.
    together.framer.feed(shortFrame + next.substr(0, 6));
    EXPECT_EQ(together.result().packets,
              (std::vector<std::string>{shortFrame + next.substr(0, 6)}));
}

TEST(TComDataPacket, DiscardsTheWholeBufferOnceItHoldsMaxBufferSize) {
    RecordingFramer torrey(FramerRules{18, "\r", "\r"});
    // No \r has come, yet the bytes are still held; the 1024th byte is what empties the buffer.
    torrey.framer.feed(std::string(1023, 'x'));
    EXPECT_EQ(torrey.framer.buffer().size(), 1023u);
    torrey.framer.feed("x");
    EXPECT_EQ(torrey.framer.buffer(), "");

    // Packets are cut before the limit is checked: 1034 bytes make 73 blocks
    // of 14 and leave 12.
    RecordingFramer condec(FramerRules{14});
    // The total is above 1024, so checking the limit first would have lost every packet. The first
    // block is the real frame, the other 72 are filler.
    condec.framer.feed(kCondec1 + std::string(1020, 'y'));
    EXPECT_EQ(condec.cut.packets.size(), 73u);
    EXPECT_EQ(condec.framer.buffer(), std::string(12, 'y'));
}

TEST(TComDataPacket, ADifferentStartStopOrSizeDropsThePartialPacketTheSameValueKeepsIt) {
    struct Setting {
        const char* name;
        // Plain function pointers are enough, since lambdas without captures convert to them.
        void (*same)(TComDataPacket&);
        void (*different)(TComDataPacket&);
    };
    const Setting settings[] = {
        {"size", [](TComDataPacket& f) { f.setSize(18); },
         [](TComDataPacket& f) { f.setSize(17); }},
        {"start", [](TComDataPacket& f) { f.setStartString("\r"); },
         [](TComDataPacket& f) { f.setStartString("\n"); }},
        {"stop", [](TComDataPacket& f) { f.setStopString("\r"); },
         [](TComDataPacket& f) { f.setStopString(""); }},
        {"case", [](TComDataPacket& f) { f.setCaseInsensitive(false); },
         [](TComDataPacket& f) { f.setCaseInsensitive(true); }},
    };
    for (const Setting& setting : settings) {
        RecordingFramer torrey(FramerRules{18, "\r", "\r"});
        // The start has been matched but neither the stop nor 18 characters have arrived, so the
        // framer is inside a packet with 6 bytes waiting.
        torrey.framer.feed("\r\n12.3");
        // The same value goes first, on the same framer: it must leave the partial packet alone,
        // or there would be nothing for the different value to drop.
        setting.same(torrey.framer);
        EXPECT_EQ(torrey.framer.buffer(), "\r\n12.3") << setting.name;
        EXPECT_TRUE(torrey.framer.inPacket()) << setting.name;
        setting.different(torrey.framer);
        EXPECT_EQ(torrey.framer.buffer(), "") << setting.name;
        EXPECT_FALSE(torrey.framer.inPacket()) << setting.name;
    }
}

TEST(TComDataPacket, AFailingHandlerLeavesTheFramerConsistentAndBounded) {
    TComDataPacket framer;
    framer.setSize(4);
    std::vector<std::string> seen;
    framer.setOnPacket([&](const std::string& packet) {
        seen.push_back(packet);
        throw std::runtime_error("handler failed");
    });
    // The packet leaves the buffer before the handler runs, so a throw cannot deliver it twice.
    // BBBB is already complete but waits for the next feed, because the exception ended this one.
    EXPECT_THROW(framer.feed("AAAABBBBCC"), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"AAAA"}));
    EXPECT_EQ(framer.buffer(), "BBBBCC");
    // The buffer becomes BBBBCCCC. BBBB is delivered and the handler throws again, which leaves
    // CCCC.
    EXPECT_THROW(framer.feed("CC"), std::runtime_error);
    EXPECT_EQ(seen.back(), "BBBB");

    // CCCC is delivered and throws while 4000 more bytes stand behind it. The limit must hold on
    // this way out too, or a handler that keeps failing would let the buffer grow without end.
    EXPECT_THROW(framer.feed(std::string(4000, 'z')), std::runtime_error);
    EXPECT_LT(framer.buffer().size(), framer.maxBufferSize());
}

}  // namespace
}  // namespace velmora
