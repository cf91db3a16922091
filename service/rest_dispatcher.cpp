#include "service/rest_dispatcher.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "common/change_signal.h"
#include "common/error.h"
#include "common/fleet_link.h"
#include "common/number_text.h"
#include "service/argument_binding.h"
#include "service/converters.h"
#include "service/current_caller.h"
#include "service/current_session.h"
#include "service/json_envelope.h"
#include "service/rest_url.h"

namespace velmora {

namespace {

constexpr std::string_view kCloseSessionPrefix = "/CloseSession/";
constexpr std::string_view kResultCacheType = "application/rest";
constexpr std::string_view kInvalidFormat =
    "Invalid request format. /className/methodName and eventual parameters expected.";

enum class Verb { Get, Post, Put, Delete, Patch, Other };

Verb verbOf(std::string_view method) {
    if (method == "GET") {
        return Verb::Get;
    }
    if (method == "POST") {
        return Verb::Post;
    }
    if (method == "PUT") {
        return Verb::Put;
    }
    if (method == "DELETE") {
        return Verb::Delete;
    }
    if (method == "PATCH") {
        return Verb::Patch;
    }
    return Verb::Other;
}

// The verb picks the method a URL reaches: /Class/Item is Item with GET,
// updateItem with POST, acceptItem with PUT and cancelItem with DELETE.
std::string_view prefixOf(Verb verb) {
    switch (verb) {
        case Verb::Post:
            return "update";
        case Verb::Put:
            return "accept";
        case Verb::Delete:
            return "cancel";
        default:
            return "";
    }
}

int successStatusOf(Verb verb) {
    return verb == Verb::Put ? 201 : 200;
}

bool bodySuppliesArguments(Verb verb) {
    return verb == Verb::Post || verb == Verb::Put;
}

// The built-in classes answer every verb with the same methods, and a quoted
// method name is taken as written.
bool takesVerbPrefix(std::string_view className, std::string_view methodSegment) {
    if (className == "DSAdmin" || className == "DSMetadata") {
        return false;
    }
    return !(methodSegment.starts_with('"') || methodSegment.starts_with('\''));
}

RestResponse makeAnswer(int status, std::string reason = {}, std::string body = {}) {
    RestResponse response;
    response.statusCode = status;
    response.reason = std::move(reason);
    response.body = std::move(body);
    return response;
}

using Clock = std::chrono::steady_clock;

// A call refused for want of the right credential: its status, its message
// for the error envelope, and until when its answer is held.
class NotAuthorized : public std::runtime_error {
  public:
    NotAuthorized(int status, const std::string& message,
                  std::optional<Clock::time_point> holdUntil)
        : std::runtime_error(message), status_(status), holdUntil_(holdUntil) {}
    int status() const { return status_; }
    std::optional<Clock::time_point> holdUntil() const { return holdUntil_; }

  private:
    int status_;
    std::optional<Clock::time_point> holdUntil_;
};

Judgement judgeRequest(AccessControl* access, const RestRequest& request, Role needed) {
    if (access == nullptr) {
        return {Judgement::Verdict::NoUsers, {}, {}};
    }
    return access->judge(request.credential, request.remoteAddress, needed);
}

// Nothing when the judgement grants; the refusal otherwise.
std::optional<NotAuthorized> refusalOf(const Judgement& judged, Role needed,
                                       std::string_view what) {
    const std::string role(roleName(needed));
    const std::string needs = std::string(what) + " necesita una credencial con el rol " + role;
    switch (judged.verdict) {
        case Judgement::Verdict::Granted:
            return std::nullopt;
        case Judgement::Verdict::Missing:
            return NotAuthorized(401, needs, std::nullopt);
        case Judgement::Verdict::NoUsers:
            return NotAuthorized(401, "No hay usuarios: " + needs, std::nullopt);
        case Judgement::Verdict::Refused:
            return NotAuthorized(401, "Credencial no válida", judged.retryAt);
        case Judgement::Verdict::Delayed:
            return NotAuthorized(
                401, "Credencial no juzgada: demasiados intentos fallidos desde esta dirección",
                judged.retryAt);
        case Judgement::Verdict::WrongRole:
            return NotAuthorized(403,
                                 "El usuario " + judged.userName + " no tiene el rol " + role +
                                     " que necesita " + std::string(what),
                                 std::nullopt);
    }
    return NotAuthorized(401, needs, std::nullopt);
}

// The refusal's status, headers and envelope on `response`; the session's
// Pragma header, when it has one, stays.
void answerRefusal(const NotAuthorized& refusal, RestResponse& response) {
    response.statusCode = refusal.status();
    response.reason.clear();
    response.body = errorEnvelope(refusal.what());
    if (refusal.status() == 401) {
        // Basic only ever travels over this TLS listener.
        response.headers.emplace_back("WWW-Authenticate",
                                      "Basic realm=\"velmora-bascula\", charset=\"UTF-8\"");
        response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"velmora-bascula\"");
    }
    if (refusal.holdUntil()) {
        const auto wait =
            std::chrono::ceil<std::chrono::seconds>(*refusal.holdUntil() - Clock::now()).count();
        response.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(wait, 0)));
    }
}

