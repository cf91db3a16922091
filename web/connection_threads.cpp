#include "web/connection_threads.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace velmora {

struct ConnectionThreads::Worker {
    struct Accepted {
        boost::asio::ip::tcp protocol;
        int nativeSocket;
    };

    // Each thread keeps one context for all the connections it serves:
    // the connection's I/O and its deadlines run on it, on this thread only.
    boost::asio::io_context io{1};
    std::condition_variable wake;
    std::optional<Accepted> next;
    std::unique_ptr<Connection> current;
    std::thread thread;
};

ConnectionThreads::ConnectionThreads(ConnectionSettings settings,
                                     std::chrono::milliseconds idleLifetime)
    : settings_(std::move(settings)), idleLifetime_(idleLifetime) {}

ConnectionThreads::~ConnectionThreads() {
    shutDown();
}

void ConnectionThreads::start(boost::asio::ip::tcp protocol, int nativeSocket) {
    std::unique_lock guard(lock_);
    joinRetired(guard);
    if (shuttingDown_) {
        ::close(nativeSocket);
        return;
    }
    Worker* worker = nullptr;
    if (!waiting_.empty()) {
        worker = waiting_.back();
        waiting_.pop_back();
    } else {
        workers_.push_back(std::make_unique<Worker>());
        worker = workers_.back().get();
        worker->thread = std::thread([this, worker] { work(*worker); });
    }
    worker->next = Worker::Accepted{protocol, nativeSocket};
    worker->wake.notify_one();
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

void ConnectionThreads::work(Worker& worker) {
    std::unique_lock guard(lock_);
    while (waitForConnection(guard, worker)) {
        const Worker::Accepted accepted = *worker.next;
        worker.next.reset();
        boost::asio::ip::tcp::socket socket(worker.io);
        boost::system::error_code ec;
        socket.assign(accepted.protocol, accepted.nativeSocket, ec);
        if (ec) {
            ::close(accepted.nativeSocket);
        } else {
            // Made under the lock, so that a shutdown from now on finds it.
            worker.current = std::make_unique<Connection>(worker.io, settings_, std::move(socket));
            Connection& connection = *worker.current;
            guard.unlock();
            connection.serve();
            guard.lock();
            auto finished = std::move(worker.current);
            guard.unlock();
            finished.reset();
            worker.io.restart();
            guard.lock();
        }
        if (shuttingDown_) {
            break;
        }
        waiting_.push_back(&worker);
    }
    retire(guard, worker);
}

bool ConnectionThreads::waitForConnection(std::unique_lock<std::mutex>& guard, Worker& worker) {
    worker.wake.wait_for(guard, idleLifetime_, [&] { return worker.next || shuttingDown_; });
    if (worker.next && !shuttingDown_) {
        return true;
    }
    if (worker.next) {
        ::close(worker.next->nativeSocket);
        worker.next.reset();
    }
    std::erase(waiting_, &worker);
    return false;
}

void ConnectionThreads::retire(std::unique_lock<std::mutex>&, Worker& worker) {
    // Once shutDown() has taken the workers over, it joins this thread
    // itself; otherwise the next start() does.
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
