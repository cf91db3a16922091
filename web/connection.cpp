#include "web/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "common/error.h"
#include "web/http_date.h"
#include "web/request_fields.h"
#include "web/response_stream.h"
#include "web/web_request.h"
#include "web/web_request_handler.h"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using WireResponse = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// What the listener labels a body with when nobody gave it a type.
constexpr std::string_view kListenerDefaultType = "text/html; charset=ISO-8859-1";

// A connected socket read and written with blocking calls that give up at a
// deadline. Waiting is a poll() on this one descriptor, so a connection
// needs no reactor of its own (an Asio context holds three descriptors),
// and a shutdown of the socket from another thread ends any wait at once.
// It is the lowest layer of the TLS stream, which only ever uses it
// synchronously.
class DeadlineSocket {
  public:
    using lowest_layer_type = DeadlineSocket;

    explicit DeadlineSocket(int nativeSocket) : socket_(nativeSocket) {}

    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }
    int native_handle() const { return socket_; }

    void expiresAfter(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
    void expiresAt(Clock::time_point deadline) { deadline_ = deadline; }
    void expiresNever() { deadline_ = Clock::time_point::max(); }
    // Whether a call that finds the socket not ready fails at once with
    // would_block (for a caller that waits on many sockets itself) instead
    // of waiting up to the deadline.
    void neverWait(bool never) { neverWait_ = never; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        ec = {};
        const asio::mutable_buffer buffer = firstNonEmpty<asio::mutable_buffer>(buffers);
        if (buffer.size() == 0) {
            return 0;
        }
        for (;;) {
            const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = asio::error::eof;
                return 0;
            }
            if (!waitAfter(errno, POLLIN, ec)) {
                return 0;
            }
        }
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        ec = {};
        std::array<iovec, 16> pieces{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
            const asio::const_buffer piece(*it);
            if (piece.size() != 0) {
                pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
            }
        }
        if (count == 0) {
            return 0;
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        for (;;) {
            const ssize_t n = ::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (!waitAfter(errno, POLLOUT, ec)) {
                return 0;
            }
        }
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

  private:
    template <class Buffer, class Buffers>
    static Buffer firstNonEmpty(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const Buffer buffer(*it);
            if (buffer.size() != 0) {
                return buffer;
            }
        }
        return Buffer();
    }

    // After a call that failed with `err`: true when it is worth trying again
    // (interrupted, or the socket became ready before the deadline); false
    // with `ec` set otherwise.
    bool waitAfter(int err, short events, error_code& ec) {
        if (err == EINTR) {
            return true;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            ec = error_code(err, boost::system::system_category());
            return false;
        }
        if (neverWait_) {
            ec = asio::error::would_block;
            return false;
        }
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline_) {
                ec = asio::error::timed_out;
                return false;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
            pollfd watched{socket_, events, 0};
            const int ready =
                ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    int socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool neverWait_ = false;
};

// TLS straight on the socket: the library reads and writes the socket
// through a BIO whose calls are the DeadlineSocket's, so records go from the
// library's buffer to the kernel without a copy through a BIO pair, and every
// blocking step keeps its deadline. It offers what the request reading and
// answer writing use of a TLS stream: handshake, read_some, write_some,
// flush and sendCloseNotify, each failing with the socket's error (a deadline, a
// reset, an abort) when that is what ended it.
//
// Records that we write wait in the stream until it next waits for the
// client, until flush() or sendCloseNotify(), or until a full record's worth has
// gathered; so what the server says in one turn (the session ticket, the
// answer and the closing notice) leaves in one system call and one segment
// instead of one each. A caller that waits for anything else than the
// client flushes first.
//
// On a socket that never waits, a call that would wait fails with
// would_block and can be made again once the socket is ready; what could not
// be sent yet stays (hasPending()) and goes first at the next call.
class DirectTlsStream {
  public:
    DirectTlsStream(DeadlineSocket socket, asio::ssl::context& context)
        : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
        BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
        if (!bio) {
            SSL_free(ssl_);
            throw std::bad_alloc();
        }
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_, bio, bio);
        // Idle connections (a slow client's) hold no record buffers.
        SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        // Whatever the socket has is read at once, not a record header and
        // then its body in two calls.
        SSL_set_read_ahead(ssl_, 1);
    }
    ~DirectTlsStream() { SSL_free(ssl_); }
    DirectTlsStream(const DirectTlsStream&) = delete;
    DirectTlsStream& operator=(const DirectTlsStream&) = delete;

    DeadlineSocket& next_layer() { return socket_; }

    bool hasPending() const { return !pending_.empty(); }

    void handshake(asio::ssl::stream_base::handshake_type, error_code& ec) {
        perform(ec, [this] { return SSL_accept(ssl_) == 1; });
    }

    // Sends whatever records wait, within the socket's deadline.
    void flush(error_code& ec) {
        socketError_ = {};
        sendPending();
        ec = socketError_;
    }

    // Sends our closing notice with whatever waits. True when the client's
    // own notice is still to come (it has not closed first).
    bool sendCloseNotify(error_code& ec) {
        int done = 0;
        perform(ec, [&] {
            done = SSL_shutdown(ssl_);
            return done >= 0 && sendPending();
        });
        return !ec && done == 0;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        asio::mutable_buffer buffer;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && buffer.size() == 0; ++it) {
            buffer = asio::mutable_buffer(*it);
        }
        std::size_t read = 0;
        if (buffer.size() == 0) {
            ec = {};
            return 0;
        }
        perform(ec, [&] { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), &read) == 1; });
        return ec ? 0 : read;
    }

    // The pieces of an answer (the header, the body) go out as one record
    // when they fit in one.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        std::size_t total = 0;
        std::size_t pieces = 0;
        asio::const_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            if (piece.size() != 0) {
                first = pieces++ == 0 ? piece : first;
                total += piece.size();
            }
        }
        ec = {};
        if (pieces == 0) {
            return 0;
        }
        if (pieces > 1 && total <= kRecordBytes) {
            gathered_.clear();
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::const_buffer piece(*it);
                gathered_.append(static_cast<const char*>(piece.data()), piece.size());
            }
            first = asio::buffer(gathered_);
        }
        std::size_t written = 0;
        perform(ec, [&] { return SSL_write_ex(ssl_, first.data(), first.size(), &written) == 1; });
        return ec ? 0 : written;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

  private:
    static constexpr std::size_t kRecordBytes = 16 * 1024;

    // Runs one library call, which blocks in the BIO below; on failure `ec`
    // is the socket's error when the socket failed, a clean close as end of
    // file, and the library's error otherwise.
    template <class Call>
    void perform(error_code& ec, Call call) {
        ec = {};
        socketError_ = {};
        ERR_clear_error();
        if (call()) {
            return;
        }
        if (socketError_ == asio::error::would_block) {
            ec = socketError_;
            ERR_clear_error();
            return;
        }
        const int reason = SSL_get_error(ssl_, 0);
        if (!socketError_) {
            // The alert that tells the client why, if the library wrote one.
            sendPending();
            socketError_ = {};
        }
        if (socketError_) {
            ec = socketError_;
        } else if (reason == SSL_ERROR_ZERO_RETURN) {
            ec = asio::error::eof;
        } else if (const unsigned long queued = ERR_get_error(); queued != 0) {
            ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
        } else {
            ec = asio::ssl::error::stream_truncated;
        }
        ERR_clear_error();
    }

    // Sends the waiting records; false with `socketError_` set when the
    // socket fails, the deadline passes or (on a socket that never waits) it
    // has no room, with what was not sent still waiting.
    bool sendPending() {
        std::size_t sent = 0;
        while (sent < pending_.size()) {
            sent += socket_.write_some(asio::buffer(pending_.data() + sent, pending_.size() - sent),
                                       socketError_);
            if (socketError_) {
                pending_.erase(0, sent);
                return false;
            }
        }
        pending_.clear();
        if (pending_.capacity() > kRecordBytes) {
            // A large answer's buffer is not kept by a connection that stays
            // open (an event stream).
            std::string().swap(pending_);
        }
        return true;
    }

    static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
        auto* self = static_cast<DirectTlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // The client may be waiting for what we said before it answers.
        // Without room for it now, what the client has sent is read all the
        // same: the caller waits for both.
        if (!self->sendPending() && !self->blocked()) {
            return 0;
        }
        self->socketError_ = {};
        *read = self->socket_.read_some(asio::buffer(data, size), self->socketError_);
        if (self->blocked()) {
            BIO_set_retry_read(bio);
        }
        return self->socketError_ ? 0 : 1;
    }

    static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        auto* self = static_cast<DirectTlsStream*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        try {
            self->pending_.append(data, size);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        *written = size;
        if (self->pending_.size() >= kRecordBytes && !self->sendPending() && !self->blocked()) {
            return 0;
        }
        self->socketError_ = {};
        return 1;
    }

    bool blocked() const { return socketError_ == asio::error::would_block; }

    static long bioControl(BIO*, int command, long, void*) {
        // The library flushes after each of its flights; ours leave when the
        // stream next waits for the client, flushes or shuts down.
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    // One method table for every connection, made on first use and never
    // changed.
    static BIO_METHOD* socketMethod() {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "deadline socket");
            if (made) {
                BIO_meth_set_read_ex(made, bioRead);
                BIO_meth_set_write_ex(made, bioWrite);
                BIO_meth_set_ctrl(made, bioControl);
            }
            return made;
        }();
        if (!method) {
            throw std::bad_alloc();
        }
        return method;
    }

    DeadlineSocket socket_;
    SSL* ssl_;
    error_code socketError_;
    std::string gathered_;
    std::string pending_;
};

