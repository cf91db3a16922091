#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/frame_history.h"  // escapedFrame
#include "scale/com_data_packet.h"
#include "scale/frame_description.h"
#include "scale/frame_outcome.h"

namespace velmora {

// Reads one packet by a description: the checksum first, then the pattern
// (RE2, linear in the packet whatever the pattern), then the fields. A packet
// that does not match, or whose weight is not a number, gives no reading and
// says why. The reading is drawn the generic way: status and gross/net with
// the coded formats' colours, the weight, the unit and "Bytes = n".
FrameOutcome decodeDescribedFrame(const FrameDescription& description, std::string_view packet);

// Sets a framer's cutting rules to the description's framing.
void applyFraming(const FrameFraming& framing, TComDataPacket& framer);

// Cuts received chunks, in order, by the description's framing, as the link
// would, and reads every packet they complete. Bytes of an unfinished packet
// at the end give nothing.
std::vector<FrameOutcome> decodeChunks(const FrameDescription& description,
                                       const std::vector<std::string>& chunks);

// What a sample gave against what it must give: empty when they agree,
// otherwise the reason (in the words of the description's fields).
std::string sampleMismatch(const FrameDescription& description, const DescriptionSample& sample);

// The reason a checksum does not hold, or empty when it does.
std::string checksumMismatch(const ChecksumRule& rule, std::string_view frame);

}  // namespace velmora
