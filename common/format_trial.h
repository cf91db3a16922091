#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame_history.h"

namespace velmora {

// One frame a description was tried on, and what it gave.
struct TrialFrame {
    std::string bytes;  // one char per byte
    std::optional<FrameHistory::FrameReading> reading;
    std::string reason;    // why it gave none; empty with a reading
    std::string mismatch;  // a sample only: how it differs from what it must give
};

// A description tried on its own samples and on what the scale sent lately.
struct FormatTrial {
    std::string name;
    std::vector<TrialFrame> samples;
    std::vector<TrialFrame> frames;
};

// Tries a description (its JSON text) on its samples and on the chunks
// given, cut by its own framing; keeps the last FrameHistory::kMaxFrames
// frames. A description that cannot be used throws the reader's Error (its
// message names the field and the reason). Nothing is stored or applied.
//
// The REST layer reaches the description reader, which lives with the
// frames, only through this: `scale/format_trial` implements it and main
// hands it over.
using FormatTrier = std::function<FormatTrial(std::string_view description,
                                              const std::vector<std::string>& chunks)>;

}  // namespace velmora
