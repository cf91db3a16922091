// Feeds arbitrary text to the frame-description reader, as a settings file
// or a pasted description could. Beyond the sanitizers, it checks what must
// hold of every description the reader takes: its bounds were enforced and
// its samples read as it says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "scale/described_decoder.h"
#include "scale/frame_description.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const velmora::FrameDescription> description;
    try {
        description = velmora::readFrameDescription(text);
    } catch (const velmora::Error& error) {
        require(error.typeName() == velmora::kFormatErrorType, "refusals are format errors");
        require(!error.message().empty(), "a refusal says why");
        return 0;
    }
    require(text.size() <= velmora::kMaxDescriptionBytes, "description within its bound");
    require(description->pattern.size() <= velmora::kMaxPatternBytes, "pattern within its bound");
    require(description->framing.maxBuffer <= velmora::kMaxBufferBytes, "buffer within its bound");
    require(description->framing.size > 0 || !description->framing.stop.empty(),
            "frames have an end");
    for (const auto& sample : description->samples) {
        require(velmora::sampleMismatch(*description, sample).empty(),
                "a taken description reads its samples");
    }
    return 0;
}