RestResponse notDatasnapAnswer(std::string_view rawPath) {
    return makeAnswer(404, "Expected datasnap context in request " + std::string(rawPath));
}

RestResponse unsupportedProtocolAnswer(std::string_view afterContext) {
    return makeAnswer(501, {},
                      "Specified protocol in request " + std::string(afterContext) +
                          " is not supported. Current supported protocols are: rest, json, tunnel");
}

RestResponse sessionExpiredAnswer() {
    return makeAnswer(403, "Session has expired", sessionExpiredEnvelope());
}

RestResponse sessionClosedAnswer() {
    return makeAnswer(200, resultEnvelope({Value::boolean(true)}));
}

std::string pragmaFor(const SessionRegistry& sessions, const Session& session) {
    return "dssession=" + std::string(session.id()) +
           ",dssessionexpires=" + std::to_string(sessions.remainingTime(session));
}

// The values a finished call hands back: out and in-out values in parameter
// order, then the return value when the method has one.
std::vector<Value> returnedValues(const MethodDescription& method, CallValues values) {
    std::vector<Value> returned;
    for (std::size_t i = 0; i < method.parameters.size(); ++i) {
        if (method.parameters[i].givesOutput()) {
            returned.push_back(std::move(values.parameters[i]));
        }
    }
    if (method.resultType) {
        returned.push_back(std::move(values.result));
    }
    return returned;
}

// The id of the session the request presents: the query's, else the Pragma
// header's; empty when it presents none.
std::string presentedSessionId(const std::string& queryId, const RestRequest& request) {
    if (!queryId.empty()) {
        return queryId;
    }
    return pragmaValue(request.pragma, "dssession").value_or("");
}

// The presented session, refreshed; a new one when none is presented and
// `mayCreate`; null when the presented one is unknown or has ended.
std::shared_ptr<Session> chooseSession(const std::string& queryId, const RestRequest& request,
                                       SessionRegistry& sessions, bool mayCreate = true) {
    const std::string id = presentedSessionId(queryId, request);
    if (id.empty()) {
        if (!mayCreate) {
            return nullptr;
        }
        return sessions.create({request.userName, kDefaultSessionDuration, request.remoteAddress,
                                request.userAgent, request.protocolVersion});
    }
    auto session = sessions.find(id);
    if (session) {
        sessions.use(*session);
    }
    return session;
}

// Tables, streams and JSON objects are what result-cache mode keeps in the
// session; everything else is written in place.
bool keptInCache(const Value& value) {
    const auto type = value.type();
    return type && (*type == ValueType::Table || *type == ValueType::Stream ||
                    (*type == ValueType::Json && value.asJson().is_object()));
}

// The body of a result-cache answer: each kept value's place holds
// "item/command/parameter". A call that keeps nothing is answered as in the
// standard mode, so only its content type tells the modes apart.
std::string resultCacheBody(const std::vector<Value>& values, ResultCache& cache) {
    if (std::none_of(values.begin(), values.end(), keptInCache)) {
        return resultEnvelope(values);
    }
    // Each request is one command, so its command index is always 0.
    constexpr std::size_t kCommand = 0;
    // The values written in place are written before anything goes into the
    // cache, so one that cannot be written fails the call without leaving an
    // item behind.
    std::vector<std::string> entries;
    for (const auto& value : values) {
        std::string entry;
        if (!keptInCache(value)) {
            appendValue(entry, value);
        }
        entries.push_back(std::move(entry));
    }
    const std::size_t item = cache.add({{values}});
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (keptInCache(values[i])) {
            appendJsonString(entries[i], std::to_string(item) + "/" + std::to_string(kCommand) +
                                             "/" + std::to_string(i));
        }
    }
    return resultCacheEnvelope(entries, item, kCommand);
}

