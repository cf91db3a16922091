#include "web/https_listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "web/connection_threads.h"
#include "web/request_fields.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int kListenQueue = 15;

bool systemOffersIpv6() {
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) {
        return false;
    }
    ::close(probe);
    return true;
}

[[noreturn]] void failToBind(const error_code& ec) {
    if (ec == asio::error::address_in_use) {
        throw Error("EIdCouldNotBindSocket",
                    "Could not bind socket. Address and port are already in use.");
    }
    throw Error("ESocketError",
                "Socket Error # " + std::to_string(ec.value()) + "\r\n" + ec.message());
}

tcp::endpoint endpointOf(const Binding& binding) {
    return {asio::ip::make_address(binding.address), binding.port};
}

}  // namespace

// One listening socket and the thread that accepts on it. Nothing that
// goes wrong with one connection, or with the system's resources, leaves
// this thread: it pauses and goes on accepting.
class HttpsListener::Acceptor {
  public:
    Acceptor(const Binding& binding, ConnectionThreads& threads)
        : acceptor_(io_), retry_(io_), threads_(threads) {
        const tcp::endpoint endpoint = endpointOf(binding);
        error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) {
            // Without it, connections of an earlier run still in TIME_WAIT
            // would keep us from binding the port again; SO_REUSEPORT is
            // never set, so a port that another program listens on still
            // fails.
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec && binding.family == Binding::Family::IPv6) {
            // IPv4 clients come in through the IPv4 socket and keep their
            // dotted address.
            acceptor_.set_option(asio::ip::v6_only(true), ec);
        }
        if (!ec) {
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) {
            // Accepted sockets inherit it; each connection sets it again.
            acceptor_.set_option(tcp::no_delay(true), ec);
        }
        if (!ec) {
            acceptor_.listen(kListenQueue, ec);
        }
        if (ec) {
            failToBind(ec);
        }
    }

    ~Acceptor() { stop(); }

    void run() {
        acceptNext();
        thread_ = std::thread([this] { serve(); });
    }

    void stop() {
        io_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        error_code ignored;
        acceptor_.close(ignored);
    }

  private:
    void serve() noexcept {
        for (;;) {
            try {
                io_.run();
                return;  // stopped
            } catch (...) {
                // Starting the next accept failed (out of memory): try again
                // shortly.
            }
            try {
                pauseThenAccept(kShortagePause);
            } catch (...) {
                std::this_thread::sleep_for(kShortagePause);
            }
        }
    }

    // At the connection limit nothing is accepted: new connections wait in
    // the listen queue until a slot is free.
    void acceptNext() {
        if (!threads_.hasRoom()) {
            pauseThenAccept(kFullPause);
            return;
        }
        acceptor_.async_accept(
            [this](const error_code& ec, tcp::socket peer) { accepted(ec, std::move(peer)); });
    }

    void accepted(const error_code& ec, tcp::socket peer) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
            // the system needs a moment. Anything else (a connection that was
            // reset while it waited in the queue) concerns that connection
            // only.
            const bool shortage = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                  ec == asio::error::no_buffer_space ||
                                  ec == asio::error::no_memory;
            pauseThenAccept(shortage ? kShortagePause : kFullPause);
            return;
        }
        handOver(std::move(peer));
        acceptNext();
    }

    void handOver(tcp::socket peer) noexcept {
        try {
            error_code ec;
            const tcp::endpoint remote = peer.remote_endpoint(ec);
            if (ec) {
                return;  // gone already; the socket closes with `peer`
            }
            const std::string address = remoteAddressText(remote.address());
            const int nativeSocket = peer.release(ec);
            if (!ec) {
                threads_.start(nativeSocket, address);
            }
        } catch (...) {
            // Out of memory for this one connection: `peer` closes it.
        }
    }

    void pauseThenAccept(std::chrono::milliseconds pause) {
        retry_.expires_after(pause);
        retry_.async_wait([this](const error_code& waited) {
            if (!waited) {
                acceptNext();
            }
        });
    }

    static constexpr std::chrono::milliseconds kShortagePause{100};
    static constexpr std::chrono::milliseconds kFullPause{10};

    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    ConnectionThreads& threads_;
    std::thread thread_;
};

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel takes no more than its own ceiling.
        wanted = 1024 * 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return openFileLimit();
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const int err = errno;
        std::fprintf(stderr, "velmora-bascula: the open-file limit stays at %llu: %s\n",
                     static_cast<unsigned long long>(before), std::strerror(err));
    }
    return openFileLimit();
}

std::size_t openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

HttpsListener::HttpsListener(const std::filesystem::path& installDir, WebRequestHandler& handler,
                             ConnectionDeadlines deadlines, std::optional<ConnectionLimits> limits)
    : tlsFiles_{installDir / kCertificateFileName, installDir / kPrivateKeyFileName},
      handler_(handler),
      deadlines_(deadlines),
      limits_(limits) {}

HttpsListener::~HttpsListener() {
    setActive(false);
}

void HttpsListener::StartServer(const std::string& portText) {
    if (active()) {
        return;
    }
    clearBindings();
    defaultPort_ = portFromText(portText);
    setActive(true);
}

void HttpsListener::setActive(bool active) {
    if (active == this->active()) {
        return;
    }
    if (active) {
        activate();
    } else {
        deactivate();
    }
}

ConnectionLimits HttpsListener::connectionLimits() const {
    return threads_  ? threads_->limits()
           : limits_ ? *limits_
                     : connectionLimitsFor(openFileLimit());
}

std::size_t HttpsListener::connectionCount() const {
    return threads_ ? threads_->connectionCount() : 0;
}

std::size_t HttpsListener::connectionThreadCount() const {
    return threads_ ? threads_->threadCount() : 0;
}

void HttpsListener::addDefaultBindings() {
    bindings_.push_back({Binding::Family::IPv4, "0.0.0.0", defaultPort_});
    if (systemOffersIpv6()) {
        bindings_.push_back({Binding::Family::IPv6, "::", defaultPort_});
    }
}

void HttpsListener::activate() {
    if (bindings_.empty()) {
        addDefaultBindings();
    }
    try {
        tls_ = std::make_unique<asio::ssl::context>(buildTlsContext(tlsFiles_).release());
        threads_ = std::make_unique<ConnectionThreads>(
            ConnectionSettings{*tls_, handler_, deadlines_},
            limits_ ? *limits_ : connectionLimitsFor(openFileLimit()));
        for (const Binding& binding : bindings_) {
            acceptors_.push_back(std::make_unique<Acceptor>(binding, *threads_));
        }
        for (auto& acceptor : acceptors_) {
            acceptor->run();
        }
    } catch (...) {
        deactivate();
        throw;
    }
    active_ = true;
}

void HttpsListener::deactivate() {
    // Listening sockets first, so no new connection arrives while the open
    // ones are shut down and their threads waited for.
    for (auto& acceptor : acceptors_) {
        acceptor->stop();
    }
    acceptors_.clear();
    if (threads_) {
        threads_->shutDown();
    }
    threads_.reset();
    tls_.reset();
    active_ = false;
}

}  // namespace velmora