using TlsStream = DirectTlsStream;

bool isListenerOwnedHeader(std::string_view name) {
    for (const char* owned : {"Connection", "Content-Length", "Content-Type", "Date"}) {
        if (beast::iequals(name, owned)) {
            return true;
        }
    }
    return false;
}

// The answer as it goes on the wire: the connection always closes, the date
// and the length are always there, and a body without a type gets
// `defaultType`. An answer to HEAD carries the length but not the body.
WireResponse wireResponse(const WebResponse& response, bool headRequest,
                          std::string_view defaultType) {
    WireResponse wire;
    wire.version(11);
    wire.result(static_cast<unsigned>(response.statusCode));
    if (!response.reason.empty()) {
        wire.reason(response.reason);
    }
    wire.set(http::field::connection, "close");
    if (!response.contentType.empty()) {
        wire.set(http::field::content_type, response.contentType);
    } else if (!response.body.empty()) {
        wire.set(http::field::content_type, defaultType);
    }
    wire.set(http::field::date, formatHttpDate(std::time(nullptr)));
    for (const auto& [name, value] : response.customHeaders.entries()) {
        if (!isListenerOwnedHeader(name)) {
            wire.insert(name, value);
        }
    }
    if (headRequest) {
        wire.content_length(response.contentLength.value_or(response.body.size()));
    } else {
        wire.body() = response.body;
        wire.content_length(response.body.size());
    }
    return wire;
}

