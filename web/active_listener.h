#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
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

#include "common/change_signal.h"
#include "web/https_listener.h"
#include "web/listener_shares.h"
#include "web/worker_pool.h"

namespace velmora {

// One accepted connection, as the active listener tells it what to do from
// any thread: wake() when what its answer waits on has changed; stop() when
// the listener stops (an answer under way has the grace to go out, anything
// else ends); abort() when the grace is over.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual const std::string& remoteAddress() const = 0;
    virtual void start() = 0;
    virtual void wake() = 0;
    virtual void stop() = 0;
    virtual void abort() = 0;
};

// The listener while active: I/O threads (one per core), each running an
// io_context of its own and accepting on its own copy of every listening
// socket, so that the thread that is free takes the next client and serves
// it to the end: a connection's completions never wake another thread. Also
// the worker pool that runs the web module; the shares and caps; and the
// connections whose answer waits, woken through one listening per change
// signal, so that a change posts once however many wait.
//
// Stop is stop(); a request that the web module keeps past it holds the
// object (through its job) until it returns, so the last owner may be a
// worker thread.
class ActiveListener : public std::enable_shared_from_this<ActiveListener> {
  public:
    // What every connection of one activation shares.
    struct Settings {
        SSL_CTX* tls;
        WebRequestHandler& handler;
        ConnectionDeadlines deadlines;
        ConnectionLimits limits;
    };
    const Settings settings;

    // Binds and starts the I/O threads; start() then accepts, once the
    // object is owned by a shared_ptr.
    ActiveListener(Settings given, const std::vector<Binding>& bindings);
    void start();
    ~ActiveListener() { stop(); }
    ActiveListener(const ActiveListener&) = delete;
    ActiveListener& operator=(const ActiveListener&) = delete;

    // Stops accepting, lets the answers under way go out within the grace,
    // ends every connection, waits a bounded moment for the web module's
    // requests and ends the I/O threads. Once only; the window thread.
    void stop();

    bool stopping() const { return stopping_; }
    std::size_t connectionCount() const;
    std::size_t threadCount() const { return io_.size() + workers_.threadCount(); }
    ListenerShares& shares() { return shares_; }

    WorkerPool::Ticket dispatch(std::function<void()> job) {
        return workers_.submit(std::move(job));
    }
    void withdraw(WorkerPool::Ticket ticket) { workers_.withdraw(ticket); }

    void park(const ChangeSignal& signal, const std::shared_ptr<Connection>& connection);
    void unpark(Connection* connection);
    void ended(Connection* connection);

  private:
    using Executor = boost::asio::io_context::executor_type;
    using Connections = std::unordered_map<Connection*, std::weak_ptr<Connection>>;

    struct Acceptor {
        Acceptor(const Executor& executor, const Binding& binding);
        // Another thread's copy of `first`: the same socket, watched by this
        // thread's own reactor.
        Acceptor(const Executor& executor, Acceptor& first);

        const boost::asio::ip::tcp protocol;
        boost::asio::ip::tcp::acceptor listening;
        boost::asio::steady_timer pause;
        const std::uint16_t port;
        bool waiting = false;  // for a client, or at a pause
    };

    // A thread, its io_context, and its copies of the listening sockets.
    struct IoThread {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<Executor> work{context.get_executor()};
        std::vector<std::unique_ptr<Acceptor>> acceptors;
        std::thread thread;

        Executor executor() { return context.get_executor(); }
    };

    static void runIo(boost::asio::io_context& context);
    void tell(const Connections& connections, void (Connection::*what)());
    void wakeEveryParked();
    void tellEveryConnection(void (Connection::*what)(), std::chrono::steady_clock::duration most);
    void acceptEverywhere();
    void accept(Acceptor& acceptor);
    void takeWaiting(Acceptor& acceptor);
    void admit(Acceptor& acceptor, int socket, boost::asio::ip::tcp::endpoint& peer,
               socklen_t length) noexcept;

    std::vector<std::unique_ptr<IoThread>> io_;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::atomic<bool> wakePosted_{false};
    ListenerShares shares_{settings.limits};

    mutable std::mutex lock_;
    std::condition_variable allEnded_;
    Connections live_;
    std::size_t admitting_ = 0;
    bool waitingForRoom_ = false;
    std::map<const ChangeSignal*, std::unique_ptr<ChangeSignal::Listening>> listenings_;
    Connections parked_;
    WorkerPool workers_{WebRequestHandler::kMaxConnections};
};

}  // namespace velmora
