#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/file_access.h"
#include "web/response_stream.h"

namespace velmora {

// An ordered list of name/value pairs whose names compare without regard to
// letter case, as HTTP header names and our form fields do. Order and
// repetitions are kept exactly as received.
class NameValueList {
  public:
    using Entry = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // Replaces every entry of that name by one (added at the end if absent).
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);

    // The first value of that name, if any.
    std::optional<std::string> find(std::string_view name) const;
    // The first value of that name, or the empty text.
    std::string value(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name).has_value(); }

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
};

// One HTTP request as the listener hands it to the web module and the REST
// layer. Everything is filled in before dispatch; the handlers only read it.
struct WebRequest {
    // The request line's method upper-cased; for a POST, an X-HTTP-Method or
    // X-METHOD-OVERRIDE header (in that order of preference) takes its place.
    std::string method;
    // The request target exactly as it stood in the request line: the REST
    // layer works on the undecoded path.
    std::string rawTarget;
    // The target's path, percent escapes decoded, without the query; "*"
    // stays "*".
    std::string path;
    // The text after the first "?" of the target, undecoded.
    std::string query;
    // "HTTP/1.1" or "HTTP/1.0".
    std::string protocolVersion;

    // The Host header up to its port part, and the port number that follows
    // (-1 when it is not a number; the connection's local port when the
    // header has no port or is absent).
    std::string host;
    int serverPort = 0;
    // The peer's address: dotted IPv4, or eight upper-case hexadecimal
    // groups for IPv6 ("0:0:0:0:0:0:0:1").
    std::string remoteAddress;

    NameValueList headers;
    std::string body;

    // Decoded query parameters, and the decoded fields of an
    // application/x-www-form-urlencoded body (empty for any other body).
    NameValueList queryFields;
    NameValueList contentFields;

    // Basic credentials, decoded and split at the first ":".
    bool hasBasicCredentials = false;
    std::string authUserName;
    std::string authPassword;
    // A Bearer token as sent (empty when it was not a token68).
    bool hasBearerToken = false;
    std::string bearerToken;

    // The listener serves the web module at the root of the URL space.
    std::string scriptName() const { return {}; }
    std::string header(std::string_view name) const { return headers.value(name); }
};

// The answer being built for one request. A handler fills it in and may send
// it itself; whatever has not been sent when dispatch ends is sent by the
// listener. send() hands the answer to the wire (its body is taken, not
// copied), and further changes are not seen by the client.
class WebResponse {
  public:
    using Sender = std::function<void(WebResponse&)>;

    WebResponse() = default;
    explicit WebResponse(Sender sender) : sender_(std::move(sender)) {}

    int statusCode = 200;
    // Empty: the usual reason phrase of the status code. The REST layer uses
    // reason phrases of its own.
    std::string reason;
    // Empty: no Content-Type header unless there is a body, which then gets
    // the default of whoever sends it.
    std::string contentType;
    NameValueList customHeaders;
    std::string body;
    // For an answer to HEAD: the length of the body a GET would have had.
    std::optional<std::size_t> contentLength;

    // An answer that waits (a call that may wait long): the listener
    // finishes and sends it once it is due, holding neither the web module
    // instance that began it nor a thread. It may use nothing of the
    // instance.
    std::shared_ptr<LaterAnswer> later;
    // A body written piece by piece after the header, for as long as the
    // client stays; `body` is not sent then. Answers to HEAD ignore it.
    std::shared_ptr<ResponseStream> stream;
    // A body sent from an open file, from `fileOffset` to its end, in pieces
    // as the client takes them, never read whole; `body` is not sent then.
    std::shared_ptr<const OpenFile> file;
    std::uint64_t fileOffset = 0;

    bool sent() const { return sent_; }
    // Writes the answer now; a second call does nothing.
    void send();

  private:
    Sender sender_;
    bool sent_ = false;
};

}  // namespace velmora