// What became of reading the request.
enum class ReadVerdict { Serve, CloseSilently, BadRequest, ExpectationFailed, TooLarge };

ReadVerdict verdictForParseError(const error_code& ec) {
    // Framings that requests are smuggled with are refused openly; anything
    // else that is not HTTP ends the connection without a word.
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
        ec == http::error::bad_transfer_encoding) {
        return ReadVerdict::BadRequest;
    }
    if (ec == http::error::body_limit) {
        return ReadVerdict::TooLarge;
    }
    return ReadVerdict::CloseSilently;
}

using RequestHeader = http::request_header<>;

std::size_t headerLineCount(const RequestHeader& header) {
    return static_cast<std::size_t>(std::distance(header.begin(), header.end()));
}

// A Transfer-Encoding that we would not read as chunked, one on HTTP/1.0, or
// one beside a Content-Length could be framed differently by a proxy in
// front of us.
bool hasAmbiguousFraming(const RequestHeader& header, bool parserSawChunked) {
    if (header.find(http::field::transfer_encoding) == header.end()) {
        return false;
    }
    return header.version() < 11 || !parserSawChunked ||
           header.find(http::field::content_length) != header.end();
}

// What a first read of the request takes from the TLS library; the rest
// is read as the request is parsed.
constexpr std::size_t kFirstRead = 4096;

}  // namespace

struct Connection::Session {
    enum class Phase { Handshake, AwaitingRequest, RequestArrived };

    ConnectionSettings settings;
    TlsStream stream;
    beast::flat_buffer buffer;
    ConnectionEnds ends;
    Phase phase = Phase::Handshake;
    // When the phase ends by its deadline.
    Clock::time_point phaseDeadline;
    // Our closing notice is out and the client's is still to come.
    bool clientToClose = false;

