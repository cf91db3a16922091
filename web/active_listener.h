#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/change_signal.h"
#include "web/body_budget.h"
#include "web/connection.h"
#include "web/dispatch_pool.h"

namespace velmora {

class WebRequestHandler;

// How much the listener takes on at once. Connections beyond the total wait
// in the listen queue; one beyond an address's share is closed at once, so
// that no single host can take every slot. Request bodies in flight share
// one budget.
struct ConnectionLimits {
    std::size_t total = 4096;
    std::size_t perAddress = 1024;
    std::size_t bodyBudget = 64 * 1024 * 1024;
};

// The limits that the open-file limit `openFiles` leaves room for: some
// descriptors stay for the log, the settings, the serial port, the
// listening sockets and the TLS library, and every connection may hold a
// static file open beside its socket. At most 4096 in all; one address gets
// a quarter.
ConnectionLimits connectionLimitsFor(std::size_t openFiles);

// One address the listener listens on.
struct Binding {
    enum class Family { IPv4, IPv6 } family;
    std::string address;  // "0.0.0.0" or "::"
    std::uint16_t port;
};

// What every connection of one activation shares.
struct ListenerSettings {
    SSL_CTX* tls;
    WebRequestHandler& handler;
    ConnectionDeadlines deadlines;
    ConnectionLimits limits;
};

// The listener while it is active: a fixed set of I/O threads (one per
// core) that run one io_context, on which every listening socket accepts
// and every connection lives; the worker pool that runs the web module; the
// caps; and the waits of streams and waiting calls, which a change wakes
// through one listening per signal. No thread belongs to a connection.
class ActiveListener {
  public:
    // Binds and listens on every binding, starts the threads and accepts.
    // Throws Error with the listener's texts when a binding fails, or when
    // no I/O thread can be started.
    ActiveListener(ListenerSettings settings, const std::vector<Binding>& bindings);
    // Stops first.
    ~ActiveListener();
    ActiveListener(const ActiveListener&) = delete;
    ActiveListener& operator=(const ActiveListener&) = delete;

    // Stops accepting, answers every call that waits, ends every other
    // connection at once and the answers being written within a moment,
    // and waits for the threads. A request still in the web module is
    // waited for.
    void stop();

    std::size_t connectionCount() const;
    std::size_t threadCount() const;

    // For the connections.
    const ListenerSettings& settings() const { return settings_; }
    BodyBudget& bodyBudget() { return budget_; }
    bool stopping() const { return stopping_.load(); }
    void dispatch(std::function<void()> job) { workers_.submit(std::move(job)); }
    void park(const ChangeSignal& signal, const std::shared_ptr<Connection>& connection);
    void unpark(const ChangeSignal& signal, Connection* connection);
    void ended(Connection* connection);

  private:
    struct Acceptor;
    class Wakeups;

    void accept(Acceptor& acceptor);
    void takeWaiting(Acceptor& acceptor);
    void admit(const boost::asio::ip::tcp& protocol, int socket, ConnectionEnds ends) noexcept;
    bool countIn(const std::string& remoteAddress);
    void countOut(const std::string& remoteAddress);
    // Every live connection, asked to do `what`, and waits until none is
    // left or `most` has passed.
    template <class What>
    void tellEveryConnection(What what, std::chrono::milliseconds most);

    const ListenerSettings settings_;
    BodyBudget budget_;
    std::atomic<bool> stopping_{false};
    // Destroyed after the io_context, whose handlers may still name them.
    std::map<const ChangeSignal*, std::unique_ptr<Wakeups>> wakeups_;
    std::unique_ptr<boost::asio::io_context> io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::strand<boost::asio::io_context::executor_type> accepting_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;

    mutable std::mutex lock_;
    std::condition_variable allEnded_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
    std::map<std::string, std::size_t> perAddress_;
    bool waitingForRoom_ = false;

    DispatchPool workers_;
    std::vector<std::thread> threads_;
};

}  // namespace velmora