// The method name a call's first two segments form with the verb's prefix.
std::string calledName(const std::vector<std::string>& segments, Verb verb) {
    const auto& className = segments[0];
    const auto& methodSegment = segments[1];
    return className + "." +
           std::string(takesVerbPrefix(className, methodSegment) ? prefixOf(verb)
                                                                 : std::string_view()) +
           methodSegment;
}

// One REST request, from the verb to the answer. With `mayPend`, a call of
// a method that offers to wait without blocking is begun, and its answer is
// then made by poll() once it is due.
class RestCall {
  public:
    RestCall(const ServerMethodRegistry& methods, SessionRegistry& sessions, AccessControl* access,
             const RestDispatcher::Log& log, const RestRequest& request, std::string_view callPath,
             bool mayPend)
        : methods_(methods),
          sessions_(sessions),
          access_(access),
          log_(log),
          request_(request),
          callPath_(callPath),
          verb_(verbOf(request.method)),
          mayPend_(mayPend) {}

    // The answer; nothing when the call has begun to wait.
    std::optional<RestResponse> answer() {
        if (verb_ == Verb::Patch) {
            return makeAnswer(500);
        }
        auto query = readRestQuery(request_.rawQuery);
        if (!query) {
            return makeAnswer(500);
        }
        const bool closing = startsWithIgnoringCase(callPath_, kCloseSessionPrefix);
        if (closing && presentedSessionId(query->sessionId, request_).empty()) {
            // A session made only to be closed at once would be seen by
            // nobody, yet at the bound making it would end somebody else's.
            return sessionClosedAnswer();
        }
        session_ = chooseSession(query->sessionId, request_, sessions_);
        if (!session_) {
            return sessionExpiredAnswer();
        }
        const CurrentSessionScope current(session_);
        if (closing) {
            if (const auto needed = methods_.readRole()) {
                const auto refusal =
                    refusalOf(judgeRequest(access_, request_, *needed), *needed, "CloseSession");
                if (refusal) {
                    answerRefusal(*refusal, response_);
                    holdUntil_ = refusal->holdUntil();
                    return std::move(response_);
                }
            }
            sessions_.close(std::string(session_->id()));
            return sessionClosedAnswer();
        }
        if (query->refusal) {
            // Refused converters run nothing; a session made for this request
            // stays until it expires.
            return makeAnswer(409, std::move(*query->refusal));
        }
        converters_ = std::move(query->converters);
        response_.headers.emplace_back("Pragma", pragmaFor(sessions_, *session_));
        resultCacheMode_ = request_.accept.find(kResultCacheType) != std::string::npos;
        if (resultCacheMode_) {
            response_.contentType = kResultCacheType;
        }
        if (verb_ == Verb::Other) {
            response_.statusCode = 500;
            return std::move(response_);
        }
        return finish([this] { return runCall(); });
    }

    // A call that waits: its answer once due, at once with `final`.
    std::optional<RestResponse> poll(bool final) {
        const CurrentSessionScope current(session_);
        return finish([this, final] { return pollWaiting(final); });
    }

    std::chrono::steady_clock::time_point askAgainBy() const { return askAgainBy_; }
    const MethodDescription& waiting() const { return *waiting_; }
    // For a refused credential: until when its answer is to be held.
    std::optional<Clock::time_point> holdUntil() const { return holdUntil_; }

