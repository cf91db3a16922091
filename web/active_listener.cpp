#include "web/active_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "common/error.h"
#include "web/request_fields.h"
#include "web/socket_error.h"
#include "web/web_request_handler.h"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room for every client of a burst while the I/O threads are busy with the
// connections before them; a connection the queue drops waits about a
// second for its retransmission.
constexpr int kListenQueue = 511;

// Descriptors kept back from connections: standard streams, the log and the
// settings file, the serial port, the listening sockets, the reactor's, and
// whatever the TLS and window libraries open.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kMostConnections = 4096;

// Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the system
// needs a moment before the next accept.
constexpr std::chrono::milliseconds kShortagePause{100};
// Accepts made in a row for one ready listening socket, so that a flood of
// new clients does not keep a thread from the connections it already has.
constexpr int kAcceptsPerTurn = 16;
// How long Stop lets the answers to waiting calls go out.
constexpr std::chrono::milliseconds kStopGrace{1000};

bool isShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::string remoteAddressOf(const sockaddr_storage& peer, socklen_t length) {
    tcp::endpoint remote;
    const std::size_t size = std::min<std::size_t>(length, remote.capacity());
    std::memcpy(remote.data(), &peer, size);
    remote.resize(size);
    return remoteAddressText(remote.address());
}

[[noreturn]] void failToBind(const error_code& ec) {
    if (ec == asio::error::address_in_use) {
        throw Error("EIdCouldNotBindSocket",
                    "Could not bind socket. Address and port are already in use.");
    }
    throw socketError(ec.value());
}

}  // namespace

ConnectionLimits connectionLimitsFor(std::size_t openFiles) {
    const std::size_t spare =
        openFiles > kReservedDescriptors ? openFiles - kReservedDescriptors : 0;
    // A connection's socket, and the static file it may be reading.
    const std::size_t total = std::clamp<std::size_t>(spare / 2, 1, kMostConnections);
    return {total, std::max<std::size_t>(total / 4, 1)};
}

struct ActiveListener::Acceptor {
    Acceptor(asio::strand<asio::io_context::executor_type>& strand, const Binding& binding)
        : protocol(binding.family == Binding::Family::IPv6 ? tcp::v6() : tcp::v4()),
          listening(strand),
          pause(strand),
          port(binding.port) {
        const tcp::endpoint endpoint(asio::ip::make_address(binding.address), binding.port);
        error_code ec;
        listening.open(endpoint.protocol(), ec);
        // Without it, connections of an earlier run still in TIME_WAIT would
        // keep us from binding the port again; SO_REUSEPORT is never set, so
        // a port that another program listens on still fails.
        listening.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && binding.family == Binding::Family::IPv6) {
            // IPv4 clients come in through the IPv4 socket and keep their
            // dotted address.
            listening.set_option(asio::ip::v6_only(true), ec);
        }
        // Accepted sockets inherit it (Linux copies it over): without it,
        // the close costs a delayed acknowledgement.
        if (!ec && !listening.bind(endpoint, ec) &&
            !listening.set_option(tcp::no_delay(true), ec) && !listening.non_blocking(true, ec)) {
            listening.listen(kListenQueue, ec);
        }
        if (ec) {
            failToBind(ec);
        }
    }

    const tcp protocol;
    tcp::acceptor listening;
    asio::steady_timer pause;
    const std::uint16_t port;
    // A wait for clients, or a pause, is under way.
    bool waiting = false;
};

// The connections that wait on one change signal, woken by one listening:
// the thread that makes the change posts once, however many wait, and an
// I/O thread wakes each.
class ActiveListener::Wakeups {
  public:
    Wakeups(asio::io_context& io, const ChangeSignal& signal)
        : io_(io), listening_(signal.listen([this] { changed(); })) {}

