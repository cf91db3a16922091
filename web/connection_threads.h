#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/connection.h"
#include "web/lingering_closes.h"

namespace velmora {

// How many connections are served at once, in all and from one remote
// address. Connections beyond the total wait in the listen queue; one beyond
// an address's share is closed at once, so that no single host can take
// every slot.
struct ConnectionLimits {
    std::size_t total = 4096;
    std::size_t perAddress = 1024;
};

// The limits that the open-file limit `openFiles` leaves room for: some
// descriptors stay for the log, the settings, the serial port, the
// listening sockets and the TLS library, and every connection may hold a
// static file open beside its socket. At most 4096 in all; one address gets
// a quarter.
ConnectionLimits connectionLimitsFor(std::size_t openFiles);

// The connection threads of one activation, which accept the connections
// they serve: one idle thread at a time (the leader) waits on the listening
// sockets, and a thread that has just finished a connection first takes the
// next one that is waiting, if any. Nothing is handed from one thread to
// another; when the leader takes a connection, an idle thread, or a new one,
// leads in its place. Connections are served up to the limits above; at the
// total, new ones wait in the listen queue. A thread that has found nothing
// to do for a while ends, because starting a thread costs more than serving
// a small request but an idle one should not stay forever; so a busy
// listener keeps about as many threads as it serves connections at once,
// and an idle one winds down to the leader. A waiting thread holds no
// descriptor. A connection whose answer is out waits for its client to
// close on the lingering-close thread, not on its own.
class ConnectionThreads {
  public:
    // `listeningSockets`: listening, non-blocking sockets; they stay the
    // caller's, who closes them after shutDown().
    ConnectionThreads(ConnectionSettings settings, std::vector<int> listeningSockets,
                      ConnectionLimits limits = {},
                      std::chrono::milliseconds idleLifetime = std::chrono::seconds(60));
    // Aborts every connection and waits for every thread.
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Starts the first thread, which accepts. Throws Error when it cannot be
    // made.
    void startAccepting();

    // Stops accepting, shuts down the socket of every open connection, and
    // waits until every thread has ended. Nothing is accepted afterwards.
    void shutDown();

    // Threads that exist now, serving or waiting.
    std::size_t threadCount() const;
    // Connections accepted and not yet ended.
    std::size_t connectionCount() const;
    const ConnectionLimits& limits() const { return limits_; }

  private:
    struct Worker;
    struct Accepted {
        int nativeSocket;
        ConnectionEnds ends;
    };
    enum class Take { Taken, Nothing, Shortage };

    void work(Worker& worker) noexcept;
    std::optional<Accepted> lead(std::unique_lock<std::mutex>& guard);
    std::optional<Accepted> takeWaiting(std::unique_lock<std::mutex>& guard, Take& outcome);
    bool admit(Accepted& accepted);
    void serve(std::unique_lock<std::mutex>& guard, Worker& worker, const Accepted& accepted);
    void handTheLeadOn(std::unique_lock<std::mutex>& guard);
    bool addWorker(std::unique_lock<std::mutex>& guard);
    // Waits until a listening socket has a client (or only `most`, when not
    // negative, watching nothing but the stop signal); which one, looking
    // from `first` on.
    std::optional<std::size_t> waitForListeningSockets(std::size_t first,
                                                       std::chrono::milliseconds most) const;
    bool lingerUntilTheClientCloses(int socket, const std::string& remoteAddress);
    void finished(const std::string& remoteAddress);
    bool hasRoom() const;
    void retire(std::unique_lock<std::mutex>& guard, Worker& worker);
    void joinRetired(std::unique_lock<std::mutex>& guard);

    const ConnectionSettings settings_;
    const std::vector<int> listening_;
    // The port of each listening socket, which is every accepted
    // connection's local port.
    std::vector<std::uint16_t> listeningPorts_;
    const ConnectionLimits limits_;
    const std::chrono::milliseconds idleLifetime_;
    // Readable once shutDown() has begun, so that a leader waiting on the
    // listening sockets wakes at once.
    int stopSignal_ = -1;

    mutable std::mutex lock_;
    std::condition_variable followersWake_;
    std::condition_variable roomWake_;
    bool shuttingDown_ = false;
    bool hasLeader_ = false;
    bool leaderWaitsForRoom_ = false;
    std::size_t followers_ = 0;
    std::size_t connections_ = 0;
    // Slots held by threads that are accepting right now, so that
    // concurrent accepts never go beyond the total.
    std::size_t reserved_ = 0;
    std::size_t nextListening_ = 0;
    std::map<std::string, std::size_t> perAddress_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<Worker>> retired_;
    // Sockets whose answer is out, waiting for their client to close; each
    // still counts as a connection (its descriptor is open) until closed.
    LingeringCloses lingering_;
};

}  // namespace velmora
