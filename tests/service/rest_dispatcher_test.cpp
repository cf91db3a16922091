#include "service/rest_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/weight_reading.h"
#include "service/current_session.h"
#include "service/server_classes.h"

namespace velmora {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;

// A class with the parameter kinds the weight service lacks, so binding and
// the envelope can be seen on every path.
ClassDescription describeTestMethods() {
    ClassDescription description{"TTest", "Session", {}};
    const auto echo = [](const char* name, ValueType type) {
        return MethodDescription{
            name, {{"Value", ParameterDirection::In, type}}, type, [](std::vector<Value>& slots) {
                return slots[0];
            }};
    };
    description.methods = {
        echo("EchoText", ValueType::Text),
        echo("EchoInteger", ValueType::Integer),
        echo("EchoDouble", ValueType::Double),
        echo("EchoBoolean", ValueType::Boolean),
        echo("EchoJson", ValueType::Json),
        // Null when either operand is missing, so a missing value shows.
        {"Add",
         {{"A", ParameterDirection::In, ValueType::Integer},
          {"B", ParameterDirection::In, ValueType::Integer}},
         ValueType::Integer,
         [](std::vector<Value>& slots) {
             if (slots[0].isNull() || slots[1].isNull()) {
                 return Value();
             }
             return Value::integer(slots[0].asInteger() + slots[1].asInteger());
         }},
        // Out and in-out values come back in parameter order; no result.
        {"Greet",
         {{"Count", ParameterDirection::InOut, ValueType::Integer},
          {"Name", ParameterDirection::In, ValueType::Text},
          {"Greeting", ParameterDirection::Out, ValueType::Text}},
         std::nullopt,
         [](std::vector<Value>& slots) {
             slots[0] = Value::integer(slots[0].isNull() ? 1 : slots[0].asInteger() + 1);
             slots[2] = Value::text("Hola " + slots[1].asText());
             return Value();
         }},
        // The session a method sees is the one the answer reports.
        {"CurrentSession",
         {},
         ValueType::Text,
         [](std::vector<Value>&) {
             const auto session = currentSession();
             return session ? Value::text(std::string(session->id())) : Value();
         }},
        {"Fail",
         {},
         ValueType::Text,
         [](std::vector<Value>&) -> Value { throw Error("EDemo", "It failed / badly"); }},
    };
    for (const char* name : {"Item", "updateItem", "acceptItem", "cancelItem"}) {
        description.methods.push_back(
            {name, {}, ValueType::Text, [name](std::vector<Value>&) { return Value::text(name); }});
    }
    return description;
}

struct Expected {
    int status;
    std::string reason;
    std::string body;
    bool pragma;
    std::string contentType = "";
};

class RestDispatcherTest : public ::testing::Test {
  protected:
    RestDispatcherTest()
        : sessions([this] { return now.load(); }, SessionRegistry::Scheduling::Manual),
          methods(makeServerMethodRegistry(reading)),
          dispatcher(methods, sessions) {
        methods.add(describeTestMethods());
        reading.setPeso("12.5");
        reading.setTara("0.00");
        reading.setUnidades("kg");
    }

    static RestRequest request(std::string method, std::string rawPath, std::string query = "") {
        RestRequest r;
        r.method = std::move(method);
        r.rawPath = std::move(rawPath);
        r.rawQuery = std::move(query);
        r.userAgent = "velmora-test/1.0";
        r.remoteAddress = "192.0.2.7";
        r.protocolVersion = "HTTP/1.1";
        return r;
    }

    RestResponse get(std::string rawPath, std::string query = "") {
        return dispatcher.handle(request("GET", std::move(rawPath), std::move(query)));
    }

    // Moves the clock one second at a time, running the expiry checks that
    // come due on the way as the scheduler thread would.
    void advance(std::int64_t milliseconds) {
        const std::int64_t target = now + milliseconds;
        while (now < target) {
            now = std::min(target, now + kSecond);
            sessions.runDueChecks();
        }
    }

