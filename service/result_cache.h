#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "service/value.h"

namespace velmora {

// The results that result-cache mode keeps in a session: numbered items, each
// holding the parameter values of one or more commands, addressed by clients
// as item/command/parameter. Requests of one session may run at once, so it
// has its own lock.
class ResultCache {
  public:
    struct Item {
        std::vector<std::vector<Value>> commands;
    };

    // A client in result-cache mode that never deletes what it was given
    // must not grow the server without end: past this many items the oldest
    // goes.
    static constexpr std::size_t kCapacity = 64;

    // Stores an item under the next number (counted from 0) and returns it,
    // dropping the oldest item when the cache is full.
    std::size_t add(Item item);
    std::optional<Item> find(std::size_t number) const;
    bool remove(std::size_t number);
    std::size_t size() const;

  private:
    mutable std::mutex lock_;
    std::map<std::size_t, Item> items_;
    std::size_t nextNumber_ = 0;
};

}  // namespace velmora