    Session(const ConnectionSettings& connectionSettings, int nativeSocket,
            ConnectionEnds connectionEnds)
        : settings(connectionSettings),
          stream(DeadlineSocket(nativeSocket), connectionSettings.tls),
          ends(std::move(connectionEnds)),
          phaseDeadline(Clock::now() + connectionSettings.deadlines.handshake) {}

    DeadlineSocket& socket() { return stream.next_layer(); }

    Reception receive() {
        // The caller watches the phase's deadline; nothing here waits.
        socket().neverWait(true);
        error_code ec;
        if (phase == Phase::Handshake) {
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (ec) {
                return waitingOrEnded(ec);
            }
            beginAwaitingRequest();
        }
        if (phase == Phase::AwaitingRequest) {
            const std::size_t read = stream.read_some(buffer.prepare(kFirstRead), ec);
            if (ec) {
                return waitingOrEnded(ec);
            }
            buffer.commit(read);
            phase = Phase::RequestArrived;
        }
        return Reception::RequestArrived;
    }

    Reception waitingOrEnded(const error_code& ec) const {
        if (ec != asio::error::would_block) {
            return Reception::Ended;
        }
        return stream.hasPending() ? Reception::WaitToSend : Reception::WaitForClient;
    }

    void beginAwaitingRequest() {
        phase = Phase::AwaitingRequest;
        // The request's deadline runs from the end of the handshake.
        phaseDeadline = Clock::now() + settings.deadlines.request;
    }

    void run() {
        if (phase != Phase::RequestArrived) {
            return;  // served only once receive() has its request begun
        }
        socket().neverWait(false);
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(kMaxBodyBytes);
        switch (readRequest(parser)) {
            case ReadVerdict::Serve:
                break;
            case ReadVerdict::CloseSilently:
                return;
            case ReadVerdict::BadRequest:
                answerBare(400);
                return;
            case ReadVerdict::ExpectationFailed:
                answerBare(417);
                return;
            case ReadVerdict::TooLarge:
                answerBare(413);
                return;
        }
        auto request = requestView(parser);
        if (!request) {
            return;
        }
        answer(*request, parser.get().method() == http::verb::head);
    }

