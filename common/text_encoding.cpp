/*
 * Converts text between single bytes, UTF-8 and UTF-16, and decodes percent escapes. The two
 * conversions from UTF-8 share one strict decoder that moves the position forward even on failure,
 * so their loops always end. Malformed input never stops a conversion: depending on the function
 * it is copied through or replaced.
 */
#include "common/text_encoding.h"

#include <cstdint>

namespace velmora {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`; returns false (and consumes one byte) when
// the sequence is not valid UTF-8.
bool decodeOne(std::string_view text, size_t& pos, char32_t& out) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        out = lead;
        ++pos;
        return true;
    }
    int extra = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        out = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        out = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        out = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return false;
    }
    // pos + extra is the index of the last byte of the sequence, so it must lie below the size; a
    // sequence cut off by the end of the text fails here.
    if (pos + extra >= text.size()) {
        ++pos;
        return false;
    }
    for (int i = 1; i <= extra; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return false;
        }
        out = (out << 6) | (next & 0x3F);
    }
    // Refuses values written longer than needed (C0 80 for 0), those above the Unicode range, and
    // surrogates, which are not characters of their own.
    if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) {
        ++pos;
        return false;
    }
    pos += extra + 1;
    return true;
}

}  // namespace

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Latin-1 bytes equal their code points, so two UTF-8 bytes are enough: E9 becomes C3
            // (C0 | 3) and A9 (80 | 29).
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string utf8ToLowBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        char32_t cp = 0;
        if (decodeOne(text, pos, cp)) {
            // Only the low eight bits stay: U+00E9 gives E9, but U+20AC gives AC, so code points
            // above FF lose information. An invalid byte is copied unchanged, which lets text
            // already in single bytes through.
            out.push_back(static_cast<char>(cp & 0xFF));
        } else {
            out.push_back(text[start]);
        }
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        if (!decodeOne(text, pos, cp)) {
            // One replacement is written per byte refused, so the cut-off sequence E2 82 gives
            // two.
            cp = kReplacement;
        }
        if (cp >= 0x10000) {
            // A surrogate pair carries 20 bits, ten in each half: U+1F600 leaves F600, which
            // splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two more characters, both hexadecimal. "%41" gives 4 * 16 + 1 = 65, "A";
        // "%4" at the end and "%zz" stay as written.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                // Skipping the line below keeps a decoded "%2B" as '+', even when plusAsSpace
                // turns literal plus signs into blanks.
                continue;
            }
        }
        out.push_back(plusAsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

}  // namespace velmora
