#include "web/https_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "web/connection_threads.h"
#include "web/request_fields.h"
#include "web/socket_error.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room for every client of a burst while the connection threads are busy
// with the connections before them; a connection the queue drops waits
// about a second for its retransmission.
constexpr int kListenQueue = 511;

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
    throw socketError(ec.value());
}

tcp::endpoint endpointOf(const Binding& binding) {
    return {asio::ip::make_address(binding.address), binding.port};
}

}  // namespace

// One bound, listening, non-blocking socket. The connection threads accept
// on it; it is closed only after they have all ended.
class HttpsListener::ListeningSocket {
  public:
    explicit ListeningSocket(const Binding& binding) {
        const tcp::endpoint endpoint = endpointOf(binding);
        socket_ = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           IPPROTO_TCP);
        if (socket_ < 0) {
            failToBind(lastError());
        }
        // Without it, connections of an earlier run still in TIME_WAIT
        // would keep us from binding the port again; SO_REUSEPORT is never
        // set, so a port that another program listens on still fails.
        setOption(SOL_SOCKET, SO_REUSEADDR);
        if (binding.family == Binding::Family::IPv6) {
            // IPv4 clients come in through the IPv4 socket and keep their
            // dotted address.
            setOption(IPPROTO_IPV6, IPV6_V6ONLY);
        }
        if (::bind(socket_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
            failToBind(lastError());
        }
        // Accepted sockets inherit it (Linux copies it over), so connections
        // need no call of their own.
        setOption(IPPROTO_TCP, TCP_NODELAY);
        if (::listen(socket_, kListenQueue) != 0) {
            failToBind(lastError());
        }
    }

    ~ListeningSocket() { ::close(socket_); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int nativeHandle() const { return socket_; }

  private:
    static error_code lastError() { return {errno, boost::system::system_category()}; }

    void setOption(int level, int name) {
        const int on = 1;
        if (::setsockopt(socket_, level, name, &on, sizeof on) != 0) {
            failToBind(lastError());
        }
    }

    // failToBind() throws before the destructor could run.
    [[noreturn]] void failToBind(const error_code& ec) {
        ::close(socket_);
        velmora::failToBind(ec);
    }

    int socket_ = -1;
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
        std::vector<int> sockets;
        for (const Binding& binding : bindings_) {
            listening_.push_back(std::make_unique<ListeningSocket>(binding));
            sockets.push_back(listening_.back()->nativeHandle());
        }
        threads_ = std::make_unique<ConnectionThreads>(
            ConnectionSettings{*tls_, handler_, deadlines_}, std::move(sockets),
            limits_ ? *limits_ : connectionLimitsFor(openFileLimit()));
        threads_->startAccepting();
    } catch (...) {
        deactivate();
        throw;
    }
    active_ = true;
}

void HttpsListener::deactivate() {
    // Accepting stops first, so no new connection is taken while the open
    // ones are shut down and their threads waited for; the listening sockets
    // are closed once no thread can use them.
    if (threads_) {
        threads_->shutDown();
    }
    threads_.reset();
    listening_.clear();
    tls_.reset();
    active_ = false;
}

}  // namespace velmora
