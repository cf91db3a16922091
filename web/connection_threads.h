#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "web/connection.h"

namespace velmora {

// The connection scheduler of one activation: every accepted connection gets
// a thread of its own, with no upper limit. A thread whose connection has
// ended waits for the next one for a while before it ends, because starting
// a thread costs more than serving a small request; so a busy listener keeps
// as many threads as it has connections open at once, and an idle one winds
// down to none.
class ConnectionThreads {
  public:
    explicit ConnectionThreads(ConnectionSettings settings,
                               std::chrono::milliseconds idleLifetime = std::chrono::seconds(60));
    // Aborts every connection and waits for every thread.
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Hands a just-accepted socket (its native handle; ownership passes) to
    // a waiting thread or to a new one. After shutDown() it is closed at once.
    void start(boost::asio::ip::tcp protocol, int nativeSocket);

    // Shuts down the socket of every open connection, tells waiting threads
    // to end, and waits until every thread has ended.
    void shutDown();

    // Threads that exist now, serving or waiting.
    std::size_t threadCount() const;

  private:
    struct Worker;
    void work(Worker& worker);
    bool waitForConnection(std::unique_lock<std::mutex>& guard, Worker& worker);
    void retire(std::unique_lock<std::mutex>& guard, Worker& worker);
    void joinRetired(std::unique_lock<std::mutex>& guard);

    const ConnectionSettings settings_;
    const std::chrono::milliseconds idleLifetime_;

    mutable std::mutex lock_;
    bool shuttingDown_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> waiting_;
    std::vector<std::unique_ptr<Worker>> retired_;
};

}  // namespace velmora
