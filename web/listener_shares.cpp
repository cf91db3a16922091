/*
 * Counts what each remote address holds of the listener's resources and refuses a take that would
 * pass the whole or the address's share. Places, body bytes, waiting calls and streams have
 * separate counters. Each successful take needs a give with the same address and amount, or the
 * share stays used up.
 */
#include "web/listener_shares.h"

#include <limits>

namespace velmora {

namespace {
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
}  // namespace

bool AddressShares::take(const std::string& address, std::size_t amount, std::size_t whole,
                         std::size_t share) {
    std::lock_guard guard(lock_);
    // Subtracting avoids the overflow that held_ + amount could have near kUnbounded; it needs
    // held_ to be no more than whole. With 100 in all and 70 held, 40 is refused.
    if (amount > whole - held_) {
        return false;
    }
    auto [entry, added] = byAddress_.try_emplace(address, 0);
    if (amount > share - entry->second) {
        if (added) {
            byAddress_.erase(entry);
        }
        return false;
    }
    entry->second += amount;
    held_ += amount;
    return true;
}

void AddressShares::give(const std::string& address, std::size_t amount) {
    if (amount == 0) {
        return;
    }
    std::lock_guard guard(lock_);
    const auto entry = byAddress_.find(address);
    if (entry == byAddress_.end()) {
        return;
    }
    // Giving back more than the address holds, say 5 of 3, takes off 3, so neither count wraps
    // below zero.
    const std::size_t given = std::min(amount, entry->second);
    held_ -= given;
    entry->second -= given;
    if (entry->second == 0) {
        byAddress_.erase(entry);
    }
}

std::size_t AddressShares::held() const {
    std::lock_guard guard(lock_);
    return held_;
}

std::size_t AddressShares::heldBy(const std::string& address) const {
    std::lock_guard guard(lock_);
    const auto entry = byAddress_.find(address);
    return entry == byAddress_.end() ? 0 : entry->second;
}

bool ListenerShares::takePlace(const std::string& address) {
    return places_.take(address, 1, kUnbounded, limits_.perAddress);
}

void ListenerShares::givePlace(const std::string& address) {
    places_.give(address, 1);
}

bool ListenerShares::takeBody(const std::string& address, std::size_t bytes) {
    // Zero bytes skip take(), which would leave an entry of 0 that give() with 0 never erases.
    return bytes == 0 ||
           bodies_.take(address, bytes, limits_.bodyBudget, addressShareOf(limits_.bodyBudget));
}

void ListenerShares::giveBody(const std::string& address, std::size_t bytes) {
    bodies_.give(address, bytes);
}

bool ListenerShares::takeWaitingCall(const std::string& address) {
    return waiting_.take(address, 1, limits_.waitingCalls, addressShareOf(limits_.waitingCalls));
}

void ListenerShares::giveWaitingCall(const std::string& address) {
    waiting_.give(address, 1);
}

bool ListenerShares::takeStream(const std::string& address, std::size_t places) {
    return streams_.take(address, 1, kUnbounded, addressShareOf(places));
}

void ListenerShares::giveStream(const std::string& address) {
    streams_.give(address, 1);
}

}  // namespace velmora
