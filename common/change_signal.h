#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace velmora {

// Tells whoever listens that something has changed, so that a waiter can
// look again instead of holding a thread to watch. A listener runs on the
// thread that notifies, under the signal's lock: it must be quick (hand the
// work to a thread of its own) and must neither listen nor stop listening
// from inside.
class ChangeSignal {
  public:
    using Listener = std::function<void()>;

    // Ends the listening it stands for when dropped; after that the
    // listener is never called again. The signal must outlive it.
    class Listening {
      public:
        Listening(const ChangeSignal& signal, std::list<Listener>::iterator position)
            : signal_(signal), position_(position) {}
        ~Listening();
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

      private:
        const ChangeSignal& signal_;
        const std::list<Listener>::iterator position_;
    };

    // Counts one call that waits for a change for as long as it lives, so
    // that whoever must know that a call has begun to wait (a test, before
    // it ends the wait) can see it instead of guessing how long it takes.
    class Waiter {
      public:
        explicit Waiter(const ChangeSignal& signal) : signal_(signal) { ++signal_.waiters_; }
        ~Waiter() { --signal_.waiters_; }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

      private:
        const ChangeSignal& signal_;
    };

    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    [[nodiscard]] std::unique_ptr<Listening> listen(Listener listener) const;
    void notify() const;
    // How many Waiters live.
    std::size_t waiterCount() const { return waiters_; }

  private:
    mutable std::mutex lock_;
    mutable std::list<Listener> listeners_;
    mutable std::atomic<std::size_t> waiters_{0};
};

}  // namespace velmora
