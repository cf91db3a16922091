#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "web/connection.h"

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

// The connection scheduler of one activation: every accepted connection gets
// a thread of its own, up to the limits above. A thread whose connection has
// ended waits for the next one for a while before it ends, because starting
// a thread costs more than serving a small request; so a busy listener keeps
// as many threads as it has connections open at once, and an idle one winds
// down to none. A waiting thread holds no descriptor.
class ConnectionThreads {
  public:
    explicit ConnectionThreads(ConnectionSettings settings, ConnectionLimits limits = {},
                               std::chrono::milliseconds idleLifetime = std::chrono::seconds(60));
    // Aborts every connection and waits for every thread.
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Hands a just-accepted socket (its native handle; ownership passes) from
    // `remoteAddress` to a waiting thread or to a new one. The socket is
    // closed at once, and false returned, after shutDown(), when the address
    // has its share already, or when no thread can be made for it. Never
    // throws.
    bool start(int nativeSocket, const std::string& remoteAddress) noexcept;

    // Whether one more connection may be accepted now.
    bool hasRoom() const;

    // Shuts down the socket of every open connection, tells waiting threads
    // to end, and waits until every thread has ended.
    void shutDown();

    // Threads that exist now, serving or waiting.
    std::size_t threadCount() const;
    // Connections handed over and not yet ended.
    std::size_t connectionCount() const;
    const ConnectionLimits& limits() const { return limits_; }

  private:
    struct Worker;
    void work(Worker& worker);
    bool waitForConnection(std::unique_lock<std::mutex>& guard, Worker& worker);
    void finished(const std::string& remoteAddress);
    void retire(std::unique_lock<std::mutex>& guard, Worker& worker);
    void joinRetired(std::unique_lock<std::mutex>& guard);

    const ConnectionSettings settings_;
    const ConnectionLimits limits_;
    const std::chrono::milliseconds idleLifetime_;
    // The TLS streams' timers belong to a context; they are never used, as
    // every connection blocks on its own socket, so one context serves all.
    boost::asio::io_context timerHome_{1};

    mutable std::mutex lock_;
    bool shuttingDown_ = false;
    std::size_t connections_ = 0;
    std::map<std::string, std::size_t> perAddress_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> waiting_;
    std::vector<std::unique_ptr<Worker>> retired_;
};

}  // namespace velmora
