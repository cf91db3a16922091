#include "service/rest_dispatcher.h"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "common/error.h"
#include "service/argument_binding.h"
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

// One REST request, from the verb to the answer.
class RestCall {
  public:
    RestCall(const ServerMethodRegistry& methods, SessionRegistry& sessions,
             const RestRequest& request, std::string_view callPath)
        : methods_(methods),
          sessions_(sessions),
          request_(request),
          callPath_(callPath),
          verb_(verbOf(request.method)) {}

    RestResponse answer() {
        if (verb_ == Verb::Patch) {
            return makeAnswer(500);
        }
        const auto query = readRestQuery(request_.rawQuery);
        if (!query) {
            return makeAnswer(500);
        }
        // Converter parameters, when they exist, are read from query->others
        // here, before the session: a refused converter touches no session.
        const auto session = chooseSession(*query);
        if (!session) {
            return sessionExpiredAnswer();
        }
        const CurrentSessionScope current(session);
        if (startsWithIgnoringCase(callPath_, kCloseSessionPrefix)) {
            sessions_.close(std::string(session->id()));
            return sessionClosedAnswer();
        }
        RestResponse response;
        response.headers.emplace_back("Pragma", pragmaFor(sessions_, *session));
        try {
            answerCall(response);
        } catch (...) {
            // Anything the call could not turn into an envelope: the client
            // still learns its session.
            response.statusCode = 500;
            response.body.clear();
        }
        return response;
    }

  private:
    // The presented session, refreshed; a new one when none is presented;
    // null when the presented one is unknown or has ended.
    std::shared_ptr<Session> chooseSession(const RestQuery& query) {
        std::string id = query.sessionId;
        if (id.empty()) {
            id = pragmaValue(request_.pragma, "dssession").value_or("");
        }
        if (id.empty()) {
            return sessions_.create({request_.userName, kDefaultSessionDuration,
                                     request_.remoteAddress, request_.userAgent,
                                     request_.protocolVersion});
        }
        auto session = sessions_.find(id);
        if (session) {
            sessions_.use(*session);
        }
        return session;
    }

    void answerCall(RestResponse& response) {
        // Result-cache mode keeps tables, streams and JSON objects in the
        // session instead of the body; the methods we serve return none of
        // those, so for them the mode shows only in the content type.
        if (request_.accept.find(kResultCacheType) != std::string::npos) {
            response.contentType = kResultCacheType;
        }
        if (verb_ == Verb::Other) {
            response.statusCode = 500;
            return;
        }
        try {
            response.body = resultEnvelope(runCall());
            response.statusCode = successStatusOf(verb_);
        } catch (const std::exception& failure) {
            response.statusCode = 500;
            response.body = errorEnvelope(failure.what());
        }
    }

    std::vector<Value> runCall() {
        const auto segments = splitCallSegments(callPath_);
        if (segments.size() < 2 || segments[0].empty() || segments[1].empty()) {
            throw Error("EInvalidRequest", std::string(kInvalidFormat));
        }
        const auto& className = segments[0];
        const auto& methodSegment = segments[1];
        std::string fullName =
            className + "." +
            std::string(takesVerbPrefix(className, methodSegment) ? prefixOf(verb_)
                                                                  : std::string_view()) +
            methodSegment;
        const auto entry = findMethod(fullName);
        const std::vector<std::string> arguments(segments.begin() + 2, segments.end());
        auto inputs = bindArguments(
            entry.method, fullName, arguments,
            bodySuppliesArguments(verb_) ? std::string_view(request_.body) : std::string_view());
        // Converters, when they exist, trim the returned values here.
        return returnedValues(entry.method, callMethod(entry.method, std::move(inputs)));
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
    const RestRequest& request_;
    std::string_view callPath_;
    Verb verb_;
};

}  // namespace

RestDispatcher::RestDispatcher(const ServerMethodRegistry& methods, SessionRegistry& sessions)
    : methods_(methods), sessions_(sessions) {}

RestResponse RestDispatcher::handle(const RestRequest& request) const {
    try {
        const DatasnapTarget target = classifyTarget(request.rawPath);
        switch (target.service) {
            case DatasnapTarget::Service::NotDatasnap:
                return notDatasnapAnswer(request.rawPath.substr(0, request.rawPath.find('?')));
            case DatasnapTarget::Service::Rest:
                return RestCall(methods_, sessions_, request, target.afterProtocol).answer();
            case DatasnapTarget::Service::Unknown:
            case DatasnapTarget::Service::Tunnel:
            case DatasnapTarget::Service::Cache:
                // We serve neither the native clients' tunnel nor the cache
                // service: no client of ours uses them.
                return unsupportedProtocolAnswer(target.afterContext);
        }
    } catch (...) {
        // A failure before a session was chosen: nothing to report but 500.
    }
    return makeAnswer(500);
}

}  // namespace velmora