    WeightReading reading;
    std::atomic<std::int64_t> now{3 * kMinute};
    SessionRegistry sessions;
    ServerMethodRegistry methods;
    RestDispatcher dispatcher;
};

std::optional<std::string> header(const RestResponse& response, std::string_view name) {
    for (const auto& [n, v] : response.headers) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

struct PragmaAnswer {
    std::string session;
    std::int64_t expires;
};

bool isDecimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An id as the registry draws it: three decimal numbers joined by ".".
bool isSessionId(std::string_view id) {
    const auto first = id.find('.');
    const auto second = id.find('.', first + 1);
    return first != std::string_view::npos && second != std::string_view::npos &&
           isDecimal(id.substr(0, first)) && isDecimal(id.substr(first + 1, second - first - 1)) &&
           isDecimal(id.substr(second + 1));
}

// The session id and remaining time of an answer's Pragma header, which must
// read exactly "dssession=<id>,dssessionexpires=<milliseconds>".
PragmaAnswer pragmaOf(const RestResponse& response) {
    const std::string pragma = header(response, "Pragma").value_or("(none)");
    constexpr std::string_view kSession = "dssession=";
    constexpr std::string_view kExpires = ",dssessionexpires=";
    const auto comma = pragma.find(',');
    if (pragma.starts_with(kSession) && comma != std::string::npos &&
        pragma.compare(comma, kExpires.size(), kExpires) == 0) {
        const std::string id = pragma.substr(kSession.size(), comma - kSession.size());
        const std::string expires = pragma.substr(comma + kExpires.size());
        if (isSessionId(id) && isDecimal(expires)) {
            return {id, std::stoll(expires)};
        }
    }
    ADD_FAILURE() << "Pragma: " << pragma;
    return {};
}

void expectAnswer(const RestResponse& response, const Expected& expected, const std::string& what) {
    EXPECT_EQ(response.statusCode, expected.status) << what;
    EXPECT_EQ(response.reason, expected.reason) << what;
    EXPECT_EQ(response.body, expected.body) << what;
    EXPECT_EQ(response.contentType, expected.contentType) << what;
    EXPECT_EQ(header(response, "Pragma").has_value(), expected.pragma) << what;
    if (expected.pragma) {
        EXPECT_EQ(pragmaOf(response).expires, kDefaultSessionDuration) << what;
    }
}

const std::string kInvalidFormat =
    R"({"error":"Invalid request format. \/className\/methodName and eventual parameters )"
    R"(expected."})";

std::string notFound(const std::string& name) {
    return R"({"error":")" + name + R"( method not found in the server method list"})";
}

std::string consumedOnly(const std::string& name, int used, int given) {
    return R"({"error":"Server method )" + name + " consumed only " + std::to_string(used) +
           " input parameters out of " + std::to_string(given) +
           R"(. Either call with more parameters or change method definition."})";
}