    void add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard guard(lock_);
        parked_.emplace(connection.get(), connection);
    }
    void remove(Connection* connection) {
        std::lock_guard guard(lock_);
        parked_.erase(connection);
    }
    void stopListening() { listening_.reset(); }

  private:
    void changed() {
        if (!posted_.exchange(true)) {
            asio::post(io_, [this] { wakeAll(); });
        }
    }

    void wakeAll() {
        posted_ = false;
        std::vector<std::weak_ptr<Connection>> waiting;
        {
            std::lock_guard guard(lock_);
            waiting.reserve(parked_.size());
            for (const auto& [connection, parked] : parked_) {
                waiting.push_back(parked);
            }
        }
        for (const auto& parked : waiting) {
            if (const auto connection = parked.lock()) {
                connection->wake();
            }
        }
    }

    asio::io_context& io_;
    std::atomic<bool> posted_{false};
    std::mutex lock_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> parked_;
    // Last, so that it ends first: no change is told to a half-gone object.
    std::unique_ptr<ChangeSignal::Listening> listening_;
};

ActiveListener::ActiveListener(ListenerSettings settings, const std::vector<Binding>& bindings)
    : settings_(std::move(settings)),
      budget_(settings_.limits.bodyBudget),
      io_(std::make_unique<asio::io_context>()),
      work_(io_->get_executor()),
      accepting_(asio::make_strand(*io_)),
      workers_(WebRequestHandler::kMaxConnections) {
    for (const Binding& binding : bindings) {
        acceptors_.push_back(std::make_unique<Acceptor>(accepting_, binding));
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        try {
            threads_.emplace_back([this] { io_->run(); });
        } catch (...) {
            // Fewer threads serve as well, only more slowly; none cannot.
            if (threads_.empty()) {
                throw socketError(EAGAIN);
            }
        }
    }
    asio::post(accepting_, [this] {
        for (auto& acceptor : acceptors_) {
            accept(*acceptor);
        }
    });
}

ActiveListener::~ActiveListener() {
    stop();
    // What the io_context still holds (connections among its handlers)
    // goes with it, while everything they tell on their way is here.
    acceptors_.clear();
    io_.reset();
}

void ActiveListener::stop() {
    {
        std::lock_guard guard(lock_);
        if (stopping_.exchange(true)) {
            return;
        }
    }
    asio::post(accepting_, [this] {
        for (auto& acceptor : acceptors_) {
            error_code ignored;
            acceptor->listening.close(ignored);
            acceptor->pause.cancel();
        }
    });
    tellEveryConnection(&Connection::stop, kStopGrace);
    tellEveryConnection(&Connection::abort, kStopGrace);
    workers_.stop();
    {
        std::lock_guard guard(lock_);
        for (auto& [signal, wakeups] : wakeups_) {
            wakeups->stopListening();
        }
    }
    work_.reset();
    io_->stop();
    for (auto& thread : threads_) {
        thread.join();
    }
}

template <class What>
void ActiveListener::tellEveryConnection(What what, std::chrono::milliseconds most) {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard guard(lock_);
        for (const auto& [connection, live] : live_) {
            if (auto alive = live.lock()) {
                all.push_back(std::move(alive));
            }
        }
    }
    for (const auto& connection : all) {
        ((*connection).*what)();
    }
    all.clear();
    std::unique_lock guard(lock_);
    allEnded_.wait_for(guard, most, [this] { return live_.empty(); });
}

std::size_t ActiveListener::connectionCount() const {
    std::lock_guard guard(lock_);
    return live_.size();
}

std::size_t ActiveListener::threadCount() const {
    return threads_.size() + workers_.threadCount();
}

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

