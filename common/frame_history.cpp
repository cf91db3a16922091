/*
 * Keeps chunks and frames in two bounded queues, each with its own running number, and hands out
 * copies of them. A writer changes its queue under lock_, releases it and only then notifies, so a
 * listener can read the history without deadlocking. Places for subscribers are counted under a
 * separate mutex. The two free functions at the end turn raw bytes into readable text.
 */
#include "common/frame_history.h"

#include <algorithm>
#include <array>

namespace velmora {

void FrameHistory::addChunk(std::string_view bytes, Clock::time_point at) {
    if (bytes.empty()) {
        return;
    }
    {
        std::lock_guard guard(lock_);
        // A chunk longer than the bound keeps its end: the bytes nearest to
        // now are the ones a frame is being made of.
        if (bytes.size() > kMaxChunkBytes) {
            // A chunk of 5000 bytes loses its first 904 and keeps 4096.
            bytes.remove_prefix(bytes.size() - kMaxChunkBytes);
        }
        // Numbers are not reused when old chunks go, so a reader can pass the last one it saw to
        // since().
        chunks_.push_back({++lastChunk_, at, std::string(bytes)});
        chunkBytes_ += bytes.size();
        // One large chunk can push out several small ones, hence the loop. The new chunk itself
        // stays, as its 4096 bytes at most fit the total: eight full chunks make exactly 32768,
        // and a ninth drops one.
        while (chunks_.size() > kMaxChunks || chunkBytes_ > kMaxChunkTotalBytes) {
            chunkBytes_ -= chunks_.front().bytes.size();
            chunks_.pop_front();
        }
    }
    changeSignal_.notify();
}

void FrameHistory::addFrame(std::string_view bytes, std::optional<FrameReading> reading,
                            std::string reason, Clock::time_point at) {
    {
        std::lock_guard guard(lock_);
        frames_.push_back({++lastFrame_, at, std::string(bytes.substr(0, kMaxFrameBytes)),
                           std::move(reading), std::move(reason)});
        // Frames come one at a time, so dropping one restores the bound.
        if (frames_.size() > kMaxFrames) {
            frames_.pop_front();
        }
    }
    changeSignal_.notify();
}

FrameHistory::Snapshot FrameHistory::snapshot() const {
    // Numbering starts at 1, so 0 lets everything through.
    return since(0, 0);
}

FrameHistory::Snapshot FrameHistory::since(std::uint64_t chunkNumber,
                                           std::uint64_t frameNumber) const {
    Snapshot snapshot;
    std::lock_guard guard(lock_);
    for (const Chunk& chunk : chunks_) {
        if (chunk.number > chunkNumber) {
            snapshot.chunks.push_back(chunk);
        }
    }
    for (const Frame& frame : frames_) {
        if (frame.number > frameNumber) {
            snapshot.frames.push_back(frame);
        }
    }
    return snapshot;
}

FrameHistory::Subscription::~Subscription() {
    // Gives the place back; the history must therefore outlive its subscriptions.
    std::lock_guard guard(owner_.subscriberLock_);
    --owner_.subscribers_;
}

std::unique_ptr<FrameHistory::Subscription> FrameHistory::subscribe() const {
    std::lock_guard guard(subscriberLock_);
    // The count can exceed the bound after setMaxSubscribers lowers it: those subscribed stay, and
    // new ones are refused until enough have left.
    if (subscribers_ >= maxSubscribers_) {
        return nullptr;
    }
    ++subscribers_;
    return std::make_unique<Subscription>(*this);
}

std::size_t FrameHistory::subscriberCount() const {
    std::lock_guard guard(subscriberLock_);
    return subscribers_;
}

void FrameHistory::setMaxSubscribers(std::size_t most) {
    std::lock_guard guard(subscriberLock_);
    maxSubscribers_ = std::max<std::size_t>(most, 1);
}

std::size_t FrameHistory::maxSubscribers() const {
    std::lock_guard guard(subscriberLock_);
    return maxSubscribers_;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string escapedFrame(std::string_view bytes) {
    static const std::array<const char*, 32> kNames{
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative, pass the test below and
        // index before the table.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32) {
            text += std::string("<") + kNames[byte] + ">";
        } else if (byte >= 127 || c == '<') {
            // DEL becomes <x7F> and '<' itself <x3C>.
            text += "<x";
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 0x0F];
            text += '>';
        } else {
            text.push_back(c);
        }
    }
    return text;
}

std::string hexBytes(std::string_view bytes) {
    static constexpr const char* kDigits = kHexDigits;
    std::string hex;
    hex.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!hex.empty()) {
            hex += ' ';
        }
        // The high half goes first: 0x4A gives 4, then 10, written "4A".
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

}  // namespace velmora