  private:
    // Turns what `run` gives into the answer's body and status; nothing
    // while the call waits.
    template <class Run>
    std::optional<RestResponse> finish(Run run) {
        try {
            try {
                auto values = run();
                if (!values) {
                    return std::nullopt;
                }
                response_.body = resultCacheMode_
                                     ? resultCacheBody(*values, session_->resultCache())
                                     : resultEnvelope(*values);
                response_.statusCode = successStatusOf(verb_);
            } catch (const NotAuthorized& refusal) {
                answerRefusal(refusal, response_);
                holdUntil_ = refusal.holdUntil();
            } catch (const ConversionFailure& failure) {
                // This failure has always been answered with the bare text,
                // not an error envelope.
                response_.statusCode = 500;
                response_.body.clear();
                appendJsonString(response_.body, failure.what());
            } catch (const Error& failure) {
                // A weighing the journal cannot keep is refused as a service
                // that is not available now, with the reason in the body.
                const bool unavailable = failure.typeName() == kWeighingRefusedType;
                response_.statusCode = unavailable ? 503 : 500;
                response_.body = errorEnvelope(failure.what());
            } catch (const std::exception& failure) {
                response_.statusCode = 500;
                response_.body = errorEnvelope(failure.what());
            }
        } catch (...) {
            // Anything the call could not turn into an envelope: the client
            // still learns its session.
            response_.statusCode = 500;
            response_.body.clear();
        }
        return std::move(response_);
    }

    std::optional<std::vector<Value>> runCall() {
        const auto segments = splitCallSegments(callPath_);
        if (segments.size() < 2 || segments[0].empty() || segments[1].empty()) {
            throw Error("EInvalidRequest", std::string(kInvalidFormat));
        }
        std::string fullName = calledName(segments, verb_);
        const auto entry = findMethod(fullName);
        Caller caller{{}, request_.remoteAddress};
        if (entry.method.role) {
            const auto judged = judgeRequest(access_, request_, *entry.method.role);
            if (auto refusal = refusalOf(judged, *entry.method.role, entry.fullName())) {
                throw *refusal;
            }
            caller.user = judged.userName;
        }
        if (entry.method.access == MethodAccess::Change && log_) {
            log_("Cambio: " + entry.fullName() + " por el usuario " + caller.user + " desde " +
                 caller.address);
        }
        const CurrentCallerScope callerScope(std::move(caller));
        const std::vector<std::string> arguments(segments.begin() + 2, segments.end());
        if (entry.method.maxBodyBytes != 0 && bodySuppliesArguments(verb_) &&
            request_.body.size() > entry.method.maxBodyBytes) {
            throw Error("EInvalidRequest", "El cuerpo de " + fullName + " pasa de " +
                                               std::to_string(entry.method.maxBodyBytes) +
                                               " bytes");
        }
        auto inputs = bindArguments(
            entry.method, fullName, arguments,
            bodySuppliesArguments(verb_) ? std::string_view(request_.body) : std::string_view());
        if (mayPend_ && entry.method.poll && entry.method.waitsOn) {
            waiting_ = &entry.method;
            slots_ = bindSlots(entry.method, std::move(inputs));
            begun_ = std::chrono::steady_clock::now();
            auto due = pollWaiting(false);
            if (!due) {
                waiter_ = std::make_unique<ChangeSignal::Waiter>(*entry.method.waitsOn);
            }
            return due;
        }
        return returnedBy(entry.method, callMethod(entry.method, std::move(inputs)));
    }

    std::optional<std::vector<Value>> pollWaiting(bool final) {
        MethodPoll polled = waiting_->poll(slots_, begun_, final);
        askAgainBy_ = polled.askAgainBy;
        if (!polled.result) {
            return std::nullopt;
        }
        waiter_.reset();
        return returnedBy(*waiting_, {std::move(slots_), std::move(*polled.result)});
    }

    std::vector<Value> returnedBy(const MethodDescription& method, CallValues values) {
        converters_.apply(method, values);
        return returnedValues(method, std::move(values));
    }

    // The name as formed, then read again with the quotes of its identifiers
    // dropped; `fullName` ends as the name last looked up, which is the one
    // the client is told about.
    ServerMethodRegistry::Entry findMethod(std::string& fullName) const {
        if (auto entry = methods_.find(fullName)) {
            return *entry;
        }
        fullName = unquoteIdentifiers(fullName);
        if (auto entry = methods_.find(fullName)) {
            return *entry;
        }
        throw Error("EInvalidRequest", fullName + " method not found in the server method list");
    }

