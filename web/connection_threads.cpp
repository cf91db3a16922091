#include "web/connection_threads.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace velmora {

namespace {

// Descriptors kept back from connections: standard streams, the log and the
// settings file, the serial port, the listening sockets, the contexts of the
// acceptors, and whatever the TLS and window libraries open.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kMostConnections = 4096;

}  // namespace

ConnectionLimits connectionLimitsFor(std::size_t openFiles) {
    const std::size_t spare =
        openFiles > kReservedDescriptors ? openFiles - kReservedDescriptors : 0;
    // A connection's socket, and the static file it may be reading.
    const std::size_t total = std::clamp<std::size_t>(spare / 2, 1, kMostConnections);
    return {total, std::max<std::size_t>(total / 4, 1)};
}

struct ConnectionThreads::Worker {
    struct Accepted {
        int nativeSocket;
        std::string remoteAddress;
    };

    std::condition_variable wake;
    std::optional<Accepted> next;
    std::unique_ptr<Connection> current;
    std::thread thread;
};

ConnectionThreads::ConnectionThreads(ConnectionSettings settings, ConnectionLimits limits,
                                     std::chrono::milliseconds idleLifetime)
    : settings_(std::move(settings)), limits_(limits), idleLifetime_(idleLifetime) {}

ConnectionThreads::~ConnectionThreads() {
    shutDown();
}

bool ConnectionThreads::start(int nativeSocket, const std::string& remoteAddress) noexcept {
    try {
        std::unique_lock guard(lock_);
        joinRetired(guard);
        if (shuttingDown_ || perAddress_[remoteAddress] >= limits_.perAddress) {
            if (perAddress_[remoteAddress] == 0) {
                perAddress_.erase(remoteAddress);
            }
            ::close(nativeSocket);
            return false;
        }
        Worker* worker = nullptr;
        if (!waiting_.empty()) {
            worker = waiting_.back();
            waiting_.pop_back();
        } else {
            workers_.push_back(std::make_unique<Worker>());
            worker = workers_.back().get();
            try {
                worker->thread = std::thread([this, worker] { work(*worker); });
            } catch (...) {
                // Out of threads (a process limit) or memory: this connection
                // goes, the listener and the others stay.
                workers_.pop_back();
                if (perAddress_[remoteAddress] == 0) {
                    perAddress_.erase(remoteAddress);
                }
                ::close(nativeSocket);
                return false;
            }
        }
        worker->next = Worker::Accepted{nativeSocket, remoteAddress};
        ++connections_;
        ++perAddress_[remoteAddress];
        worker->wake.notify_one();
        return true;
    } catch (...) {
        ::close(nativeSocket);
        return false;
    }
}

bool ConnectionThreads::hasRoom() const {
    std::lock_guard guard(lock_);
    return !shuttingDown_ && connections_ < limits_.total;
}

void ConnectionThreads::shutDown() {
    std::vector<std::unique_ptr<Worker>> all;
    {
        std::lock_guard guard(lock_);
        shuttingDown_ = true;
        for (auto& worker : workers_) {
            if (worker->current) {
                worker->current->abort();
            }
            worker->wake.notify_one();
        }
        all = std::move(workers_);
        std::move(retired_.begin(), retired_.end(), std::back_inserter(all));
        retired_.clear();
        workers_.clear();
    }
    for (auto& worker : all) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}

std::size_t ConnectionThreads::threadCount() const {
    std::lock_guard guard(lock_);
    return workers_.size();
}

std::size_t ConnectionThreads::connectionCount() const {
    std::lock_guard guard(lock_);
    return connections_;
}

void ConnectionThreads::work(Worker& worker) {
    std::unique_lock guard(lock_);
    while (waitForConnection(guard, worker)) {
        Worker::Accepted accepted = std::move(*worker.next);
        worker.next.reset();
        try {
            // Made under the lock, so that a shutdown from now on finds it.
            worker.current =
                std::make_unique<Connection>(timerHome_, settings_, accepted.nativeSocket);
        } catch (...) {
            // The connection closed its socket; only this one is lost.
        }
        if (worker.current) {
            Connection& connection = *worker.current;
            if (shuttingDown_) {
                connection.abort();
            }
            guard.unlock();
            connection.serve();
            guard.lock();
            auto done = std::move(worker.current);
            guard.unlock();
            done.reset();
            guard.lock();
        }
        finished(accepted.remoteAddress);
        // Threads that ended meanwhile are joined now, so that they give
        // back their stacks without waiting for the next connection.
        joinRetired(guard);
        if (shuttingDown_) {
            break;
        }
        waiting_.push_back(&worker);
    }
    retire(guard, worker);
}

void ConnectionThreads::finished(const std::string& remoteAddress) {
    --connections_;
    const auto count = perAddress_.find(remoteAddress);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
}

bool ConnectionThreads::waitForConnection(std::unique_lock<std::mutex>& guard, Worker& worker) {
    worker.wake.wait_for(guard, idleLifetime_, [&] { return worker.next || shuttingDown_; });
    if (worker.next && !shuttingDown_) {
        return true;
    }
    if (worker.next) {
        ::close(worker.next->nativeSocket);
        finished(worker.next->remoteAddress);
        worker.next.reset();
    }
    std::erase(waiting_, &worker);
    return false;
}

void ConnectionThreads::retire(std::unique_lock<std::mutex>&, Worker& worker) {
    // Once shutDown() has taken the workers over, it joins this thread
    // itself; otherwise the next start() or finished connection does.
    const auto found = std::find_if(workers_.begin(), workers_.end(),
                                    [&](const auto& owned) { return owned.get() == &worker; });
    if (found != workers_.end()) {
        retired_.push_back(std::move(*found));
        workers_.erase(found);
    }
}

void ConnectionThreads::joinRetired(std::unique_lock<std::mutex>&) {
    // A retired thread takes the lock no more, so it can be joined under it.
    for (auto& worker : retired_) {
        worker->thread.join();
    }
    retired_.clear();
}

}  // namespace velmora
