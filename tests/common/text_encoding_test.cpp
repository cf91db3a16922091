/*
 * Checks the conversions between single-byte serial text, UTF-8 and UTF-16, including characters
 * that do not fit and broken input.
 */
#include "common/text_encoding.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TextEncoding, SerialBytesBecomeOneCharacterEach) {
    // The lengths are spelled out because of the NUL inside; F1 grows to two bytes, so 7 become 8.
    EXPECT_EQ(latin1ToUtf8(std::string("\x02 10\xF1\x00z", 7)), std::string("\x02 10ñ\0z", 8));
    EXPECT_EQ(utf8ToLowBytes("Pñ"), "P\xF1");
    // A character beyond 255 keeps its low 8 bits; broken UTF-8 passes byte by byte.
    EXPECT_EQ(utf8ToLowBytes("€"), "\xAC");
    EXPECT_EQ(utf8ToLowBytes("\xC3"), "\xC3");
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(utf8ToLowBytes(latin1ToUtf8(one)), one) << b;
    }
}

TEST(TextEncoding, Utf16CodeUnits) {
    EXPECT_EQ(utf8ToUtf16("añ/"), u"añ/");
    EXPECT_EQ(utf8ToUtf16("𝄞"), u"\xD834\xDD1E");
    EXPECT_EQ(utf8ToUtf16("a\xFF"
                          "b"),
              u"a\xFFFD"
              "b");
    // A sequence cut short gives one replacement character per byte.
    EXPECT_EQ(utf8ToUtf16("\xE2\x82"), u"\xFFFD\xFFFD");
}

}  // namespace
}  // namespace velmora