TEST_F(RestDispatcherTest, AnswersTheUrlGrammarAndVerbs) {
    const std::string peso = R"({"result":[12.5]})";
    const std::string protocolText =
        " is not supported. Current supported protocols are: rest, json, tunnel";
    struct Case {
        const char* method;
        const char* rawPath;
        const char* query;
        Expected expected;
    };
    const Case cases[] = {
        {"GET", "/datasnap/rest/TServerMethods1/DamePeso", "", {200, "", peso, true}},
        {"GET", "/DATASNAP/REST/tservermethods1/DAMEPESO", "", {200, "", peso, true}},
        {"GET", "/datasnap/rest/TServerMethods1/DamePeso/", "", {200, "", peso, true}},
        {"GET", "/datasnap/rest/TServerMethods1/DamePeso", "_=1712345678", {200, "", peso, true}},
        {"GET", "/datasnap/rest/TServerMethods1/DamePeso", "json=true&x", {200, "", peso, true}},
        {"GET",
         "/datasnap/rest/TServerMethods1/DamePesoS",
         "",
         {200, "", R"({"result":["12.5"]})", true}},
        {"GET",
         "/datasnap/rest/TServerMethods1/DameUnidad",
         "",
         {200, "", R"({"result":["kg"]})", true}},
        {"GET",
         "/datasnap/rest/TServerMethods1/DamePeso//",
         "",
         {500, "", consumedOnly("TServerMethods1.DamePeso", 0, 1), true}},
        {"GET",
         "/datasnap/rest/TServerMethods1/DamePeso/5",
         "",
         {500, "", consumedOnly("TServerMethods1.DamePeso", 0, 1), true}},
        {"GET", "/datasnap/rest/TServerMethods1", "", {500, "", kInvalidFormat, true}},
        {"GET", "/datasnap/rest", "", {500, "", kInvalidFormat, true}},
        {"GET", "/datasnap/rest/", "", {500, "", kInvalidFormat, true}},
        {"GET", "/datasnap/rest//DamePeso", "", {500, "", kInvalidFormat, true}},
        {"GET", "/datasnap/rest/TServerMethods1//", "", {500, "", kInvalidFormat, true}},
        {"GET", "/datasnap/rest/CloseSession", "", {500, "", kInvalidFormat, true}},
        {"GET", "/datasnap", "", {501, "", "Specified protocol in request " + protocolText, false}},
        {"GET",
         "/datasnap/json/TServerMethods1/DamePeso",
         "",
         {501, "", "Specified protocol in request /json/TServerMethods1/DamePeso" + protocolText,
          false}},
        {"GET",
         "/DataSnap/tunnel",
         "",
         {501, "", "Specified protocol in request /tunnel" + protocolText, false}},
        {"GET",
         "/datasnap/cache/0/0/0",
         "",
         {501, "", "Specified protocol in request /cache/0/0/0" + protocolText, false}},
        {"GET",
         "/datasnapx/rest/TServerMethods1/DamePeso",
         "",
         {404, "Expected datasnap context in request /datasnapx/rest/TServerMethods1/DamePeso", "",
          false}},
        {"GET",
         "/data%73nap/rest/TServerMethods1/DamePeso",
         "",
         {404, "Expected datasnap context in request /data%73nap/rest/TServerMethods1/DamePeso", "",
          false}},
        {"POST",
         "/datasnap/rest/TServerMethods1/DamePeso",
         "",
         {500, "", notFound("TServerMethods1.updateDamePeso"), true}},
        {"PUT",
         "/datasnap/rest/TServerMethods1/DamePeso",
         "",
         {500, "", notFound("TServerMethods1.acceptDamePeso"), true}},
        {"DELETE",
         "/datasnap/rest/TServerMethods1/DamePeso",
         "",
         {500, "", notFound("TServerMethods1.cancelDamePeso"), true}},
        {"PUT", "/datasnap/rest/TServerMethods1/%22DamePeso%22", "", {201, "", peso, true}},
        {"POST", "/datasnap/rest/TServerMethods1/%22DamePeso%22", "", {200, "", peso, true}},
        {"DELETE",
         "/datasnap/rest/%22TServerMethods1%22/%22DameUnidad%22",
         "",
         {200, "", R"({"result":["kg"]})", true}},
        // A single quote also drops the prefix but keeps its quotes.
        {"POST",
         "/datasnap/rest/TServerMethods1/'DamePeso'",
         "",
         {500, "", notFound("TServerMethods1.'DamePeso'"), true}},
        {"GET",
         "/datasnap/rest/TServerMethods1/NoSuchMethod",
         "",
         {500, "", notFound("TServerMethods1.NoSuchMethod"), true}},
        {"GET",
         "/datasnap/rest/TNoSuchClass/DamePeso",
         "",
         {500, "", notFound("TNoSuchClass.DamePeso"), true}},
        // The built-in classes' names (exactly as written) take no prefix.
        {"POST",
         "/datasnap/rest/DSAdmin/GetPlatformName",
         "",
         {500, "", notFound("DSAdmin.GetPlatformName"), true}},
        {"PUT",
         "/datasnap/rest/DSMetadata/GetDatabase",
         "",
         {500, "", notFound("DSMetadata.GetDatabase"), true}},
        {"POST",
         "/datasnap/rest/dsadmin/GetPlatformName",
         "",
         {500, "", notFound("dsadmin.updateGetPlatformName"), true}},
        {"GET", "/datasnap/rest/TTest/Item", "", {200, "", R"({"result":["Item"]})", true}},
        {"POST", "/datasnap/rest/TTest/Item", "", {200, "", R"({"result":["updateItem"]})", true}},
        {"PUT", "/datasnap/rest/TTest/Item", "", {201, "", R"({"result":["acceptItem"]})", true}},
        {"DELETE",
         "/datasnap/rest/TTest/Item",
         "",
         {200, "", R"({"result":["cancelItem"]})", true}},
        {"GET",
         "/datasnap/rest/TTest/Fail",
         "",
         {500, "", R"({"error":"It failed \/ badly"})", true}},
        {"HEAD", "/datasnap/rest/TServerMethods1/DamePeso", "", {500, "", "", true}},
        {"OPTIONS", "/datasnap/rest/TServerMethods1/DamePeso", "", {500, "", "", true}},
        {"BREW", "/datasnap/rest/TServerMethods1/DamePeso", "", {500, "", "", true}},
        {"PATCH", "/datasnap/rest/TServerMethods1/DamePeso", "", {500, "", "", false}},
        {"PATCH", "/datasnap/rest/CloseSession/", "", {500, "", "", false}},
        {"GET", "/datasnap/rest/TServerMethods1/DamePeso", "json=maybe", {500, "", "", false}},
        {"GET", "/datasnap/rest/TServerMethods1/DamePeso", "JSON=", {500, "", "", false}},
    };
    for (const auto& c : cases) {
        const auto before = sessions.size();
        const RestResponse response = dispatcher.handle(request(c.method, c.rawPath, c.query));
        const std::string what = std::string(c.method) + " " + c.rawPath + "?" + c.query;
        expectAnswer(response, c.expected, what);
        // Every answer with a Pragma made a session; those without touched none.
        EXPECT_EQ(sessions.size(), before + (c.expected.pragma ? 1 : 0)) << what;
    }
}

