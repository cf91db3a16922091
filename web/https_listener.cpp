// The bindings, the I/O threads, accepting, and Stop. One connection's life
// is in served_connection.cpp; what connections hold of the listener (the
// shares and caps) in listener_shares.cpp.
#include "web/https_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "common/error.h"
#include "web/active_listener.h"
#include "web/open_file_limit.h"
#include "web/request_fields.h"
#include "web/served_connection.h"
#include "web/socket_error.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room for a burst of clients; one that the queue drops retries a second on.
constexpr int kListenQueue = 511;
// Out of descriptors or memory the system needs a moment before the next
// accept; meanwhile the ready socket is not watched, so nothing spins.
constexpr std::chrono::milliseconds kShortagePause{100};
// How long Stop lets the answers under way go out, and then how long it
// waits for the requests that the web module still has: one that hangs is
// left to end on its own rather than hold Stop.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::chrono::milliseconds kStopWorkers{1000};

}  // namespace

ConnectionLimits connectionLimitsFor(std::size_t openFiles) {
    // Kept back: standard streams, the log, the settings, the serial port,
    // the listening sockets, the reactor's, the TLS and window libraries'.
    constexpr std::size_t kReserved = 64;
    const std::size_t spare = openFiles > kReserved ? openFiles - kReserved : 0;
    const std::size_t total = std::clamp<std::size_t>(spare / 2, 1, 4096);
    return {total, std::max<std::size_t>(total / 4, 1)};
}

ActiveListener::ActiveListener(Settings given, const std::vector<Binding>& bindings)
    : settings(std::move(given)) {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        auto& io = *io_.emplace_back(std::make_unique<IoThread>());
        for (std::size_t b = 0; b < bindings.size(); ++b) {
            io.acceptors.push_back(
                i == 0 ? std::make_unique<Acceptor>(io.executor(), bindings[b])
                       : std::make_unique<Acceptor>(io.executor(), *io_[0]->acceptors[b]));
        }
    }
    for (std::size_t i = 0; i < io_.size(); ++i) {
        try {
            io_[i]->thread = std::thread([&context = io_[i]->context] { runIo(context); });
        } catch (...) {
            if (i == 0) {
                throw socketError(EAGAIN);  // fewer serve too; none cannot
            }
            io_.resize(i);
        }
    }
}

// Once this object is owned: connections hold it through their jobs.
void ActiveListener::start() {
    acceptEverywhere();
}

void ActiveListener::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    for (auto& io : io_) {
        asio::post(io->executor(), [&io = *io] {
            for (auto& acceptor : io.acceptors) {
                error_code ignored;
                acceptor->listening.close(ignored);
                acceptor->pause.cancel();
            }
        });
    }
    tellEveryConnection(&Connection::stop, kStopGrace);
    // An abort takes a moment (no I/O thread waits on anything); once all
    // have ended, nothing here is needed any more but by the requests still
    // in the web module, which keep this object.
    tellEveryConnection(&Connection::abort, std::chrono::hours(1));
    workers_.stop(kStopWorkers);
    {
        std::lock_guard guard(lock_);
        for (auto& [signal, listening] : listenings_) {
            listening.reset();
        }
    }
    for (auto& io : io_) {
        io->work.reset();
        io->context.stop();
    }
    for (auto& io : io_) {
        if (io->thread.joinable()) {
            io->thread.join();
        }
    }
}

std::size_t ActiveListener::connectionCount() const {
    std::lock_guard guard(lock_);
    return live_.size();
}

void ActiveListener::park(const ChangeSignal& signal,
                          const std::shared_ptr<Connection>& connection) {
    std::lock_guard guard(lock_);
    auto& listening = listenings_[&signal];
    if (!listening && !stopping_) {
        listening = signal.listen([this] {
            if (!wakePosted_.exchange(true)) {
                asio::post(io_.front()->executor(), [this] { wakeEveryParked(); });
            }
        });
    }
    parked_.emplace(connection.get(), connection);
}

void ActiveListener::unpark(Connection* connection) {
    std::lock_guard guard(lock_);
    parked_.erase(connection);
}

