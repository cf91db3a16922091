#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "scale/capture_file.h"

class QTimer;

namespace velmora {

inline constexpr std::string_view kCapturePrefix = "captura:";

// "captura:FILE": a recorded stream played back as the scale, so support can
// run an operator's exact bytes through the program. Each chunk is handed
// over at its recorded time on the window thread's event loop, in a loop
// that starts over once the capture's length has passed.
class CaptureReplay {
  public:
    // The shortest a round of the loop takes, so that a capture of no length
    // does not keep the window thread busy.
    static constexpr std::chrono::milliseconds kShortestRound{100};
    // The most chunks handed over in one turn of the event loop.
    static constexpr int kMostChunksAtOnce = 256;

    // `capture` holds at least one chunk.
    CaptureReplay(Capture capture, std::function<void(std::string_view bytes)> onBytes);
    ~CaptureReplay();
    CaptureReplay(const CaptureReplay&) = delete;
    CaptureReplay& operator=(const CaptureReplay&) = delete;

    // The first chunk's time is now.
    void start();

  private:
    using Clock = std::chrono::steady_clock;

    void deliverDue();
    Clock::time_point dueTime() const;

    Capture capture_;
    std::chrono::microseconds round_;
    std::function<void(std::string_view)> onBytes_;
    std::unique_ptr<QTimer> timer_;
    Clock::time_point roundBegan_;
    std::size_t next_ = 0;
};

}  // namespace velmora