TEST_F(RestDispatcherTest, WritesTheReadingInTheEnvelope) {
    struct Case {
        const char* peso;
        const char* unidades;
        const char* method;
        Expected expected;
    };
    const Case cases[] = {
        {"   10345", "K", "DamePeso", {200, "", R"({"result":[10345]})", true}},
        {"0.00005", "K", "DamePeso", {200, "", R"({"result":[5E-5]})", true}},
        {"0.00005", "K", "DamePesoS", {200, "", R"({"result":["5E-5"]})", true}},
        {"1500000000000000", "K", "DamePeso", {200, "", R"({"result":[1.5E15]})", true}},
        {"-0001234", "K", "DamePeso", {200, "", R"({"result":[0]})", true}},
        {"-0001234", "K", "DamePesoS", {200, "", R"({"result":["0.00"]})", true}},
        {"1", "kg/m", "DameUnidad", {200, "", R"({"result":["kg\/m"]})", true}},
        {"1", "a\xC3\xB1o", "DameUnidad", {200, "", R"({"result":["a\u00F1o"]})", true}},
        {"1", "", "DameUnidad", {200, "", R"({"result":[""]})", true}},
        {"1E400", "K", "DamePeso", {500, "", R"({"error":"Floating point overflow"})", true}},
    };
    for (const auto& c : cases) {
        reading.setPeso(c.peso);
        reading.setUnidades(c.unidades);
        expectAnswer(get(std::string("/datasnap/rest/TServerMethods1/") + c.method), c.expected,
                     std::string(c.method) + " of " + c.peso);
    }
}

