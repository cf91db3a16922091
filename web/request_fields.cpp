/*
 * Judges incoming HTTP requests, turns them into the view the web module works on, and formats the
 * header of the answer. A connection first passes the parsed header to verdictOnHeader, or a read
 * failure to verdictOnError, and only a request that is to be served and has been read to its end
 * reaches requestViewOf. That function gathers the headers first, because credentials, method,
 * host and content type are all looked up in the gathered list, and then fills the view through
 * the smaller helpers. Nothing here keeps state between calls, but requestViewOf empties the body
 * of the message it is given.
 */
#include "web/request_fields.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <iterator>
#include <memory>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>

#include "access/credentials.h"
#include "common/ascii_case.h"
#include "common/error.h"
#include "common/number_text.h"
#include "common/text_encoding.h"
#include "web/http_date.h"

namespace velmora {

// Splits before it decodes, so an encoded "%26" or "%3D" stays inside its name or value instead of
// acting as a separator. Only the first "=" divides a field: "a=b=c" gives the name "a" and the
// value "b=c".
NameValueList decodeFormFields(std::string_view text) {
    NameValueList fields;
    while (!text.empty()) {
        const auto end = text.find('&');
        const std::string_view field = text.substr(0, end);
        if (!field.empty()) {
            const auto equals = field.find('=');
            if (equals == std::string_view::npos) {
                fields.add(percentDecode(field, true), {});
            } else {
                fields.add(percentDecode(field.substr(0, equals), true),
                           percentDecode(field.substr(equals + 1), true));
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return fields;
}

TargetParts splitTarget(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return {percentDecode(target, false), {}};
    }
    // The query stays undecoded because decodeFormFields must still find its real separators;
    // decoding it here as well would decode it twice.
    return {percentDecode(target.substr(0, question), false),
            std::string(target.substr(question + 1))};
}

HostAndPort hostAndPortFrom(const std::optional<std::string>& hostHeader, std::uint16_t localPort) {
    if (!hostHeader) {
        return {{}, localPort};
    }
    const std::string& text = *hostHeader;
    // An IPv6 literal carries colons of its own inside its brackets, so the
    // port part only begins after the closing bracket.
    std::size_t searchFrom = 0;
    if (!text.empty() && text.front() == '[') {
        const auto closing = text.find(']');
        if (closing != std::string::npos) {
            searchFrom = closing + 1;
        }
    }
    // For "[::1]:8080" the search starts at index 5, giving the host "[::1]", brackets kept, and
    // port 8080. With no closing bracket it starts at 0, and the first colon divides the text.
    const auto colon = text.find(':', searchFrom);
    if (colon == std::string::npos) {
        return {text, localPort};
    }
    const auto port = parseWholeWithPlus<std::int32_t>(std::string_view(text).substr(colon + 1));
    // A port part that does not parse is reported as -1, which keeps it distinct from a missing
    // one, for which the local port stands in.
    return {text.substr(0, colon), port ? *port : -1};
}

std::string effectiveMethod(std::string_view requestMethod, const NameValueList& headers) {
    std::string method = asciiUpperCase(requestMethod);
    if (method != "POST") {
        return method;
    }
    // The order is the precedence: X-HTTP-Method wins when both are filled in. An empty override
    // is passed over, so a POST with neither filled in stays POST.
    for (const char* overrideHeader : {"X-HTTP-Method", "X-METHOD-OVERRIDE"}) {
        const auto value = headers.find(overrideHeader);
        if (value && !value->empty()) {
            return asciiUpperCase(*value);
        }
    }
    return method;
}

Authorization readAuthorization(const std::optional<std::string>& header) {
    if (!header) {
        return {};
    }
    // Credentials are only read here; whether they are any good is judged
    // where a call needs them.
    Credential credential = parseAuthorization(*header);
    switch (credential.kind) {
        case Credential::Kind::None:
            return {};
        case Credential::Kind::Basic:
            return {Authorization::Kind::Basic,
                    std::move(credential.userName),
                    std::move(credential.password),
                    {}};
        case Credential::Kind::Bearer:
            return {Authorization::Kind::Bearer, {}, {}, std::move(credential.token)};
        case Credential::Kind::Unsupported:
            break;
    }
    // Reached through the break above. Kind must be set explicitly, since a default Authorization
    // means None, and requestViewOf would let the request through as one without credentials.
    return {Authorization::Kind::Unsupported, {}, {}, {}};
}

std::string remoteAddressText(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().to_string();
    }
    const auto bytes = address.to_v6().to_bytes();
    std::string text;
    // Eight groups of at most four digits and seven colons make 39 characters.
    text.reserve(39);
    for (std::size_t group = 0; group < 8; ++group) {
        if (group > 0) {
            text.push_back(':');
        }
        // The bytes are in network order, high byte first: 0x0D and 0xB8 give 0x0DB8, written
        // "DB8". A zero group is written "0".
        const unsigned value =
            (static_cast<unsigned>(bytes[group * 2]) << 8) | bytes[group * 2 + 1];
        // Sixteen bits need at most four hexadecimal digits, so to_chars cannot run out of room
        // and its error code needs no check.
        std::array<char, 4> digits{};
        const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
        text.append(asciiUpperCase(std::string_view(digits.data(), result.ptr - digits.data())));
    }
    return text;
}

std::uint16_t portFromText(const std::string& portText) {
    // Read as 32 bits so that 70000 still counts as an integer and gets the range message; the
    // check below then makes the narrowing cast lossless.
    const auto value = parseWholeWithPlus<std::int32_t>(portText);
    if (!value) {
        throw Error("EConvertError", "'" + portText + "' is not a valid integer value");
    }
    if (*value < 1 || *value > 65535) {
        throw Error("EConvertError", "'" + portText + "' is not a valid port number (1 to 65535)");
    }
    return static_cast<std::uint16_t>(*value);
}

namespace {

// Parameters do not matter: "application/x-www-form-urlencoded ; charset=UTF-8" is cut at the
// semicolon, and the blank left before it is trimmed.
bool isFormBody(std::string_view contentType) {
    const auto end = contentType.find(';');
    std::string_view type = contentType.substr(0, end);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return equalsIgnoringCase(type, "application/x-www-form-urlencoded");
}

// Beast packs the version as major times ten plus minor, so 11 becomes "HTTP/1.1".
std::string versionText(unsigned version) {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

}  // namespace

std::optional<WebRequest> requestViewOf(
    boost::beast::http::request<boost::beast::http::string_body>& message,
    const std::string& remoteAddress, std::uint16_t localPort) {
    WebRequest request;
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    const auto authorization = readAuthorization(request.headers.find("Authorization"));
    // Decided before the body is moved, so a refused message is left whole. A request without the
    // header has kind None and goes on.
    if (authorization.kind == Authorization::Kind::Unsupported) {
        return std::nullopt;
    }
    request.hasBasicCredentials = authorization.kind == Authorization::Kind::Basic;
    request.authUserName = authorization.userName;
    request.authPassword = authorization.password;
    request.hasBearerToken = authorization.kind == Authorization::Kind::Bearer;
    request.bearerToken = authorization.token;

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
    // From here on the message's body must not be used; its header stays intact, and the
    // connection still reads the original method from it to recognise HEAD.
    request.body = std::move(message.body());
    if (isFormBody(request.headers.value("Content-Type"))) {
        request.contentFields = decodeFormFields(request.body);
    }
    return request;
}

namespace http = boost::beast::http;

RequestVerdict verdictOnHeader(const RequestParser& parser) {
    const auto& header = parser.get().base();
    // Counts field lines, so a repeated name counts each time: 1024 lines pass, 1025 close the
    // connection.
    if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > kMaxHeaderLines) {
        return {-1};
    }
    // HTTP/1.0 may leave Host out; the view then has an empty host and the local port.
    if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
        return {400};
    }
    // A Transfer-Encoding that we would not read as chunked, one on
    // HTTP/1.0, or one beside a Content-Length could be framed differently
    // by a proxy in front of us.
    if (header.find(http::field::transfer_encoding) != header.end() &&
        (header.version() < 11 || !parser.chunked() ||
         header.find(http::field::content_length) != header.end())) {
        return {400};
    }
    const auto expect = header.find(http::field::expect);
    if (expect != header.end() && !boost::beast::iequals(expect->value(), "100-continue")) {
        return {417};
    }
    return {};
}

RequestVerdict verdictOnError(const boost::system::error_code& ec) {
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
        ec == http::error::bad_transfer_encoding) {
        return {400};
    }
    // A chunk refused for the body budget also arrives as an error and gets -1 here; the
    // connection checks its own over-budget flag and answers 503 instead.
    return {ec == http::error::body_limit ? 413 : -1};
}

