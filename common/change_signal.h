#pragma once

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

    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    [[nodiscard]] std::unique_ptr<Listening> listen(Listener listener) const;
    void notify() const;

  private:
    mutable std::mutex lock_;
    mutable std::list<Listener> listeners_;
};

}  // namespace velmora
