/*
 * Keeps the current weight reading and tells listeners when it changes. Writers change the fields
 * under lock_, release it and then notify changeSignal_, so a listener is not called with that
 * lock held. Readers take copies under the same lock, and snapshot() copies the whole set at one
 * moment. The subscriber count and the change hook have locks of their own. The free functions at
 * the end judge a snapshot's age without touching the reading.
 */
#include "common/weight_reading.h"

#include <algorithm>

#include "common/frame_history.h"

namespace velmora {

// The owner is held by reference, so the reading must outlive its subscriptions.
ReadingSubscription::~ReadingSubscription() {
    owner_.unsubscribe();
}

void WeightReading::setPeso(std::string value) {
    {
        std::lock_guard guard(lock_);
        strPeso_ = std::move(value);
    }
    announceChange();
}

void WeightReading::setUnidades(std::string value) {
    {
        std::lock_guard guard(lock_);
        strUnidades_ = std::move(value);
    }
    announceChange();
}

void WeightReading::setTara(std::string value) {
    {
        std::lock_guard guard(lock_);
        tara_ = std::move(value);
    }
    announceChange();
}

WeightReading::WeightReading() : frameHistory_(std::make_unique<FrameHistory>()) {}

WeightReading::~WeightReading() = default;

void WeightReading::record(const ReadingUpdate& update) {
    const auto now = ReadingClock::now();
    {
        std::lock_guard guard(lock_);
        if (update.peso) {
            strPeso_ = *update.peso;
        }
        if (update.unidades) {
            strUnidades_ = *update.unidades;
        }
        if (update.modo) {
            modo_ = *update.modo;
        }
        if (update.estado) {
            estado_ = *update.estado;
            // Counts updates that carry the status, not time spent moving: an update without
            // estado leaves InMotion standing but adds nothing here.
            if (estado_ == WeighingStatus::InMotion) {
                ++framesInMotion_;
            }
        }
        if (update.trama) {
            trama_ = *update.trama;
        }
        ++frames_;
        arrivedAt_ = now;
    }
    announceChange();
}

void WeightReading::setLinkOpen(bool open) {
    {
        std::lock_guard guard(lock_);
        // Setting the same state again announces nothing, so waiters are not woken for no change.
        if (linkOpen_ == open) {
            return;
        }
        linkOpen_ = open;
    }
    announceChange();
}

void WeightReading::setLinkKind(LinkKind kind) {
    {
        std::lock_guard guard(lock_);
        if (linkKind_ == kind) {
            return;
        }
        linkKind_ = kind;
    }
    announceChange();
}

std::string WeightReading::peso() const {
    std::lock_guard guard(lock_);
    return strPeso_;
}

std::string WeightReading::unidades() const {
    std::lock_guard guard(lock_);
    return strUnidades_;
}

std::string WeightReading::tara() const {
    std::lock_guard guard(lock_);
    return tara_;
}

ReadingSnapshot WeightReading::snapshot() const {
    std::lock_guard guard(lock_);
    return {strPeso_,   strUnidades_, tara_,     modo_,           estado_, frames_,
            arrivedAt_, linkOpen_,    linkKind_, framesInMotion_, trama_};
}

// Runs on the window thread for every frame: one call per listener of
// changes(), whatever the number of subscribers and waiting calls.
void WeightReading::announceChange() {
    changeSignal_.notify();
}

std::unique_ptr<ReadingSubscription> WeightReading::subscribe() {
    std::lock_guard guard(subscriberLock_);
    if (subscribers_ >= maxSubscribers_) {
        return nullptr;
    }
    // Made before the count goes up: if the allocation throws, no place is lost.
    auto subscription = std::make_unique<ReadingSubscription>(ReadingSubscription::Key(), *this);
    ++subscribers_;
    return subscription;
}

void WeightReading::unsubscribe() {
    std::lock_guard guard(subscriberLock_);
    --subscribers_;
}

std::size_t WeightReading::subscriberCount() const {
    std::lock_guard guard(subscriberLock_);
    return subscribers_;
}

void WeightReading::setMaxSubscribers(std::size_t most) {
    std::lock_guard guard(subscriberLock_);
    // A bound of 0 becomes 1. Lowering it below the present count drops nobody; subscribe()
    // returns null until enough places are given back.
    maxSubscribers_ = std::max<std::size_t>(most, 1);
}

std::size_t WeightReading::maxSubscribers() const {
    std::lock_guard guard(subscriberLock_);
    return maxSubscribers_;
}

void WeightReading::setChangeHook(std::function<void()> hook) {
    std::lock_guard guard(hookLock_);
    changeHook_.reset();  // waits for a call of the old hook under way
    if (hook) {
        changeHook_ = changeSignal_.listen(std::move(hook));
    }
}

std::optional<std::chrono::milliseconds> readingAge(const ReadingSnapshot& snapshot,
                                                    ReadingClock::time_point now) {
    if (!snapshot.arrivedAt) {
        return std::nullopt;
    }
    // A reading recorded after the caller took `now` would have a negative age; it counts as 0 ms.
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *snapshot.arrivedAt));
}

bool readingIsFresh(const ReadingSnapshot& snapshot, std::chrono::milliseconds staleAfter,
                    ReadingClock::time_point now) {
    const auto age = readingAge(snapshot, now);
    // The limit itself is still fresh: with 5000 ms, an age of 5000 passes and 5001 does not.
    // Without a first reading there is no age and the answer is false.
    return age && *age <= staleAfter;
}

}  // namespace velmora
