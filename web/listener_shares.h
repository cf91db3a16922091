#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/https_listener.h"

namespace velmora {

// No address holds more than a quarter of what the listener has to give (at
// least one), so that a single host cannot starve every other: the rule the
// REST sessions follow too.
constexpr std::size_t addressShareOf(std::size_t whole) {
    return whole / 4 > 0 ? whole / 4 : 1;
}

// Amounts held per address out of one whole: a taker gets its amount only
// while both the whole and its address's part stay within their bounds.
class AddressShares {
  public:
    bool take(const std::string& address, std::size_t amount, std::size_t whole, std::size_t share);
    void give(const std::string& address, std::size_t amount);
    std::size_t held() const;
    std::size_t heldBy(const std::string& address) const;

  private:
    mutable std::mutex lock_;
    std::size_t held_ = 0;
    std::unordered_map<std::string, std::size_t> byAddress_;
};

// What one activation's connections hold of the listener: their places per
// address, the bytes of request bodies in flight, the calls that wait and the
// places of event-stream subscribers. Each is taken before it is used and
// given back by whoever took it.
class ListenerShares {
  public:
    explicit ListenerShares(const ConnectionLimits& limits) : limits_(limits) {}

    // Places: the total is kept by the acceptor, which reserves a place
    // before it accepts; this is each address's part of it.
    bool takePlace(const std::string& address);
    void givePlace(const std::string& address);

    // Request bodies are held (by their declared size, or chunk by chunk)
    // from their header until the web module is done with them.
    bool takeBody(const std::string& address, std::size_t bytes);
    void giveBody(const std::string& address, std::size_t bytes);
    std::size_t bodyBytesHeld() const { return bodies_.held(); }

    // Calls whose answer waits on the I/O threads.
    bool takeWaitingCall(const std::string& address);
    void giveWaitingCall(const std::string& address);
    std::size_t waitingCalls() const { return waiting_.held(); }

    // Event streams: their total is bounded by what they stream (the
    // reading's subscriber places, `places`); an address gets a quarter.
    bool takeStream(const std::string& address, std::size_t places);
    void giveStream(const std::string& address);

  private:
    const ConnectionLimits limits_;
    AddressShares places_;
    AddressShares bodies_;
    AddressShares waiting_;
    AddressShares streams_;
};

}  // namespace velmora