TEST_F(RestDispatcherTest, BindsSegmentsAndBodiesToParameters) {
    struct Case {
        const char* method;
        const char* call;  // after /datasnap/rest/TTest/
        const char* body;
        Expected expected;
    };
    const auto ok = [](const char* result, int status = 200) {
        return Expected{status, "", std::string(R"({"result":[)") + result + "]}", true};
    };
    const auto fails = [](const std::string& message) {
        return Expected{500, "", R"({"error":")" + message + R"("})", true};
    };
    const Case cases[] = {
        {"GET", "EchoText/hola", "", ok(R"("hola")")},
        {"GET", "EchoText/a%2Fb%20c", "", ok(R"("a\/b c")")},
        {"GET", "EchoText//", "", ok(R"("")")},
        {"GET", "EchoText/", "", ok("null")},
        {"GET", "EchoText", "", ok("null")},
        {"GET", "EchoText/null", "", ok("null")},
        {"GET", "EchoText/NULL", "", ok(R"("NULL")")},
        {"GET", "EchoInteger/-42", "", ok("-42")},
        {"GET", "EchoInteger/null", "", ok("null")},
        {"GET", "EchoDouble/1.5e3", "", ok("1500")},
        {"GET", "EchoDouble/0.1", "", ok("0.1")},
        {"GET", "EchoBoolean/TRUE", "", ok("true")},
        {"GET", "EchoJson/%7B%22u%22%3A%22kg%2Fm%22%7D", "", ok(R"({"u":"kg\/m"})")},
        {"GET", "Add/2/3", "", ok("5")},
        {"GET", "Add/2", "", ok("null")},
        {"GET", "Add/2/3/4", "",
         fails(R"(Server method TTest.Add consumed only 2 input )"
               R"(parameters out of 3. Either call with more parameters )"
               R"(or change method definition.)")},
        // Out and in-out values in parameter order; no result value.
        {"GET", "Greet/4/Ana", "", ok(R"(5,"Hola Ana")")},
        // A text that does not fit the parameter's type names what was wrong.
        {"GET", "EchoInteger/abc", "",
         fails(R"(Cannot convert \"abc\" to Integer for parameter Value of TTest.EchoInteger)")},
        {"GET", "EchoInteger/1.5", "",
         fails(R"(Cannot convert \"1.5\" to Integer for parameter Value of TTest.EchoInteger)")},
        {"GET", "EchoInteger/99999999999999999999", "",
         fails(R"(Cannot convert \"99999999999999999999\" to Integer for parameter Value of )"
               R"(TTest.EchoInteger)")},
        {"GET", "EchoDouble/1,5", "",
         fails(R"(Cannot convert \"1,5\" to Double for parameter Value of TTest.EchoDouble)")},
        {"GET", "EchoDouble/inf", "",
         fails(R"(Cannot convert \"inf\" to Double for parameter Value of TTest.EchoDouble)")},
        {"GET", "EchoBoolean/1", "",
         fails(R"(Cannot convert \"1\" to Boolean for parameter Value of TTest.EchoBoolean)")},
        {"GET", "EchoJson/%7B", "",
         fails(R"(Cannot convert \"{\" to JSON for parameter Value of TTest.EchoJson)")},
        {"GET", "Add/x/3", "",
         fails(R"(Cannot convert \"x\" to Integer for parameter A of TTest.Add)")},
        // Bodies: POST and PUT only, and only for what the segments left open.
        {"POST", "%22Add%22", R"({"_parameters":[2,3]})", ok("5")},
        {"PUT", "%22Add%22/2", "3", ok("5", 201)},
        {"PUT", "%22Add%22/2", R"({"_parameters":[3,99]})", ok("5", 201)},
        {"POST", "%22Add%22/2", R"({"_parameters":["3"]})", ok("5")},
        {"POST", "%22Add%22", "7", ok("null")},
        {"POST", "%22Add%22/2/3", "not json", ok("5")},
        {"GET", "Add/2", "3", ok("null")},
        {"DELETE", "%22Add%22/2", "3", ok("null")},
        {"POST", "%22Add%22/2", "not json", fails("Message content is not a valid JSON value.")},
        {"POST", "%22Add%22", R"({"_parameters":[2,)",
         fails("Message content is not a valid JSON value.")},
        {"POST", "%22Add%22/2", "3.5",
         fails(R"(Cannot convert 3.5 to Integer for parameter B of TTest.Add)")},
        {"POST", "%22Add%22/2", R"({"b":3})",
         fails(R"(Cannot convert {\"b\":3} to Integer for parameter B of TTest.Add)")},
        {"POST", "%22Add%22", R"({"_parameters":[2,null]})", ok("null")},
        {"POST", "%22EchoJson%22", R"({"_parameters":[{"a":[1]}]})", ok(R"({"a":[1]})")},
        // Not the one-member form: the whole body is the value.
        {"POST", "%22EchoJson%22", R"({"_parameters":[1],"x":2})",
         ok(R"({"_parameters":[1],"x":2})")},
        {"POST", "%22EchoJson%22", R"({"_parameters":1})", ok(R"({"_parameters":1})")},
        {"POST", "%22EchoText%22", R"("kg/m")", ok(R"("kg\/m")")},
        {"POST", "%22EchoText%22", "12.5", ok(R"("12.5")")},
        {"POST", "%22EchoDouble%22", "12", ok("12")},
        {"POST", "%22EchoBoolean%22", "false", ok("false")},
        {"POST", "%22EchoText%22", "[1]",
         fails(R"(Cannot convert [1] to Text for parameter Value of TTest.EchoText)")},
        {"POST", "%22Greet%22", R"({"_parameters":[null,"Eva"]})", ok(R"(1,"Hola Eva")")},
    };
    for (const auto& c : cases) {
        RestRequest r = request(c.method, std::string("/datasnap/rest/TTest/") + c.call);
        r.body = c.body;
        expectAnswer(dispatcher.handle(r), c.expected,
                     std::string(c.method) + " " + c.call + " body " + c.body);
    }
}

