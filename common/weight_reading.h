#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/change_signal.h"

namespace velmora {

// Gross or net, as the scale's frame said; unknown for formats that do not say.
enum class WeighingMode { Unknown, Gross, Net };

// What the scale's frame said about the weight. Formats that send no status
// leave it unknown: a reading is never taken for stable on a guess.
enum class WeighingStatus { Unknown, Stable, InMotion, Overload, BelowZero };

// Where the readings come from: the scale on its serial port, a scale on the
// network (tcp://), a capture played back (captura:), or the simulation
// that stands in for a scale (TEST), which sends as long as it runs.
enum class LinkKind { Serial, Network, Capture, Simulated };

using ReadingClock = std::chrono::steady_clock;

// Everything the web side may read, copied together.
struct ReadingSnapshot {
    std::string peso;      // strPeso: the weight text as displayed
    std::string unidades;  // strUnidades: the unit text
    std::string tara;      // the tare text

    WeighingMode modo = WeighingMode::Unknown;
    WeighingStatus estado = WeighingStatus::Unknown;
    // Readings recorded since the program started; 0 before the first.
    std::uint64_t frames = 0;
    // When the last reading was recorded; nothing before the first.
    std::optional<ReadingClock::time_point> arrivedAt;
    // Whether the serial link is open now.
    bool linkOpen = false;
    LinkKind linkKind = LinkKind::Serial;
    // Readings that said the scale was in motion, since the program started:
    // a reader that looks now and then knows whether the load moved meanwhile.
    std::uint64_t framesInMotion = 0;
    // The frame that gave the reading, as the decoder kept it (strDatos);
    // what a weighing's record keeps beside the figures.
    std::string trama{};
};

// What one frame (or one simulated step) gives the shared reading. A field
// left empty keeps what the reading holds.
struct ReadingUpdate {
    std::optional<std::string> peso;
    std::optional<std::string> unidades;
    std::optional<WeighingMode> modo;
    std::optional<WeighingStatus> estado;
    std::optional<std::string> trama{};
};

class WeightReading;

// One subscriber's place among the reading's subscribers, which are
// counted so that their number has a bound; changes reach a subscriber
// through changes(). Dropping it gives the place back.
class ReadingSubscription {
  public:
    // Only the reading makes subscriptions.
    class Key {
        friend class WeightReading;
        Key() = default;
    };
    ReadingSubscription(Key, WeightReading& owner) : owner_(owner) {}
    ~ReadingSubscription();
    ReadingSubscription(const ReadingSubscription&) = delete;
    ReadingSubscription& operator=(const ReadingSubscription&) = delete;

  private:
    WeightReading& owner_;
};

// The weight reading the main window keeps. The window thread writes it (the
// decoders, the test simulation, the tare command, the serial link's opening
// and closing); the web side reads it only through snapshot(), so a
// weight is never combined with the tare or the status of another moment.
//
// Readers that wait for a change (a call waiting for a stable weight, an
// event stream) hold no thread and never wait on the reading lock: changes
// are announced through the change signal, and whoever serves the waits
// ends them itself when it stops.
class FrameHistory;

class WeightReading {
  public:
    static constexpr std::size_t kDefaultMaxSubscribers = 1024;
    static constexpr std::chrono::milliseconds kDefaultStaleAfter{5000};

    WeightReading();
    ~WeightReading();
    WeightReading(const WeightReading&) = delete;
    WeightReading& operator=(const WeightReading&) = delete;

    // Window thread only: what the last frame said beside the weight and
    // unit, stored from each reading.
    std::string strDatos;
    std::string strEstado;
    std::string strModo;
    std::string strSigno;

    // Assignments of the shared texts, each under the reading lock.
    void setPeso(std::string value);
    void setUnidades(std::string value);
    void setTara(std::string value);

    // One reading from the scale (or the simulation): its fields, its
    // arrival time and the frame count change under one hold of the lock.
    void record(const ReadingUpdate& update);
    // The serial link opened or closed.
    void setLinkOpen(bool open);
    // The readings now come from the port or from the simulation.
    void setLinkKind(LinkKind kind);

    // Reads for the window thread, which is the only writer.
    std::string peso() const;
    std::string unidades() const;
    std::string tara() const;

    // Any thread: copies the shared fields under one hold of the lock.
    ReadingSnapshot snapshot() const;

    // How old a reading may be and still count as current.
    void setStaleAfter(std::chrono::milliseconds limit) { staleAfterMs_ = limit.count(); }
    std::chrono::milliseconds staleAfter() const {
        return std::chrono::milliseconds(staleAfterMs_.load());
    }

    // Notified after every change of the shared fields, on the thread that
    // made it: how waiters that hold no thread learn that they may have
    // something new.
    const ChangeSignal& changes() const { return changeSignal_; }
    // Calls waiting for a change (a stable weight), each counted by a
    // ChangeSignal::Waiter on changes().
    std::size_t waiterCount() const { return changeSignal_.waiterCount(); }

    // A new subscriber, or null when as many as the bound are subscribed
    // already.
    std::unique_ptr<ReadingSubscription> subscribe();
    std::size_t subscriberCount() const;
    // The bound on subscribers (at least 1); kDefaultMaxSubscribers until
    // set. Places already taken are kept.
    void setMaxSubscribers(std::size_t most);
    std::size_t maxSubscribers() const;

    // One listener of changes() that the reading keeps, for a reader with a
    // thread and an event loop of its own (the fleet publisher): called as
    // changes() is notified, so it must return at once and must not call the
    // reading. An empty hook removes it; once that call returns, the old hook
    // is not running and will not run.
    void setChangeHook(std::function<void()> hook);

    // The frames and chunks the scale sent lately, with what each frame gave
    // (common/frame_history.h): written where frames are cut, beside the
    // reading they give, and read by the same readers, under a lock of its own.
    FrameHistory& frames() { return *frameHistory_; }
    const FrameHistory& frames() const { return *frameHistory_; }

  private:
    friend class ReadingSubscription;
    void announceChange();
    void unsubscribe();

    mutable std::mutex lock_;
    std::string strPeso_;
    std::string strUnidades_;
    std::string tara_;
    WeighingMode modo_ = WeighingMode::Unknown;
    WeighingStatus estado_ = WeighingStatus::Unknown;
    std::uint64_t frames_ = 0;
    std::optional<ReadingClock::time_point> arrivedAt_;
    bool linkOpen_ = false;
    LinkKind linkKind_ = LinkKind::Serial;
    std::uint64_t framesInMotion_ = 0;
    std::string trama_;

    std::atomic<std::int64_t> staleAfterMs_{kDefaultStaleAfter.count()};

    // Guards the subscriber count and bound; never taken together with lock_.
    mutable std::mutex subscriberLock_;
    std::size_t subscribers_ = 0;
    std::size_t maxSubscribers_ = kDefaultMaxSubscribers;
    ChangeSignal changeSignal_;
    std::mutex hookLock_;
    std::unique_ptr<ChangeSignal::Listening> changeHook_;
    const std::unique_ptr<FrameHistory> frameHistory_;
};

// The age of a snapshot's reading at `now`; nothing before the first reading.
std::optional<std::chrono::milliseconds> readingAge(const ReadingSnapshot& snapshot,
                                                    ReadingClock::time_point now);

// Whether the snapshot's reading is no older than `staleAfter` at `now`.
bool readingIsFresh(const ReadingSnapshot& snapshot, std::chrono::milliseconds staleAfter,
                    ReadingClock::time_point now);

}  // namespace velmora