void ActiveListener::ended(Connection* connection) {
    bool roomAgain = false;
    {
        std::lock_guard guard(lock_);
        live_.erase(connection);
        roomAgain = std::exchange(waitingForRoom_, false);
        if (live_.empty()) {
            allEnded_.notify_all();
        }
    }
    shares_.givePlace(connection->remoteAddress());
    if (roomAgain) {
        acceptEverywhere();
    }
}

ActiveListener::Acceptor::Acceptor(const Executor& executor, const Binding& binding)
    : protocol(binding.family == Binding::Family::IPv6 ? tcp::v6() : tcp::v4()),
      listening(executor),
      pause(executor),
      port(binding.port) {
    // Reusing the address binds past an earlier run's TIME_WAIT; without
    // SO_REUSEPORT a port another program holds still fails. IPv4 clients
    // keep their dotted address. Accepted sockets inherit TCP_NODELAY,
    // without which the close waits for a delayed acknowledgement.
    error_code ec;
    listening.open(protocol, ec);
    if (!ec && !listening.set_option(tcp::acceptor::reuse_address(true), ec) &&
        protocol == tcp::v6()) {
        listening.set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec && !listening.bind({asio::ip::make_address(binding.address), port}, ec) &&
        !listening.set_option(tcp::no_delay(true), ec) && !listening.non_blocking(true, ec)) {
        listening.listen(kListenQueue, ec);
    }
    if (ec == asio::error::address_in_use) {
        throw Error("EIdCouldNotBindSocket",
                    "Could not bind socket. Address and port are already in use.");
    }
    if (ec) {
        throw socketError(ec.value());
    }
}

ActiveListener::Acceptor::Acceptor(const Executor& executor, Acceptor& first)
    : protocol(first.protocol), listening(executor), pause(executor), port(first.port) {
    const int copy = ::fcntl(first.listening.native_handle(), F_DUPFD_CLOEXEC, 0);
    error_code ec;
    if (copy < 0 || listening.assign(protocol, copy, ec)) {
        const int reason = copy < 0 ? errno : ec.value();
        if (copy >= 0) {
            ::close(copy);
        }
        throw socketError(reason);
    }
}

void ActiveListener::tell(const Connections& connections, void (Connection::*what)()) {
    std::vector<std::shared_ptr<Connection>> alive;
    {
        std::lock_guard guard(lock_);
        for (const auto& entry : connections) {
            alive.push_back(entry.second.lock());
        }
    }
    for (const auto& connection : alive) {
        if (connection) {
            ((*connection).*what)();
        }
    }
}

// A handler that throws (out of memory) has ended its own connection; the
// thread goes on with the others.
void ActiveListener::runIo(asio::io_context& context) {
    for (;;) {
        try {
            return static_cast<void>(context.run());
        } catch (...) {
        }
    }
}

void ActiveListener::wakeEveryParked() {
    wakePosted_ = false;
    tell(parked_, &Connection::wake);
}

void ActiveListener::tellEveryConnection(void (Connection::*what)(),
                                         std::chrono::steady_clock::duration most) {
    tell(live_, what);
    std::unique_lock guard(lock_);
    allEnded_.wait_for(guard, most, [this] { return live_.empty(); });
}

void ActiveListener::acceptEverywhere() {
    for (auto& io : io_) {
        asio::post(io->executor(), [this, &io = *io] {
            for (auto& acceptor : io.acceptors) {
                takeWaiting(*acceptor);
            }
        });
    }
}

// Waits until a client is there to take.
void ActiveListener::accept(Acceptor& acceptor) {
    if (stopping_ || acceptor.waiting) {
        return;
    }
    acceptor.waiting = true;
    acceptor.listening.async_wait(tcp::acceptor::wait_read, [this, &acceptor](error_code ec) {
        acceptor.waiting = false;
        if (!ec) {
            takeWaiting(acceptor);
        }
    });
}

