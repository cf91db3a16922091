/*
 * Turns captures into line-based text and back. On the way out, CaptureWriter puts down the header
 * and origin at once, then a quoted line for each piece of a chunk, and last the "fin" line;
 * captureText runs one over a string in memory. On the way in, readCaptureFile loads a bounded
 * text, parseCapture checks its size and CaptureParser takes it line by line, throwing at the
 * first bad one. Both ways share the escapes of escapedBytes and unescapedBytes, which keep raw
 * line ends out of the quotes, so one line is one entry.
 */
#include "scale/capture_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/number_text.h"

namespace velmora {
namespace {

using std::chrono::microseconds;

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kMicrosecondDigits = 6;

// Takes both cases, though escapedBytes writes capitals only; -1 marks a character that is no hex
// digit.
int hexValue(char c) {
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

// Pads the fraction on the left: 3000250 microseconds leave a remainder of 250, written "3.000250"
// and not "3.250". The time must not be negative, or the sign would land inside the fraction.
std::string secondsText(microseconds at) {
    const auto count = at.count();
    std::string fraction = std::to_string(count % 1'000'000);
    fraction.insert(0, kMicrosecondDigits - fraction.size(), '0');
    return std::to_string(count / 1'000'000) + "." + fraction;
}

// Whole seconds, then optionally '.' and one to six digits: "12", "0.5",
// "3.000250".
std::optional<microseconds> parseSeconds(std::string_view text) {
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    // Six digits keep the multiplication below far from overflow. Signs are refused here, whatever
    // parseWhole would accept.
    if (whole.size() > 6 || whole.starts_with('-') || whole.starts_with('+')) {
        return std::nullopt;
    }
    const auto seconds = parseWhole<long long>(whole);
    if (!seconds) {
        return std::nullopt;
    }
    long long micros = 0;
    if (point != std::string_view::npos) {
        std::string fraction(text.substr(point + 1));
        if (fraction.empty() || fraction.size() > kMicrosecondDigits ||
            fraction.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        // Pads on the right, so that "5" becomes "500000", half a second. The text is then exactly
        // six digits, which is why the result below is used unchecked.
        fraction.append(kMicrosecondDigits - fraction.size(), '0');
        micros = *parseWhole<long long>(fraction);
    }
    const microseconds at(*seconds * 1'000'000 + micros);
    if (at > kCaptureMaxTime) {
        return std::nullopt;
    }
    return at;
}

// `"..."` with nothing after the closing quote.
std::optional<std::string> parseQuoted(std::string_view text) {
    // A lone quote is both front and back, hence the test for two characters.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    // A quote inside must be escaped; an unescaped one would end the text.
    for (std::size_t i = 0; i < inside.size(); ++i) {
        // Steps over the escaped character, whatever it is. If the closing quote was itself
        // escaped, the inside ends in a lone backslash, which unescapedBytes refuses.
        if (inside[i] == '\\') {
            ++i;
        } else if (inside[i] == '"') {
            return std::nullopt;
        }
    }
    return unescapedBytes(inside);
}

// Good for one parse, since the result is moved out of it. It keeps only a view, so the text must
// outlive it.
class CaptureParser {
  public:
    explicit CaptureParser(std::string_view text) : text_(text) {}

    Capture parse() {
        std::string_view line;
        if (!nextLine(line) || line != kCaptureMagic) {
            fail("se esperaba \"" + std::string(kCaptureMagic) + "\"");
        }
        bool ended = false;
        while (nextLine(line)) {
            if (line.empty() || line.starts_with('#')) {
                continue;
            }
            // Tested after the skip above, so blank lines and comments may still follow the end
            // line.
            if (ended) {
                fail("nada puede seguir a \"fin\"");
            }
            if (line.starts_with("origen ")) {
                readOrigin(line.substr(7));
            } else if (line.starts_with("fin ")) {
                readEnd(line.substr(4));
                ended = true;
            } else {
                readChunk(line);
            }
        }
        // Without a "fin" line the recording was cut short; the last chunk's time stands in, which
        // keeps the length from being less than it.
        if (!ended && !capture_.chunks.empty()) {
            capture_.length = capture_.chunks.back().at;
        }
        return std::move(capture_);
    }

  private:
    // A last line without a line end still counts, and a line end at the very end of the text adds
    // no empty line. Dropping one CR lets files with CRLF line ends through; it loses no data, as
    // a CR within a chunk is written as an escape.
    bool nextLine(std::string_view& line) {
        if (at_ >= text_.size()) {
            return false;
        }
        const auto end = text_.find('\n', at_);
        line =
            text_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        ++lineNumber_;
        return true;
    }

    [[noreturn]] void fail(const std::string& reason) const {
        throw Error("ECaptura", "línea " + std::to_string(lineNumber_) + ": " + reason);
    }

    void readOrigin(std::string_view rest) {
        // The flag is needed because an origin may be empty, so the stored text cannot tell
        // whether the line was seen.
        if (seenOrigin_ || !capture_.chunks.empty()) {
            fail("\"origen\" va una sola vez, antes de los trozos");
        }
        auto origin = parseQuoted(rest);
        if (!origin) {
            fail("el origen va entre comillas");
        }
        capture_.origin = std::move(*origin);
        seenOrigin_ = true;
    }

    void readEnd(std::string_view rest) {
        const auto length = parseSeconds(rest);
        if (!length) {
            fail("tiempo no válido");
        }
        if (!capture_.chunks.empty() && *length < capture_.chunks.back().at) {
            fail("\"fin\" antes del último trozo");
        }
        capture_.length = *length;
    }

    void readChunk(std::string_view line) {
        // Splits at the first blank only; blanks inside the quotes belong to the chunk.
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) {
            fail("se esperaba un tiempo y un texto entre comillas");
        }
        const auto at = parseSeconds(line.substr(0, blank));
        if (!at) {
            fail("tiempo no válido");
        }
        // Equal times pass, and must: CaptureWriter gives all pieces of a split chunk the same
        // time.
        if (!capture_.chunks.empty() && *at < capture_.chunks.back().at) {
            fail("los tiempos van en orden");
        }
        auto bytes = parseQuoted(line.substr(blank + 1));
        if (!bytes) {
            fail("el texto va entre comillas, con \\\\, \\\", \\r, \\n, \\t, \\0 y \\xHH");
        }
        if (bytes->empty()) {
            fail("trozo vacío");
        }
        // The bound is on the decoded bytes; the escaped line may be four times as long.
        if (bytes->size() > kCaptureMaxChunkBytes) {
            fail("trozo de más de " + std::to_string(kCaptureMaxChunkBytes) + " bytes");
        }
        if (capture_.chunks.size() == kCaptureMaxChunks) {
            fail("más de " + std::to_string(kCaptureMaxChunks) + " trozos");
        }
        capture_.chunks.push_back({*at, std::move(*bytes)});
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int lineNumber_ = 0;
    bool seenOrigin_ = false;
    Capture capture_;
};

}  // namespace

// The stream is held by reference and must outlive the writer. The header goes through write too,
// so that written_ counts it for roomFor.
CaptureWriter::CaptureWriter(std::ostream& out, std::string_view origin) : out_(out) {
    write(std::string(kCaptureMagic) + "\norigen \"" + escapedBytes(origin) + "\"\n");
}

void CaptureWriter::write(const std::string& text) {
    out_ << text;
    written_ += text.size();
}

void CaptureWriter::chunk(microseconds at, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    // A chunk over the reader's bound is split: 150000 bytes become lines of 65536, 65536 and
    // 18928 bytes.
    for (std::size_t from = 0; from < bytes.size(); from += kCaptureMaxChunkBytes) {
        write(secondsText(at) + " \"" + escapedBytes(bytes.substr(from, kCaptureMaxChunkBytes)) +
              "\"\n");
        ++chunks_;
    }
    last_ = std::max(last_, at);
    // Flushed after each chunk, so that a recording cut short does not leave it in the stream's
    // buffer.
    out_.flush();
}

// The end is never put before the last chunk, which readEnd would refuse: with a last chunk at 5
// s, a length of 4 s is written as "fin 5.000000".
void CaptureWriter::finish(microseconds length) {
    write("fin " + secondsText(std::max(length, last_)) + "\n");
    out_.flush();
}

// Only answers; chunk does not ask it, so the caller must do so before each write. The pieces are
// rounded up (65537 bytes are two), and one line more is counted for the end. A chunk of 100 bytes
// thus needs 4 * 100 + 16 * 2 = 432 bytes.
bool CaptureWriter::roomFor(std::size_t size) const {
    const std::size_t pieces = (size + kCaptureMaxChunkBytes - 1) / kCaptureMaxChunkBytes;
    // Per line: the time (at most a day: "86400.000000"), a blank, two
    // quotes and the line's end; the end line is about as long.
    const std::size_t perLine = 16;
    return chunks_ + pieces <= kCaptureMaxChunks &&
           written_ + 4 * size + perLine * (pieces + 1) <= kCaptureMaxFileBytes;
}

// Reading the text back gives an equal capture only if no chunk was empty or over the bound, as
// the writer drops the first kind and splits the second.
std::string captureText(const Capture& capture) {
    std::ostringstream out;
    CaptureWriter writer(out, capture.origin);
    for (const CapturedChunk& chunk : capture.chunks) {
        writer.chunk(chunk.at, chunk.bytes);
    }
    writer.finish(capture.length);
    return out.str();
}

Capture parseCapture(std::string_view text) {
    if (text.size() > kCaptureMaxFileBytes) {
        throw Error("ECaptura",
                    "captura de más de " + std::to_string(kCaptureMaxFileBytes) + " bytes");
    }
    return CaptureParser(text).parse();
}

Capture readCaptureFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("EInOutError", path.string() + ": " + std::strerror(errno));
    }
    // Read a piece at a time: one byte past the bound is enough to refuse
    // the file, whatever size it claims.
    std::string text;
    char piece[64 * 1024];
    // Goes by the count and not by the stream's state, because the last, partly filled piece sets
    // the fail bit yet holds bytes to keep.
    while (text.size() <= kCaptureMaxFileBytes && in.read(piece, sizeof piece).gcount() > 0) {
        text.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file sets eof and fail but not bad, so this catches only real read
    // errors.
    if (in.bad()) {
        throw Error("EInOutError", path.string() + ": " + std::strerror(errno));
    }
    return parseCapture(text);
}

std::string escapedBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        // Unsigned, because a char may be negative from 0x80 up, which would spoil both the range
        // test and the index into the digits.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                text += "\\\\";
                break;
            case '"':
                text += "\\\"";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                // NUL takes the hex form as well: it is written \x00, though \0 is also read.
                if (byte >= 0x20 && byte < 0x7f) {
                    text += c;
                } else {
                    text += "\\x";
                    text += kHexDigits[byte >> 4];
                    text += kHexDigits[byte & 0x0f];
                }
        }
    }
    return text;
}

std::optional<std::string> unescapedBytes(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Control and non-ASCII bytes are accepted only as escapes, never raw.
        if (byte < 0x20 || byte >= 0x7f) {
            return std::nullopt;
        }
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case '\\':
            case '"':
                bytes += text[i];
                break;
            case 'r':
                bytes += '\r';
                break;
            case 'n':
                bytes += '\n';
                break;
            case 't':
                bytes += '\t';
                break;
            case '0':
                bytes += '\0';
                break;
            case 'x': {
                // A digit beyond the end counts as invalid, so "\x4" is refused. "\x4a" gives 4 *
                // 16 + 10 = 74, the letter J.
                const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                bytes += static_cast<char>(high * 16 + low);
                // Moves to the second digit; the loop's own step then passes it.
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace velmora
