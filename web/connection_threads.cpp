#include "web/connection_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "web/socket_error.h"

namespace velmora {

namespace {

// Descriptors kept back from connections: standard streams, the log and the
// settings file, the serial port, the listening sockets, the epoll, event
// and timer descriptors of the reception and the lingering closes, and
// whatever the TLS and window libraries open.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kMostConnections = 4096;

namespace asio = boost::asio;

std::uint16_t localPortOf(int socket) {
    asio::ip::tcp::endpoint local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(socket, local.data(), &length) != 0) {
        throw socketError(errno);
    }
    local.resize(length);
    return local.port();
}

std::vector<std::uint16_t> portsOf(const std::vector<int>& sockets) {
    std::vector<std::uint16_t> ports;
    for (const int socket : sockets) {
        ports.push_back(localPortOf(socket));
    }
    return ports;
}

}  // namespace

ConnectionLimits connectionLimitsFor(std::size_t openFiles) {
    const std::size_t spare =
        openFiles > kReservedDescriptors ? openFiles - kReservedDescriptors : 0;
    // A connection's socket, and the static file it may be reading.
    const std::size_t total = std::clamp<std::size_t>(spare / 2, 1, kMostConnections);
    return {total, std::max<std::size_t>(total / 4, 1)};
}

struct ConnectionThreads::Worker {
    std::unique_ptr<Connection> current;
    std::thread thread;
};

ConnectionThreads::ConnectionThreads(ConnectionSettings settings, std::vector<int> listeningSockets,
                                     ConnectionLimits limits,
                                     std::chrono::milliseconds idleLifetime)
    : settings_(std::move(settings)),
      listening_(std::move(listeningSockets)),
      limits_(limits),
      idleLifetime_(idleLifetime),
      lingering_(settings_.deadlines.closing,
                 [this](const std::string& remoteAddress) {
                     std::lock_guard guard(lock_);
                     finished(remoteAddress);
                 }),
      reception_(*this, settings_, listening_, portsOf(listening_)) {}

ConnectionThreads::~ConnectionThreads() {
    shutDown();
}

void ConnectionThreads::startAccepting() {
    lingering_.start();
    reception_.open();
    std::unique_lock guard(lock_);
    if (!addWorker(guard)) {
        throw socketError(EAGAIN);
    }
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
        }
        all = std::move(workers_);
        std::move(retired_.begin(), retired_.end(), std::back_inserter(all));
        retired_.clear();
        workers_.clear();
    }
    reception_.stop();
    for (auto& worker : all) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
    // No thread takes from the reception any more: what is still there
    // closes now, and so do the sockets waiting for their client to close.
    reception_.closeAll();
    lingering_.stop();
}

std::size_t ConnectionThreads::threadCount() const {
    std::lock_guard guard(lock_);
    return workers_.size();
}

std::size_t ConnectionThreads::connectionCount() const {
    std::lock_guard guard(lock_);
    return connections_;
}

bool ConnectionThreads::hasRoom() const {
    return connections_ + reserved_ < limits_.total;
}

bool ConnectionThreads::holdPlace() {
    std::lock_guard guard(lock_);
    if (shuttingDown_) {
        return false;
    }
    if (!hasRoom()) {
        receptionWaitsForRoom_ = true;
        return false;
    }
    ++reserved_;
    return true;
}

void ConnectionThreads::releasePlace() {
    std::lock_guard guard(lock_);
    --reserved_;
}

bool ConnectionThreads::admit(const ConnectionEnds& ends) {
    std::lock_guard guard(lock_);
    --reserved_;
    try {
        // One beyond an address's share is refused, so that no single host
        // can take every slot.
        std::size_t& fromThere = perAddress_[ends.remoteAddress];
        if (!shuttingDown_ && fromThere < limits_.perAddress) {
            ++fromThere;
            ++connections_;
            return true;
        }
        if (fromThere == 0) {
            perAddress_.erase(ends.remoteAddress);
        }
    } catch (...) {
        // Out of memory to count it: this connection goes.
    }
    return false;
}

void ConnectionThreads::ended(const std::string& remoteAddress) {
    std::lock_guard guard(lock_);
    finished(remoteAddress);
}

void ConnectionThreads::work(Worker& worker) noexcept {
    for (;;) {
        std::unique_ptr<Connection> received;
        const Reception::Turn turn = reception_.take(idleLifetime_, received);
        if (received) {
            serve(worker, std::move(received));
        }
        if (turn == Reception::Turn::Stopping) {
            break;
        }
        if (turn == Reception::Turn::Idle) {
            std::unique_lock guard(lock_);
            if (mayRetire(guard)) {
                --free_;
                retire(guard, worker);
                return;
            }
        }
    }
    std::unique_lock guard(lock_);
    retire(guard, worker);
}

bool ConnectionThreads::mayRetire(std::unique_lock<std::mutex>&) const {
    // One free thread always stays to wait on the reception.
    return !shuttingDown_ && free_ > 1;
}

void ConnectionThreads::serve(Worker& worker, std::unique_ptr<Connection> connection) {
    std::unique_lock guard(lock_);
    std::string remoteAddress;
    try {
        // The address outlives the connection, which is made for one only.
        remoteAddress = connection->ends().remoteAddress;
    } catch (...) {
        guard.unlock();
        ended(connection->ends().remoteAddress);
        return;  // out of memory: the connection closes unserved
    }
    if (shuttingDown_) {
        guard.unlock();
        connection.reset();
        guard.lock();
        finished(remoteAddress);
        return;
    }
    // While this thread serves, another waits on the reception; if none is
    // left, one is started (or, out of threads, the reception waits for
    // the next thread to be free).
    if (--free_ == 0) {
        addWorker(guard);
    }
    worker.current = std::move(connection);
    Connection& serving = *worker.current;
    guard.unlock();
    const std::optional<int> lingering = serving.serve();
    guard.lock();
    ++free_;
    auto done = std::move(worker.current);
    guard.unlock();
    done.reset();
    guard.lock();
    if (!lingering || !lingerUntilTheClientCloses(*lingering, remoteAddress)) {
        finished(remoteAddress);
    }
    // Threads that ended meanwhile are joined now, so that they give back
    // their stacks without waiting for the next connection.
    joinRetired(guard);
}

bool ConnectionThreads::addWorker(std::unique_lock<std::mutex>&) {
    if (shuttingDown_) {
        return false;
    }
    try {
        workers_.push_back(std::make_unique<Worker>());
    } catch (...) {
        return false;
    }
    Worker* worker = workers_.back().get();
    try {
        worker->thread = std::thread([this, worker] { work(*worker); });
    } catch (...) {
        // Out of threads (a process limit) or memory.
        workers_.pop_back();
        return false;
    }
    ++free_;
    return true;
}

bool ConnectionThreads::lingerUntilTheClientCloses(int socket, const std::string& remoteAddress) {
    if (!shuttingDown_ && lingering_.add(socket, remoteAddress)) {
        return true;  // counted until its socket closes
    }
    ::close(socket);
    return false;
}

void ConnectionThreads::finished(const std::string& remoteAddress) {
    --connections_;
    const auto count = perAddress_.find(remoteAddress);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
    if (receptionWaitsForRoom_) {
        receptionWaitsForRoom_ = false;
        reception_.roomAgain();
    }
}

void ConnectionThreads::retire(std::unique_lock<std::mutex>&, Worker& worker) {
    // Once shutDown() has taken the workers over, it joins this thread
    // itself; otherwise the next finished connection does.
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