    const ServerMethodRegistry& methods_;
    SessionRegistry& sessions_;
    AccessControl* const access_;
    const RestDispatcher::Log& log_;
    const RestRequest& request_;
    std::string_view callPath_;
    Verb verb_;
    const bool mayPend_;
    ConverterSet converters_;
    std::shared_ptr<Session> session_;
    RestResponse response_;
    bool resultCacheMode_ = false;
    // A call that waits: its method, its slots, when it began.
    const MethodDescription* waiting_ = nullptr;
    std::vector<Value> slots_;
    std::chrono::steady_clock::time_point begun_;
    std::chrono::steady_clock::time_point askAgainBy_;
    // Held while the call waits, so that it counts among the waiters.
    std::unique_ptr<ChangeSignal::Waiter> waiter_;
    std::optional<Clock::time_point> holdUntil_;
};

// A call that waits, with the request it was begun for.
class PendingCall : public PendingRestCall {
  public:
    PendingCall(const ServerMethodRegistry& methods, SessionRegistry& sessions,
                AccessControl* access, const RestDispatcher::Log& log, RestRequest request)
        : request_(std::move(request)),
          call_(methods, sessions, access, log, request_,
                classifyTarget(request_.rawPath).afterProtocol, true) {}

    // Once the call waits, its arguments are bound: the body it was begun
    // with is let go, so that a client's body is not kept for as long as it
    // waits.
    std::optional<RestResponse> begin() {
        auto answer = call_.answer();
        if (!answer) {
            std::string().swap(request_.body);
        }
        return answer;
    }
    std::optional<Clock::time_point> holdUntil() const { return call_.holdUntil(); }
    std::optional<RestResponse> answer(bool final) override { return call_.poll(final); }
    std::chrono::steady_clock::time_point askAgainBy() const override { return call_.askAgainBy(); }
    const ChangeSignal& waitsOn() const override { return *call_.waiting().waitsOn; }

  private:
    RestRequest request_;
    RestCall call_;
};

// A refused credential's answer, made at once and handed over once the
// address may try again (or at once when the server stops).
class HeldAnswer : public PendingRestCall {
  public:
    HeldAnswer(RestResponse response, Clock::time_point until, const ChangeSignal& waitsOn)
        : response_(std::move(response)), until_(until), waitsOn_(waitsOn) {}

    std::optional<RestResponse> answer(bool final) override {
        if (!final && Clock::now() < until_) {
            return std::nullopt;
        }
        return std::move(response_);
    }
    Clock::time_point askAgainBy() const override { return until_; }
    const ChangeSignal& waitsOn() const override { return waitsOn_; }

  private:
    RestResponse response_;
    const Clock::time_point until_;
    const ChangeSignal& waitsOn_;
};

RestResponse cacheItemMissing(std::string_view path) {
    return makeAnswer(404, {},
                      errorEnvelope("No cached item " + std::string(path) + " in this session"));
}

// The cache service: what result-cache mode kept, read back and deleted by
// the session that it was kept for and by no other.
//   GET    /datasnap/cache/<item>/<command>/<parameter>  {"result":[value]}
//   DELETE /datasnap/cache/<item>                       {"result":[true]}
// The session comes as for a call (sid, SESSIONID or Pragma) and must exist:
// no session is made here, since a new one has nothing cached.
RestResponse answerCacheRequest(const RestRequest& request, std::string_view path,
                                SessionRegistry& sessions) {
    const auto query = readRestQuery(request.rawQuery);
    if (!query) {
        return makeAnswer(500);
    }
    const auto session = chooseSession(query->sessionId, request, sessions, false);
    if (!session) {
        return sessionExpiredAnswer();
    }
    const std::string_view shownPath = path.empty() ? path : path.substr(1);
    std::vector<std::size_t> numbers;
    for (const auto& segment : splitCallSegments(path)) {
        const auto number = parseWhole<std::size_t>(segment);
        if (!number) {
            numbers.clear();
            break;
        }
        numbers.push_back(*number);
    }
    RestResponse response = cacheItemMissing(shownPath);
    auto& cache = session->resultCache();
    if (request.method == "GET" && numbers.size() == 3) {
        const auto item = cache.find(numbers[0]);
        if (item && numbers[1] < item->commands.size() &&
            numbers[2] < item->commands[numbers[1]].size()) {
            response =
                makeAnswer(200, {}, resultEnvelope({item->commands[numbers[1]][numbers[2]]}));
        }
    } else if (request.method == "DELETE" && numbers.size() == 1) {
        if (cache.remove(numbers[0])) {
            response = makeAnswer(200, {}, resultEnvelope({Value::boolean(true)}));
        }
    } else if (request.method != "GET" && request.method != "DELETE") {
        response = makeAnswer(405);
    }
    response.headers.emplace_back("Pragma", pragmaFor(sessions, *session));
    return response;
}

}  // namespace

