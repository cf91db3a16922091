#include "web/WebModuleUnit1.h"

#include <chrono>
#include <variant>

#include "common/ascii_case.h"
#include "common/event_log.h"
#include "web/frame_events.h"
#include "web/path_mask.h"
#include "web/proxy_generator.h"
#include "web/reading_events.h"

namespace velmora {
namespace {

constexpr const char* kReverseStringTemplate = "templates/reversestring.html";
constexpr const char* kServerFunctionInvokerTemplate = "templates/serverfunctioninvoker.html";
constexpr const char* kRestPathMask = "/datasnap*";
constexpr const char* kServedClassName = "TServerMethods1";
constexpr const char* kReadingEventsPath = "/eventos/lectura";
constexpr const char* kFramesTemplate = "templates/tramas.html";
constexpr const char* kFrameEventsPath = "/eventos/tramas";

const std::vector<WebFileExtension>& fileExtensions() {
    static const std::vector<WebFileExtension> table = {
        {"css", "text/css"},       {"js", "text/javascript"},      {"png", "image/x-png"},
        {"htm;html", "text/html"}, {"jpg;jpeg;jpe", "image/jpeg"}, {"gif", "image/gif"},
    };
    return table;
}

std::vector<WebDirectory> fileDirectories() {
    return {{WebDirectory::Action::Include, "*"},
            {WebDirectory::Action::Exclude, "\\templates\\*"}};
}

// Loopback callers only: the invoker page runs any server method.
bool AllowServerFunctionInvoker(const WebRequest& request) {
    const std::string& address = request.remoteAddress;
    return address == "127.0.0.1" || address == "0:0:0:0:0:0:0:1" || address == "::1";
}

// Text for the content of an element: "&", "<" and ">" are all that can
// start markup there, so quotes stay as written. With `quotes`, the quotes are
// escaped too, which makes the text safe in a quoted attribute value as well.
std::string htmlEscaped(std::string_view text, bool quotes = false) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                escaped += quotes ? "&#39;" : "'";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The request path "/" and an action path "/" both count as the empty path.
std::string_view actionPath(std::string_view path) {
    return path == "/" ? std::string_view() : path;
}

// All but the body, which the caller moves in when the call needs it: a
// body can be large, and a look at the call (is it answered at once?)
// needs no copy of it.
RestRequest restRequestFrom(const WebRequest& request) {
    RestRequest rest;
    rest.method = request.method;
    const auto question = request.rawTarget.find('?');
    rest.rawPath = request.rawTarget.substr(0, question);
    if (question != std::string::npos) {
        rest.rawQuery = request.rawTarget.substr(question + 1);
    }
    rest.pragma = request.header("Pragma");
    rest.accept = request.header("Accept");
    rest.userAgent = request.header("User-Agent");
    if (request.hasBasicCredentials) {
        rest.userName = request.authUserName;
        rest.credential = {Credential::Kind::Basic, request.authUserName, request.authPassword, {}};
    } else if (request.hasBearerToken) {
        rest.credential = {Credential::Kind::Bearer, {}, {}, request.bearerToken};
    }
    rest.remoteAddress = request.remoteAddress;
    rest.protocolVersion = request.protocolVersion;
    return rest;
}

}  // namespace

TWebModule1::TWebModule1(const WebModuleSettings& settings)
    : rest_(settings.rest),
      methods_(settings.methods),
      reading_(settings.reading),
      executable_(settings.executable),
      ServerFunctionInvoker(
          (settings.installDir / kServerFunctionInvokerTemplate).lexically_normal()),
      ReverseString((settings.installDir / kReverseStringTemplate).lexically_normal()),
      Tramas((settings.installDir / kFramesTemplate).lexically_normal()),
      WebFileDispatcher1(settings.installDir / ".", fileExtensions(), fileDirectories()) {
    actions_ = {
        {"ReverseStringAction", "/ReverseString", false, &ReverseString, nullptr},
        {"ServerFunctionInvokerAction", "/ServerFunctionInvoker", false, &ServerFunctionInvoker,
         nullptr},
        {"TramasAction", "/tramas", false, &Tramas, nullptr},
        {"DefaultAction", "/", true, nullptr, &TWebModule1::WebModuleDefaultAction},
    };
    WebModuleCreate();
}

void TWebModule1::WebModuleCreate() {
    const std::string wanted = asciiLowerCase("ServerFunctionInvokerAction");
    for (auto& action : actions_) {
        if (asciiLowerCase(action.name) == wanted) {
            FServerFunctionInvokerAction = &action;
            return;
        }
    }
}

bool TWebModule1::dispatch(WebRequest& request, WebResponse& response) {
    if (response.sent()) {
        return true;
    }
    try {
        return routeRequest(request, response);
    } catch (const std::exception& error) {
        answerInternalError(error, request, response);
        return true;
    }
}

bool TWebModule1::answersAtOnce(const WebRequest& request) const {
    // No action item's mask takes a REST path, so such a request goes to the
    // REST layer.
    return matchesMask(kRestPathMask, request.path) &&
           rest_.answersAtOnce(restRequestFrom(request));
}

bool TWebModule1::routeRequest(WebRequest& request, WebResponse& response) {
    WebModuleBeforeDispatch(request, response);
    if (response.sent()) {
        return true;
    }
    // The REST layer judges its own calls, method by method; everything else
    // here (pages, the client script, files, the event stream) is a read.
    if (!matchesMask(kRestPathMask, request.path) && refusedRead(request, response)) {
        return true;
    }
    if (runActionItems(request, response)) {
        return true;
    }
    if (matchesMask(kRestPathMask, request.path)) {
        dispatchToRest(request, response);
        return true;
    }
    if (reading_ != nullptr && request.path == kReadingEventsPath) {
        answerReadingEvents(request, response);
        return true;
    }
    if (reading_ != nullptr && request.path == kFrameEventsPath) {
        answerFrameEvents(request, response);
        return true;
    }
    const auto beforeDispatch = [this](const std::filesystem::path& fullFileName) {
        WebFileDispatcher1BeforeDispatch(fullFileName);
    };
    if (WebFileDispatcher1.dispatch(request, response, beforeDispatch)) {
        return true;
    }
    // Nothing took the request: the default action runs whatever its path,
    // method and enabled flag.
    bool handled = true;
    for (auto& action : actions_) {
        if (action.isDefault) {
            runAction(action, request, response, handled);
            return handled;
        }
    }
    return false;
}

void TWebModule1::WebModuleBeforeDispatch(const WebRequest& request, WebResponse& response) {
    response.customHeaders.set("Access-Control-Allow-Origin", "*");
    // Recomputed for every request, so a pooled instance never carries one
    // client's permission over to the next.
    if (FServerFunctionInvokerAction != nullptr) {
        FServerFunctionInvokerAction->enabled = AllowServerFunctionInvoker(request);
    }
}

bool TWebModule1::runActionItems(const WebRequest& request, WebResponse& response) {
    const std::string_view path = actionPath(request.path);
    for (auto& action : actions_) {
        if (!action.enabled || !matchesMask(actionPath(action.pathMask), path)) {
            continue;
        }
        bool handled = true;
        runAction(action, request, response, handled);
        if (handled) {
            return true;
        }
    }
    return false;
}

void TWebModule1::runAction(ActionItem& action, const WebRequest& request, WebResponse& response,
                            bool& handled) {
    if (action.producer != nullptr) {
        response.body = pageOf(*action.producer, request);
    }
    if (action.handler != nullptr) {
        (this->*action.handler)(request, response, handled);
    }
}

void TWebModule1::WebModuleDefaultAction(const WebRequest& request, WebResponse& response,
                                         bool& /*handled*/) {
    if (request.path.empty() || request.path == "/") {
        response.body = pageOf(ReverseString, request);
        return;
    }
    response.statusCode = 302;
    response.reason = "Moved Temporarily";
    response.customHeaders.set("Location", request.scriptName() + "/");
}

std::string TWebModule1::pageOf(const PageProducer& producer, const WebRequest& request) {
    return producer.content([&](std::string_view tagName, std::string_view /*parameters*/) {
        return ServerFunctionInvokerHTMLTag(request, tagName);
    });
}

std::string TWebModule1::ServerFunctionInvokerHTMLTag(const WebRequest& request,
                                                      std::string_view tagName) {
    const std::string tag = asciiLowerCase(tagName);
    if (tag == "urlpath") {
        return request.scriptName();
    }
    if (tag == "port") {
        return std::to_string(request.serverPort);
    }
    if (tag == "host") {
        // The Host header is the client's text: it must not become markup in
        // the page, wherever a template puts the tag.
        return htmlEscaped(request.host, /*quotes=*/true);
    }
    if (tag == "classname") {
        return kServedClassName;
    }
    if (tag == "loginrequired") {
        // No authentication manager guards the REST dispatcher.
        return "false";
    }
    if (tag == "serverfunctionsjs") {
        return request.scriptName() + "/js/serverfunctions.js";
    }
    if (tag == "servertime") {
        return localDateAndTime(std::chrono::system_clock::now());
    }
    if (tag == "serverfunctioninvoker" && AllowServerFunctionInvoker(request)) {
        return "<div><a href=\"" + request.scriptName() +
               "/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
    }
    return {};
}

void TWebModule1::WebFileDispatcher1BeforeDispatch(const std::filesystem::path& fullFileName) {
    if (isProxyFileName(fullFileName) && proxyIsDue(fullFileName, executable_)) {
        writeJavaScriptRestProxy(methods_, fullFileName);
    }
}

namespace {

// A REST call that waits, finished by the listener once it is due, with the
// web module instance back in the pool: waiting clients never hold the
// pool's slots. The dispatcher lives for the whole run.
class RestLaterAnswer : public LaterAnswer {
  public:
    explicit RestLaterAnswer(std::unique_ptr<PendingRestCall> call) : call_(std::move(call)) {}

