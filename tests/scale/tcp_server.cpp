/*
 * Runs a one-client TCP server on loopback that a test drives step by step. The constructor
 * already listens; accept() or acceptNewest() must then put a connection in client_ before send()
 * and receive() have a peer. A value of -1 in client_ or listener_ means there is no such socket,
 * and port_ survives switchOff() so that switchOn() can bind the same port.
 */
#include "tests/scale/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/ports.h"

namespace velmora::test_support {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// A reserved port outside the kernel's range for outgoing connections: while
// the server is switched off, no client's connect() may take it as its own
// end, and it is free for the server again when it is switched on.
TcpScaleServer::TcpScaleServer() {
    listenOn(freePort());
}

TcpScaleServer::~TcpScaleServer() {
    switchOff();
}

void TcpScaleServer::listenOn(int port) {
    // SOCK_NONBLOCK makes accept4() fail at once when nobody is waiting, which ends the loop in
    // acceptNewest().
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        fail("socket");
    }
    // Without SO_REUSEADDR, switchOn() could fail to bind while connections from before
    // switchOff() linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(listener_, 4) != 0) {
        fail("listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

bool TcpScaleServer::accept() {
    if (client_ < 0 && listener_ >= 0) {
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return client_ >= 0;
}

bool TcpScaleServer::acceptNewest() {
    bool took = false;
    for (;;) {
        const int waiting =
            listener_ < 0 ? -1 : ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (waiting < 0) {
            return took;
        }
        if (client_ >= 0) {
            ::close(client_);
        }
        // The queue is taken oldest first: with A, B and C waiting, A and B get closed and C
        // stays.
        client_ = waiting;
        took = true;
    }
}

void TcpScaleServer::send(std::string_view bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an exception here instead of a
    // SIGPIPE that would end the test process.
    if (::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
        fail("send");
    }
}

std::string TcpScaleServer::receive(std::size_t count, std::chrono::milliseconds limit) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The time left is worked out again each round, so all chunks share one limit. Reaching count
    // ends the loop but does not cut the text, since one recv() may bring up to 256 bytes.
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{client_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[256];
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void TcpScaleServer::switchOff() {
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

void TcpScaleServer::switchOn() {
    listenOn(port_);
}

}  // namespace velmora::test_support
