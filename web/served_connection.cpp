// One served connection's life, from the handshake to the close.
#include "web/served_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "service/json_envelope.h"
#include "web/active_listener.h"
#include "web/request_fields.h"
#include "web/tls_stream.h"

namespace velmora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kFilePiece = 64 * 1024;
// What we read and drop of a client that goes on sending after its answer:
// past this it is closed whatever that costs it. Room for the largest body
// we read, twice over.
constexpr std::size_t kLingerBytes = 2 * kMaxBodyBytes;
constexpr std::size_t kLingerPiece = 4 * 1024;
constexpr const char* kRetryAfter = "5";
constexpr const char* kNotAnsweredInTime = "The request was not answered in time";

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
    // Every answer under way has the same grace to go out: one being written,
    // one the web module is making, and the answer to a call that waits,
    // due now. Nothing else is under way.
    void stop() override {
        onItsThread([](ServedConnection& self) {
            if (self.phase_ == Phase::Waiting) {
                self.finishLater(true);
            } else if (self.phase_ == Phase::Writing ||
                       (self.phase_ == Phase::Queued && self.claim_ == Taken)) {
                // Its answer follows within the grace, or the abort ends it.
            } else {
                self.close();
            }
        });
    }
    void abort() override {
        onItsThread([](ServedConnection& self) { self.close(); });
    }

  private:
    enum class Phase { Reading, Queued, Waiting, Writing, Streaming, Closing };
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
    // A request on its way to a worker, with its share of the body budget,
    // given back once the web module is done with it or the job leaves the
    // queue unserved. It keeps the listener (and, after it, the
    // connection) for as long as a worker may touch them.
    struct Job {
        Job(std::shared_ptr<ActiveListener> owner, std::shared_ptr<ServedConnection> by,
            WebRequest taken, std::size_t held, Clock::time_point instanceBy)
            : listener(std::move(owner)),
              connection(std::move(by)),
              request(std::move(taken)),
              bodyBytes(held),
              waitForInstanceUntil(instanceBy) {}
        ~Job() { listener->shares().giveBody(connection->remoteAddress(), bodyBytes); }
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        const std::shared_ptr<ActiveListener> listener;
        const std::shared_ptr<ServedConnection> connection;
        WebRequest request;
        const std::size_t bodyBytes;
        const Clock::time_point waitForInstanceUntil;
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
        switch (phase_) {
            case Phase::Reading:
                return readingTimedOut();
            case Phase::Queued:
                return handlerTimedOut();
            case Phase::Waiting:
                return resume();
            case Phase::Streaming:
                return writing_ ? close() : resume();
            case Phase::Writing:
            case Phase::Closing:
                return close();
        }
    }

    // --- Reading the request ------------------------------------------------

    void onHandshake() {
        requestDeadline_ = Clock::now() + deadlines_.request;
        armAt(requestDeadline_);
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
    // of clients; a chunked one takes it chunk by chunk. What a client
    // announces and does not send is held for a pause between reads at
    // most, not for the whole request deadline.
    bool takeBody(std::uint64_t bytes) {
        if (!listener_.shares().takeBody(remoteAddress_, bytes)) {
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
        lastBodyPiece_ = Clock::now();
        if (!readingBody_) {
            readingBody_ = true;
            armAt(std::min(requestDeadline_, lastBodyPiece_ + deadlines_.bodyPause));
        }
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  self->guarded([&] { self->onBodyPiece(ec); });
                              });
    }
    void onBodyPiece(const error_code& ec) {
        if (ec || overBudget_) {
            return refuse(overBudget_ ? RequestVerdict{503} : verdictOnError(ec));
        }
        readBody();
    }

    // A client that stops sending its request is closed without an answer:
    // at the request deadline, or once its body has paused too long. The
    // timer is not set anew for every piece; it looks at the last one when
    // it ends.
    void readingTimedOut() {
        if (readingBody_) {
            const auto due = std::min(requestDeadline_, lastBodyPiece_ + deadlines_.bodyPause);
            if (due > Clock::now()) {
                return armAt(due);
            }
        }
        close();
    }

    void refuse(RequestVerdict verdict) {
        if (verdict.status < 0) {
            return close();
        }
        WebResponse bare;
        bare.statusCode = verdict.status;
        if (verdict.status == 503) {
            bare.customHeaders.set("Retry-After", kRetryAfter);
        }
        write(answerFor(bare, false));
    }

    // --- The web module's answer ---------------------------------------------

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
            listener_.shares().giveBody(remoteAddress_, std::exchange(bodyBytes_, 0));
            return;
        }
        arm(deadlines_.dispatch);
        auto job = std::make_shared<Job>(listener_.shared_from_this(), shared_from_this(),
                                         std::move(*request), std::exchange(bodyBytes_, 0),
                                         Clock::now() + deadlines_.dispatch);
        jobTicket_ = listener_.dispatch([job] { job->connection->serve(*job); });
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

    // On a worker thread. An instance lent for an answer made at once is
    // waited for up to the dispatch deadline, as the pool's queue is.
    void serve(Job& job) {
        int unclaimed = Unclaimed;
        if (!claim_.compare_exchange_strong(unclaimed, Taken)) {
            return;  // answered meanwhile, or ended
        }
        answerWith([&](WebResponse& response) {
            listener_.settings.handler.handleRequest(job.request, response,
                                                     job.waitForInstanceUntil);
            return true;
        });
    }

    // Past the dispatch deadline a request that no worker took leaves the
    // queue with what it held, and the pool counts as exhausted. One that a
    // worker took has the request deadline beyond that to be answered; a
    // handler that takes longer is answered for, and whatever it makes
    // later is dropped.
    void handlerTimedOut() {
        int unclaimed = Unclaimed;
        if (claim_.compare_exchange_strong(unclaimed, Refused)) {
            listener_.withdraw(jobTicket_);
            WebResponse exhausted;
            exhausted.statusCode = 500;
            exhausted.body = WebRequestHandler::kPoolExhausted;
            return write(answerFor(exhausted, head_));
        }
        if (claim_ != Taken) {
            return;
        }
        if (!handlerLate_) {
            handlerLate_ = true;
            return arm(deadlines_.request);
        }
        WebResponse late;
        late.statusCode = 503;
        late.customHeaders.set("Retry-After", kRetryAfter);
        late.contentType = "text/html; charset=UTF-8";
        late.body = errorEnvelope(kNotAnsweredInTime);
        write(answerFor(late, head_));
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

    static Answer busyAnswer() {
        WebResponse busy;
        busy.statusCode = 503;
        busy.customHeaders.set("Retry-After", kRetryAfter);
        return answerFor(busy, false);
    }

    // --- Answers that wait -------------------------------------------------

    // A call that waits holds one of the waiting calls' places, of which an
    // address gets a quarter; beyond them it is told to come back.
    void waitFor(const std::shared_ptr<LaterAnswer>& later) {
        if (phase_ != Phase::Queued) {
            return;
        }
        if (!listener_.shares().takeWaitingCall(remoteAddress_)) {
            return write(busyAnswer());
        }
        waitingCounted_ = true;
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
    // A subscriber that speaks or half-closes ends its stream; a waiting
    // call ignores what more its client says, and one that half-closes
    // after its request still gets its answer: only a reset ends it.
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
        if (!ec && phase_ == Phase::Waiting) {
            char next = 0;
            const ssize_t n =
                ::recv(stream_.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                return;  // it spoke, half-closed, or is still there
            }
        }
        close();
    }

    void giveBackWaitingPlaces() {
        if (std::exchange(waitingCounted_, false)) {
            listener_.shares().giveWaitingCall(remoteAddress_);
        }
        if (std::exchange(streamCounted_, false)) {
            listener_.shares().giveStream(remoteAddress_);
        }
    }

    // --- Writing the answer ------------------------------------------------

    // An event stream holds one of its places, of which an address gets a
    // quarter; beyond them the client is told to come back.
    void write(Answer answer) {
        if (phase_ == Phase::Writing || phase_ == Phase::Streaming || phase_ == Phase::Closing) {
            return;  // answered already
        }
        unpark();
        giveBackWaitingPlaces();
        if (answer.stream) {
            streamCounted_ =
                listener_.shares().takeStream(remoteAddress_, answer.stream->placesInAll());
            if (!streamCounted_) {
                answer = busyAnswer();
            }
        }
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

    // --- The close ------------------------------------------------------

    // Our closing notice after the rest of the answer, within the write
    // deadline; what the answer held goes back now.
    void endAnswer() {
        unpark();
        giveBackWaitingPlaces();
        phase_ = Phase::Writing;
        answer_.stream.reset();
        answer_.file.reset();
        piece_ = {};
        arm(deadlines_.write);
        stream_.async_shutdown(
            [self = shared_from_this()](error_code ec, std::size_t clientToClose) {
                if (ec || !clientToClose || self->listener_.stopping()) {
                    return self->close();
                }
                self->guarded([&] { self->lingerUntilTheClientCloses(); });
            });
    }

    // A client may still be sending when its answer is out: the rest of a
    // body we refused, or of one we did not wait for. Closing now, with its
    // bytes unread, would make the system answer them with a reset, which
    // the client may see before it has read our answer. So what it sends is
    // read and dropped until it closes (its closing notice is enough), a
    // pause between reads or the lingering time at most, and a bound of
    // bytes.
    void lingerUntilTheClientCloses() {
        phase_ = Phase::Closing;
        lingerUntil_ = Clock::now() + deadlines_.lingering;
        piece_.resize(kLingerPiece);
        readAndDrop();
    }
    void readAndDrop() {
        armAt(std::min(lingerUntil_, Clock::now() + deadlines_.closing));
        stream_.async_read_some(asio::buffer(piece_),
                                [self = shared_from_this()](error_code ec, std::size_t read) {
                                    self->dropped_ += read;
                                    if (ec || self->dropped_ > kLingerBytes) {
                                        return self->close();
                                    }
                                    self->guarded([&] { self->readAndDrop(); });
                                });
    }

    // Ends at once: the socket closes, whatever waited on it ends, and what
    // the connection held of the listener (its place, a waiting call's or a
    // subscriber's place, its share of the body budget, its job in the
    // queue) goes back. Buffers that an operation under way may still name
    // stay until the connection is gone.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        int unclaimed = Unclaimed;
        if (claim_.compare_exchange_strong(unclaimed, Refused) && jobTicket_ != 0) {
            listener_.withdraw(jobTicket_);
        }
        error_code ignored;
        stream_.socket().close(ignored);
        timer_.cancel();
        unpark();
        giveBackWaitingPlaces();
        later_.reset();
        answer_.stream.reset();
        answer_.file.reset();
        listener_.shares().giveBody(remoteAddress_, std::exchange(bodyBytes_, 0));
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
    Clock::time_point requestDeadline_;
    bool readingBody_ = false;
    Clock::time_point lastBodyPiece_;
    std::size_t bodyBytes_ = 0;
    bool overBudget_ = false;
    bool head_ = false;
    std::atomic<int> claim_{Unclaimed};
    WorkerPool::Ticket jobTicket_ = 0;
    bool handlerLate_ = false;
    bool waitingCounted_ = false;
    bool streamCounted_ = false;
    Answer answer_;
    std::string piece_;
    bool writing_ = false;
    std::shared_ptr<LaterAnswer> later_;
    const ChangeSignal* parkedOn_ = nullptr;
    Clock::time_point lingerUntil_;
    std::size_t dropped_ = 0;
};

}  // namespace

std::shared_ptr<Connection> makeConnection(ActiveListener& listener, tcp::socket socket,
                                           std::string remoteAddress, std::uint16_t localPort) {
    return std::make_shared<ServedConnection>(listener, std::move(socket), std::move(remoteAddress),
                                              localPort);
}

}  // namespace velmora
