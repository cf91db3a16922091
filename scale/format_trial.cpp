/*
 * Tries a description on two kinds of input and gathers both results into one trial. The samples
 * go to the decoder as whole frames, without being cut, while the chunks are first cut by the
 * description's framing. Text that cannot be read as a description throws from the reader, so no
 * trial comes back.
 */
#include "scale/format_trial.h"

#include "scale/described_decoder.h"
#include "scale/frame_description.h"

namespace velmora {
namespace {

TrialFrame trialFrame(const FrameOutcome& outcome) {
    TrialFrame frame{outcome.frame, std::nullopt, outcome.reason, {}};
    if (outcome.reading) {
        const ScaleReading& reading = *outcome.reading;
        frame.reading =
            FrameHistory::FrameReading{reading.peso.value_or(""), reading.unidades,
                                       reading.weighingMode.value_or(WeighingMode::Unknown),
                                       reading.weighingStatus.value_or(WeighingStatus::Unknown)};
    }
    return frame;
}

}  // namespace

FormatTrial tryFormat(std::string_view text, const std::vector<std::string>& chunks) {
    // A failing sample is a result to show, not a reason to refuse.
    const auto description = readFrameDescription(text, SampleCheck::Skip);
    FormatTrial trial;
    trial.name = description->name;
    for (const DescriptionSample& sample : description->samples) {
        TrialFrame frame = trialFrame(decodeDescribedFrame(*description, sample.frame));
        frame.mismatch = sampleMismatch(*description, sample);
        trial.samples.push_back(std::move(frame));
    }
    const std::vector<FrameOutcome> outcomes = decodeChunks(*description, chunks);
    // Keeps the newest kMaxFrames outcomes. The sizes are unsigned, so the comparison must come
    // before the subtraction, which would wrap on a shorter list.
    const std::size_t first =
        outcomes.size() > FrameHistory::kMaxFrames ? outcomes.size() - FrameHistory::kMaxFrames : 0;
    for (std::size_t i = first; i < outcomes.size(); ++i) {
        trial.frames.push_back(trialFrame(outcomes[i]));
    }
    return trial;
}

}  // namespace velmora
