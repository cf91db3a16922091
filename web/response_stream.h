#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

// The body of an answer that is written piece by piece for as long as the
// client stays (an event stream). The connection writes the header without a
// length, then asks for pieces whenever the wake descriptor turns readable or
// the next check time comes, writes each within the write deadline, and ends
// when the stream says so, when the client closes or sends anything, or when
// the listener shuts the connection down.
class ResponseStream {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~ResponseStream() = default;

    // Turns readable when next() may have something new to write.
    virtual int wakeDescriptor() const = 0;
    // What to write now (empty: nothing this time); nothing when the stream
    // has ended.
    virtual std::optional<std::string> next(Clock::time_point now) = 0;
    // When next() must be asked again even without a wake.
    virtual Clock::time_point nextCheck() const = 0;
};

}  // namespace velmora
