#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora {

// Connections that have sent their answer and our closing notice, and wait
// for the client to close its side before we close ours, so that nothing
// it still sends turns our close into a reset that could cost it the
// answer. One thread watches all of them on one epoll descriptor: a
// connection thread is free for the next client as soon as its answer is
// out, and under load one wake-up closes many sockets.
class LingeringCloses {
  public:
    // Told, on the watching thread or in stop(), each time a socket that
    // was handed over is closed.
    using Closed = std::function<void(const std::string& remoteAddress)>;

    // Each socket waits `most` at the longest. Throws Error when the
    // descriptors it needs cannot be made.
    LingeringCloses(std::chrono::milliseconds most, Closed closed);
    // Closes whatever still waits.
    ~LingeringCloses();
    LingeringCloses(const LingeringCloses&) = delete;
    LingeringCloses& operator=(const LingeringCloses&) = delete;

    // Starts the watching thread. Throws Error when it cannot be made.
    void start();

    // Takes `socket` over: it is closed once the client has closed or said
    // anything more, at the time limit, or at stop(). False when it cannot
    // be watched (stopped, or out of memory); the socket is then still the
    // caller's.
    bool add(int socket, const std::string& remoteAddress);

    // Closes every socket that still waits, at once, and ends the thread.
    void stop();

    // Sockets that wait now.
    std::size_t size() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::string remoteAddress;
        std::uint64_t serial;
    };
    struct Due {
        Clock::time_point at;
        int socket;
        std::uint64_t serial;
    };

    struct Finished {
        int socket;
        std::string remoteAddress;
        bool clientSpoke;
    };
    static constexpr std::size_t kEventsPerRound = 64;

    void wake();
    void watch() noexcept;
    int millisecondsToNextDeadline(Clock::time_point now) const;
    void closeAndTell(int socket, const std::string& remoteAddress) noexcept;

    const std::chrono::milliseconds most_;
    const Closed closed_;
    int epoll_ = -1;
    int wakeSignal_ = -1;
    std::thread thread_;

    mutable std::mutex lock_;
    bool stopping_ = false;
    std::uint64_t nextSerial_ = 0;
    std::unordered_map<int, Waiting> waiting_;
    // Deadlines in the order they were set; every socket waits the same
    // time, so the earliest is always at the front. Entries of sockets
    // closed earlier stay until they come due and are skipped then.
    std::deque<Due> deadlines_;
    // The sockets one round closes; the watching thread's own.
    std::vector<Finished> finished_;
};

}  // namespace velmora
