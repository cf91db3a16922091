/*
 * Opens a pseudo-terminal pair and plays the scale on its master side. The master is non-blocking,
 * and sending and receiving rely on that: a full or empty line gives an error code at once instead
 * of stopping the test. The queue length and the line settings are read through the slave
 * descriptor, which stays open until hangUp.
 */
#include "tests/scale/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velmora::test_support {

Pty::Pty() {
    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A program the test starts must not inherit the scale's side: holding
    // it, the program would keep the line up after the test hangs up.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slavePath_ = name;
}

Pty::~Pty() {
    hangUp();
}

void Pty::send(std::string_view bytes) const {
    // A write may take only part of the bytes; the rest goes in the next round. EAGAIN and EINTR
    // leave bytes as it is and try again.
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("write to the pty master failed");
        }
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
}

std::string Pty::receive(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes;
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{master_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        // This takes all that is waiting, so the result can be longer than count.
        bytes += receiveWaiting();
    }
    return bytes;
}

std::string Pty::receiveWaiting() const {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

int Pty::unreadBySlave() const {
    int waiting = 0;
    ::ioctl(slave_, TIOCINQ, &waiting);
    return waiting;
}

termios Pty::settings() const {
    termios current{};
    ::tcgetattr(slave_, &current);
    return current;
}

void Pty::hangUp() {
    // A closed descriptor becomes -1, so the destructor can call this after a test has hung up
    // without closing a number since given to another file.
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace velmora::test_support
