/*
 * Turns successive looks at the weight reading into event-stream text: each call to next()
 * compares a new snapshot with what was last sent, picks an event, a keep-alive comment or
 * nothing, and sets the time of the next look.
 */
#include "web/reading_events.h"

#include <algorithm>

#include "common/number_text.h"
#include "service/lectura_bascula.h"

namespace velmora {

std::unique_ptr<ReadingEventStream> ReadingEventStream::open(WeightReading& reading) {
    auto subscription = reading.subscribe();
    if (!subscription) {
        return nullptr;
    }
    return std::make_unique<ReadingEventStream>(std::move(subscription), reading);
}

std::optional<std::string> ReadingEventStream::next(Clock::time_point now) {
    const ReadingSnapshot snapshot = reading_.snapshot();
    const auto staleAfter = reading_.staleAfter();
    const bool fresh = readingIsFresh(snapshot, staleAfter, now);
    Shown current{snapshot.peso,   snapshot.unidades, snapshot.tara,     snapshot.modo,
                  snapshot.estado, snapshot.linkOpen, snapshot.linkKind, fresh};

    std::string piece;
    // shown_ is empty before the first call, so that call sends an event.
    if (shown_ != current) {
        const auto object = lecturaJson(snapshot, staleAfter, now, decimalSeparator());
        // The indent of -1 keeps the JSON on one line, as a single "data:" field needs; invalid
        // UTF-8 is replaced instead of making dump throw.
        piece = "data: " + object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n\n";
        shown_ = std::move(current);
        lastWrite_ = now;
    } else if (now - lastWrite_ >= kKeepAlive) {
        piece = kKeepAliveComment;
        lastWrite_ = now;
    }

    // A current reading turns stale with no frame to tell us: look again
    // just after that moment.
    nextCheck_ = lastWrite_ + kKeepAlive;
    if (fresh && snapshot.arrivedAt) {
        nextCheck_ =
            std::min(nextCheck_, *snapshot.arrivedAt + staleAfter + std::chrono::milliseconds(1));
    }
    // Empty when there is nothing to write this time.
    return piece;
}

}  // namespace velmora
