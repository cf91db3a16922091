// Reads any bytes as a capture file, as a replay or a tool reads whatever
// file it is pointed at.
//
// Beyond the sanitizers, what it reads must hold to what the reader promises
// (chunks in time order, within the bounds, the length not before the last
// chunk), and writing it again must read back the same capture.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "scale/capture_file.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::Capture capture;
    try {
        capture =
            velmora::parseCapture(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const velmora::Error&) {
        return 0;
    }
    require(capture.chunks.size() <= velmora::kCaptureMaxChunks, "chunk count");
    std::chrono::microseconds last{0};
    for (const velmora::CapturedChunk& chunk : capture.chunks) {
        require(!chunk.bytes.empty() && chunk.bytes.size() <= velmora::kCaptureMaxChunkBytes,
                "chunk size");
        require(chunk.at >= last && chunk.at <= velmora::kCaptureMaxTime, "chunk time");
        last = chunk.at;
    }
    require(capture.length >= last, "length");
    require(velmora::parseCapture(velmora::captureText(capture)) == capture, "round trip");
    return 0;
}