RestDispatcher::RestDispatcher(const ServerMethodRegistry& methods, SessionRegistry& sessions,
                               AccessControl* access, Log log)
    : methods_(methods), sessions_(sessions), access_(access), log_(std::move(log)) {}

std::optional<RestDispatcher::Refusal> RestDispatcher::refusalFor(const RestRequest& request,
                                                                  Role needed,
                                                                  std::string_view what) const {
    const auto refusal = refusalOf(judgeRequest(access_, request, needed), needed, what);
    if (!refusal) {
        return std::nullopt;
    }
    Refusal refused;
    answerRefusal(*refusal, refused.response);
    refused.holdUntil = refusal->holdUntil();
    return refused;
}

std::unique_ptr<PendingRestCall> RestDispatcher::held(RestResponse response,
                                                      Clock::time_point until) const {
    return std::make_unique<HeldAnswer>(std::move(response), until, neverChanges_);
}

std::variant<RestResponse, std::unique_ptr<PendingRestCall>> RestDispatcher::begin(
    RestRequest request) const {
    try {
        const auto service = classifyTarget(request.rawPath).service;
        if (service == DatasnapTarget::Service::Cache) {
            if (const auto needed = methods_.readRole()) {
                if (auto refused = refusalFor(request, *needed, "La caché de resultados")) {
                    if (refused->holdUntil) {
                        return held(std::move(refused->response), *refused->holdUntil);
                    }
                    return std::move(refused->response);
                }
            }
        }
        if (service != DatasnapTarget::Service::Rest) {
            return handle(request);
        }
        auto pending =
            std::make_unique<PendingCall>(methods_, sessions_, access_, log_, std::move(request));
        if (auto answer = pending->begin()) {
            if (const auto until = pending->holdUntil()) {
                return held(std::move(*answer), *until);
            }
            return std::move(*answer);
        }
        return pending;
    } catch (...) {
        // A failure before a session was chosen, as in handle().
    }
    return makeAnswer(500);
}

bool RestDispatcher::answersAtOnce(const RestRequest& request) const {
    try {
        const DatasnapTarget target = classifyTarget(request.rawPath);
        const auto segments = splitCallSegments(target.afterProtocol);
        if (target.service != DatasnapTarget::Service::Rest || segments.size() < 2 ||
            segments[0].empty() || segments[1].empty()) {
            return false;
        }
        const std::string name = calledName(segments, verbOf(request.method));
        const auto atOnce = [](const auto& entry) {
            return entry && entry->method.atOnce && !entry->method.poll && !entry->method.role;
        };
        const auto entry = methods_.find(name);
        return entry ? atOnce(entry) : atOnce(methods_.find(unquoteIdentifiers(name)));
    } catch (...) {
        return false;  // whatever it is, the pool serves it
    }
}

RestResponse RestDispatcher::handle(const RestRequest& request) const {
    try {
        const DatasnapTarget target = classifyTarget(request.rawPath);
        switch (target.service) {
            case DatasnapTarget::Service::NotDatasnap:
                return notDatasnapAnswer(request.rawPath.substr(0, request.rawPath.find('?')));
            case DatasnapTarget::Service::Rest:
                return *RestCall(methods_, sessions_, access_, log_, request, target.afterProtocol,
                                 false)
                            .answer();
            case DatasnapTarget::Service::Cache:
                if (const auto needed = methods_.readRole()) {
                    if (auto refused = refusalFor(request, *needed, "La caché de resultados")) {
                        return std::move(refused->response);
                    }
                }
                return answerCacheRequest(request, target.afterProtocol, sessions_);
            case DatasnapTarget::Service::Unknown:
            case DatasnapTarget::Service::Tunnel:
                // We do not serve the native clients' tunnel: no client of
                // ours uses it.
                return unsupportedProtocolAnswer(target.afterContext);
        }
    } catch (...) {
        // A failure before a session was chosen: nothing to report but 500.
    }
    return makeAnswer(500);
}

}  // namespace velmora
