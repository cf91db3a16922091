#include "web/https_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "common/error.h"
#include "web/open_file_limit.h"
#include "web/request_fields.h"
#include "web/socket_error.h"
#include "web/tls_stream.h"
#include "web/worker_pool.h"

namespace velmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Room for a burst of clients; one that the queue drops retries a second on.
constexpr int kListenQueue = 511;
// Out of descriptors or memory the system needs a moment before the next
// accept; meanwhile the ready socket is not watched, so nothing spins.
constexpr std::chrono::milliseconds kShortagePause{100};
// How long Stop lets the answers to waiting calls go out.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kFilePiece = 64 * 1024;

// One accepted connection, as the active listener tells it what to do from
// any thread: wake() when what its answer waits on has changed; stop() when
// the listener stops (a call that waits is answered now, anything else ends).
class Connection {
  public:
    virtual ~Connection() = default;
    virtual const std::string& remoteAddress() const = 0;
    virtual void start() = 0;
    virtual void wake() = 0;
    virtual void stop() = 0;
    virtual void abort() = 0;
};

std::shared_ptr<Connection> makeConnection(ActiveListener& listener, tcp::socket socket,
                                           std::string remoteAddress, std::uint16_t localPort);

}  // namespace

ConnectionLimits connectionLimitsFor(std::size_t openFiles) {
    // Kept back: standard streams, the log, the settings, the serial port,
    // the listening sockets, the reactor's, the TLS and window libraries'.
    constexpr std::size_t kReserved = 64;
    const std::size_t spare = openFiles > kReserved ? openFiles - kReserved : 0;
    const std::size_t total = std::clamp<std::size_t>(spare / 2, 1, 4096);
    return {total, std::max<std::size_t>(total / 4, 1)};
}

// The listener while active: I/O threads (one per core), each running an
// io_context of its own and accepting on its own copy of every listening
// socket, so that the thread that is free takes the next client and serves
// it to the end: a connection's completions never wake another thread. Also
// the worker pool that runs the web module; the caps; and the connections
// whose answer waits, woken through one listening per change signal, so that
// a change posts once however many wait.
class ActiveListener {
  public:
    // What every connection of one activation shares.
    struct Settings {
        SSL_CTX* tls;
        WebRequestHandler& handler;
        ConnectionDeadlines deadlines;
        ConnectionLimits limits;
    };
    const Settings settings;

