#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/connection.h"

namespace velmora {

// What the reception needs from the connection threads it works for, which
// keep the limits and serve what it has received. Each call may take the
// threads' lock; none is made with the reception's lock held.
class ReceptionDesk {
  public:
    virtual ~ReceptionDesk() = default;
    // Holds a place for one connection about to be accepted; false at the
    // total (or when stopping), and nothing is accepted until
    // roomAgain().
    virtual bool holdPlace() = 0;
    // Gives back a place held for an accept that found nobody.
    virtual void releasePlace() = 0;
    // Counts the accepted connection in the place held for it; false when
    // it is refused (beyond its address's share, or stopping), and the
    // caller closes it.
    virtual bool admit(const ConnectionEnds& ends) = 0;
    // An admitted connection that ended before its request arrived; its
    // socket is closed.
    virtual void ended(const std::string& remoteAddress) = 0;
};

// The listening sockets and every connection in the phases in which only
// the client has something to do (the TLS handshake and the arrival of the
// request's first bytes), all on one epoll descriptor that every connection
// thread waits on. A thread that takes an event does what it calls for
// without blocking: it accepts, or moves one connection on, and when that
// connection's request has arrived it serves it itself, so no connection is
// handed from one thread to another. No thread is held by a client that is
// slow to speak, and each phase keeps its deadline.
class Reception {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Turn {
        // An event was handled (and perhaps a connection received).
        Done,
        // Nothing happened within the time given.
        Idle,
        // stop() was called: the thread should end.
        Stopping,
    };

    // `listening`: listening, non-blocking sockets with the port of each;
    // they stay the caller's. Throws Error when the descriptors the
    // reception needs cannot be made.
    Reception(ReceptionDesk& desk, const ConnectionSettings& settings, std::vector<int> listening,
              std::vector<std::uint16_t> ports);
    // Closes whatever is still in reception, without telling the desk.
    ~Reception();
    Reception(const Reception&) = delete;
    Reception& operator=(const Reception&) = delete;

    // Begins to accept.
    void open();
    // Waits up to `most` for one event and handles it. When a connection's
    // request has arrived, it is given in `received`, for the caller to
    // serve.
    Turn take(std::chrono::milliseconds most, std::unique_ptr<Connection>& received);
    // There may be room again: accepting goes on if it stopped at the
    // total. Any thread may call it.
    void roomAgain();
    // Makes every take() return Stopping from now on, at once.
    void stop();
    // Once no thread takes any more: closes every connection still in
    // reception, telling the desk of each.
    void closeAll();

  private:
    struct Guest {
        std::unique_ptr<Connection> connection;
        Clock::time_point deadline;
    };

    // Which listening socket `descriptor` is, if it is one.
    std::optional<std::size_t> listeningIndex(int descriptor) const;
    void armListening();
    void acceptFrom(std::size_t index);
    void welcome(int socket, ConnectionEnds ends);
    void advance(int socket, std::unique_ptr<Connection>& received);
    // Lists the connection as waiting for `events` on its socket, until its
    // deadline; false (the connection still the caller's) when it cannot be.
    bool wait(int socket, std::unique_ptr<Connection>& connection, int operation,
              std::uint32_t events);
    void expireOverdue();
    void armTimer(std::unique_lock<std::mutex>& guard);
    void dismiss(std::unique_ptr<Connection> connection);

    ReceptionDesk& desk_;
    const ConnectionSettings settings_;
    const std::vector<int> listening_;
    const std::vector<std::uint16_t> ports_;
    int epoll_ = -1;
    // Readable from stop() on, and never read: it wakes every waiting
    // thread.
    int stopSignal_ = -1;
    // Due at the earliest deadline (or at the end of a pause in accepting).
    int timer_ = -1;
    std::atomic<bool> stopping_{false};

    std::mutex lock_;
    // Connections waiting for their client. One being moved on is out of
    // this table, in the hands of the thread that moves it.
    std::unordered_map<int, Guest> guests_;
    std::set<std::pair<Clock::time_point, int>> deadlines_;
    // When the timer is set to go off next; max when it is not set.
    Clock::time_point timerAt_ = Clock::time_point::max();
    // Accepting paused after a shortage of descriptors or memory, until
    // then.
    Clock::time_point pausedUntil_ = Clock::time_point::min();
};

}  // namespace velmora
