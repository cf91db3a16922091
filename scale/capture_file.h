#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora {

// A recording of what a scale sent: each chunk of bytes as the port handed it
// over, with its time since the recording began. docs/CAPTURES.md describes
// the file; it is text, so support can read it, diff it and paste it into a
// ticket, and an editor cannot eat a frame's trailing blanks (every chunk is
// quoted).
struct CapturedChunk {
    std::chrono::microseconds at{0};
    std::string bytes;

    bool operator==(const CapturedChunk&) const = default;
};

struct Capture {
    // What was recorded ("COM3", "tcp://10.0.0.5:4001"); for people only.
    std::string origin;
    // How long the recording ran; at least the time of the last chunk. A
    // replay in a loop starts over after this long.
    std::chrono::microseconds length{0};
    std::vector<CapturedChunk> chunks;

    bool operator==(const Capture&) const = default;
};

// What a capture may hold. A replay keeps the whole capture in memory and a
// tool may be handed any file, so the reader refuses anything larger before
// it allocates for it.
inline constexpr std::size_t kCaptureMaxFileBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kCaptureMaxChunks = 200'000;
inline constexpr std::size_t kCaptureMaxChunkBytes = 64 * 1024;
inline constexpr std::chrono::microseconds kCaptureMaxTime = std::chrono::hours(24);

// The first line of every capture file.
inline constexpr std::string_view kCaptureMagic = "velmora-captura 1";

// Writes a capture as it is recorded: the header at once, each chunk as it
// comes, and the length when the recording ends. A recording cut short (the
// tool killed) still reads back, up to its last whole line.
class CaptureWriter {
  public:
    CaptureWriter(std::ostream& out, std::string_view origin);
    // Chunks come in time order; an empty chunk is not written.
    void chunk(std::chrono::microseconds at, std::string_view bytes);
    void finish(std::chrono::microseconds length);

    // Whether a chunk of `size` bytes still keeps the file within what the
    // reader accepts (counting every byte as escaped, the longest form). A
    // recorder stops when it does not, rather than write what cannot be read.
    bool roomFor(std::size_t size) const;

  private:
    void write(const std::string& text);

    std::ostream& out_;
    std::chrono::microseconds last_{0};
    std::size_t chunks_ = 0;
    std::size_t written_ = 0;
};

// The capture as the text of a file.
std::string captureText(const Capture& capture);

// Reads the text of a capture file. A text that is not one throws
// Error("ECaptura", "línea N: <reason>").
Capture parseCapture(std::string_view text);

// Reads a capture file. A file that cannot be read throws
// Error("EInOutError", ...) with the system's reason; a text that is no
// capture, as parseCapture.
Capture readCaptureFile(const std::filesystem::path& path);

// The bytes as a capture file writes them inside quotes: printable ASCII as
// it is, '\\' and '"' escaped, CR, LF and TAB as \r, \n and \t, every other
// byte as \xHH. Also how the program shows raw bytes to people.
std::string escapedBytes(std::string_view bytes);

// The reverse of escapedBytes; nothing when the text is not such an escape.
// The same escapes (and \0 for NUL) let a poll be typed on a command line.
std::optional<std::string> unescapedBytes(std::string_view text);

}  // namespace velmora
