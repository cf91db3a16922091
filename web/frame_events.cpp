/*
 * Turns frame history into server-sent events. open() takes a subscriber place first, then each
 * next() asks the history for what follows the last numbers sent and advances both.
 */
#include "web/frame_events.h"

#include "service/frame_methods.h"

namespace velmora {

std::unique_ptr<FrameEventStream> FrameEventStream::open(const FrameHistory& history) {
    auto subscription = history.subscribe();
    if (!subscription) {
        return nullptr;
    }
    return std::make_unique<FrameEventStream>(std::move(subscription), history);
}

std::optional<std::string> FrameEventStream::next(Clock::time_point now) {
    const FrameHistory::Snapshot news = history_.since(lastChunk_, lastFrame_);
    if (!news.chunks.empty()) {
        lastChunk_ = news.chunks.back().number;
    }
    if (!news.frames.empty()) {
        lastFrame_ = news.frames.back().number;
    }
    // The first event comes at once, empty or not, so the page knows it is
    // connected.
    if (!started_ || !news.chunks.empty() || !news.frames.empty()) {
        started_ = true;
        lastWrite_ = now;
        // The dump is on one line, so one data field holds it, and the blank line ends the event.
        // Invalid UTF-8 is replaced, since dump() would otherwise throw.
        return "data: " +
               tramasJson(news).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n\n";
    }
    if (now - lastWrite_ >= kKeepAlive) {
        lastWrite_ = now;
        return std::string(": keep-alive\n\n");
    }
    // Empty text means nothing to send yet.
    return std::string();
}

}  // namespace velmora
