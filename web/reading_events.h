#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/weight_reading.h"
#include "web/response_stream.h"

namespace velmora {

// The reading as a text/event-stream: one event carrying the reading object
// (as TLecturaBascula.DameLectura answers it) at the start and whenever the
// weight, the unit, the tare, the mode, the status, the link or the
// reading's currency changes; a keep-alive comment after kKeepAlive without
// an event. It ends when the reading's waits are closed, and with the
// connection that carries it (the listener stops, the client leaves). It
// holds one of the reading's subscriber places while it lives.
class ReadingEventStream : public ResponseStream {
  public:
    static constexpr std::chrono::milliseconds kKeepAlive{15000};
    static constexpr const char* kKeepAliveComment = ": keep-alive\n\n";

    // Null when the reading has all the subscribers it takes. The stream
    // never ends by itself: the client or the listener's Stop ends it.
    static std::unique_ptr<ReadingEventStream> open(WeightReading& reading);

    ReadingEventStream(std::unique_ptr<ReadingSubscription> subscription,
                       const WeightReading& reading)
        : subscription_(std::move(subscription)), reading_(reading) {}

    const ChangeSignal& changes() const override { return reading_.changes(); }
    std::optional<std::string> next(Clock::time_point now) override;
    Clock::time_point askAgainBy() const override { return nextCheck_; }
    std::size_t placesInAll() const override { return reading_.maxSubscribers(); }

  private:
    // What a change is made of: the event is sent when any of it differs.
    struct Shown {
        std::string peso;
        std::string unidades;
        std::string tara;
        WeighingMode modo = WeighingMode::Unknown;
        WeighingStatus estado = WeighingStatus::Unknown;
        bool linkOpen = false;
        LinkKind linkKind = LinkKind::Serial;
        bool fresh = false;
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    std::unique_ptr<ReadingSubscription> subscription_;
    const WeightReading& reading_;
    std::optional<Shown> shown_;
    Clock::time_point lastWrite_{};
    Clock::time_point nextCheck_{};
};

}  // namespace velmora
