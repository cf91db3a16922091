#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/change_signal.h"

namespace velmora {

class WebResponse;

// Something an answer waits for without holding a thread. The listener asks
// it again after every change of changes() and by askAgainBy(), on one of
// its I/O threads, so nothing it is asked may block.
class WaitingAnswer {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~WaitingAnswer() = default;

    // Outlives the listener's activation.
    virtual const ChangeSignal& changes() const = 0;
    virtual Clock::time_point askAgainBy() const = 0;
};

// The body of an answer that is written piece by piece for as long as the
// client stays (an event stream). The listener writes the header without a
// length, then every piece, each within the write deadline, and ends when
// the stream says so, when the client closes or sends anything, or when the
// listener stops.
class ResponseStream : public WaitingAnswer {
  public:
    // What to write now (empty: nothing this time); nothing when the stream
    // has ended.
    virtual std::optional<std::string> next(Clock::time_point now) = 0;
    // How many streams of its kind may be open at once; the listener gives
    // one address a quarter of them.
    virtual std::size_t placesInAll() const = 0;
};

// An answer made once something outside the server allows it (a call that
// waits for a stable weight).
class LaterAnswer : public WaitingAnswer {
  public:
    // Fills in `response` and says true once the answer is due; with
    // `final` (the listener stops) it is due now.
    virtual bool finish(WebResponse& response, bool final) = 0;
};

}  // namespace velmora