TEST_F(RestDispatcherTest, ResultCacheModeChangesOnlyTheContentType) {
    struct Case {
        const char* accept;
        const char* contentType;
    };
    const Case cases[] = {
        {"application/json, application/rest", "application/rest"},
        {"application/rest", "application/rest"},
        {"APPLICATION/REST", ""},
        {"application/json", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        RestRequest r = request("GET", "/datasnap/rest/TServerMethods1/DamePeso");
        r.accept = c.accept;
        expectAnswer(dispatcher.handle(r), {200, "", R"({"result":[12.5]})", true, c.contentType},
                     c.accept);
    }
}

TEST_F(RestDispatcherTest, ANewSessionCarriesTheRequestsDetails) {
    RestRequest r = request("GET", "/datasnap/rest/TTest/CurrentSession");
    r.userName = "operador";
    const RestResponse response = dispatcher.handle(r);
    const PragmaAnswer answer = pragmaOf(response);
    EXPECT_EQ(answer.expires, kDefaultSessionDuration);
    // The method ran inside the session the answer reports, and the thread
    // is free of it afterwards.
    EXPECT_EQ(response.body, R"({"result":[")" + answer.session + R"("]})");
    EXPECT_EQ(currentSession(), nullptr);

    const auto session = sessions.find(answer.session);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->userName(), "operador");
    EXPECT_EQ(session->remoteIp(), "192.0.2.7");
    EXPECT_EQ(session->remoteAppName(), "velmora-test/1.0");
    EXPECT_EQ(session->communicationProtocol(), "HTTP/1.1");
    EXPECT_EQ(session->duration(), kDefaultSessionDuration);
    EXPECT_EQ(session->life(), SessionLife::TimeOut);

    // Without an id every request makes a session of its own.
    EXPECT_NE(pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session, answer.session);
    EXPECT_EQ(sessions.size(), 2u);
}

TEST_F(RestDispatcherTest, APresentedSessionIsReusedAndRefreshed) {
    const std::string id = pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session;
    const std::string other = pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session;
    advance(10 * kMinute);

    struct Case {
        const char* query;
        std::string pragma;
        std::string expectedSession;
    };
    const Case cases[] = {
        {"", "dssession=" + id, id},
        {"", "no-cache, DSSESSION=" + id + ",dssessionexpires=5", id},
        {"", "\"dssession=" + id + "\"", id},
        {"", "dssession=", ""},  // an empty id is none: a new session
        {"", "", ""},
        // The query's id wins over the header's, in any letter case.
        {"sid=", "dssession=" + id, id},
        {"SESSIONID=", "dssession=" + other, id},
        {"SessionId=", "", id},
        {"sId=", "dssession=" + other, id},
    };
    for (const auto& c : cases) {
        const std::string query = c.query[0] ? std::string(c.query) + id : "";
        RestRequest r = request("GET", "/datasnap/rest/TServerMethods1/DamePeso", query);
        r.pragma = c.pragma;
        const RestResponse response = dispatcher.handle(r);
        const std::string what = query + " | " + c.pragma;
        EXPECT_EQ(response.statusCode, 200) << what;
        const PragmaAnswer answer = pragmaOf(response);
        if (c.expectedSession.empty()) {
            EXPECT_NE(answer.session, id) << what;
            EXPECT_NE(answer.session, other) << what;
        } else {
            EXPECT_EQ(answer.session, c.expectedSession) << what;
        }
        // Use starts the time-out again.
        EXPECT_EQ(answer.expires, kDefaultSessionDuration) << what;
    }

    // Used 10 minutes after creation, then idle for 15: the check at 20
    // minutes found it recently used, so it is still there 25 minutes after
    // creation, and the time-out starts again.
    advance(15 * kMinute);
    RestRequest r = request("GET", "/datasnap/rest/TServerMethods1/DamePeso");
    r.pragma = "dssession=" + id;
    const RestResponse response = dispatcher.handle(r);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(pragmaOf(response).session, id);
    EXPECT_EQ(pragmaOf(response).expires, kDefaultSessionDuration);
}