void ActiveListener::takeWaiting(Acceptor& acceptor) {
    for (int taken = 0; taken < kAcceptsPerTurn && !stopping_; ++taken) {
        {
            std::lock_guard guard(lock_);
            if (live_.size() >= settings_.limits.total) {
                // At the total: new clients wait in the listen queue, and
                // this socket stays unwatched until a connection ends.
                waitingForRoom_ = true;
                return;
            }
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket =
            ::accept4(acceptor.listening.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                      &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket >= 0) {
            std::optional<ConnectionEnds> ends;
            try {
                ends = ConnectionEnds{remoteAddressOf(peer, length), acceptor.port};
            } catch (...) {
                ::close(socket);  // out of memory: this client only
                continue;
            }
            admit(acceptor.protocol, socket, std::move(*ends));
        } else if (isShortage(errno)) {
            // The ready socket is not watched during the pause, so nothing
            // spins while the shortage lasts.
            acceptor.waiting = true;
            acceptor.pause.expires_after(kShortagePause);
            acceptor.pause.async_wait([this, &acceptor](error_code) {
                acceptor.waiting = false;
                accept(acceptor);
            });
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        // Otherwise a client that went away while it waited in the queue.
    }
    accept(acceptor);
}

void ActiveListener::admit(const tcp& protocol, int socket, ConnectionEnds ends) noexcept {
    const std::string& remoteAddress = ends.remoteAddress;
    if (!countIn(remoteAddress)) {
        ::close(socket);
        return;
    }
    tcp::socket connected(asio::make_strand(*io_));
    error_code ec;
    connected.assign(protocol, socket, ec);
    std::shared_ptr<Connection> connection;
    try {
        if (ec) {
            ::close(socket);
            throw boost::system::system_error(ec);
        }
        connection = std::make_shared<Connection>(*this, std::move(connected), ends);
    } catch (...) {
        // Out of memory, or the reactor refused it: this client only.
        std::lock_guard guard(lock_);
        countOut(remoteAddress);
        return;
    }
    bool listed = false;
    {
        std::lock_guard guard(lock_);
        try {
            listed = !stopping_ && live_.emplace(connection.get(), connection).second;
        } catch (...) {
            // Out of memory: as when stopping, it ends as it goes, and is
            // counted out then.
        }
    }
    if (listed) {
        connection->start();
    }
}

bool ActiveListener::countIn(const std::string& remoteAddress) {
    std::lock_guard guard(lock_);
    try {
        // One beyond an address's share is refused, so that no single host
        // can take every slot.
        std::size_t& fromThere = perAddress_[remoteAddress];
        if (!stopping_ && fromThere < settings_.limits.perAddress) {
            ++fromThere;
            return true;
        }
        if (fromThere == 0) {
            perAddress_.erase(remoteAddress);
        }
    } catch (...) {
        // Out of memory to count it: this connection goes.
    }
    return false;
}

void ActiveListener::countOut(const std::string& remoteAddress) {
    const auto count = perAddress_.find(remoteAddress);
    if (count != perAddress_.end() && --count->second == 0) {
        perAddress_.erase(count);
    }
}

void ActiveListener::ended(Connection* connection) {
    bool roomAgain = false;
    {
        std::lock_guard guard(lock_);
        live_.erase(connection);
        countOut(connection->ends().remoteAddress);
        roomAgain = std::exchange(waitingForRoom_, false);
        if (live_.empty()) {
            allEnded_.notify_all();
        }
    }
    if (roomAgain) {
        asio::post(accepting_, [this] {
            for (auto& acceptor : acceptors_) {
                accept(*acceptor);
            }
        });
    }
}

void ActiveListener::park(const ChangeSignal& signal,
                          const std::shared_ptr<Connection>& connection) {
    std::lock_guard guard(lock_);
    auto& wakeups = wakeups_[&signal];
    if (!wakeups) {
        wakeups = std::make_unique<Wakeups>(*io_, signal);
    }
    wakeups->add(connection);
}

void ActiveListener::unpark(const ChangeSignal& signal, Connection* connection) {
    std::lock_guard guard(lock_);
    const auto found = wakeups_.find(&signal);
    if (found != wakeups_.end()) {
        found->second->remove(connection);
    }
}

}  // namespace velmora
