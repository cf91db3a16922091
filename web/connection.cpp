#include "web/connection.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include "web/active_listener.h"
#include "web/http_date.h"
#include "web/request_fields.h"
#include "web/web_request_handler.h"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// What the listener labels a body with when nobody gave it a type.
constexpr std::string_view kListenerDefaultType = "text/html; charset=ISO-8859-1";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What a file is read and sent in at a time.
constexpr std::size_t kFilePiece = 64 * 1024;
// What a closing client may still send us, read and dropped at a time.
constexpr std::size_t kLingerRead = 4096;

bool isListenerOwnedHeader(std::string_view name) {
    for (const char* owned : {"Connection", "Content-Length", "Content-Type", "Date"}) {
        if (beast::iequals(name, owned)) {
            return true;
        }
    }
    return false;
}

// The answer's header as it goes on the wire: the connection always closes,
// the date is always there, the length whenever it is known, and a body
// without a type gets the listener's default.
std::string wireHeader(const WebResponse& response, std::optional<std::uint64_t> length,
                       bool hasBody) {
    http::response<http::empty_body> wire;
    wire.version(11);
    wire.result(static_cast<unsigned>(response.statusCode));
    if (!response.reason.empty()) {
        wire.reason(response.reason);
    }
    wire.set(http::field::connection, "close");
    if (!response.contentType.empty()) {
        wire.set(http::field::content_type, response.contentType);
    } else if (hasBody) {
        wire.set(http::field::content_type, kListenerDefaultType);
    }
    wire.set(http::field::date, formatHttpDate(std::time(nullptr)));
    for (const auto& [name, value] : response.customHeaders.entries()) {
        if (!isListenerOwnedHeader(name)) {
            wire.insert(name, value);
        }
    }
    if (length) {
        wire.content_length(*length);
    }
    http::fields::writer header(wire, wire.version(), wire.result_int());
    return beast::buffers_to_string(header.get());
}

std::size_t headerLineCount(const http::request_header<>& header) {
    return static_cast<std::size_t>(std::distance(header.begin(), header.end()));
}

// A Transfer-Encoding that we would not read as chunked, one on HTTP/1.0, or
// one beside a Content-Length could be framed differently by a proxy in
// front of us.
bool hasAmbiguousFraming(const http::request_header<>& header, bool parserSawChunked) {
    if (header.find(http::field::transfer_encoding) == header.end()) {
        return false;
    }
    return header.version() < 11 || !parserSawChunked ||
           header.find(http::field::content_length) != header.end();
}

}  // namespace

Connection::Connection(ActiveListener& listener, TlsStream::Socket socket, ConnectionEnds ends)
    : listener_(listener),
      stream_(std::move(socket), listener.settings().tls),
      timer_(stream_.get_executor()),
      ends_(std::move(ends)) {}

Connection::~Connection() {
    close();
}

template <class Handler>
void Connection::onStrand(Handler handler) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), handler = std::move(handler)]() mutable {
                   if (!self->closed_) {
                       handler(*self);
                   }
               });
}

void Connection::start() {
    onStrand([](Connection& self) {
        self.arm(Clock::now() + self.listener_.settings().deadlines.handshake);
        self.stream_.async_handshake([self = self.shared_from_this()](error_code ec, std::size_t) {
            self->onHandshake(ec);
        });
    });
}

void Connection::wake() {
    onStrand([](Connection& self) { self.resume(); });
}

void Connection::stop() {
    onStrand([](Connection& self) {
        if (self.phase_ == Phase::Waiting) {
            self.finishLater(true);
        } else {
            self.close();
        }
    });
}

void Connection::abort() {
    onStrand([](Connection& self) { self.close(); });
}

// One timer per connection: the deadline of the phase, or, while an answer
// waits, the time to ask it again.
void Connection::arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void Connection::onTimer(const error_code& ec) {
    // A wait that completed before the timer was set anew is no deadline.
    if (ec || closed_ || timer_.expiry() > Clock::now()) {
        return;
    }
    if (phase_ == Phase::Queued) {
        int unclaimed = Unclaimed;
        if (claim_.compare_exchange_strong(unclaimed, Refused)) {
            // Every instance stayed busy all along: the pool is exhausted.
            WebResponse exhausted;
            exhausted.statusCode = 500;
            exhausted.body = WebRequestHandler::kPoolExhausted;
            write(answerFor(exhausted, head_));
        }
        return;
    }
    if ((phase_ == Phase::Streaming && !writing_) || phase_ == Phase::Waiting) {
        resume();
        return;
    }
    close();
}

