#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/web_request.h"

// The small text rules by which the listener turns what arrived on the wire
// into the request view: decoding, the Host header, the method, credentials,
// the peer's address, and the operator's port text.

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
    enum class Kind { None, Basic, Unsupported } kind = Kind::None;
    std::string userName;
    std::string password;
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

// A decimal integer with an optional sign that fits 32 bits, or nothing.
std::optional<std::int32_t> parseInteger(std::string_view text);

// The operator's port text as a port number. A text that is no integer fails
// with EConvertError "'%s' is not a valid integer value"; an integer outside
// 1..65535 fails with EConvertError "'%s' is not a valid port number (1 to
// 65535)".
std::uint16_t portFromText(const std::string& portText);

}  // namespace velmora