    ActiveListener(Settings given, const std::vector<Binding>& bindings)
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
        acceptEverywhere();
    }

    ~ActiveListener() {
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
        // have ended, nothing here is needed any more. The requests still in
        // the web module are waited for.
        tellEveryConnection(&Connection::abort, std::chrono::hours(1));
        workers_.stop();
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
            io->thread.join();
        }
    }

    bool stopping() const { return stopping_; }

    std::size_t connectionCount() const {
        std::lock_guard guard(lock_);
        return live_.size();
    }
    std::size_t threadCount() const { return io_.size() + workers_.threadCount(); }
    void dispatch(std::function<void()> job) { workers_.submit(std::move(job)); }

    bool takeBodyBytes(std::uint64_t bytes) {
        std::size_t used = bodyBytes_;
        do {
            if (bytes > settings.limits.bodyBudget - used) {
                return false;
            }
        } while (!bodyBytes_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void giveBodyBytes(std::size_t bytes) { bodyBytes_ -= bytes; }

    void park(const ChangeSignal& signal, const std::shared_ptr<Connection>& connection) {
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
    void unpark(Connection* connection) {
        std::lock_guard guard(lock_);
        parked_.erase(connection);
    }

    void ended(Connection* connection) {
        bool roomAgain = false;
        {
            std::lock_guard guard(lock_);
            live_.erase(connection);
            countOut(connection->remoteAddress());
            roomAgain = std::exchange(waitingForRoom_, false);
            if (live_.empty()) {
                allEnded_.notify_all();
            }
        }
        if (roomAgain) {
            acceptEverywhere();
        }
    }

  private:
    using Executor = asio::io_context::executor_type;

    struct Acceptor {
        Acceptor(const Executor& executor, const Binding& binding)
            : protocol(binding.family == Binding::Family::IPv6 ? tcp::v6() : tcp::v4()),
              listening(executor),
              pause(executor),
              port(binding.port) {
            // Reusing the address binds past an earlier run's TIME_WAIT;
            // without SO_REUSEPORT a port another program holds still fails.
            // IPv4 clients keep their dotted address. Accepted sockets
            // inherit TCP_NODELAY, without which the close waits for a
            // delayed acknowledgement.
            error_code ec;
            listening.open(protocol, ec);
            if (!ec && !listening.set_option(tcp::acceptor::reuse_address(true), ec) &&
                protocol == tcp::v6()) {
                listening.set_option(asio::ip::v6_only(true), ec);
            }
            if (!ec && !listening.bind({asio::ip::make_address(binding.address), port}, ec) &&
                !listening.set_option(tcp::no_delay(true), ec) &&
                !listening.non_blocking(true, ec)) {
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

        // Another thread's copy of `first`: the same socket, watched by this
        // thread's own reactor.
        Acceptor(const Executor& executor, Acceptor& first)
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

        const tcp protocol;
        tcp::acceptor listening;
        asio::steady_timer pause;
        const std::uint16_t port;
        bool waiting = false;  // for a client, or at a pause
    };

    // A thread, its io_context, and its copies of the listening sockets.
    struct IoThread {
        asio::io_context context{1};
        asio::executor_work_guard<Executor> work{context.get_executor()};
        std::vector<std::unique_ptr<Acceptor>> acceptors;
        std::thread thread;

        Executor executor() { return context.get_executor(); }
    };

    using Connections = std::unordered_map<Connection*, std::weak_ptr<Connection>>;

    void tell(const Connections& connections, void (Connection::*what)()) {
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
    static void runIo(asio::io_context& context) {
        for (;;) {
            try {
                return static_cast<void>(context.run());
            } catch (...) {
            }
        }
    }

    void wakeEveryParked() {
        wakePosted_ = false;
        tell(parked_, &Connection::wake);
    }

    void tellEveryConnection(void (Connection::*what)(), Clock::duration most) {
        tell(live_, what);
        std::unique_lock guard(lock_);
        allEnded_.wait_for(guard, most, [this] { return live_.empty(); });
    }

    void acceptEverywhere() {
        for (auto& io : io_) {
            asio::post(io->executor(), [this, &io = *io] {
                for (auto& acceptor : io.acceptors) {
                    takeWaiting(*acceptor);
                }
            });
        }
    }

    // Waits until a client is there to take.
    void accept(Acceptor& acceptor) {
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
    void takeWaiting(Acceptor& acceptor) {
        if (stopping_ || acceptor.waiting) {
            return;
        }
        {
            // The place is held while the client is taken, so that the
            // threads together never go beyond the total.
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
    void admit(Acceptor& acceptor, int socket, tcp::endpoint& peer, socklen_t length) noexcept {
        std::string address;
        std::shared_ptr<Connection> connection;
        try {
            peer.resize(length);
            address = remoteAddressText(peer.address());
            std::unique_lock guard(lock_);
            std::size_t& fromThere = perAddress_[address];
            if (stopping_ || fromThere >= settings.limits.perAddress) {
                if (fromThere == 0) {
                    perAddress_.erase(address);
                }
                guard.unlock();
                ::close(socket);
                return;
            }
            ++fromThere;
            guard.unlock();
            tcp::socket connected(acceptor.listening.get_executor());
            error_code ec;
            connected.assign(acceptor.protocol, socket, ec);
            if (ec) {
                throw boost::system::system_error(ec);
            }
            socket = -1;  // its socket object's from here on
            connection = makeConnection(*this, std::move(connected), address, acceptor.port);
            guard.lock();
            if (stopping_ || !live_.emplace(connection.get(), connection).second) {
                return;  // it ends as it goes, and is counted out then
            }
        } catch (...) {
            if (socket >= 0) {
                ::close(socket);
            }
            if (!connection && !address.empty()) {
                std::lock_guard guard(lock_);
                countOut(address);
            }
            return;
        }
        connection->start();
    }

    void countOut(const std::string& address) {
        const auto count = perAddress_.find(address);
        if (count != perAddress_.end() && --count->second == 0) {
            perAddress_.erase(count);
        }
    }

    std::vector<std::unique_ptr<IoThread>> io_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> bodyBytes_{0};
    std::atomic<bool> wakePosted_{false};

    mutable std::mutex lock_;
    std::condition_variable allEnded_;
    Connections live_;
    std::map<std::string, std::size_t> perAddress_;
    std::size_t admitting_ = 0;
    bool waitingForRoom_ = false;
    std::map<const ChangeSignal*, std::unique_ptr<ChangeSignal::Listening>> listenings_;
    Connections parked_;
    WorkerPool workers_{WebRequestHandler::kMaxConnections};
};

namespace {

class ServedConnection final : public Connection,
                               public std::enable_shared_from_this<ServedConnection> {
    // Runs `handler` on the connection's thread, unless it has ended.
    template <class Handler>
    void onItsThread(Handler handler) {
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), handler = std::move(handler)]() mutable {
                       self->guarded([&] { handler(*self); });
                   });
    }

    // A completion handler that goes on with `next`, or ends the connection
    // when the step failed.
    auto then(void (ServedConnection::*next)()) {
        return [self = shared_from_this(), next](error_code ec, auto&&...) {
            ec ? self->close() : self->guarded([&] { ((*self).*next)(); });
        };
    }

    // Whatever goes wrong on one connection (out of memory) ends that
    // connection, and no other.
    template <class Step>
    void guarded(Step step) {
        try {
            if (!closed_) {
                step();
            }
        } catch (...) {
            close();
        }
    }

  public:
    ServedConnection(ActiveListener& listener, tcp::socket socket, std::string remoteAddress,
                     std::uint16_t localPort)
        : listener_(listener),
          deadlines_(listener.settings.deadlines),
          stream_(std::move(socket), listener.settings.tls),
          timer_(stream_.get_executor()),
          remoteAddress_(std::move(remoteAddress)),
          localPort_(localPort) {}
    ~ServedConnection() override { close(); }

    const std::string& remoteAddress() const override { return remoteAddress_; }
    void start() override {
        onItsThread([](ServedConnection& self) {
            self.arm(self.deadlines_.handshake);
            self.stream_.async_handshake(self.then(&ServedConnection::onHandshake));
        });
    }
    void wake() override {
        onItsThread([](ServedConnection& self) { self.resume(); });
    }
    void stop() override {
        onItsThread([](ServedConnection& self) {
            if (self.phase_ == Phase::Waiting) {
                self.finishLater(true);
            } else if (self.phase_ != Phase::Queued || self.claim_ != Taken) {
                self.close();
            }
            // Otherwise the web module has the request: its answer follows
            // within the grace, and a wait that it begins is answered at once.
        });
    }
    void abort() override {
        onItsThread([](ServedConnection& self) { self.close(); });
    }

  private:
    enum class Phase { Reading, Queued, Writing, Streaming, Waiting };
    // Whether the worker pool or the dispatch deadline took the request.
    enum Claim : int { Unclaimed, Taken, Refused };
    struct Answer {
        std::string header;
        std::string body;
        std::shared_ptr<const OpenFile> file;
        std::uint64_t fileAt = 0;
        std::uint64_t fileEnd = 0;
        std::shared_ptr<ResponseStream> stream;
    };
    // The request and its share of the body budget, given back once the web
    // module is done with them.
    struct Job {
        Job(ActiveListener& owner, WebRequest taken, std::size_t held)
            : listener(owner), request(std::move(taken)), bodyBytes(held) {}
        ~Job() { listener.giveBodyBytes(bodyBytes); }
        ActiveListener& listener;
        WebRequest request;
        std::size_t bodyBytes;
    };

    // One timer: the phase's deadline, or when an answer that waits is to
    // be asked again.
    void arm(Clock::duration fromNow) { armAt(Clock::now() + fromNow); }
    void armAt(Clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            // A wait that ended before the timer was set anew is no deadline.
            if (!ec && self->timer_.expiry() <= Clock::now()) {
                self->guarded([&] { self->onTimer(); });
            }
        });
    }

    void onTimer() {
        if (phase_ == Phase::Queued) {
            int unclaimed = Unclaimed;
            if (claim_.compare_exchange_strong(unclaimed, Refused)) {
                // Every instance stayed busy all along: the pool is exhausted.
                WebResponse exhausted;
                exhausted.statusCode = 500;
                exhausted.body = WebRequestHandler::kPoolExhausted;
                write(answerFor(exhausted, head_));
            }
        } else if ((phase_ == Phase::Streaming && !writing_) || phase_ == Phase::Waiting) {
            resume();
        } else {
            close();
        }
    }

    void onHandshake() {
        arm(deadlines_.request);
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxBodyBytes);
        parser_->on_chunk_header(onChunk_);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    self->guarded([&] { self->onHeader(ec); });
                                });
    }

    // A body's share of the budget is taken before it is read, so that
    // bodies in flight never hold more than the budget whatever the number
    // of clients; a chunked one takes it chunk by chunk.
    bool takeBody(std::uint64_t bytes) {
        if (!listener_.takeBodyBytes(bytes)) {
            overBudget_ = true;
            return false;
        }
        bodyBytes_ += bytes;
        return true;
    }
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> onChunk_ =
        [this](std::uint64_t size, boost::beast::string_view, error_code& ec) {
            if (!takeBody(size)) {
                ec = asio::error::no_buffer_space;
            }
        };

    void onHeader(const error_code& ec) {
        RequestVerdict verdict = ec ? verdictOnError(ec) : verdictOnHeader(*parser_);
        const auto length = parser_->content_length();
        if (overBudget_ || (verdict.serve() && length && !takeBody(*length))) {
            verdict = {503};
        }
        if (!verdict.serve()) {
            return refuse(verdict);
        }
        if (parser_->get().count(http::field::expect) && !parser_->is_done() &&
            buffer_.size() == 0) {
            // Within the request's deadline still: the client waits for it.
            return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                     then(&ServedConnection::flushThenReadBody));
        }
        readBody();
    }
    void flushThenReadBody() { stream_.async_flush(then(&ServedConnection::readBody)); }

    void readBody() {
        if (parser_->is_done()) {
            return dispatch();
        }
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             self->guarded([&] { self->onBody(ec); });
                         });
    }
    void onBody(const error_code& ec) {
        if (ec || overBudget_) {
            return refuse(overBudget_ ? RequestVerdict{503} : verdictOnError(ec));
        }
        dispatch();
    }

    void refuse(RequestVerdict verdict) {
        if (verdict.status < 0) {
            return close();
        }
        WebResponse bare;
        bare.statusCode = verdict.status;
        if (verdict.status == 503) {
            bare.customHeaders.set("Retry-After", "5");
        }
        write(answerFor(bare, false));
    }

    void dispatch() {
        auto request = requestViewOf(parser_->get(), remoteAddress_, localPort_);
        head_ = parser_->get().method() == http::verb::head;
        parser_.reset();
        buffer_ = {};
        if (!request) {
            return close();
        }
        phase_ = Phase::Queued;
        if (answeredAtOnce(*request)) {
            return listener_.giveBodyBytes(std::exchange(bodyBytes_, 0));
        }
        arm(deadlines_.dispatch);
        auto job =
            std::make_shared<Job>(listener_, std::move(*request), std::exchange(bodyBytes_, 0));
        listener_.dispatch([self = shared_from_this(), job] { self->serve(job->request); });
    }

    // An answer that needs nothing that may block is made here, on the
    // connection's own thread: no worker takes the request up and hands the
    // answer back. False when the web module would rather not.
    bool answeredAtOnce(WebRequest& request) {
        if (!answerWith([&](WebResponse& response) {
                return listener_.settings.handler.handleAtOnce(request, response);
            })) {
            return false;
        }
        claim_ = Taken;  // the request deadline can no longer answer instead
        return true;
    }

    // On a worker thread.
    void serve(WebRequest& request) {
        int unclaimed = Unclaimed;
        if (!claim_.compare_exchange_strong(unclaimed, Taken)) {
            return;  // answered meanwhile, or ended
        }
        answerWith([&](WebResponse& response) {
            listener_.settings.handler.handleRequest(request, response);
            return true;
        });
    }

    // Runs the web module through `handle` with an answer that comes back to
    // this connection. An answer that waits goes on on the connection's
    // thread; any other is sent as it stands; a failure is answered 500.
    // False when `handle` did not take the request.
    template <class Handle>
    bool answerWith(Handle handle) {
        WebResponse response([self = shared_from_this()](WebResponse& sent) { self->send(sent); });
        try {
            if (!handle(response)) {
                return false;
            }
            if (!response.sent() && response.later) {
                onItsThread([later = std::move(response.later)](ServedConnection& self) {
                    self.waitFor(later);
                });
            } else {
                response.send();
            }
        } catch (const std::exception& error) {
            if (!response.sent()) {
                WebResponse failure;
                failure.statusCode = 500;
                failure.body = error.what();
                send(failure);
            }
        }
        return true;
    }

    // Takes the answer off the worker, its body moved rather than copied.
    void send(WebResponse& response) {
        onItsThread([answer = answerFor(response, head_)](ServedConnection& self) mutable {
            self.write(std::move(answer));
        });
    }

    static Answer answerFor(WebResponse& response, bool head) {
        Answer answer;
        const bool hasBody = !response.body.empty() || response.file || response.stream;
        std::optional<std::uint64_t> length;
        if (head) {
            length = response.contentLength.value_or(response.body.size());
        } else if (response.stream) {
            answer.stream = std::move(response.stream);
        } else if (response.file) {
            answer.fileEnd = response.file->size();
            answer.fileAt = std::min(response.fileOffset, answer.fileEnd);
            answer.file = std::move(response.file);
            length = answer.fileEnd - answer.fileAt;
        } else {
            answer.body = std::move(response.body);
            length = answer.body.size();
        }
        answer.header = wireHeader(response, length, hasBody);
        return answer;
    }

    void write(Answer answer) {
        if (phase_ == Phase::Writing || phase_ == Phase::Streaming) {
            return;  // answered already
        }
        unpark();
        phase_ = Phase::Writing;
        answer_ = std::move(answer);
        arm(deadlines_.write);
        const std::array pieces{asio::buffer(answer_.header), asio::buffer(answer_.body)};
        asio::async_write(stream_, pieces, then(&ServedConnection::afterHeader));
    }

    void afterHeader() {
        if (answer_.stream) {
            phase_ = Phase::Streaming;
            park(answer_.stream->changes());
            return streamNext();
        }
        sendFilePiece();
    }

    // A file goes a piece at a time, each within the write deadline: memory
    // holds one piece of it whatever its size.
    void sendFilePiece() {
        if (answer_.fileAt >= answer_.fileEnd) {
            return endAnswer();
        }
        piece_.resize(std::min<std::uint64_t>(kFilePiece, answer_.fileEnd - answer_.fileAt));
        std::size_t read = 0;
        try {
            read = answer_.file->readAt(answer_.fileAt, piece_.data(), piece_.size());
        } catch (const std::exception&) {
        }
        if (read == 0) {
            return close();  // the file shrank: only closing tells the client
        }
        piece_.resize(read);
        answer_.fileAt += read;
        arm(deadlines_.write);
        asio::async_write(stream_, asio::buffer(piece_), then(&ServedConnection::sendFilePiece));
    }

    // Each piece is written within the write deadline and sent at once;
    // between pieces the stream waits for a change or the time it names.
    void streamNext() {
        if (writing_) {
            return;  // asked again once this piece is out
        }
        auto piece = answer_.stream->next(Clock::now());
        if (!piece) {
            return endAnswer();
        }
        if (piece->empty()) {
            return armAt(answer_.stream->askAgainBy());
        }
        piece_ = std::move(*piece);
        writing_ = true;
        arm(deadlines_.write);
        asio::async_write(stream_, asio::buffer(piece_), then(&ServedConnection::flushPiece));
    }
    void flushPiece() { stream_.async_flush(then(&ServedConnection::pieceSent)); }
    void pieceSent() {
        writing_ = false;
        streamNext();
    }

    void waitFor(const std::shared_ptr<LaterAnswer>& later) {
        if (phase_ != Phase::Queued) {
            return;
        }
        phase_ = Phase::Waiting;
        later_ = later;
        // Listening before the first look: a change in between is not lost.
        park(later_->changes());
        finishLater(listener_.stopping());
    }

    void finishLater(bool final) {
        WebResponse response;
        if (!later_->finish(response, final)) {
            return armAt(later_->askAgainBy());
        }
        later_.reset();
        WebRequestHandler::labelPage(response);
        write(answerFor(response, head_));
    }

    void resume() {
        if (phase_ == Phase::Streaming) {
            streamNext();
        } else if (phase_ == Phase::Waiting) {
            finishLater(false);
        }
    }

    // While an answer waits its client is watched, so that one that leaves
    // is noticed at once, not at the next write, and gives back its place.
    // A subscriber that speaks ends its stream; a waiting call ignores what
    // more its client says.
    void park(const ChangeSignal& signal) {
        parkedOn_ = &signal;
        listener_.park(signal, shared_from_this());
        stream_.socket().async_wait(TlsStream::Socket::wait_read,
                                    [self = shared_from_this()](error_code ec) {
                                        self->guarded([&] { self->onClientActivity(ec); });
                                    });
    }
    void unpark() {
        if (parkedOn_) {
            listener_.unpark(this);
            parkedOn_ = nullptr;
        }
    }
    void onClientActivity(const error_code& ec) {
        if (phase_ != Phase::Streaming && phase_ != Phase::Waiting) {
            return;
        }
        char next = 0;
        const ssize_t n =
            ec || phase_ != Phase::Waiting
                ? 0
                : ::recv(stream_.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EAGAIN)) {
            return;  // it spoke, or it is still there
        }
        close();
    }

    // Our closing notice after the rest of the answer, within the write
    // deadline. The client then has the closing deadline to close its side
    // before we close ours, so that nothing it sent after the request turns
    // our close into a reset that could cost it the answer.
    void endAnswer() {
        unpark();
        phase_ = Phase::Writing;
        arm(deadlines_.write);
        stream_.async_shutdown(
            [self = shared_from_this()](error_code ec, std::size_t clientToClose) {
                if (ec || !clientToClose || self->listener_.stopping()) {
                    return self->close();
                }
                self->guarded([&] { self->lingerUntilTheClientCloses(); });
            });
    }
    void lingerUntilTheClientCloses() {
        arm(deadlines_.closing);
        stream_.socket().async_wait(TlsStream::Socket::wait_read,
                                    then(&ServedConnection::onClientClosing));
    }
    // Once the client has closed or said anything more (its own notice,
    // mostly), what it said is read, so that our close is clean.
    void onClientClosing() {
        std::array<char, 4096> sink{};
        for (int reads = 0; reads < 16; ++reads) {
            if (::recv(stream_.socket().native_handle(), sink.data(), sink.size(), MSG_DONTWAIT) <=
                0) {
                break;
            }
        }
        close();
    }

    // Ends at once: the socket closes, whatever waited on it ends, and what
    // the connection held of the listener (its place, a subscriber's place,
    // its share of the body budget) goes back. Buffers that an operation
    // under way may still name stay until the connection is gone.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        int unclaimed = Unclaimed;
        claim_.compare_exchange_strong(unclaimed, Refused);
        error_code ignored;
        stream_.socket().close(ignored);
        timer_.cancel();
        unpark();
        later_.reset();
        answer_.stream.reset();
        answer_.file.reset();
        listener_.giveBodyBytes(std::exchange(bodyBytes_, 0));
        listener_.ended(this);
    }

    ActiveListener& listener_;
    const ConnectionDeadlines& deadlines_;
    TlsStream stream_;
    asio::steady_timer timer_;
    const std::string remoteAddress_;
    const std::uint16_t localPort_;
    Phase phase_ = Phase::Reading;
    bool closed_ = false;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::size_t bodyBytes_ = 0;
    bool overBudget_ = false;
    bool head_ = false;
    std::atomic<int> claim_{Unclaimed};
    Answer answer_;
    std::string piece_;
    bool writing_ = false;
    std::shared_ptr<LaterAnswer> later_;
    const ChangeSignal* parkedOn_ = nullptr;
};

std::shared_ptr<Connection> makeConnection(ActiveListener& listener, tcp::socket socket,
                                           std::string remoteAddress, std::uint16_t localPort) {
    return std::make_shared<ServedConnection>(listener, std::move(socket), std::move(remoteAddress),
                                              localPort);
}

}  // namespace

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
        serving_ = std::make_unique<ActiveListener>(
            ActiveListener::Settings{tls_.get(), handler_, deadlines_, connectionLimits()},
            bindings_);
    } catch (...) {
        deactivate();
        throw;
    }
    active_ = true;
}

void HttpsListener::deactivate() {
    serving_.reset();
    tls_.reset();
    active_ = false;
}

}  // namespace velmora