void Connection::onHandshake(const error_code& ec) {
    if (ec || closed_) {
        return close();
    }
    phase_ = Phase::Request;
    // The request's deadline runs from the end of the handshake.
    arm(Clock::now() + listener_.settings().deadlines.request);
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    // A chunked body takes its share of the budget chunk by chunk.
    onChunk_ = [this](std::uint64_t size, beast::string_view, error_code& chunkError) {
        if (!listener_.bodyBudget().take(reservation_, static_cast<std::size_t>(size))) {
            overBudget_ = true;
            chunkError = asio::error::no_buffer_space;
        }
    };
    parser_->on_chunk_header(onChunk_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code readError, std::size_t) {
                                self->onHeader(readError);
                            });
}

void Connection::onHeader(const error_code& ec) {
    if (closed_) {
        return;
    }
    const Verdict verdict = ec ? verdictFor(ec) : checkHeader();
    if (verdict != Verdict::Serve) {
        return refuse(verdict);
    }
    const auto expect = parser_->get().find(http::field::expect);
    if (expect != parser_->get().end() && !parser_->is_done() && buffer_.size() == 0) {
        // Still within the request's deadline: the client waits for it.
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](error_code writeError, std::size_t) {
                              if (writeError || self->closed_) {
                                  return self->close();
                              }
                              self->stream_.async_flush([self](error_code flushError, std::size_t) {
                                  if (flushError || self->closed_) {
                                      return self->close();
                                  }
                                  self->readBody();
                              });
                          });
        return;
    }
    readBody();
}

Connection::Verdict Connection::checkHeader() {
    const auto& header = parser_->get().base();
    if (headerLineCount(header) > kMaxHeaderLines) {
        return Verdict::CloseSilently;
    }
    if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
        return Verdict::BadRequest;
    }
    if (hasAmbiguousFraming(header, parser_->chunked())) {
        return Verdict::BadRequest;
    }
    if (const auto expect = header.find(http::field::expect);
        expect != header.end() && !beast::iequals(expect->value(), "100-continue")) {
        return Verdict::ExpectationFailed;
    }
    // A body that does not fit in what is left of the budget is refused
    // before it is read, so that bodies in flight never hold more memory
    // than the budget whatever the number of clients.
    const auto length = parser_->content_length();
    if (length && *length <= kMaxBodyBytes &&
        !listener_.bodyBudget().take(reservation_, static_cast<std::size_t>(*length))) {
        return Verdict::Busy;
    }
    return Verdict::Serve;
}

void Connection::readBody() {
    if (parser_->is_done()) {
        return dispatch();
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
}

void Connection::onBody(const error_code& ec) {
    if (closed_) {
        return;
    }
    if (ec) {
        return refuse(verdictFor(ec));
    }
    dispatch();
}

// Framings that requests are smuggled with are refused openly; anything else
// that is not HTTP ends the connection without a word.
Connection::Verdict Connection::verdictFor(const error_code& ec) const {
    if (overBudget_) {
        return Verdict::Busy;
    }
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
        ec == http::error::bad_transfer_encoding) {
        return Verdict::BadRequest;
    }
    if (ec == http::error::body_limit) {
        return Verdict::TooLarge;
    }
    return Verdict::CloseSilently;
}

void Connection::refuse(Verdict verdict) {
    WebResponse bare;
    switch (verdict) {
        case Verdict::BadRequest:
            bare.statusCode = 400;
            break;
        case Verdict::ExpectationFailed:
            bare.statusCode = 417;
            break;
        case Verdict::TooLarge:
            bare.statusCode = 413;
            break;
        case Verdict::Busy:
            bare.statusCode = 503;
            bare.customHeaders.set("Retry-After", "5");
            break;
        default:
            return close();
    }
    write(answerFor(bare, false));
}