    const ChangeSignal& changes() const override { return call_->waitsOn(); }
    Clock::time_point askAgainBy() const override { return call_->askAgainBy(); }
    bool finish(WebResponse& response, bool final) override {
        auto answer = call_->answer(final);
        if (answer) {
            TWebModule1::fillFromRest(std::move(*answer), response);
        }
        return answer.has_value();
    }

  private:
    std::unique_ptr<PendingRestCall> call_;
};

}  // namespace

bool TWebModule1::refusedRead(const WebRequest& request, WebResponse& response) const {
    const auto needed = methods_.readRole();
    if (!needed) {
        return false;
    }
    auto refused = rest_.refusalFor(restRequestFrom(request), *needed, request.path);
    if (!refused) {
        return false;
    }
    if (refused->holdUntil) {
        response.later = std::make_shared<RestLaterAnswer>(
            rest_.held(std::move(refused->response), *refused->holdUntil));
        return true;
    }
    fillFromRest(std::move(refused->response), response);
    return true;
}

// The body moves to the REST layer: nothing after it reads the request's.
void TWebModule1::dispatchToRest(WebRequest& request, WebResponse& response) const {
    RestRequest rest = restRequestFrom(request);
    rest.body = std::move(request.body);
    auto begun = rest_.begin(std::move(rest));
    if (auto* pending = std::get_if<std::unique_ptr<PendingRestCall>>(&begun)) {
        response.later = std::make_shared<RestLaterAnswer>(std::move(*pending));
        return;
    }
    fillFromRest(std::move(std::get<RestResponse>(begun)), response);
}

// The stream is written by the listener once this instance is back in the
// pool, so subscribers hold connections but no slot of the pool; their
// number has a bound of its own.
void TWebModule1::answerReadingEvents(const WebRequest& request, WebResponse& response) const {
    if (request.method != "GET" && request.method != "HEAD") {
        response.statusCode = 405;
        response.customHeaders.set("Allow", "GET, HEAD");
        return;
    }
    auto events = ReadingEventStream::open(*reading_);
    if (!events) {
        response.statusCode = 503;
        response.customHeaders.set("Retry-After", "5");
        response.contentType = "text/plain; charset=UTF-8";
        response.body = "Too many subscribers to the reading's events, or the server is stopping";
        return;
    }
    response.contentType = "text/event-stream; charset=UTF-8";
    response.customHeaders.set("Cache-Control", "no-cache");
    response.stream = std::move(events);
}

// Like the reading's stream, with a bound of its own: the page that shows
// the frames is for whoever commissions the scale, a few at a time.
void TWebModule1::answerFrameEvents(const WebRequest& request, WebResponse& response) const {
    if (request.method != "GET" && request.method != "HEAD") {
        response.statusCode = 405;
        response.customHeaders.set("Allow", "GET, HEAD");
        return;
    }
    auto events = FrameEventStream::open(reading_->frames());
    if (!events) {
        response.statusCode = 503;
        response.customHeaders.set("Retry-After", "5");
        response.contentType = "text/plain; charset=UTF-8";
        response.body = "Too many subscribers to the frames' events";
        return;
    }
    response.contentType = "text/event-stream; charset=UTF-8";
    response.customHeaders.set("Cache-Control", "no-cache");
    response.stream = std::move(events);
}

void TWebModule1::fillFromRest(RestResponse answer, WebResponse& response) {
    response.statusCode = answer.statusCode;
    response.reason = std::move(answer.reason);
    response.contentType = std::move(answer.contentType);
    for (auto& [name, value] : answer.headers) {
        response.customHeaders.add(std::move(name), std::move(value));
    }
    response.body = std::move(answer.body);
}

void TWebModule1::answerInternalError(const std::exception& error, const WebRequest& request,
                                      WebResponse& response) {
    // The message and the path are HTML-escaped: both can carry text a
    // client chose, and the page is served as HTML.
    response.body = "<html><body><h1>Internal Application Error</h1>\r\n<p>" +
                    htmlEscaped(error.what()) + "\r\n<p><hr width=\"100%\"><i>" +
                    htmlEscaped(request.path) + "</i></body></html>";
    if (response.sent()) {
        return;
    }
    response.statusCode = 500;
    response.reason.clear();
    // Labelled by the request handler as UTF-8 HTML, like every page.
    response.contentType.clear();
    response.contentLength.reset();
}

}  // namespace velmora
