#include "common/weight_reading.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace velmora {

ReadingSubscription::~ReadingSubscription() {
    owner_.unsubscribe(descriptor_);
    ::close(descriptor_);
}

void ReadingSubscription::drain() const {
    eventfd_t ignored = 0;
    // Non-blocking: an empty descriptor just says there is nothing to drain.
    ::eventfd_read(descriptor_, &ignored);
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
            if (estado_ == WeighingStatus::InMotion) {
                ++framesInMotion_;
            }
        }
        ++frames_;
        arrivedAt_ = now;
    }
    announceChange();
}

void WeightReading::setLinkOpen(bool open) {
    {
        std::lock_guard guard(lock_);
        if (linkOpen_ == open) {
            return;
        }
        linkOpen_ = open;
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
    return {strPeso_, strUnidades_, tara_,     modo_,          estado_,
            frames_,  arrivedAt_,   linkOpen_, framesInMotion_};
}

std::uint64_t WeightReading::changeCount() const {
    std::lock_guard guard(changeLock_);
    return changes_;
}

bool WeightReading::waitForChange(std::uint64_t seen, ReadingClock::time_point until) const {
    std::unique_lock guard(changeLock_);
    changed_.wait_until(guard, until, [&] { return changes_ != seen || waitsClosed_; });
    return changes_ != seen && !waitsClosed_;
}

// Runs on the window thread for every frame: one counter step, one wake-up
// per waiting reader and one small write per subscriber, with no allocation.
void WeightReading::announceChange() {
    std::lock_guard guard(changeLock_);
    ++changes_;
    for (const int descriptor : subscribers_) {
        ::eventfd_write(descriptor, 1);
    }
    changed_.notify_all();
    if (changeHook_) {
        changeHook_();
    }
}

std::unique_ptr<ReadingSubscription> WeightReading::subscribe() {
    std::lock_guard guard(changeLock_);
    if (waitsClosed_ || subscribers_.size() >= kMaxSubscribers) {
        return nullptr;
    }
    subscribers_.reserve(kMaxSubscribers);
    const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0) {
        throw Error("EOSError", std::string("eventfd: ") + std::strerror(errno));
    }
    subscribers_.push_back(descriptor);
    try {
        return std::make_unique<ReadingSubscription>(ReadingSubscription::Key(), *this, descriptor);
    } catch (...) {
        subscribers_.pop_back();
        ::close(descriptor);
        throw;
    }
}

void WeightReading::unsubscribe(int descriptor) {
    std::lock_guard guard(changeLock_);
    std::erase(subscribers_, descriptor);
}

std::size_t WeightReading::subscriberCount() const {
    std::lock_guard guard(changeLock_);
    return subscribers_.size();
}

void WeightReading::closeWaits() {
    std::lock_guard guard(changeLock_);
    waitsClosed_ = true;
    for (const int descriptor : subscribers_) {
        ::eventfd_write(descriptor, 1);
    }
    changed_.notify_all();
}

void WeightReading::openWaits() {
    std::lock_guard guard(changeLock_);
    waitsClosed_ = false;
}

bool WeightReading::waitsClosed() const {
    std::lock_guard guard(changeLock_);
    return waitsClosed_;
}

void WeightReading::setChangeHook(std::function<void()> hook) {
    std::lock_guard guard(changeLock_);
    changeHook_ = std::move(hook);
}

std::optional<std::chrono::milliseconds> readingAge(const ReadingSnapshot& snapshot,
                                                    ReadingClock::time_point now) {
    if (!snapshot.arrivedAt) {
        return std::nullopt;
    }
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *snapshot.arrivedAt));
}

bool readingIsFresh(const ReadingSnapshot& snapshot, std::chrono::milliseconds staleAfter,
                    ReadingClock::time_point now) {
    const auto age = readingAge(snapshot, now);
    return age && *age <= staleAfter;
}

}  // namespace velmora