void Connection::dispatch() {
    auto request = requestViewOf(parser_->get(), ends_.remoteAddress, ends_.localPort);
    head_ = parser_->get().method() == http::verb::head;
    parser_.reset();
    buffer_ = beast::flat_buffer();
    if (!request) {
        return close();
    }
    phase_ = Phase::Queued;
    arm(Clock::now() + listener_.settings().deadlines.dispatch);
    // The request and its share of the body budget go with the job, and are
    // given back when the web module is done with them.
    struct Job {
        WebRequest request;
        BodyBudget::Reservation reservation;
    };
    auto job = std::make_shared<Job>(Job{std::move(*request), std::move(reservation_)});
    listener_.dispatch([self = shared_from_this(), job] { self->serve(job->request); });
}

// On a worker thread.
void Connection::serve(WebRequest& request) {
    int unclaimed = Unclaimed;
    if (!claim_.compare_exchange_strong(unclaimed, Taken)) {
        return;  // answered meanwhile, or ended
    }
    auto self = shared_from_this();
    WebResponse response([self](WebResponse& sent) { self->send(sent); });
    try {
        listener_.settings().handler.handleRequest(request, response);
    } catch (const std::exception& error) {
        if (!response.sent()) {
            WebResponse failure;
            failure.statusCode = 500;
            failure.body = error.what();
            return send(failure);
        }
    }
    if (!response.sent() && response.later) {
        return onStrand([later = std::move(response.later)](Connection& connection) mutable {
            connection.waitFor(std::move(later));
        });
    }
    response.send();
}

// Takes the answer off the worker (its body moved, not copied) to be
// written on the connection's strand.
void Connection::send(WebResponse& response) {
    onStrand([answer = answerFor(response, head_)](Connection& self) mutable {
        self.write(std::move(answer));
    });
}

Connection::Answer Connection::answerFor(WebResponse& response, bool head) {
    Answer answer;
    const bool hasBody = !response.body.empty() || response.file || response.stream;
    std::optional<std::uint64_t> length;
    if (head) {
        length = response.contentLength.value_or(response.body.size());
    } else if (response.stream) {
        answer.stream = std::move(response.stream);
    } else if (response.file) {
        answer.fileAt = response.fileOffset;
        answer.fileEnd = response.file->size();
        answer.file = std::move(response.file);
        length = answer.fileEnd - std::min(answer.fileAt, answer.fileEnd);
    } else {
        answer.body = std::move(response.body);
        length = answer.body.size();
    }
    answer.header = wireHeader(response, length, hasBody);
    return answer;
}

void Connection::write(Answer answer) {
    if (phase_ != Phase::Queued && phase_ != Phase::Request && phase_ != Phase::Waiting) {
        return;  // answered already
    }
    unpark();
    phase_ = Phase::Writing;
    answer_ = std::move(answer);
    arm(Clock::now() + listener_.settings().deadlines.write);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(answer_.header),
                                                   asio::buffer(answer_.body)};
    asio::async_write(stream_, pieces, [self = shared_from_this()](error_code ec, std::size_t) {
        self->onAnswerWritten(ec);
    });
}

void Connection::onAnswerWritten(const error_code& ec) {
    if (ec || closed_) {
        return close();
    }
    if (answer_.stream) {
        return beginStream();
    }
    if (answer_.file) {
        return sendFilePiece();
    }
    endAnswer();
}

// A file goes out a piece at a time, each within the write deadline, so that
// memory holds no more of it than one piece whatever its size.
void Connection::sendFilePiece() {
    if (answer_.fileAt >= answer_.fileEnd) {
        return endAnswer();
    }
    piece_.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(kFilePiece, answer_.fileEnd - answer_.fileAt)));
    std::size_t read = 0;
    try {
        read = answer_.file->readAt(answer_.fileAt, piece_.data(), piece_.size());
    } catch (const std::exception&) {
        read = 0;
    }
    if (read == 0) {
        // The file shrank or cannot be read: the length we promised cannot
        // be kept, and only closing says so.
        return close();
    }
    piece_.resize(read);
    answer_.fileAt += read;
    arm(Clock::now() + listener_.settings().deadlines.write);
    asio::async_write(stream_, asio::buffer(piece_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec || self->closed_) {
                              return self->close();
                          }
                          self->sendFilePiece();
                      });
}

void Connection::beginStream() {
    phase_ = Phase::Streaming;
    park(answer_.stream->changes());
    watchClient();
    streamNext();
}

