/*
 * Holds sockets whose answer is out until the client closes, sends something or runs out of time,
 * then closes them and reports each through the callback. add() enters a socket in the waiting map
 * and the deadline queue and registers it with epoll; the watching thread collects the ready and
 * the due ones under the lock and closes them after releasing it. Once add() has succeeded,
 * whoever takes the entry out of the map closes the socket, so it is closed once. start() has to
 * come before add(), and stop() is final.
 */
#include "web/lingering_closes.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "web/socket_error.h"

namespace velmora {

namespace {

// What a client may still send after its request before we stop reading
// and close: its closing notice is a few dozen bytes.
constexpr std::size_t kMostDrained = 64 * 1024;

// Reads and drops whatever the client sent, so that closing does not find
// unread bytes (which would make it a reset).
void drain(int socket) {
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < kMostDrained) {
        const ssize_t n = ::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT);
        // A peer that has closed (0) or an empty buffer (EAGAIN) ends the loop; an interrupted
        // read is tried again and adds nothing to the count.
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            return;
        }
        drained += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace

LingeringCloses::LingeringCloses(std::chrono::milliseconds most, Closed closed)
    : most_(most), closed_(std::move(closed)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        throw socketError(errno);
    }
    wakeSignal_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stopEvent{};
    stopEvent.events = EPOLLIN;
    stopEvent.data.fd = wakeSignal_;
    if (wakeSignal_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeSignal_, &stopEvent) != 0) {
        // Saved first, as the closes below may overwrite errno. A constructor that throws gets no
        // destructor call, so both descriptors are closed by hand.
        const int err = errno;
        if (wakeSignal_ >= 0) {
            ::close(wakeSignal_);
        }
        ::close(epoll_);
        throw socketError(err);
    }
}

LingeringCloses::~LingeringCloses() {
    stop();
    ::close(wakeSignal_);
    ::close(epoll_);
}

void LingeringCloses::start() {
    std::lock_guard guard(lock_);
    if (thread_.joinable() || stopping_) {
        return;
    }
    // Room for one round's sockets, so that the watching thread never
    // allocates.
    finished_.reserve(2 * kEventsPerRound);
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
        throw socketError(error.code().value());
    }
}

bool LingeringCloses::add(int socket, const std::string& remoteAddress) {
    std::lock_guard guard(lock_);
    if (stopping_ || !thread_.joinable()) {
        return false;
    }
    const std::uint64_t serial = nextSerial_++;
    // Each step that fails undoes the ones before it. The lock is held throughout, so the back of
    // the queue is still this call's entry, and the watching thread cannot look the socket up
    // before add() is done.
    try {
        deadlines_.push_back(Due{Clock::now() + most_, socket, serial});
    } catch (...) {
        return false;
    }
    try {
        waiting_.emplace(socket, Waiting{remoteAddress, serial});
    } catch (...) {
        deadlines_.pop_back();
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = socket;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &event) != 0) {
        waiting_.erase(socket);
        deadlines_.pop_back();
        return false;
    }
    if (deadlines_.size() == 1) {
        // The watching thread waits with no time limit: it has one now.
        wake();
    }
    return true;
}

void LingeringCloses::wake() {
    const std::uint64_t one = 1;
    // It can only fail if the counter were full, and then it wakes anyway.
    [[maybe_unused]] const ssize_t written = ::write(wakeSignal_, &one, sizeof one);
}

void LingeringCloses::stop() {
    std::unordered_map<int, Waiting> left;
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        wake();
    }
    // Joined without the lock, which the watching thread needs in order to see stopping_. What is
    // left in the map is taken only once that thread has ended.
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard guard(lock_);
        left = std::move(waiting_);
        waiting_.clear();
        deadlines_.clear();
    }
    for (const auto& [socket, waiting] : left) {
        closeAndTell(socket, waiting.remoteAddress);
    }
}

std::size_t LingeringCloses::size() const {
    std::lock_guard guard(lock_);
    return waiting_.size();
}

int LingeringCloses::millisecondsToNextDeadline(Clock::time_point now) const {
    if (deadlines_.empty()) {
        return -1;
    }
    // Rounded up: 0.4 ms left gives 1, where 0 would make epoll_wait return at once, over and
    // over, until the deadline. One already past gives a negative count, which becomes 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().at - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

void LingeringCloses::closeAndTell(int socket, const std::string& remoteAddress) noexcept {
    ::close(socket);
    try {
        closed_(remoteAddress);
    } catch (...) {
        // The count it keeps is the caller's business; the socket is closed.
    }
}

void LingeringCloses::watch() noexcept {
    std::array<epoll_event, kEventsPerRound> events{};
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
            timeout = millisecondsToNextDeadline(Clock::now());
        }
        const int ready =
            ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
        finished_.clear();
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
            // A failed or interrupted wait returns -1 and skips this loop; the deadlines below are
            // still handled.
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == wakeSignal_) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const ssize_t read = ::read(wakeSignal_, &count, sizeof count);
                    continue;
                }
                const auto found = waiting_.find(events[i].data.fd);
                if (found != waiting_.end()) {
                    finished_.push_back(
                        {found->first, std::move(found->second.remoteAddress), true});
                    waiting_.erase(found);
                }
            }
            // At most a round's worth; the rest come due at once next round.
            const auto now = Clock::now();
            for (std::size_t taken = 0;
                 taken < kEventsPerRound && !deadlines_.empty() && deadlines_.front().at <= now;
                 ++taken) {
                const Due due = deadlines_.front();
                deadlines_.pop_front();
                const auto found = waiting_.find(due.socket);
                // Descriptor numbers are reused. If socket 9 with serial 4 closed early and 9 came
                // back with serial 7, the old entry's 4 does not match and is dropped, so the new
                // socket keeps its full time.
                if (found != waiting_.end() && found->second.serial == due.serial) {
                    finished_.push_back(
                        {due.socket, std::move(found->second.remoteAddress), false});
                    waiting_.erase(found);
                }
            }
        }
        // The map entries are gone before these closes, because a number can be handed out again,
        // and reach add(), as soon as it is closed.
        for (const Finished& done : finished_) {
            if (done.clientSpoke) {
                drain(done.socket);
            }
            closeAndTell(done.socket, done.remoteAddress);
        }
    }
}

}  // namespace velmora