TEST_F(RestDispatcherTest, AnEndedOrUnknownSessionIsRefused) {
    const Expected expired{
        403, "Session has expired",
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an )"
        R"(invalid Session ID"})",
        false};
    // In the Pragma header, or in the query when the id holds a blank, which
    // the header would take as a separator.
    const auto presenting = [this](const std::string& id, const char* path) {
        RestRequest r = request("GET", path);
        if (id.find(' ') == std::string::npos) {
            r.pragma = "dssession=" + id;
        } else {
            r.rawQuery = "sid=" + id;
        }
        return dispatcher.handle(r);
    };
    const auto newSession = [this] {
        return pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session;
    };

    const std::string idle = newSession();
    advance(41 * kMinute);
    const std::string closed = newSession();
    sessions.close(closed);
    const std::string ended = newSession();
    sessions.endAll();
    const std::string live = newSession();

    struct Case {
        std::string id;
        const char* path;
    };
    const Case cases[] = {
        {idle, "/datasnap/rest/TServerMethods1/DamePeso"},
        {closed, "/datasnap/rest/TServerMethods1/DamePeso"},
        {ended, "/datasnap/rest/TServerMethods1/DamePeso"},
        {ended, "/datasnap/rest/CloseSession/"},
        // Ids are compared exactly.
        {" " + live, "/datasnap/rest/TServerMethods1/DamePeso"},
        {live + " ", "/datasnap/rest/TServerMethods1/DamePeso"},
        {live + ".0", "/datasnap/rest/TServerMethods1/DamePeso"},
        {"1.2.3", "/datasnap/rest/NoClass/NoMethod/with/arguments"},
    };
    for (const auto& c : cases) {
        const auto before = sessions.size();
        expectAnswer(presenting(c.id, c.path), expired, c.id + " " + c.path);
        EXPECT_EQ(sessions.size(), before);
    }
    EXPECT_EQ(presenting(live, "/datasnap/rest/TServerMethods1/DamePeso").statusCode, 200);
}

TEST_F(RestDispatcherTest, CloseSessionEndsThePresentedSession) {
    const Expected closedAnswer{200, R"({"result":[true]})", "", false};
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"GET", "/datasnap/rest/CloseSession/"},
        {"POST", "/datasnap/rest/closesession/"},
        {"HEAD", "/DataSnap/Rest/CLOSESESSION/whatever/follows"},
        {"DELETE", "/datasnap/rest/CloseSession/"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.method) + " " + c.path;
        const std::string id = pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session;
        RestRequest r = request(c.method, c.path, "sid=" + id);
        expectAnswer(dispatcher.handle(r), closedAnswer, what);
        EXPECT_EQ(sessions.find(id), nullptr) << what;
        EXPECT_EQ(dispatcher.handle(r).statusCode, 403) << what;

        // Without an id, a session is made and closed at once.
        const auto before = sessions.size();
        expectAnswer(dispatcher.handle(request(c.method, c.path)), closedAnswer, what);
        EXPECT_EQ(sessions.size(), before) << what;
    }
}

TEST_F(RestDispatcherTest, ARequestKeepsItsSessionWhenAllAreEnded) {
    // The Stop command ending every session while a call runs: the call
    // finishes and reports its id; the next request with that id is refused.
    std::string seenInside;
    ClassDescription stopper{"TStop", "Session", {}};
    stopper.methods.push_back({"EndAll", {}, ValueType::Text, [&](std::vector<Value>&) {
                                   sessions.endAll();
                                   seenInside = std::string(currentSession()->id());
                                   return Value::text("ok");
                               }});
    methods.add(stopper);

    const RestResponse response = get("/datasnap/rest/TStop/EndAll");
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, R"({"result":["ok"]})");
    const PragmaAnswer answer = pragmaOf(response);
    EXPECT_EQ(answer.session, seenInside);
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_EQ(get("/datasnap/rest/TServerMethods1/DamePeso", "sid=" + answer.session).statusCode,
              403);
}

TEST_F(RestDispatcherTest, ServesFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const RestResponse response = get("/datasnap/rest/TTest/CurrentSession");
                const auto pragma = header(response, "Pragma").value_or("");
                const std::string id = pragma.substr(10, pragma.find(',') - 10);
                if (response.statusCode == 200 &&
                    response.body == R"({"result":[")" + id + R"("]})") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 8 * 50);
    EXPECT_EQ(sessions.size(), 8u * 50u);
}

}  // namespace
}  // namespace velmora