std::string wireHeader(const WebResponse& response, std::optional<std::uint64_t> length,
                       bool hasBody) {
    http::response<http::empty_body> wire;
    wire.version(11);
    wire.result(static_cast<unsigned>(response.statusCode));
    // Without a reason of its own the answer gets Beast's standard phrase for the status.
    if (!response.reason.empty()) {
        wire.reason(response.reason);
    }
    wire.set(http::field::connection, "close");
    if (!response.contentType.empty()) {
        wire.set(http::field::content_type, response.contentType);
    } else if (hasBody) {
        wire.set(http::field::content_type, "text/html; charset=ISO-8859-1");
    }
    wire.set(http::field::date, formatHttpDate(std::time(nullptr)));
    for (const auto& [name, value] : response.customHeaders.entries()) {
        if (!equalsIgnoringCase(name, "Connection") &&
            !equalsIgnoringCase(name, "Content-Length") &&
            !equalsIgnoringCase(name, "Content-Type") && !equalsIgnoringCase(name, "Date")) {
            // Inserted rather than set, so a name listed twice, such as Set-Cookie, keeps both
            // lines.
            wire.insert(name, value);
        }
    }
    // A length of 0 is still written. Only an absent one, as for an event stream, leaves the field
    // out, and the close then marks the end of the body.
    if (length) {
        wire.content_length(*length);
    }
    // The writer's buffers refer to `wire`, so they are copied into a string before it goes out of
    // scope. They end with the blank line, so the body can follow directly.
    const http::fields::writer header(wire, wire.version(), wire.result_int());
    return boost::beast::buffers_to_string(header.get());
}

}  // namespace velmora
