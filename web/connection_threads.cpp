#include "web/connection_threads.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "web/request_fields.h"
#include "web/socket_error.h"

namespace velmora {

namespace {

// Descriptors kept back from connections: standard streams, the log and the
// settings file, the serial port, the listening sockets, the contexts of the
// acceptors, and whatever the TLS and window libraries open.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kMostConnections = 4096;
constexpr std::chrono::milliseconds kShortagePause{100};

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
      lingering_(settings_.deadlines.closing, [this](const std::string& remoteAddress) {
          std::lock_guard guard(lock_);
          finished(remoteAddress);
      }) {
    for (const int socket : listening_) {
        listeningPorts_.push_back(localPortOf(socket));
    }
    stopSignal_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopSignal_ < 0) {
        throw socketError(errno);
    }
}

ConnectionThreads::~ConnectionThreads() {
    shutDown();
    ::close(stopSignal_);
}

void ConnectionThreads::startAccepting() {
    lingering_.start();
    std::lock_guard guard(lock_);
    workers_.push_back(std::make_unique<Worker>());
    Worker* worker = workers_.back().get();
    try {
        worker->thread = std::thread([this, worker] { work(*worker); });
    } catch (...) {
        workers_.pop_back();
        throw;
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
        followersWake_.notify_all();
        roomWake_.notify_all();
        const std::uint64_t one = 1;
        // It can only fail if the counter were full; once is enough.
        [[maybe_unused]] const ssize_t written = ::write(stopSignal_, &one, sizeof one);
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
    // No thread hands a socket over any more: those that wait close now.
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

void ConnectionThreads::work(Worker& worker) noexcept {
    std::unique_lock guard(lock_);
    bool justServed = false;
    while (!shuttingDown_) {
        std::optional<Accepted> accepted;
        if (justServed) {
            // Under load the next client is already waiting: take it here,
            // with no thread woken for it.
            Take outcome = Take::Nothing;
            accepted = takeWaiting(guard, outcome);
        }
        if (!accepted) {
            if (hasLeader_) {
                ++followers_;
                const bool leads = followersWake_.wait_for(
                    guard, idleLifetime_, [&] { return shuttingDown_ || !hasLeader_; });
                --followers_;
                if (!leads || shuttingDown_) {
                    break;
                }
            }
            hasLeader_ = true;
            accepted = lead(guard);
            hasLeader_ = false;
            if (!accepted) {
                break;  // shutting down
            }
            handTheLeadOn(guard);
        }
        serve(guard, worker, *accepted);
        justServed = true;
        // Threads that ended meanwhile are joined now, so that they give
        // back their stacks without waiting for the next connection.
        joinRetired(guard);
    }
    retire(guard, worker);
}

std::optional<ConnectionThreads::Accepted> ConnectionThreads::lead(
    std::unique_lock<std::mutex>& guard) {
    // The leader looks before it accepts: one poll tells which listening
    // socket has a client, where trying each of them costs a call apiece.
    bool looked = false;
    while (!shuttingDown_) {
        if (!hasRoom()) {
            // At the total: new connections wait in the listen queue until a
            // connection ends.
            leaderWaitsForRoom_ = true;
            roomWake_.wait(guard, [&] { return shuttingDown_ || hasRoom(); });
            leaderWaitsForRoom_ = false;
            continue;
        }
        Take outcome = Take::Nothing;
        if (looked) {
            std::optional<Accepted> accepted = takeWaiting(guard, outcome);
            if (accepted) {
                return accepted;
            }
            if (outcome == Take::Taken) {
                continue;  // taken and refused: there may be more waiting
            }
        }
        looked = true;
        const std::size_t first = nextListening_;
        guard.unlock();
        // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
        // the system needs a moment before the next try.
        const std::optional<std::size_t> ready = waitForListeningSockets(
            first, outcome == Take::Shortage ? kShortagePause : std::chrono::milliseconds(-1));
        guard.lock();
        if (ready) {
            // The next accept starts where a client waits.
            nextListening_ = *ready;
        }
    }
    return std::nullopt;
}

std::optional<ConnectionThreads::Accepted> ConnectionThreads::takeWaiting(
    std::unique_lock<std::mutex>& guard, Take& outcome) {
    outcome = Take::Nothing;
    if (shuttingDown_ || !hasRoom() || listening_.empty()) {
        return std::nullopt;
    }
    ++reserved_;
    const std::size_t first = nextListening_++;
    guard.unlock();
    std::optional<Accepted> accepted;
    for (std::size_t i = 0; i < listening_.size() && outcome == Take::Nothing; ++i) {
        const std::size_t index = (first + i) % listening_.size();
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket =
            ::accept4(listening_[index], reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (socket >= 0) {
            outcome = Take::Taken;
            try {
                asio::ip::tcp::endpoint remote;
                std::memcpy(remote.data(), &peer, std::min<std::size_t>(length, remote.capacity()));
                remote.resize(std::min<std::size_t>(length, remote.capacity()));
                accepted = Accepted{socket, ConnectionEnds{remoteAddressText(remote.address()),
                                                           listeningPorts_[index]}};
            } catch (...) {
                // Out of memory for this one connection.
                ::close(socket);
            }
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            outcome = Take::Shortage;
        }
        // Anything else (nothing waiting, or a connection reset while it
        // waited in the queue) concerns that socket only.
    }
    guard.lock();
    --reserved_;
    if (accepted && !admit(*accepted)) {
        accepted.reset();
    }
    if (!accepted && leaderWaitsForRoom_) {
        roomWake_.notify_one();
    }
    return accepted;
}

bool ConnectionThreads::admit(Accepted& accepted) {
    try {
        // One beyond an address's share is closed at once, so that no single
        // host can take every slot.
        std::size_t& fromThere = perAddress_[accepted.ends.remoteAddress];
        if (!shuttingDown_ && fromThere < limits_.perAddress) {
            ++fromThere;
            ++connections_;
            return true;
        }
        if (fromThere == 0) {
            perAddress_.erase(accepted.ends.remoteAddress);
        }
    } catch (...) {
        // Out of memory to count it: this connection goes.
    }
    ::close(accepted.nativeSocket);
    return false;
}

void ConnectionThreads::handTheLeadOn(std::unique_lock<std::mutex>& guard) {
    if (followers_ > 0) {
        followersWake_.notify_one();
        return;
    }
    // Out of threads (a process limit) or memory: nobody leads until this
    // thread is done with its connection; the listen queue holds the next.
    addWorker(guard);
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
        return true;
    } catch (...) {
        workers_.pop_back();
        return false;
    }
}

void ConnectionThreads::serve(std::unique_lock<std::mutex>& guard, Worker& worker,
                              const Accepted& accepted) {
    try {
        // Made under the lock, so that a shutdown from now on finds it.
        worker.current =
            std::make_unique<Connection>(settings_, accepted.nativeSocket, accepted.ends);
    } catch (...) {
        // The connection closed its socket; only this one is lost.
    }
    if (worker.current) {
        Connection& connection = *worker.current;
        if (shuttingDown_) {
            connection.abort();
        }
        guard.unlock();
        const std::optional<int> lingering = connection.serve();
        guard.lock();
        auto done = std::move(worker.current);
        guard.unlock();
        done.reset();
        guard.lock();
        if (lingering && lingerUntilTheClientCloses(*lingering, accepted.ends.remoteAddress)) {
            return;  // counted until its socket closes
        }
    }
    finished(accepted.ends.remoteAddress);
}

bool ConnectionThreads::lingerUntilTheClientCloses(int socket, const std::string& remoteAddress) {
    if (!shuttingDown_ && lingering_.add(socket, remoteAddress)) {
        return true;
    }
    ::close(socket);
    return false;
}

std::optional<std::size_t> ConnectionThreads::waitForListeningSockets(
    std::size_t first, std::chrono::milliseconds most) const {
    // The stop signal first; the listening sockets only when not pausing.
    std::array<pollfd, 8> watched{};
    std::size_t count = 0;
    watched[count++] = pollfd{stopSignal_, POLLIN, 0};
    if (most.count() < 0) {
        for (const int socket : listening_) {
            if (count < watched.size()) {
                watched[count++] = pollfd{socket, POLLIN, 0};
            }
        }
    }
    if (::poll(watched.data(), count, static_cast<int>(most.count())) < 0) {
        if (errno != EINTR) {
            // Out of memory for the poll itself: wait a moment instead.
            std::this_thread::sleep_for(kShortagePause);
        }
        return std::nullopt;
    }
    // The first ready one in turn, so that one busy family of addresses
    // does not keep the other waiting.
    const std::size_t sockets = count - 1;
    for (std::size_t i = 0; i < sockets; ++i) {
        const std::size_t index = (first + i) % sockets;
        if (watched[index + 1].revents != 0) {
            return index;
        }
    }
    return std::nullopt;
}

void ConnectionThreads::finished(const std::string& remoteAddress) {
    --connections_;
    const auto count = perAddress_.find(remoteAddress);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
    if (leaderWaitsForRoom_) {
        roomWake_.notify_one();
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
