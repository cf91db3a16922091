#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "access/access_control.h"
#include "access/credentials.h"
#include "service/method_description.h"
#include "service/session_registry.h"

namespace velmora {

// A request as the REST layer sees it. The web module fills it from the
// listener's request; the layer never sees the web module's types, so it can
// be tested and fuzzed on its own.
struct RestRequest {
    // Upper-cased, with a POST's method-override headers already applied.
    std::string method;
    // The request target's path exactly as it stood in the request line,
    // percent escapes not decoded, up to the first "?".
    std::string rawPath;
    // The text after the first "?", undecoded; the layer decodes it.
    std::string rawQuery;
    // Header values the layer reads (empty when absent).
    std::string pragma;
    std::string accept;
    std::string userAgent;
    std::string body;
    // The Basic user name, empty without Basic credentials.
    std::string userName;
    // What the Authorization header offers, judged only for a call that
    // needs a role.
    Credential credential;
    std::string remoteAddress;
    std::string protocolVersion;
};

// The layer's answer. Every failure is an answer; nothing is thrown.
struct RestResponse {
    int statusCode = 200;
    // Empty: the listener's usual reason phrase for the status code.
    std::string reason;
    // Empty: the listener's default (HTML, UTF-8).
    std::string contentType;
    // Headers to add, in order ("Pragma").
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A call of a method that waits (MethodDescription::poll), begun and not yet
// answered. Ask it again after every change of what it waits on and by the
// time it names; it answers once its result is due. Its session stays
// chosen and its Pragma header made as they were when the call began.
class PendingRestCall {
  public:
    virtual ~PendingRestCall() = default;
    // The answer once it is due; with `final` (the server stops) it is due
    // now.
    virtual std::optional<RestResponse> answer(bool final) = 0;
    virtual std::chrono::steady_clock::time_point askAgainBy() const = 0;
    virtual const ChangeSignal& waitsOn() const = 0;
};

// Answers every request whose decoded path begins with /datasnap: the URL
// grammar on the raw path, the verbs and their prefixes, sessions, argument
// binding, the call itself and the JSON envelope. Safe to use from any number
// of threads at once: it keeps nothing between requests.
class RestDispatcher {
  public:
    using Log = std::function<void(const std::string&)>;

    // All must outlive the dispatcher. Without `access` the station has no
    // users, and a method that needs a role is refused to everybody. `log`
    // takes the lines for the event log: each change with who made it.
    RestDispatcher(const ServerMethodRegistry& methods, SessionRegistry& sessions,
                   AccessControl* access = nullptr, Log log = {});

    RestResponse handle(const RestRequest& request) const;

    // As handle(), except that a call of a method that offers to wait
    // without blocking (MethodDescription::poll) and whose answer is not due
    // at once is only begun: what comes back is then that pending call. So
    // is a refused credential's answer: it is held until the address may
    // try again, so that a client that waits for its answers cannot try
    // faster than the delay allows, holding no thread meanwhile.
    std::variant<RestResponse, std::unique_ptr<PendingRestCall>> begin(RestRequest request) const;

    // True when the request calls a method whose description says that it
    // answers at once (MethodDescription::atOnce) and that anyone may call
    // (judging a credential may take a slow hash): then nothing in its
    // answer may block, and the thread serving the connection may make it.
    bool answersAtOnce(const RestRequest& request) const;

    // Judges the request's credential for something that needs `needed`
    // other than a method call (the web module's pages and streams, the
    // result cache): nothing when granted, else the refusal to answer and,
    // for a refused credential, until when to hold it.
    struct Refusal {
        RestResponse response;
        std::optional<std::chrono::steady_clock::time_point> holdUntil;
    };
    std::optional<Refusal> refusalFor(const RestRequest& request, Role needed,
                                      std::string_view what) const;

    // `response`, handed over at `until` (or when the server stops), as a
    // call that waits: how a refusal is held.
    std::unique_ptr<PendingRestCall> held(RestResponse response,
                                          std::chrono::steady_clock::time_point until) const;

  private:
    const ServerMethodRegistry& methods_;
    SessionRegistry& sessions_;
    AccessControl* const access_;
    const Log log_;
    // What a held answer waits on besides its time: nothing ever changes it.
    const ChangeSignal neverChanges_;
};

}  // namespace velmora
