/*
 * Keeps the listeners in a std::list, whose iterators stay valid as others come and go, so each
 * handle erases exactly its own entry.
 */
#include "common/change_signal.h"

namespace velmora {

ChangeSignal::Listening::~Listening() {
    std::lock_guard guard(signal_.lock_);
    signal_.listeners_.erase(position_);
}

std::unique_ptr<ChangeSignal::Listening> ChangeSignal::listen(Listener listener) const {
    std::lock_guard guard(lock_);
    listeners_.push_back(std::move(listener));
    try {
        return std::make_unique<Listening>(*this, std::prev(listeners_.end()));
    } catch (...) {
        // Without a handle nothing would ever erase the entry; the lock is still held, so the last
        // one is ours.
        listeners_.pop_back();
        throw;
    }
}

void ChangeSignal::notify() const {
    std::lock_guard guard(lock_);
    for (const auto& listener : listeners_) {
        listener();
    }
}

}  // namespace velmora
