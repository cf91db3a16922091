#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/connection.h"
#include "web/lingering_closes.h"
#include "web/reception.h"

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

// The connection threads of one activation. They all wait on the
// reception (the listening sockets and every connection still in its TLS
// handshake or waiting for its request) and take one event at a time: a
// thread accepts, or moves a connection on without blocking, and when a
// connection's request has arrived, the thread that read it serves it:
// reads the rest of the request, has the web module answer, writes the
// answer and our closing notice. Connections are served up to the limits
// above; at the total, new ones wait in the listen queue. Before a thread
// serves, it makes sure another one is left to wait on the reception,
// starting one if need be, so that a slow answer never holds up the
// others; a thread that has found nothing to do for a while ends, because
// starting a thread costs more than serving a small request but an idle
// one should not stay forever. So a busy listener keeps about as many
// threads as it serves requests at once, plus one, and an idle one winds
// down to one. A waiting thread holds no descriptor. A connection whose
// answer is out waits for its client to close on the lingering-close
// thread.
class ConnectionThreads : private ReceptionDesk {
  public:
    // `listeningSockets`: listening, non-blocking sockets; they stay the
    // caller's, who closes them after shutDown().
    ConnectionThreads(ConnectionSettings settings, std::vector<int> listeningSockets,
                      ConnectionLimits limits = {},
                      std::chrono::milliseconds idleLifetime = std::chrono::seconds(60));
    // Aborts every connection and waits for every thread.
    ~ConnectionThreads() override;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Starts the first thread, which accepts. Throws Error when it cannot
    // be made.
    void startAccepting();

    // Stops accepting, shuts down the socket of every open connection, and
    // waits until every thread has ended. Nothing is accepted afterwards.
    void shutDown();

    // Threads that exist now, serving or waiting (the lingering-close
    // thread apart).
    std::size_t threadCount() const;
    // Connections accepted and not yet ended.
    std::size_t connectionCount() const;
    const ConnectionLimits& limits() const { return limits_; }

  private:
    struct Worker;

    bool holdPlace() override;
    void releasePlace() override;
    bool admit(const ConnectionEnds& ends) override;
    void ended(const std::string& remoteAddress) override;

    void work(Worker& worker) noexcept;
    void serve(Worker& worker, std::unique_ptr<Connection> connection);
    bool mayRetire(std::unique_lock<std::mutex>& guard) const;
    bool addWorker(std::unique_lock<std::mutex>& guard);
    bool lingerUntilTheClientCloses(int socket, const std::string& remoteAddress);
    void finished(const std::string& remoteAddress);
    bool hasRoom() const;
    void retire(std::unique_lock<std::mutex>& guard, Worker& worker);
    void joinRetired(std::unique_lock<std::mutex>& guard);

    const ConnectionSettings settings_;
    const std::vector<int> listening_;
    const ConnectionLimits limits_;
    const std::chrono::milliseconds idleLifetime_;

    mutable std::mutex lock_;
    bool shuttingDown_ = false;
    // The reception found no room and accepts nothing until a connection
    // ends.
    bool receptionWaitsForRoom_ = false;
    // Threads not serving a connection, free to wait on the reception.
    std::size_t free_ = 0;
    std::size_t connections_ = 0;
    // Places held by threads that are accepting right now, so that
    // concurrent accepts never go beyond the total.
    std::size_t reserved_ = 0;
    std::map<std::string, std::size_t> perAddress_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<Worker>> retired_;
    // Sockets whose answer is out, waiting for their client to close; each
    // still counts as a connection (its descriptor is open) until closed.
    LingeringCloses lingering_;
    Reception reception_;
};

}  // namespace velmora
