#pragma once

#include <optional>
#include <string>

#include "scale/scale_reading.h"

namespace velmora {

// What became of one packet the framer cut: the reading it gave, or the
// reason it gave none. The coded formats always give a reading; a described
// format gives none for a frame that does not match its description.
//
// Whoever keeps a history of the frames (the commissioning view, the tool
// that tries a description) is given this value for every packet, in order.
struct FrameOutcome {
    std::string frame;                    // the packet's bytes, one char per byte
    std::optional<ScaleReading> reading;  // nothing when the frame gave none
    std::string reason;                   // why it gave none; empty with a reading

    bool gaveReading() const { return reading.has_value(); }
};

}  // namespace velmora
