#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/web_request.h"

// The small text rules by which the listener turns what arrived on the wire
// into the request view (decoding, the Host header, the method, credentials,
// the peer's address), judges a request's framing, writes an answer's
// header, and reads the operator's port text.

namespace velmora {

// "a=1&b=x+y" into decoded name/value pairs, in order. A field without "="
// has the empty value; empty fields between "&" are skipped.
NameValueList decodeFormFields(std::string_view text);

// The target's path (up to the first "?"), decoded, and the raw query.
struct TargetParts {
    std::string path;
    std::string query;
};
TargetParts splitTarget(std::string_view target);

// Host and server port from the Host header; see WebRequest.
struct HostAndPort {
    std::string host;
    int port = 0;
};
HostAndPort hostAndPortFrom(const std::optional<std::string>& hostHeader, std::uint16_t localPort);

// The method upper-cased, with the POST override headers applied.
std::string effectiveMethod(std::string_view requestMethod, const NameValueList& headers);

// What an Authorization header means for the request.
struct Authorization {
    enum class Kind { None, Basic, Bearer, Unsupported } kind = Kind::None;
    std::string userName;
    std::string password;
    std::string token;
};
Authorization readAuthorization(const std::optional<std::string>& header);

// The peer's address as the web module sees it: dotted IPv4, or eight
// upper-case hexadecimal groups without leading zeros and without "::".
std::string remoteAddressText(const boost::asio::ip::address& address);

// The request view of a request read off the wire from `remoteAddress` on
// `localPort`; its body is moved into the view. Nothing when its credentials
// use a scheme we do not support, which ends the connection unanswered.
std::optional<WebRequest> requestViewOf(
    boost::beast::http::request<boost::beast::http::string_body>& message,
    const std::string& remoteAddress, std::uint16_t localPort);

// Bounds on what one request may make us hold in memory.
inline constexpr std::size_t kMaxHeaderLines = 1024;
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// What a request calls for: to be served, or an answer of the listener's
// own (a status, with no body), or nothing but the closed connection.
struct RequestVerdict {
    int status = 0;  // 0: serve it; -1: close without a word
    bool serve() const { return status == 0; }
};
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
// On a header read whole: too many lines, no Host on HTTP/1.1, a framing
// that requests are smuggled with, an expectation other than 100-continue.
RequestVerdict verdictOnHeader(const RequestParser& parser);
// On what ended reading: smuggling framings are refused openly, a body over
// the limit is 413, anything else that is not HTTP closes without a word.
RequestVerdict verdictOnError(const boost::system::error_code& ec);

// The header of an answer as the listener sends it: the connection always
// closes, the date is always there, `length` is the Content-Length when
// known, and a body without a type is labelled
// "text/html; charset=ISO-8859-1". The listener's own fields are its alone.
std::string wireHeader(const WebResponse& response, std::optional<std::uint64_t> length,
                       bool hasBody);

// The operator's port text as a port number. A text that is no integer fails
// with EConvertError "'%s' is not a valid integer value"; an integer outside
// 1..65535 fails with EConvertError "'%s' is not a valid port number (1 to
// 65535)".
std::uint16_t portFromText(const std::string& portText);

}  // namespace velmora