    ReadVerdict readRequest(http::request_parser<http::string_body>& parser) {
        socket().expiresAt(phaseDeadline);
        error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec) {
            return verdictForParseError(ec);
        }
        const RequestHeader& header = parser.get().base();
        if (headerLineCount(header) > kMaxHeaderLines) {
            return ReadVerdict::CloseSilently;
        }
        if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
            return ReadVerdict::BadRequest;
        }
        if (hasAmbiguousFraming(header, parser.chunked())) {
            return ReadVerdict::BadRequest;
        }
        if (const auto expect = header.find(http::field::expect); expect != header.end()) {
            if (!beast::iequals(expect->value(), "100-continue")) {
                return ReadVerdict::ExpectationFailed;
            }
            if (!parser.is_done() && buffer.size() == 0 && !writeContinue()) {
                return ReadVerdict::CloseSilently;
            }
        }
        if (!parser.is_done()) {
            http::read(stream, buffer, parser, ec);
            if (ec) {
                return verdictForParseError(ec);
            }
        }
        socket().expiresNever();
        return ReadVerdict::Serve;
    }

    bool writeContinue() {
        // Still within the request's deadline: the client is waiting for it.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (!ec) {
            stream.flush(ec);
        }
        return !ec;
    }

    std::optional<WebRequest> requestView(http::request_parser<http::string_body>& parser) {
        return requestViewOf(parser.get(), ends.remoteAddress, ends.localPort);
    }

    void answer(WebRequest& request, bool headRequest) {
        WebResponse response([this, headRequest](const WebResponse& toSend) {
            if (toSend.stream && !headRequest) {
                writeStream(toSend);
                return;
            }
            write(wireResponse(toSend, headRequest, kListenerDefaultType));
        });
        try {
            settings.handler.handleRequest(request, response);
        } catch (const boost::system::system_error&) {
            // The client went away while we answered: nothing left to tell.
            return;
        } catch (const std::exception& error) {
            if (!response.sent()) {
                WebResponse failure;
                failure.statusCode = 500;
                failure.body = error.what();
                write(wireResponse(failure, headRequest, kListenerDefaultType));
                closeTls();
                return;
            }
        }
        if (!response.sent()) {
            response.send();
        }
        closeTls();
    }

    void answerBare(unsigned status) {
        WebResponse response;
        response.statusCode = static_cast<int>(status);
        write(wireResponse(response, false, {}));
        closeTls();
    }

    // Throws the socket error when the answer cannot be written in time.
    void write(WireResponse wire) {
        socket().expiresAfter(settings.deadlines.write);
        error_code ec;
        http::write(stream, wire, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }

    // A streamed answer: the header without a length (the body ends with the
    // connection), then every piece the stream gives, each written within
    // the write deadline, so a client that stops reading is dropped then.
    // Between pieces we wait for the stream's wake-up, its next check, or
    // anything on the socket: the client closing or speaking, or the
    // listener shutting the socket down, ends the answer.
    void writeStream(const WebResponse& toSend) {
        WireResponse wire = wireResponse(toSend, false, kListenerDefaultType);
        wire.body().clear();
        wire.erase(http::field::content_length);
        socket().expiresAfter(settings.deadlines.write);
        error_code ec;
        http::response_serializer<http::string_body> header(wire);
        http::write_header(stream, header, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        ResponseStream& source = *toSend.stream;
        const int fd = socket().native_handle();
        for (;;) {
            const auto piece = source.next(Clock::now());
            if (!piece) {
                return;
            }
            if (!piece->empty()) {
                socket().expiresAfter(settings.deadlines.write);
                asio::write(stream, asio::buffer(piece->data(), piece->size()), ec);
                if (ec) {
                    throw boost::system::system_error(ec);
                }
            }
            // The header and every piece reach the client before we wait.
            stream.flush(ec);
            if (ec) {
                throw boost::system::system_error(ec);
            }
            std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {source.wakeDescriptor(), POLLIN, 0}}};
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(source.nextCheck() - Clock::now())
                    .count();
            const int ready = ::poll(watched.data(), watched.size(),
                                     static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready > 0 && watched[0].revents != 0) {
                return;
            }
        }
    }

    // Sends our closing notice with the rest of the answer, within the
    // write deadline. The client then has the closing deadline to close its
    // side before the socket is closed (by whoever takes it from serve()),
    // so that nothing it sent after the request turns our close into a
    // reset that could cost it the answer.
    void closeTls() {
        socket().expiresAfter(settings.deadlines.write);
        error_code ec;
        clientToClose = stream.sendCloseNotify(ec);
    }
};

Connection::Connection(const ConnectionSettings& settings, int nativeSocket, ConnectionEnds ends)
    : nativeSocket_(nativeSocket) {
    try {
        session_ = std::make_unique<Session>(settings, nativeSocket, std::move(ends));
    } catch (...) {
        // The socket was handed to us: it is ours to close, even now.
        ::close(nativeSocket);
        closed_ = true;
        throw;
    }
}

Connection::~Connection() {
    closeSocket();
}

Connection::Reception Connection::receive() noexcept {
    Reception reached = Reception::Ended;
    try {
        reached = session_->receive();
    } catch (...) {
        // Out of memory: this connection ends, and no other.
    }
    if (reached == Reception::Ended) {
        closeSocket();
    }
    return reached;
}

Connection::Clock::time_point Connection::receptionDeadline() const {
    return session_->phaseDeadline;
}

const ConnectionEnds& Connection::ends() const {
    return session_->ends;
}

std::optional<int> Connection::serve() noexcept {
    try {
        session_->run();
    } catch (...) {
        // One connection's failure is that connection's end, and no more.
    }
    if (session_->clientToClose) {
        std::lock_guard guard(socketLock_);
        if (!closed_) {
            closed_ = true;
            return nativeSocket_;
        }
    }
    closeSocket();
    return std::nullopt;
}

void Connection::abort() noexcept {
    std::lock_guard guard(socketLock_);
    if (!closed_) {
        ::shutdown(nativeSocket_, SHUT_RDWR);
    }
}

void Connection::closeSocket() noexcept {
    std::lock_guard guard(socketLock_);
    if (closed_) {
        return;
    }
    closed_ = true;
    ::close(nativeSocket_);
}

}  // namespace velmora
