#include "scale/capture_replay.h"

#include <QTimer>
#include <algorithm>
#include <iostream>

namespace velmora {

CaptureReplay::CaptureReplay(Capture capture, std::function<void(std::string_view)> onBytes)
    : capture_(std::move(capture)),
      round_(std::max<std::chrono::microseconds>(
          {capture_.length, capture_.chunks.back().at, kShortestRound})),
      onBytes_(std::move(onBytes)),
      timer_(std::make_unique<QTimer>()) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { deliverDue(); });
}

CaptureReplay::~CaptureReplay() = default;

void CaptureReplay::start() {
    // Times are counted from the first chunk, so a recording that began
    // with a quiet second plays its first frame at once.
    roundBegan_ = Clock::now() - capture_.chunks.front().at;
    next_ = 0;
    // From the event loop, not from inside the Open that starts it.
    timer_->start(0);
}

CaptureReplay::Clock::time_point CaptureReplay::dueTime() const {
    return roundBegan_ + capture_.chunks[next_].at;
}

void CaptureReplay::deliverDue() {
    const auto now = Clock::now();
    // Fallen more than a round behind (the window thread was held up): go
    // on from now rather than pour out the backlog in one go.
    if (now - dueTime() > round_) {
        roundBegan_ = now - capture_.chunks[next_].at;
    }
    // A capture of many chunks at one time is handed over a part at a time,
    // so the window thread handles its other events in between.
    for (int handed = 0; handed < kMostChunksAtOnce && dueTime() <= now; ++handed) {
        const std::string& bytes = capture_.chunks[next_].bytes;
        try {
            onBytes_(bytes);
        } catch (const std::exception& error) {
            std::cerr << "EComPort: " << error.what() << std::endl;
        }
        if (++next_ == capture_.chunks.size()) {
            next_ = 0;
            roundBegan_ += round_;
        }
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(dueTime() - now);
    timer_->start(std::max(wait, std::chrono::milliseconds(0)));
}

}  // namespace velmora
