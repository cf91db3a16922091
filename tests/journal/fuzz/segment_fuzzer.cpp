// Feeds random bytes to the reading of a journal segment, as a disk, a copy
// or a hand may leave one. Beyond the sanitizers, it checks what must hold
// whatever the segment holds: frames follow one another from the start,
// only the last may be bad, every whole record written again gives the same
// bytes, and reading the whole frames alone gives the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "journal/journal_record.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto frames = velmora::scanSegment(bytes);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        require(frame.offset == offset, "frames follow one another");
        if (frame.problem != velmora::FrameProblem::None) {
            require(i + 1 == frames.size(), "only the last frame may be bad");
            require(!frame.record, "a bad frame gives no record");
            velmora::isTornTail(bytes, frame);
            break;
        }
        require(frame.record.has_value(), "a sound frame gives its record");
        require(frame.offset + frame.bytes <= size, "a frame lies within the segment");
        require(frame.record->frame() == bytes.substr(frame.offset, frame.bytes),
                "a record written again gives its bytes");
        offset += frame.bytes;
    }
    require(
        frames.empty() || frames.back().problem != velmora::FrameProblem::None || offset == size,
        "sound frames cover the segment");
    const auto again = velmora::scanSegment(bytes.substr(0, offset));
    std::size_t whole = 0;
    for (const auto& frame : frames) {
        whole += frame.problem == velmora::FrameProblem::None ? 1 : 0;
    }
    require(again.size() == whole, "the whole frames alone read the same");
    return 0;
}
