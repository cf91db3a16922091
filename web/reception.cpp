#include "web/reception.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "web/request_fields.h"
#include "web/socket_error.h"

namespace velmora {

namespace {

// Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the system
// needs a moment before the next accept.
constexpr std::chrono::milliseconds kShortagePause{100};

// Accepts made in a row for one ready listening socket, so that a flood of
// new clients does not keep a thread from the connections it already has.
constexpr int kAcceptsPerTurn = 16;

bool isShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::string remoteAddressOf(const sockaddr_storage& peer, socklen_t length) {
    boost::asio::ip::tcp::endpoint remote;
    const std::size_t size = std::min<std::size_t>(length, remote.capacity());
    std::memcpy(remote.data(), &peer, size);
    remote.resize(size);
    return remoteAddressText(remote.address());
}

// Registers or re-registers `descriptor` for one event.
bool watchOnce(int epoll, int operation, int descriptor, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.fd = descriptor;
    return ::epoll_ctl(epoll, operation, descriptor, &event) == 0;
}

}  // namespace

Reception::Reception(ReceptionDesk& desk, const ConnectionSettings& settings,
                     std::vector<int> listening, std::vector<std::uint16_t> ports)
    : desk_(desk), settings_(settings), listening_(std::move(listening)), ports_(std::move(ports)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stopSignal_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    bool made = epoll_ >= 0 && stopSignal_ >= 0 && timer_ >= 0;
    for (const int descriptor : {stopSignal_, timer_}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = descriptor;
        made = made && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) == 0;
    }
    if (!made) {
        const int err = errno;
        for (const int descriptor : {epoll_, stopSignal_, timer_}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
        throw socketError(err);
    }
}

Reception::~Reception() {
    // Whatever is left closes with its connection.
    guests_.clear();
    ::close(timer_);
    ::close(stopSignal_);
    ::close(epoll_);
}

void Reception::open() {
    for (const int socket : listening_) {
        if (!watchOnce(epoll_, EPOLL_CTL_ADD, socket, EPOLLIN)) {
            throw socketError(errno);
        }
    }
}

void Reception::stop() {
    stopping_ = true;
    const std::uint64_t one = 1;
    // It can only fail if the counter were full, and then it is readable.
    [[maybe_unused]] const ssize_t written = ::write(stopSignal_, &one, sizeof one);
}

void Reception::closeAll() {
    std::unordered_map<int, Guest> left;
    {
        std::lock_guard guard(lock_);
        left = std::move(guests_);
        guests_.clear();
        deadlines_.clear();
    }
    for (auto& [socket, guest] : left) {
        dismiss(std::move(guest.connection));
    }
}

void Reception::roomAgain() {
    std::lock_guard guard(lock_);
    if (!stopping_) {
        armListening();
    }
}

std::optional<std::size_t> Reception::listeningIndex(int descriptor) const {
    const auto found = std::find(listening_.begin(), listening_.end(), descriptor);
    if (found == listening_.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - listening_.begin());
}

void Reception::armListening() {
    for (const int socket : listening_) {
        watchOnce(epoll_, EPOLL_CTL_MOD, socket, EPOLLIN);
    }
}

Reception::Turn Reception::take(std::chrono::milliseconds most,
                                std::unique_ptr<Connection>& received) {
    // One event at a time: the thread may go on to serve what it received,
    // and any other event waits for the next free thread, not for that.
    epoll_event event{};
    const int ready = ::epoll_wait(epoll_, &event, 1, static_cast<int>(most.count()));
    if (stopping_) {
        return Turn::Stopping;
    }
    if (ready == 0) {
        return Turn::Idle;
    }
    if (ready < 0) {
        return Turn::Done;  // interrupted
    }
    const int descriptor = event.data.fd;
    if (descriptor == timer_) {
        expireOverdue();
    } else if (const auto index = listeningIndex(descriptor)) {
        acceptFrom(*index);
    } else if (descriptor != stopSignal_) {
        advance(descriptor, received);
    }
    return Turn::Done;
}

void Reception::acceptFrom(std::size_t index) {
    const int listening = listening_[index];
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
        if (!desk_.holdPlace()) {
            // At the total: new clients wait in the listen queue, and this
            // socket stays unwatched until roomAgain().
            return;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
            const int err = errno;
            desk_.releasePlace();
            if (isShortage(err)) {
                std::unique_lock guard(lock_);
                pausedUntil_ = Clock::now() + kShortagePause;
                armTimer(guard);
                return;  // watched again when the pause ends
            }
            // Nobody waiting, or a connection reset while it waited in the
            // queue: that client only.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                break;
            }
            continue;
        }
        ConnectionEnds ends;
        try {
            ends = ConnectionEnds{remoteAddressOf(peer, length), ports_[index]};
        } catch (...) {
            desk_.releasePlace();
            ::close(socket);
            continue;
        }
        if (!desk_.admit(ends)) {
            ::close(socket);
            continue;
        }
        welcome(socket, std::move(ends));
    }
    watchOnce(epoll_, EPOLL_CTL_MOD, listening, EPOLLIN);
}