// Takes one client, then lets the thread's other work go first: a thread
// busy with its connections leaves the next client to one that is free.
void ActiveListener::takeWaiting(Acceptor& acceptor) {
    if (stopping_ || acceptor.waiting) {
        return;
    }
    {
        // The place is held while the client is taken, so that the threads
        // together never go beyond the total.
        std::lock_guard guard(lock_);
        if (live_.size() + admitting_ >= settings.limits.total) {
            waitingForRoom_ = true;  // the rest wait in the listen queue
            return;
        }
        ++admitting_;
    }
    tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int socket = ::accept4(acceptor.listening.native_handle(), peer.data(), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int reason = errno;
    if (socket >= 0) {
        admit(acceptor, socket, peer, length);
    }
    {
        std::lock_guard guard(lock_);
        --admitting_;
    }
    if (socket < 0 && (reason == EAGAIN || reason == EWOULDBLOCK)) {
        return accept(acceptor);
    }
    if (socket < 0 &&
        (reason == EMFILE || reason == ENFILE || reason == ENOBUFS || reason == ENOMEM)) {
        acceptor.waiting = true;
        acceptor.pause.expires_after(kShortagePause);
        return acceptor.pause.async_wait([this, &acceptor](error_code) {
            acceptor.waiting = false;
            takeWaiting(acceptor);
        });
    }
    // Taken, or a client that left while it waited in the queue.
    asio::post(acceptor.listening.get_executor(), [this, &acceptor] { takeWaiting(acceptor); });
}

// Out of memory, or beyond its address's share, this client is closed.
void ActiveListener::admit(Acceptor& acceptor, int socket, tcp::endpoint& peer,
                           socklen_t length) noexcept {
    std::string address;
    bool placeTaken = false;
    std::shared_ptr<Connection> connection;
    try {
        peer.resize(length);
        address = remoteAddressText(peer.address());
        if (stopping_ || !shares_.takePlace(address)) {
            ::close(socket);
            return;
        }
        placeTaken = true;
        tcp::socket connected(acceptor.listening.get_executor());
        error_code ec;
        connected.assign(acceptor.protocol, socket, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        socket = -1;  // its socket object's from here on
        connection = makeConnection(*this, std::move(connected), address, acceptor.port);
        std::lock_guard guard(lock_);
        if (stopping_ || !live_.emplace(connection.get(), connection).second) {
            return;  // it ends as it goes, and is counted out then
        }
    } catch (...) {
        if (socket >= 0) {
            ::close(socket);
        }
        if (!connection && placeTaken) {
            shares_.givePlace(address);
        }
        return;
    }
    connection->start();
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
    if (active && !this->active()) {
        activate();
    } else if (!active && this->active()) {
        deactivate();
    }
}

ConnectionLimits HttpsListener::connectionLimits() const {
    return serving_ ? serving_->settings.limits
                    : limits_.value_or(connectionLimitsFor(openFileLimit()));
}

std::size_t HttpsListener::connectionCount() const {
    return serving_ ? serving_->connectionCount() : 0;
}

std::size_t HttpsListener::bodyBytesHeld() const {
    return serving_ ? serving_->shares().bodyBytesHeld() : 0;
}

std::size_t HttpsListener::waitingCallCount() const {
    return serving_ ? serving_->shares().waitingCalls() : 0;
}

std::size_t HttpsListener::threadCount() const {
    return serving_ ? serving_->threadCount() : 0;
}

void HttpsListener::activate() {
    if (bindings_.empty()) {
        bindings_.push_back({Binding::Family::IPv4, "0.0.0.0", defaultPort_});
        if (const int probe = ::socket(AF_INET6, SOCK_STREAM, 0); probe >= 0) {
            ::close(probe);  // the system offers IPv6
            bindings_.push_back({Binding::Family::IPv6, "::", defaultPort_});
        }
    }
    try {
        tls_ = buildTlsContext(tlsFiles_);
        serving_ = std::make_shared<ActiveListener>(
            ActiveListener::Settings{tls_.get(), handler_, deadlines_, connectionLimits()},
            bindings_);
        serving_->start();
    } catch (...) {
        deactivate();
        throw;
    }
    active_ = true;
}

void HttpsListener::deactivate() {
    if (serving_) {
        serving_->stop();
    }
    serving_.reset();
    tls_.reset();
    active_ = false;
}

}  // namespace velmora
