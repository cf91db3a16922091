#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/frame_history.h"
#include "web/response_stream.h"

namespace velmora {

// What the scale sends, as a text/event-stream for the /tramas page: the
// first event carries every chunk and frame kept (as DameTramas answers
// them), each later one only what came since; a keep-alive comment after
// kKeepAlive without an event. It ends with the connection that carries it
// and holds one of the history's subscriber places (a bound of its own,
// apart from the reading's stream) while it lives.
class FrameEventStream : public ResponseStream {
  public:
    static constexpr std::chrono::milliseconds kKeepAlive{15000};

    // Null when the history has all the subscribers it takes.
    static std::unique_ptr<FrameEventStream> open(const FrameHistory& history);

    FrameEventStream(std::unique_ptr<FrameHistory::Subscription> subscription,
                     const FrameHistory& history)
        : subscription_(std::move(subscription)), history_(history) {}

    const ChangeSignal& changes() const override { return history_.changes(); }
    std::optional<std::string> next(Clock::time_point now) override;
    Clock::time_point askAgainBy() const override { return lastWrite_ + kKeepAlive; }
    std::size_t placesInAll() const override { return history_.maxSubscribers(); }

  private:
    std::unique_ptr<FrameHistory::Subscription> subscription_;
    const FrameHistory& history_;
    bool started_ = false;
    std::uint64_t lastChunk_ = 0;
    std::uint64_t lastFrame_ = 0;
    Clock::time_point lastWrite_{};
};

}  // namespace velmora