void Reception::welcome(int socket, ConnectionEnds ends) {
    std::unique_ptr<Connection> connection;
    try {
        connection = std::make_unique<Connection>(settings_, socket, ends);
    } catch (...) {
        // It closed its socket: only this connection is lost.
        desk_.ended(ends.remoteAddress);
        return;
    }
    // The client's hello is seldom there the moment it is accepted: wait
    // for it rather than try a read that finds nothing.
    if (!wait(socket, connection, EPOLL_CTL_ADD, EPOLLIN)) {
        dismiss(std::move(connection));
    }
}

void Reception::advance(int socket, std::unique_ptr<Connection>& received) {
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard guard(lock_);
        const auto found = guests_.find(socket);
        if (found == guests_.end()) {
            return;  // ended meanwhile
        }
        connection = std::move(found->second.connection);
        deadlines_.erase({found->second.deadline, socket});
        guests_.erase(found);
    }
    const Connection::Reception reached = connection->receive();
    if (reached == Connection::Reception::RequestArrived) {
        received = std::move(connection);
        return;
    }
    if (reached == Connection::Reception::Ended ||
        Clock::now() >= connection->receptionDeadline() ||
        !wait(socket, connection, EPOLL_CTL_MOD,
              EPOLLIN | (reached == Connection::Reception::WaitToSend ? EPOLLOUT : 0u))) {
        dismiss(std::move(connection));
    }
}

bool Reception::wait(int socket, std::unique_ptr<Connection>& connection, int operation,
                     std::uint32_t events) {
    const auto deadline = connection->receptionDeadline();
    std::unique_lock guard(lock_);
    if (stopping_) {
        return false;
    }
    // Listed and watched under the lock, so that no other thread finds it
    // half there, and its descriptor cannot be closed and reused meanwhile.
    try {
        const auto listed = guests_.emplace(socket, Guest{nullptr, deadline}).first;
        try {
            deadlines_.emplace(deadline, socket);
        } catch (...) {
            guests_.erase(listed);
            return false;
        }
        if (!watchOnce(epoll_, operation, socket, events)) {
            deadlines_.erase({deadline, socket});
            guests_.erase(listed);
            return false;
        }
        listed->second.connection = std::move(connection);
    } catch (...) {
        return false;  // out of memory
    }
    armTimer(guard);
    return true;
}

void Reception::expireOverdue() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t read = ::read(timer_, &expirations, sizeof expirations);
    const auto now = Clock::now();
    // One at a time, each closed outside the lock.
    for (;;) {
        std::unique_ptr<Connection> overdue;
        {
            std::lock_guard guard(lock_);
            if (deadlines_.empty() || deadlines_.begin()->first > now) {
                break;
            }
            const int socket = deadlines_.begin()->second;
            deadlines_.erase(deadlines_.begin());
            const auto found = guests_.find(socket);
            if (found != guests_.end()) {
                overdue = std::move(found->second.connection);
                guests_.erase(found);
            }
        }
        if (overdue) {
            dismiss(std::move(overdue));
        }
    }
    std::unique_lock guard(lock_);
    timerAt_ = Clock::time_point::max();
    if (pausedUntil_ != Clock::time_point::min() && pausedUntil_ <= now && !stopping_) {
        pausedUntil_ = Clock::time_point::min();
        armListening();
    }
    armTimer(guard);
}

void Reception::armTimer(std::unique_lock<std::mutex>&) {
    auto next = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
    if (pausedUntil_ != Clock::time_point::min()) {
        next = std::min(next, pausedUntil_);
    }
    // Set only when the next deadline comes before the one set: deadlines
    // are mostly added in order, so the timer is seldom set again, and one
    // that goes off early finds nothing overdue and is set anew.
    if (next >= timerAt_) {
        return;
    }
    // The steady clock counts the timer's clock, CLOCK_MONOTONIC.
    const auto since = next.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(seconds.count());
    due.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) {
        due.it_value.tv_nsec = 1;  // zero would disarm it
    }
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr) == 0) {
        timerAt_ = next;
    }
}

void Reception::dismiss(std::unique_ptr<Connection> connection) {
    try {
        const std::string remoteAddress = connection->ends().remoteAddress;
        connection.reset();
        desk_.ended(remoteAddress);
    } catch (...) {
        // Out of memory for the copy: counted off a moment before it closes.
        desk_.ended(connection->ends().remoteAddress);
        connection.reset();
    }
}

}  // namespace velmora
