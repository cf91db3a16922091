#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/change_signal.h"
#include "common/weight_reading.h"

namespace velmora {

// What the scale sent lately, for whoever commissions it: the raw chunks as
// the link received them and the frames the framer cut from them, each with
// the reading it gave or the reason it gave none.
//
// The window thread writes it (where chunks arrive and frames are cut); REST
// workers and the listener's I/O threads read it through snapshot(), under
// its own lock, which is never held together with the reading's. Everything
// in it has a bound in count and in bytes, whatever the scale sends.
class FrameHistory {
  public:
    static constexpr std::size_t kMaxFrames = 50;
    // A frame is bounded by its framer's buffer; a longer one (no framer cuts
    // one) keeps its first kMaxFrameBytes.
    static constexpr std::size_t kMaxFrameBytes = 4096;
    static constexpr std::size_t kMaxChunks = 200;
    static constexpr std::size_t kMaxChunkBytes = 4096;
    // All chunks together; the oldest go first.
    static constexpr std::size_t kMaxChunkTotalBytes = 32 * 1024;
    static constexpr std::size_t kDefaultMaxSubscribers = 16;

    using Clock = std::chrono::system_clock;

    struct Chunk {
        std::uint64_t number = 0;  // counts from 1 over the whole run
        Clock::time_point at;
        std::string bytes;  // one char per byte
    };

    // What a frame read, for those who show it.
    struct FrameReading {
        std::string peso;
        std::optional<std::string> unidad;  // nothing: the frame named none
        WeighingMode modo = WeighingMode::Unknown;
        WeighingStatus estado = WeighingStatus::Unknown;
    };

    struct Frame {
        std::uint64_t number = 0;  // counts from 1 over the whole run
        Clock::time_point at;
        std::string bytes;  // one char per byte
        std::optional<FrameReading> reading;
        std::string reason;  // why it gave none; empty with a reading
    };

    struct Snapshot {
        std::vector<Chunk> chunks;  // oldest first
        std::vector<Frame> frames;  // oldest first
    };

    FrameHistory() = default;
    FrameHistory(const FrameHistory&) = delete;
    FrameHistory& operator=(const FrameHistory&) = delete;

    // Window thread: a chunk the link received; a cut frame and what it gave.
    void addChunk(std::string_view bytes, Clock::time_point at = Clock::now());
    void addFrame(std::string_view bytes, std::optional<FrameReading> reading, std::string reason,
                  Clock::time_point at = Clock::now());

    // Any thread: a copy of what is kept, taken under one hold of the lock.
    Snapshot snapshot() const;
    // Only what came after the chunk and frame numbers given (0: everything
    // kept), for a stream that has shown what came before.
    Snapshot since(std::uint64_t chunkNumber, std::uint64_t frameNumber) const;

    // Notified after every chunk and frame, on the window thread.
    const ChangeSignal& changes() const { return changeSignal_; }

    // Watchers of the history (the /tramas page's stream) have a bound of
    // their own, apart from the reading's: a subscription is one place.
    class Subscription {
      public:
        explicit Subscription(const FrameHistory& owner) : owner_(owner) {}
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

      private:
        const FrameHistory& owner_;
    };
    // A new place, or null when as many as the bound are taken.
    std::unique_ptr<Subscription> subscribe() const;
    std::size_t subscriberCount() const;
    // At least 1; kDefaultMaxSubscribers until set.
    void setMaxSubscribers(std::size_t most);
    std::size_t maxSubscribers() const;

  private:
    mutable std::mutex lock_;
    std::deque<Chunk> chunks_;
    std::size_t chunkBytes_ = 0;
    std::deque<Frame> frames_;
    std::uint64_t lastChunk_ = 0;
    std::uint64_t lastFrame_ = 0;

    mutable std::mutex subscriberLock_;
    mutable std::size_t subscribers_ = 0;
    std::size_t maxSubscribers_ = kDefaultMaxSubscribers;
    ChangeSignal changeSignal_;
};

// A frame as a line of text: printable ASCII as it is, every other byte as
// <CR>, <LF>, <STX>... or <xHH> ('<' too, so the text cannot be mistaken).
std::string escapedFrame(std::string_view bytes);

// Bytes as hexadecimal pairs separated by blanks ("02 41 0D").
std::string hexBytes(std::string_view bytes);

}  // namespace velmora