// Each piece is written within the write deadline and sent at once; between
// pieces the stream waits, woken by a change or at the time it names.
void Connection::streamNext() {
    if (writing_) {
        return;  // asked again once this piece is out
    }
    auto piece = answer_.stream->next(Clock::now());
    if (!piece) {
        return endAnswer();
    }
    if (piece->empty()) {
        return arm(answer_.stream->askAgainBy());
    }
    piece_ = std::move(*piece);
    writing_ = true;
    arm(Clock::now() + listener_.settings().deadlines.write);
    asio::async_write(stream_, asio::buffer(piece_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec || self->closed_) {
                              return self->close();
                          }
                          self->stream_.async_flush([self](error_code flushError, std::size_t) {
                              self->writing_ = false;
                              if (flushError || self->closed_) {
                                  return self->close();
                              }
                              self->streamNext();
                          });
                      });
}

void Connection::waitFor(std::shared_ptr<LaterAnswer> later) {
    if (phase_ != Phase::Queued) {
        return;
    }
    phase_ = Phase::Waiting;
    later_ = std::move(later);
    // Listening first: a change between the look below and the wait would
    // otherwise be missed.
    park(later_->changes());
    watchClient();
    finishLater(listener_.stopping());
}

void Connection::finishLater(bool final) {
    WebResponse response;
    if (!later_->finish(response, final)) {
        return arm(later_->askAgainBy());
    }
    later_.reset();
    WebRequestHandler::labelPage(response);
    write(answerFor(response, head_));
}

void Connection::resume() {
    if (phase_ == Phase::Streaming) {
        streamNext();
    } else if (phase_ == Phase::Waiting) {
        finishLater(false);
    }
}

// While an answer waits, the client's socket is watched: a client that
// closes is noticed at once, not at the next write, and its connection and
// place end with it. A subscriber that speaks ends its stream too; a call
// that waits ignores what more its client says.
void Connection::watchClient() {
    stream_.socket().async_wait(
        TlsStream::Socket::wait_read,
        [self = shared_from_this()](error_code ec) { self->onClientActivity(ec); });
}

void Connection::onClientActivity(const error_code& ec) {
    if (closed_ || (phase_ != Phase::Streaming && phase_ != Phase::Waiting)) {
        return;
    }
    if (!ec && phase_ == Phase::Waiting) {
        char next = 0;
        const ssize_t n =
            ::recv(stream_.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            return;
        }
    }
    close();
}

// Sends our closing notice after the rest of the answer, within the write
// deadline. The client then has the closing deadline to close its side
// before we close ours, so that nothing it sent after the request turns our
// close into a reset that could cost it the answer.
void Connection::endAnswer() {
    unpark();
    phase_ = Phase::Writing;
    arm(Clock::now() + listener_.settings().deadlines.write);
    stream_.async_shutdown([self = shared_from_this()](error_code ec, std::size_t clientToClose) {
        self->onClosingNoticeSent(ec, clientToClose);
    });
}

void Connection::onClosingNoticeSent(const error_code& ec, std::size_t clientToClose) {
    if (ec || closed_ || clientToClose == 0 || listener_.stopping()) {
        return close();
    }
    phase_ = Phase::Closing;
    arm(Clock::now() + listener_.settings().deadlines.closing);
    lingerUntilTheClientCloses();
}

// Ends once the client has closed or said anything more (its own closing
// notice, most often): what it said is read first, so that our close is
// clean.
void Connection::lingerUntilTheClientCloses() {
    stream_.socket().async_wait(
        TlsStream::Socket::wait_read, [self = shared_from_this()](error_code ec) {
            std::array<char, kLingerRead> sink{};
            for (int reads = 0; !ec && !self->closed_ && reads < 16; ++reads) {
                if (::recv(self->stream_.socket().native_handle(), sink.data(), sink.size(),
                           MSG_DONTWAIT) <= 0) {
                    break;
                }
            }
            self->close();
        });
}

void Connection::park(const ChangeSignal& signal) {
    parkedOn_ = &signal;
    listener_.park(signal, shared_from_this());
}

void Connection::unpark() {
    if (parkedOn_) {
        listener_.unpark(*parkedOn_, this);
        parkedOn_ = nullptr;
    }
}

// Ends the connection at once: its socket closes, whatever waited on it
// ends, and what it held of the listener (its place, a subscriber's place,
// its share of the body budget) is given back. Buffers that an operation
// under way may still name stay until the connection is gone.
void Connection::close() {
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
    reservation_ = {};
    listener_.ended(this);
}

}  // namespace velmora
