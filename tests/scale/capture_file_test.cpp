/*
 * Checks the text format that stores the bytes received from a scale with their times, in both
 * directions. Captures are written with captureText or CaptureWriter, read back with parseCapture
 * or readCaptureFile, and compared field by field. Malformed or oversized input must raise an
 * Error whose message names the line and the reason. The last test replays a stored capture
 * through the packet framers and follows it as far as the weights shown in the window.
 */
#include "scale/capture_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scale/packet_framers.h"
#include "tests/scale/recording_window.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would never
// end.
std::string allByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// Turns the outcome into one string to compare. Text that parses gives "read", which matches none
// of the expected errors, so a case wrongly accepted fails with a clear difference.
std::string parseError(std::string_view text) {
    try {
        parseCapture(text);
    } catch (const Error& error) {
        return error.typeName() + ": " + error.message();
    }
    return "read";
}

// The chunks cover what escaping could lose: quotes, backslashes, NUL, trailing blanks and two
// chunks with the same time. The s suffix matters for the one ending in NUL, since a plain literal
// would stop there.
TEST(CaptureFile, EveryByteTimeAndTheOriginComeBackAsWritten) {
    const Capture written{
        "tcp://[::1]:4001 \"sala\"",
        10'000'000us,
        {{0us, "\x02   10345KG \r\n"s},
         {100'250us, allByteValues()},
         {100'250us, "\\\"\t \0"s},
         {9'999'999us, "  trailing blanks  "}},
    };
    const std::string text = captureText(written);
    EXPECT_EQ(parseCapture(text), written) << text;
    // Plain printable text: one line per chunk, nothing raw.
    for (const char c : text) {
        // char may be signed, in which case 0xff would compare as -1; the cast gives the ranges
        // their meaning.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f)) << int(byte);
    }
}

TEST(CaptureFile, TheFileLooksAsDocumented) {
    // The first chunk is two literals because a C++ hex escape takes as many hex digits as follow,
    // so \x0212 would be read as one character. In the file an escape has exactly two digits, and
    // \x0212 there is the byte 02 followed by the text 12.
    const Capture capture{"COM3",
                          2'500'000us,
                          {{0us,
                            "\x02"
                            "12\r\n"},
                           {1'000'001us, "\xff"}}};
    EXPECT_EQ(captureText(capture),
              "velmora-captura 1\n"
              "origen \"COM3\"\n"
              "0.000000 \"\\x0212\\r\\n\"\n"
              "1.000001 \"\\xFF\"\n"
              "fin 2.500000\n");
}

TEST(CaptureFile, AChunkBeyondTheBoundIsWrittenAsSeveralAtTheSameTime) {
    // With a bound of 65536 this is 131077 bytes, which must come back as chunks of 65536, 65536
    // and 5.
    const std::string big(kCaptureMaxChunkBytes * 2 + 5, 'w');
    std::ostringstream out;
    CaptureWriter writer(out, "COM1");
    writer.chunk(7us, big);
    // An empty chunk leaves no trace: three chunks are read, and the length stays at 7us although
    // this one came at 8us.
    writer.chunk(8us, "");
    writer.finish(0us);
    const Capture read = parseCapture(out.str());
    ASSERT_EQ(read.chunks.size(), 3u);
    std::string joined;
    for (const CapturedChunk& chunk : read.chunks) {
        EXPECT_EQ(chunk.at, 7us);
        joined += chunk.bytes;
    }
    EXPECT_EQ(joined, big);
    // The length is never before the last chunk.
    EXPECT_EQ(read.length, 7us);
}

// roomFor has to be asked before each chunk. As long as it is, whatever the writer produced must
// be readable, whichever of the two bounds stops it.
TEST(CaptureFile, AWriterThatKeepsToItsRoomWritesWhatTheReaderTakes) {
    struct Case {
        const char* name;
        std::string chunk;
    };
    // The count bound, and the size bound with bytes that each take four
    // characters to write.
    const Case cases[] = {{"many small chunks", "A"},
                          {"large chunks of escaped bytes", std::string(60'000, '\x01')}};
    for (const Case& c : cases) {
        std::ostringstream out;
        CaptureWriter writer(out, "COM1");
        std::size_t written = 0;
        while (writer.roomFor(c.chunk.size())) {
            writer.chunk(1'000'000us, c.chunk);
            ++written;
        }
        writer.finish(2'000'000us);
        EXPECT_GT(written, 0u) << c.name;
        const Capture read = parseCapture(out.str());
        EXPECT_EQ(read.chunks.size(), written) << c.name;
        // It stopped near the bound, not far before it.
        if (c.chunk.size() == 1) {
            // A line here takes 13 characters, so 200,000 of them come to about 2.6 million, far
            // below the size bound. The count is what stops the writer.
            EXPECT_EQ(written, kCaptureMaxChunks) << c.name;
        } else {
            // One more chunk would take at least 240,000 characters. Adding that to the file must
            // pass the 33,554,432 limit, which shows that no further chunk would have fitted.
            EXPECT_GT(out.str().size() + 4 * c.chunk.size(), kCaptureMaxFileBytes) << c.name;
        }
    }
}

// finish is not called, so there is no closing line, and the length falls back to the time of the
// last chunk.
TEST(CaptureFile, ARecordingCutShortReadsBackUpToItsLastChunk) {
    std::ostringstream out;
    CaptureWriter writer(out, "COM1");
    writer.chunk(0us, "A\r\n");
    writer.chunk(1'500'000us, "B\r\n");
    const Capture read = parseCapture(out.str());
    EXPECT_EQ(read.chunks.size(), 2u);
    EXPECT_EQ(read.length, 1'500'000us);
}

TEST(CaptureFile, HandWrittenFormsAreRead) {
    // Edited on another system, with comments, short fractions and no origin.
    const Capture read = parseCapture(
        "velmora-captura 1\r\n"
        "# a scale that answers SI\r\n"
        "\r\n"
        "0 \"S S     100.00 g\\r\\n\"\r\n"
        "0.5 \"\\x41\\x0a\"\r\n"
        "fin 3\r\n");
    // 0.5 is read as 500,000 microseconds, not as 5, and hex digits may be lower case. The
    // carriage returns ending the lines stay out of the data, and a capture without an origin line
    // gets an empty origin.
    EXPECT_EQ(read,
              (Capture{"", 3'000'000us, {{0us, "S S     100.00 g\r\n"}, {500'000us, "A\n"}}}));
}

TEST(CaptureFile, WhatIsNoCaptureIsRefusedWithItsLineAndReason) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string head = "velmora-captura 1\n";
    const Case cases[] = {
        {"empty", "", "ECaptura: línea 0: se esperaba \"velmora-captura 1\""},
        {"another version", "velmora-captura 2\n",
         "ECaptura: línea 1: se esperaba \"velmora-captura 1\""},
        {"no quotes", head + "0.1 ABC\n",
         "ECaptura: línea 2: el texto va entre comillas, con \\\\, \\\", \\r, \\n, \\t, \\0 y "
         "\\xHH"},
        {"raw control byte", head + "0.1 \"A\rB\"\n",
         "ECaptura: línea 2: el texto va entre comillas, con \\\\, \\\", \\r, \\n, \\t, \\0 y "
         "\\xHH"},
        {"bad escape", head + "0.1 \"\\q\"\n",
         "ECaptura: línea 2: el texto va entre comillas, con \\\\, \\\", \\r, \\n, \\t, \\0 y "
         "\\xHH"},
        {"short hex", head + "0.1 \"\\x4\"\n",
         "ECaptura: línea 2: el texto va entre comillas, con \\\\, \\\", \\r, \\n, \\t, \\0 y "
         "\\xHH"},
        {"inner quote", head + "0.1 \"a\"b\"\n",
         "ECaptura: línea 2: el texto va entre comillas, con \\\\, \\\", \\r, \\n, \\t, \\0 y "
         "\\xHH"},
        {"no text", head + "0.1\n",
         "ECaptura: línea 2: se esperaba un tiempo y un texto entre comillas"},
        {"empty chunk", head + "0.1 \"\"\n", "ECaptura: línea 2: trozo vacío"},
        {"negative time", head + "-1 \"A\"\n", "ECaptura: línea 2: tiempo no válido"},
        {"seven decimals", head + "0.1234567 \"A\"\n", "ECaptura: línea 2: tiempo no válido"},
        {"beyond a day", head + "86400.000001 \"A\"\n", "ECaptura: línea 2: tiempo no válido"},
        {"time going back", head + "2 \"A\"\n1 \"B\"\n",
         "ECaptura: línea 3: los tiempos van en orden"},
        {"end before the last chunk", head + "2 \"A\"\nfin 1\n",
         "ECaptura: línea 3: \"fin\" antes del último trozo"},
        {"something after the end", head + "fin 1\n0 \"A\"\n",
         "ECaptura: línea 3: nada puede seguir a \"fin\""},
        {"origin after a chunk", head + "0 \"A\"\norigen \"COM1\"\n",
         "ECaptura: línea 3: \"origen\" va una sola vez, antes de los trozos"},
        {"origin unquoted", head + "origen COM1\n",
         "ECaptura: línea 2: el origen va entre comillas"},
    };
    // The whole message is compared, so a change of wording in the parser has to be made in the
    // table too. The limits sit right at the edge: seven decimals against six for microseconds,
    // and 86400.000001 against a day of 86400 seconds.
    for (const Case& c : cases) {
        EXPECT_EQ(parseError(c.text), c.expected) << c.name;
    }
}

TEST(CaptureFile, TheBoundsAreKeptBeforeAnythingGrows) {
    const std::string head = "velmora-captura 1\n";
    // One byte past the bound, so it is the smallest chunk that must be refused.
    const std::string tooLong =
        head + "0 \"" + std::string(kCaptureMaxChunkBytes + 1, 'a') + "\"\n";
    EXPECT_EQ(parseError(tooLong), "ECaptura: línea 2: trozo de más de 65536 bytes");

    std::string many = head;
    for (std::size_t i = 0; i <= kCaptureMaxChunks; ++i) {
        many += "0 \"A\"\n";
    }
    EXPECT_EQ(parseError(many), "ECaptura: línea " + std::to_string(kCaptureMaxChunks + 2) +
                                    ": más de 200000 trozos");

    test_support::TempDir dir;
    const auto huge = dir / "huge";
    // The filler would be an ordinary comment line, so only its size is wrong: the 18 characters
    // of the heading put the file just over the limit.
    test_support::writeFile(huge, head + std::string(kCaptureMaxFileBytes, '#'));
    try {
        readCaptureFile(huge);
        FAIL() << "read a file beyond the bound";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "captura de más de 33554432 bytes");
    }
}

TEST(CaptureFile, AFileThatCannotBeReadSaysWhy) {
    test_support::TempDir dir;
    try {
        readCaptureFile(dir / "absent");
        FAIL() << "read a missing file";
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "EInOutError");
        // The message must carry the path as well as the system's own text, since the reason alone
        // would not say which file failed.
        EXPECT_EQ(error.message(), (dir / "absent").string() + ": No such file or directory");
    }
    try {
        // A folder exists, so a check for existence alone would let it through; it has to be
        // refused with its own reason.
        readCaptureFile(dir.path());
        FAIL() << "read a folder";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), dir.path().string() + ": Is a directory");
    }
    // A valid file in the same folder shows that the two refusals come from the paths and not from
    // the place.
    test_support::writeFile(dir / "ok", "velmora-captura 1\n1 \"x\"\n");
    EXPECT_EQ(readCaptureFile(dir / "ok").chunks.size(), 1u);
}

TEST(CaptureFile, EscapesReadBackAndRefuseWhatIsNoEscape) {
    EXPECT_EQ(unescapedBytes(escapedBytes(allByteValues())), allByteValues());
    EXPECT_EQ(unescapedBytes("SI\\r\\n"), "SI\r\n");
    // One bad escape refuses the whole text, even after two good ones: \X in upper case is not
    // accepted, and the next line shows that the rest was fine.
    EXPECT_EQ(unescapedBytes("\\0\\x7f\\X41"), std::nullopt);
    EXPECT_EQ(unescapedBytes("\\0\\x7f"), "\0\x7f"s);
    // A lone backslash, hex digits missing or wrong, an unknown escape, and raw bytes outside
    // ASCII, which must be written as escapes.
    for (const char* bad : {"\\", "\\x", "\\xg0", "\\u0041", "\xc3\xb1"}) {
        EXPECT_EQ(unescapedBytes(bad), std::nullopt) << bad;
    }
}

// The sample the README points the demo at: every frame of it is one AND
// frame, and the load settles at 1250 kg.
TEST(CaptureFile, TheShippedSampleIsAnAndScalesStream) {
    const Capture sample = readCaptureFile(VELMORA_SOURCE_DIR "/docs/capturas/and-continuo.cap");
    test_support::RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    framers.ComDataAND.setStopString("\n");
    std::vector<std::string> weights;
    for (const CapturedChunk& chunk : sample.chunks) {
        // Comparing the history before and after the feed tells whether this chunk completed a
        // frame. A chunk holding only part of one adds nothing, and the weight is read while it is
        // still the current one.
        const std::size_t before = window.panelOneHistory().size();
        framers.ComDataAND.feed(chunk.bytes);
        if (window.panelOneHistory().size() > before) {
            weights.push_back(window.reading().peso() + " " + window.caption(LabelId::Label1));
        }
    }
    // Half as many weights as chunks: the sample delivers each frame in two pieces, so it also
    // exercises joining them.
    EXPECT_EQ(weights.size(), sample.chunks.size() / 2);
    EXPECT_NE(std::find(weights.begin(), weights.end(), "0001250 BASCULA ESTABLE"), weights.end());
    EXPECT_EQ(weights.back(), "0000000 BASCULA ESTABLE");
}

}  // namespace
}  // namespace velmora
