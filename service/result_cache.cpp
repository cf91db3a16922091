#include "service/result_cache.h"

namespace velmora {

std::size_t ResultCache::add(Item item) {
    std::lock_guard guard(lock_);
    while (items_.size() >= kCapacity) {
        items_.erase(items_.begin());
    }
    const std::size_t number = nextNumber_++;
    items_.emplace(number, std::move(item));
    return number;
}

std::optional<ResultCache::Item> ResultCache::find(std::size_t number) const {
    std::lock_guard guard(lock_);
    const auto found = items_.find(number);
    if (found == items_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool ResultCache::remove(std::size_t number) {
    std::lock_guard guard(lock_);
    return items_.erase(number) > 0;
}

std::size_t ResultCache::size() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

}  // namespace velmora
