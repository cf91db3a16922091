#include "web/connection.h"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/error.h"
#include "web/request_fields.h"
#include "web/web_request.h"
#include "web/web_request_handler.h"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WireResponse = http::response<http::string_body>;

// What the listener labels a body with when nobody gave it a type.
constexpr std::string_view kListenerDefaultType = "text/html; charset=ISO-8859-1";

// Runs one asynchronous operation of this connection to its end on the
// calling thread. The connection's deadlines are timers of the same
// context, so they fire while we wait here.
template <class Start>
error_code runToCompletion(asio::io_context& context, Start&& start) {
    error_code result = asio::error::operation_aborted;
    start([&result](error_code ec, auto&&...) { result = ec; });
    context.restart();
    context.run();
    return result;
}

// "Wed, 16 Dec 2026 16:03:54 GMT", the same whatever the locale.
std::string httpDate(std::time_t now) {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    auto twoDigits = [](int value) {
        return std::string{static_cast<char>('0' + value / 10),
                           static_cast<char>('0' + value % 10)};
    };
    std::array<char, 8> year{};
    const auto end = std::to_chars(year.data(), year.data() + year.size(), utc.tm_year + 1900).ptr;
    return std::string(kDays[utc.tm_wday]) + ", " + twoDigits(utc.tm_mday) + " " +
           kMonths[utc.tm_mon] + " " + std::string(year.data(), end) + " " +
           twoDigits(utc.tm_hour) + ":" + twoDigits(utc.tm_min) + ":" + twoDigits(utc.tm_sec) +
           " GMT";
}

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
    wire.set(http::field::date, httpDate(std::time(nullptr)));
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

bool isFormBody(std::string_view contentType) {
    const auto end = contentType.find(';');
    std::string_view type = contentType.substr(0, end);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return beast::iequals(type, "application/x-www-form-urlencoded");
}

std::string versionText(unsigned version) {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

struct Connection::Session {
    asio::io_context& io;
    ConnectionSettings settings;
    TlsStream stream;
    beast::flat_buffer buffer;
    std::string remoteAddress;
    std::uint16_t localPort = 0;

    Session(asio::io_context& context, const ConnectionSettings& connectionSettings,
            asio::ip::tcp::socket socket)
        : io(context),
          settings(connectionSettings),
          stream(beast::tcp_stream(std::move(socket)), connectionSettings.tls) {}

    asio::ip::tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }

    void run() {
        if (!noteEndpoints() || !handshake()) {
            return;
        }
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

    bool noteEndpoints() {
        error_code ec;
        socket().set_option(asio::ip::tcp::no_delay(true), ec);
        const auto remote = socket().remote_endpoint(ec);
        if (ec) {
            return false;
        }
        remoteAddress = remoteAddressText(remote.address());
        localPort = socket().local_endpoint(ec).port();
        return !ec;
    }

    bool handshake() {
        beast::get_lowest_layer(stream).expires_after(settings.deadlines.handshake);
        return !runToCompletion(io, [&](auto handler) {
            stream.async_handshake(asio::ssl::stream_base::server, std::move(handler));
        });
    }

    ReadVerdict readRequest(http::request_parser<http::string_body>& parser) {
        beast::get_lowest_layer(stream).expires_after(settings.deadlines.request);
        if (const auto ec = runToCompletion(io, [&](auto handler) {
                http::async_read_header(stream, buffer, parser, std::move(handler));
            })) {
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
            if (const auto ec = runToCompletion(io, [&](auto handler) {
                    http::async_read(stream, buffer, parser, std::move(handler));
                })) {
                return verdictForParseError(ec);
            }
        }
        beast::get_lowest_layer(stream).expires_never();
        return ReadVerdict::Serve;
    }

    bool writeContinue() {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return !runToCompletion(io, [&](auto handler) {
            asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                              std::move(handler));
        });
    }

    // The request as the web module sees it; nothing when its credentials
    // use a scheme we do not support, which ends the connection unanswered.
    std::optional<WebRequest> requestView(http::request_parser<http::string_body>& parser) {
        auto& message = parser.get();
        WebRequest request;
        for (const auto& field : message) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        const auto authorization = readAuthorization(request.headers.find("Authorization"));
        if (authorization.kind == Authorization::Kind::Unsupported) {
            return std::nullopt;
        }
        request.hasBasicCredentials = authorization.kind == Authorization::Kind::Basic;
        request.authUserName = authorization.userName;
        request.authPassword = authorization.password;

        request.method = effectiveMethod(message.method_string(), request.headers);
        request.rawTarget = std::string(message.target());
        auto [path, query] = splitTarget(request.rawTarget);
        request.path = std::move(path);
        request.query = std::move(query);
        request.protocolVersion = versionText(message.version());
        auto [host, port] = hostAndPortFrom(request.headers.find("Host"), localPort);
        request.host = std::move(host);
        request.serverPort = port;
        request.remoteAddress = remoteAddress;
        request.queryFields = decodeFormFields(request.query);
        request.body = std::move(message.body());
        if (isFormBody(request.headers.value("Content-Type"))) {
            request.contentFields = decodeFormFields(request.body);
        }
        return request;
    }

    void answer(WebRequest& request, bool headRequest) {
        WebResponse response([this, headRequest](const WebResponse& toSend) {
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

    // Throws the socket error when the answer cannot be written.
    void write(WireResponse wire) {
        beast::get_lowest_layer(stream).expires_never();
        const auto ec = runToCompletion(
            io, [&](auto handler) { http::async_write(stream, wire, std::move(handler)); });
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }

    // Sends our closing notice and gives the client a moment to close its
    // side, so that nothing it sent after the request turns our close into
    // a reset that could cost it the answer.
    void closeTls() {
        beast::get_lowest_layer(stream).expires_after(settings.deadlines.closing);
        runToCompletion(io, [&](auto handler) { stream.async_shutdown(std::move(handler)); });
    }
};

Connection::Connection(asio::io_context& context, const ConnectionSettings& settings,
                       asio::ip::tcp::socket socket)
    : session_(std::make_unique<Session>(context, settings, std::move(socket))),
      nativeSocket_(session_->socket().native_handle()) {}

Connection::~Connection() {
    closeSocket();
}

void Connection::serve() noexcept {
    try {
        session_->run();
    } catch (...) {
        // One connection's failure is that connection's end, and no more.
    }
    closeSocket();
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
    error_code ignored;
    session_->socket().close(ignored);
}

}  // namespace velmora
