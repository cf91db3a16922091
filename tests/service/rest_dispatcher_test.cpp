/*
 * Drives the REST dispatcher in memory, with no socket: a request goes through the URL, the query,
 * the session and the binding of arguments to a registered method, and the status, reason, body
 * and headers that come back are compared exactly. The fixture joins a weight reading, a session
 * registry on a clock the tests move, the server's own methods and a test class, TTest. Sessions
 * and their result caches live on between requests, so many tests depend on the order of calls:
 * create a session, move the clock or fill the bound, then present the id again.
 */
#include "service/rest_dispatcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/fleet_link.h"
#include "common/weight_reading.h"
#include "service/builtin_classes.h"
#include "service/current_session.h"
#include "service/server_classes.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;

// How often TTest.Counted has run: a refused query must run nothing.
std::atomic<int> countedCalls{0};

// A class with the parameter kinds the weight service lacks, so binding and
// the envelope can be seen on every path.
ClassDescription describeTestMethods() {
    ClassDescription description{"TTest", "Session", {}};
    // Parameter and result share one type and the slot is returned untouched, so the answer shows
    // what binding made of the argument: null stays null, and the text -42 comes back as a number
    // from EchoInteger.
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
             // Returning null before the slots are read as integers lets the binding tests tell a
             // parameter left open (Add/2) from one whose text failed to convert (Add/x/3).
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
             // A count of 4 becomes 5 and a missing one becomes 1. The Value() returned at the end
             // is not written, because the method declares no result: Greet/4/Ana answers 5 and
             // the greeting, two values for three parameters.
             slots[0] = Value::integer(slots[0].isNull() ? 1 : slots[0].asInteger() + 1);
             slots[2] = Value::text("Hola " + slots[1].asText());
             return Value();
         }},
        // The session a method sees is the one the answer reports.
        {"CurrentSession",
         {},
         ValueType::Text,
         [](std::vector<Value>&) {
             // Copies the id into a text, and gives null when the thread has no session, so a call
             // run outside one would show in the answer instead of crashing.
             const auto session = currentSession();
             return session ? Value::text(std::string(session->id())) : Value();
         }},
        {"Fail",
         {},
         ValueType::Text,
         [](std::vector<Value>&) -> Value { throw Error("EDemo", "It failed / badly"); }},
        // What a weighing the journal cannot keep raises.
        {"Refuse",
         {},
         ValueType::Integer,
         [](std::vector<Value>&) -> Value {
             // The dispatcher tells this error by its type: it answers 503, where the EDemo error
             // above answers 500. In both cases the body holds the message and not the type.
             throw Error(kWeighingRefusedType, "Diario de pesadas: disco lleno");
         }},
    };
    // Results that converters trim and result-cache mode keeps.
    description.methods.push_back({"Rows", {}, ValueType::Table, [](std::vector<Value>&) {
                                       // One Integer column and three rows, 1 to 3, so an offset
                                       // of 1 leaves 2 and 3, and a count of 0 leaves the columns
                                       // with no rows.
                                       Table table{{{"N", ValueType::Integer}}, {}};
                                       for (int n = 1; n <= 3; ++n) {
                                           table.rows.push_back({Value::integer(n)});
                                       }
                                       return Value::table(std::move(table));
                                   }});
    description.methods.push_back({"Bytes", {}, ValueType::Stream, [](std::vector<Value>&) {
                                       // The length is given because the bytes are data and not a
                                       // C string. 0xFF shows that a byte above 0x7F is written as
                                       // 255 and not as -1.
                                       return Value::stream(std::string("\x01\x02\x03\xFF", 4));
                                   }});
    // An object and, next, an array: in result-cache mode the first is kept in the session and the
    // second is written in place, although both are of type Json.
    description.methods.push_back({"Object", {}, ValueType::Json, [](std::vector<Value>&) {
                                       return Value::json({{"a", 1}});
                                   }});
    description.methods.push_back({"Array", {}, ValueType::Json, [](std::vector<Value>&) {
                                       return Value::json(nlohmann::json::array({1, 2}));
                                   }});
    description.methods.push_back({"NotFinite", {}, ValueType::Double, [](std::vector<Value>&) {
                                       // JSON has no form for infinity, so this value makes the
                                       // writing of the answer fail after the method itself has
                                       // succeeded.
                                       return Value::number(
                                           std::numeric_limits<double>::infinity());
                                   }});
    // Position 0 is the out text, 1 the result.
    description.methods.push_back({"Split",
                                   {{"Head", ParameterDirection::Out, ValueType::Text}},
                                   ValueType::Text,
                                   [](std::vector<Value>& slots) {
                                       // Writes an out parameter and returns a result, so
                                       // converters can be aimed at position 0 or 1 and the
                                       // untouched one must come back whole.
                                       slots[0] = Value::text("head");
                                       return Value::text("tail");
                                   }});
    description.methods.push_back({"Counted", {}, ValueType::Integer, [](std::vector<Value>&) {
                                       return Value::integer(++countedCalls);
                                   }});
    // One method for each verb's prefix: none for GET, update for POST, accept for PUT, cancel for
    // DELETE. Each returns its own name, which tells which one a request reached. The pointer is
    // captured by value and points to a literal, so it stays valid after the loop.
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

// The members are built in the order they are declared, and that order matters: the session
// registry reads now, the methods refer to reading, and the dispatcher is given both registries.
// Destruction runs the other way, so nothing goes before what refers to it.
class RestDispatcherTest : public ::testing::Test {
  protected:
    // Manual scheduling leaves the expiry checks to runDueChecks, which advance calls, so no
    // session ends by time unless a test moves the clock.
    RestDispatcherTest()
        : sessions([this] { return now.load(); }, SessionRegistry::Scheduling::Manual),
          methods(makeServerMethodRegistry(reading)),
          dispatcher(methods, sessions) {
        // Added after the dispatcher was built and still found by it, so the dispatcher looks
        // methods up in this registry at each call and keeps no copy. A later test adds a class in
        // its own body and counts on the same.
        methods.add(describeTestMethods());
        reading.setPeso("12.5");
        reading.setTara("0.00");
        reading.setUnidades("kg");
    }

    static RestRequest request(std::string method, std::string rawPath, std::string query = "") {
        // The path stays percent-encoded and the query comes without its question mark, since
        // decoding is part of what is tested. The remote address is the same for each request made
        // here, which matters at the session bound, where a new client ends a session of its own
        // address.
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
        // Steps of one second, the last cut short by min so that the clock stops exactly at the
        // target: advance(10) makes one step of 10 ms. A single jump would let checks run late, at
        // the wrong clock time, and could change which sessions they find idle.
        const std::int64_t target = now + milliseconds;
        while (now < target) {
            now = std::min(target, now + kSecond);
            sessions.runDueChecks();
        }
    }

    WeightReading reading;
    // Atomic because the session registry's clock reads it from eight threads at once in the last
    // test.
    std::atomic<std::int64_t> now{3 * kMinute};
    SessionRegistry sessions;
    ServerMethodRegistry methods;
    RestDispatcher dispatcher;
};

std::optional<std::string> header(const RestResponse& response, std::string_view name) {
    // Exact comparison, letter case included, and the first match wins. A missing header gives
    // nullopt, which differs from one with an empty value.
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
    // The placeholder does not start with dssession=, so a missing header takes the same way to
    // the failure below as a malformed one, and is named in its message.
    const std::string pragma = header(response, "Pragma").value_or("(none)");
    constexpr std::string_view kSession = "dssession=";
    constexpr std::string_view kExpires = ",dssessionexpires=";
    const auto comma = pragma.find(',');
    // For dssession=1.2.3,dssessionexpires=5 the comma is at 15, the id is the 5 characters from
    // 10 to 14, and the remaining time is what follows the second marker. The digits are checked
    // before stoll, which would throw on a text that is no number.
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
    // An answer with the header is expected to have the full duration left, because using a
    // session restarts its time-out, and a new one starts with all of it.
    if (expected.pragma) {
        EXPECT_EQ(pragmaOf(response).expires, kDefaultSessionDuration) << what;
    }
}

// Written with \/ as the envelope writes it: the bodies are compared as text and not as parsed
// JSON, so escapes and the order of members count.
const std::string kInvalidFormat =
    R"({"error":"Invalid request format. \/className\/methodName and eventual parameters )"
    R"(expected."})";

const std::string kSessionExpired =
    R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid )"
    R"(Session ID"})";

// The name goes in as it is, so it must hold nothing the envelope would escape, such as a slash or
// a double quote.
std::string notFound(const std::string& name) {
    return R"({"error":")" + name + R"( method not found in the server method list"})";
}

// used is the number of parameters the method takes in and given the number of argument segments:
// one extra segment on DamePeso reads 0 out of 1, and Add/2/3/4 reads 2 out of 3.
std::string consumedOnly(const std::string& name, int used, int given) {
    return R"({"error":"Server method )" + name + " consumed only " + std::to_string(used) +
           " input parameters out of " + std::to_string(given) +
           R"(. Either call with more parameters or change method definition."})";
}

TEST_F(RestDispatcherTest, AnswersTheUrlGrammarAndVerbs) {
    const std::string peso = R"({"result":[12.5]})";
    // The request text that goes before it is the path after the context. For /datasnap alone that
    // text is empty, so two blanks meet there and both are expected.
    const std::string protocolText =
        " is not supported. Current supported protocols are: rest, json, tunnel";
    struct Case {
        const char* method;
        const char* rawPath;
        const char* query;
        Expected expected;
    };
    // One slash at the end is ignored, while a second makes an empty argument: DamePeso// is
    // refused as 0 parameters out of 1. Double quotes, sent as %22, around a name drop the verb's
    // prefix, so POST can reach DamePeso and not updateDamePeso. PUT answers 201 on success. The
    // last false of a row marks an answer given without a session, such as those for another
    // protocol or context, for PATCH and for a malformed query.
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
        // The cache service reads only the presented session's cache.
        {"GET", "/datasnap/cache/0/0/0", "", {403, "Session has expired", kSessionExpired, false}},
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
         {200, "", R"({"result":[")" + std::string(platformName()) + R"("]})", true}},
        {"PUT",
         "/datasnap/rest/DSMetadata/GetDatabase",
         "",
         {201, "", R"({"result":[{"columns":[{"name":"Name","type":"Text"}],"rows":[]}]})", true}},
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
        {"GET",
         "/datasnap/rest/TTest/Refuse",
         "",
         {503, "", R"({"error":"Diario de pesadas: disco lleno"})", true}},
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
    // The text form is normalised as the number is: 0.00005 returns as 5E-5 from both methods. A
    // negative weight gives 0, or 0.00 as text. 1E400 is beyond the largest double, about 1.8E308,
    // and fails the call with 500 while its session is still reported.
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

TEST_F(RestDispatcherTest, AnswersTheReadingObjectAndTheWaitForStable) {
    reading.record({"   10345", "K", WeighingMode::Net, WeighingStatus::Stable});
    const RestResponse lectura = get("/datasnap/rest/TLecturaBascula/DameLectura");
    ASSERT_EQ(lectura.statusCode, 200) << lectura.body;
    const auto object = nlohmann::json::parse(lectura.body)["result"][0];
    EXPECT_EQ(object["neto"], 10345.0);
    EXPECT_EQ(object["modo"], "neto");
    EXPECT_EQ(object["estado"], "estable");
    EXPECT_EQ(object["cuadros"], 1);

    // The timeout comes as a segment or, for POST, in the body.
    const RestResponse espera = get("/datasnap/rest/TLecturaBascula/EsperaPesoEstable/1000");
    ASSERT_EQ(espera.statusCode, 200) << espera.body;
    EXPECT_EQ(nlohmann::json::parse(espera.body)["result"][0]["estable"], true);
}

// How each call is served, whatever way its URL names it: a call that waits
// is only begun while its answer is not due (it comes back pending, and
// every other request is answered at once); only the reads of the reading
// may be answered on the thread that serves the connection.
TEST_F(RestDispatcherTest, TellsTheCallsThatWaitFromThoseAnsweredAtOnce) {
    // In motion, so that a wait is not due at once; with a stable reading the waiting rows would
    // be answered and none would come back pending.
    reading.record({"7", "kg", WeighingMode::Gross, WeighingStatus::InMotion});
    struct Case {
        RestRequest call;
        bool waits;
        bool atOnce;
    };
    // Finding the method follows the call's own rules: case is ignored, and quoted names count as
    // the same method. A POST without quotes asks for another name, which is not there, so it
    // neither waits nor may run on the connection's thread. Requests that end in an error take the
    // pool's way too, even when their path names a quick method, as under /otra.
    const Case cases[] = {
        {request("GET", "/datasnap/rest/TLecturaBascula/EsperaPesoEstable/20000"), true, false},
        {request("GET", "/datasnap/rest/tlecturabascula/esperapesoestable/20000"), true, false},
        {request("GET", "/datasnap/rest/%22TLecturaBascula%22/%22EsperaPesoEstable%22/20000"), true,
         false},
        // A wait of nothing is due at once, and still the pool's.
        {request("GET", "/datasnap/rest/TLecturaBascula/EsperaPesoEstable/0"), false, false},
        // POST reaches updateEsperaPesoEstable and updateDamePeso, which do
        // not exist.
        {request("POST", "/datasnap/rest/TLecturaBascula/EsperaPesoEstable"), false, false},
        {request("POST", "/datasnap/rest/TServerMethods1/DamePeso"), false, false},
        {request("GET", "/datasnap/rest/TLecturaBascula/DameLectura"), false, true},
        {request("GET", "/datasnap/rest/TServerMethods1/DamePeso"), false, true},
        {request("GET", "/datasnap/rest/tservermethods1/damepesos"), false, true},
        {request("GET", "/datasnap/rest/%22TServerMethods1%22/%22DameUnidad%22"), false, true},
        {request("GET", "/datasnap/rest/TTest/EchoText/hola"), false, false},
        {request("GET", "/datasnap/rest/TServerMethods1"), false, false},
        {request("GET", "/datasnap/rest/TServerMethods1/NoSuchMethod"), false, false},
        {request("GET", "/datasnap/json/TLecturaBascula/EsperaPesoEstable"), false, false},
        {request("GET", "/datasnap/json/TServerMethods1/DamePeso"), false, false},
        {request("GET", "/otra/rest/TLecturaBascula/EsperaPesoEstable"), false, false},
        {request("GET", "/otra/rest/TServerMethods1/DamePeso"), false, false},
    };
    for (const auto& [call, waits, atOnce] : cases) {
        // Asked before begin, from the request alone. begin runs a call that does not wait to its
        // end; a pending one is dropped with begun at the end of the turn, so no waiter is left
        // for the next row.
        EXPECT_EQ(dispatcher.answersAtOnce(call), atOnce) << call.method << " " << call.rawPath;
        const auto begun = dispatcher.begin(call);
        EXPECT_EQ(std::holds_alternative<std::unique_ptr<PendingRestCall>>(begun), waits)
            << call.method << " " << call.rawPath;
    }
}

// A pending call answers once the reading turns stable, with the session it
// began in; or at once, not stable, when the server stops.
TEST_F(RestDispatcherTest, APendingCallAnswersWhenDueInTheSessionItBeganIn) {
    for (const bool stopping : {false, true}) {
        // Recorded on both turns, as the first one leaves the reading stable, which would make the
        // second call due at once.
        reading.record({"7", "kg", WeighingMode::Gross, WeighingStatus::InMotion});
        auto begun = dispatcher.begin(
            request("GET", "/datasnap/rest/TLecturaBascula/EsperaPesoEstable/20000"));
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PendingRestCall>>(begun));
        auto& pending = *std::get<std::unique_ptr<PendingRestCall>>(begun);
        // Whoever serves the call waits on this object, so it must be the one the reading signals;
        // equal addresses prove it.
        EXPECT_EQ(&pending.waitsOn(), &reading.changes());
        EXPECT_GT(pending.askAgainBy(), std::chrono::steady_clock::now() + 10s);
        EXPECT_FALSE(pending.answer(false));
        // Counted after begin, so it includes the session that begin made; an answer that opened
        // another would raise it.
        const std::size_t sessionsBefore = sessions.size();

        if (!stopping) {
            reading.record({"8", "kg", WeighingMode::Gross, WeighingStatus::Stable});
        }
        const auto answer = pending.answer(stopping);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, 200) << answer->body;
        const auto object = nlohmann::json::parse(answer->body)["result"][0];
        // When stopping, no stable frame was recorded, so the answer carries the reading as it
        // stands, 7 and not stable. In the other turn it is the 8 recorded after begin, which
        // shows that the reading is taken when the answer is made.
        EXPECT_EQ(object["estable"], !stopping);
        EXPECT_EQ(object["bruto"], stopping ? 7.0 : 8.0);
        ASSERT_EQ(answer->headers.size(), 1u);
        EXPECT_EQ(answer->headers[0].first, "Pragma");
        // Asking again made no session of its own.
        EXPECT_EQ(sessions.size(), sessionsBefore);
    }
}

// The deadline a pending call is asked again by is its wait, clamped to 0
// and 30,000 ms; while it waits it counts among the reading's waiters, and
// it stops counting once answered or dropped.
TEST_F(RestDispatcherTest, APendingCallWaitsAtMostThirtySecondsAndCountsAsAWaiter) {
    reading.record({"7", "kg", WeighingMode::Gross, WeighingStatus::InMotion});
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {
        {"20000", 20000ms},
        {"30000", 30000ms},
        {"30001", 30000ms},
        {"1000000000", 30000ms},
    };
    for (const auto& [timeout, wait] : cases) {
        SCOPED_TRACE(timeout);
        // The deadline counts from a moment inside begin that the test cannot see, so it is held
        // between the times just before and just after, both plus the wait. A timeout of 30001
        // must give the same 30000 ms as 30000.
        const auto before = std::chrono::steady_clock::now();
        auto begun = dispatcher.begin(request(
            "GET", std::string("/datasnap/rest/TLecturaBascula/EsperaPesoEstable/") + timeout));
        const auto after = std::chrono::steady_clock::now();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PendingRestCall>>(begun));
        auto& pending = std::get<std::unique_ptr<PendingRestCall>>(begun);
        EXPECT_GE(pending->askAgainBy(), before + wait);
        EXPECT_LE(pending->askAgainBy(), after + wait);
        EXPECT_EQ(reading.waiterCount(), 1u);
        // Dropped without an answer: the count has to fall with the object, or the reading would
        // go on counting a client that is gone.
        pending.reset();
        EXPECT_EQ(reading.waiterCount(), 0u);
    }
    auto begun =
        dispatcher.begin(request("GET", "/datasnap/rest/TLecturaBascula/EsperaPesoEstable/500"));
    auto& pending = *std::get<std::unique_ptr<PendingRestCall>>(begun);
    EXPECT_EQ(reading.waiterCount(), 1u);
    ASSERT_TRUE(pending.answer(true));
    EXPECT_EQ(reading.waiterCount(), 0u);
}

TEST_F(RestDispatcherTest, BindsSegmentsAndBodiesToParameters) {
    struct Case {
        const char* method;
        const char* call;  // after /datasnap/rest/TTest/
        const char* body;
        Expected expected;
    };
    // result is JSON text and goes in as it stands, so a row can hold several values, such as the
    // number and the greeting of Greet. The status parameter is there for PUT, whose success is
    // 201.
    const auto ok = [](const char* result, int status = 200) {
        return Expected{status, "", std::string(R"({"result":[)") + result + "]}", true};
    };
    const auto fails = [](const std::string& message) {
        return Expected{500, "", R"({"error":")" + message + R"("})", true};
    };
    // Segments fill the input parameters from the left and a body fills what they leave open. With
    // 2 in the path, {"_parameters":[3,99]} gives B = 3 and the 99 is dropped; a bare 7 with
    // nothing in the path gives A = 7, leaves B null and so the sum null. When the segments fill
    // both parameters the body is not even parsed, so one that is no JSON does not fail the call.
    // The names in the POST and PUT rows are quoted to keep off the verb's prefix.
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
    // The name is looked for in a list and its case counts: APPLICATION/REST does not switch the
    // mode on. The body stays the same in these rows because DamePeso returns a number, which
    // result-cache mode writes in place.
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

std::string notAccepted(const std::string& name, const std::string& value) {
    // Ends up in the reason of a 409, on the status line, which is why value is passed in the form
    // it has there: decoded, with ? for bytes that may not stand on that line.
    return "Query parameter " + name + " (" + value +
           ") is not accepted as a valid converter. The converter type might not be registered "
           "yet hence the request is rejected";
}

std::string cannotConvert(int position, const std::string& converter) {
    // The text is wrapped in double quotes and has no envelope around it, unlike other errors: the
    // whole body is one JSON string.
    return "\"The output parameter (" + std::to_string(position) +
           ") cannot be converted by the selected converter (" + converter + ")\"";
}

TEST_F(RestDispatcherTest, ConvertersTrimWhatACallReturns) {
    // The reason of the 409 for a query whose converters clash; like the other refusals on the
    // status line it comes with an empty body and no session.
    const std::string conflict =
        "Query parameters are conflicting. This is usually due to references on the same output "
        "parameter";
    struct Case {
        const char* path;
        const char* query;
        Expected expected;
    };
    // On 12.5, c=2 keeps 12, o=1 keeps 2.5 and r=1,2 keeps the 2 with its point. c=2 with o=1
    // gives the same as r=1,2: the offset goes first and the count applies to what is left, since
    // the other order would give 2 alone. An offset past the end gives an empty text and no error.
    // A number that can be read but is not accepted, such as c=-1, is a 409 that names the
    // parameter; one that cannot be read, such as c=x, is a bare 500.
    const Case cases[] = {
        {"TServerMethods1/DamePesoS", "ss.c=2", {200, "", R"({"result":["12"]})", true}},
        {"TServerMethods1/DamePesoS", "ss.o=1", {200, "", R"({"result":["2.5"]})", true}},
        {"TServerMethods1/DamePesoS", "ss.r=1,2", {200, "", R"({"result":["2."]})", true}},
        {"TServerMethods1/DamePesoS", "ss.o=9", {200, "", R"({"result":[""]})", true}},
        {"TServerMethods1/DamePesoS", "ss.c=2&ss.o=1", {200, "", R"({"result":["2."]})", true}},
        // Characters, not bytes: "ñandú" from its fourth character, two long.
        {"TTest/EchoText/%C3%B1and%C3%BA",
         "ss.r=3,2",
         {200, "", R"({"result":["d\u00FA"]})", true}},
        {"TTest/Bytes", "ss.r=1,2", {200, "", R"({"result":[[2,3]]})", true}},
        {"TTest/Rows",
         "t.o=1",
         {200, "", R"({"result":[{"columns":[{"name":"N","type":"Integer"}],"rows":[[2],[3]]}]})",
          true}},
        {"TTest/Rows",
         "t.c=0",
         {200, "", R"({"result":[{"columns":[{"name":"N","type":"Integer"}],"rows":[]}]})", true}},
        // Positions count the parameters, the result last.
        {"TTest/Split", "ss0.c=1", {200, "", R"({"result":["h","tail"]})", true}},
        {"TTest/Split", "ss0-1.o=2", {200, "", R"({"result":["ad","il"]})", true}},
        {"TTest/Split", "ss0.c=1&ss1.o=1", {200, "", R"({"result":["h","ail"]})", true}},
        {"TTest/Split", "ss0.c=1&t1.c=1", {500, "", cannotConvert(1, "t"), true}},
        {"TServerMethods1/DamePesoS", "t.c=1", {500, "", cannotConvert(0, "t"), true}},
        {"TServerMethods1/DamePeso", "ss.c=1", {500, "", cannotConvert(0, "ss"), true}},
        // A first parameter whose field the converter lacks is ignored.
        {"TServerMethods1/DamePesoS", "ss.x=1", {200, "", R"({"result":["12.5"]})", true}},
        {"TServerMethods1/DamePesoS",
         "SS.c=1&sss.c=1&ssx.c=1&s.c=1&ss=1",
         {200, "", R"({"result":["12.5"]})", true}},
        {"TServerMethods1/DamePesoS", "c=2", {409, conflict, "", false}},
        {"TServerMethods1/DamePesoS", "ss.c=2&t.o=1", {409, conflict, "", false}},
        {"TServerMethods1/DamePesoS", "ss0.c=1&ss1,0.c=1", {409, conflict, "", false}},
        {"TServerMethods1/DamePesoS", "ss.r=5", {409, notAccepted("ss.r", "5"), "", false}},
        {"TServerMethods1/DamePesoS", "ss.r=,5", {409, notAccepted("ss.r", ",5"), "", false}},
        {"TServerMethods1/DamePesoS", "ss.c=-1", {409, notAccepted("ss.c", "-1"), "", false}},
        {"TServerMethods1/DamePesoS", "ss.c=1&ss.x=1", {409, notAccepted("ss.x", "1"), "", false}},
        // What goes on the status line cannot break it.
        {"TServerMethods1/DamePesoS",
         "ss.r=%0D%0AX:%C3%B1",
         {409, notAccepted("ss.r", "??X:??"), "", false}},
        // Reading stops at a refusal, so a later malformed parameter is not seen.
        {"TServerMethods1/DamePesoS",
         "ss.r=5&json=maybe",
         {409, notAccepted("ss.r", "5"), "", false}},
        {"TServerMethods1/DamePesoS", "json=maybe&ss.r=5", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss.c=x", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss.c=", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss.r=a,2", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss.c=99999999999999999999", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss72.c=1", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss1-.c=1", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss2-1.c=1", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss1,,2.c=1", {500, "", "", false}},
        {"TServerMethods1/DamePesoS", "ss_1.c=1", {500, "", "", false}},
        // An unknown session is refused before a refused converter is.
        {"TServerMethods1/DamePesoS",
         "sid=1.2.3&ss.r=5",
         {403, "Session has expired", kSessionExpired, false}},
        {"TServerMethods1/DamePesoS",
         "ss.r=5&sid=1.2.3",
         {409, notAccepted("ss.r", "5"), "", false}},
    };
    for (const auto& c : cases) {
        expectAnswer(get(std::string("/datasnap/rest/") + c.path, c.query), c.expected,
                     std::string(c.path) + "?" + c.query);
    }
}

TEST_F(RestDispatcherTest, ARefusedQueryRunsNothing) {
    // Compared as a difference, because the counter is shared by the whole program and other tests
    // could have raised it before.
    const int before = countedCalls;
    // A converter clash, a range without its count, and a count that is no number: each must be
    // refused before the method runs.
    for (const char* query : {"c=1", "ss.r=1", "ss.c=x"}) {
        EXPECT_NE(get("/datasnap/rest/TTest/Counted", query).statusCode, 200) << query;
    }
    EXPECT_EQ(countedCalls, before);
    // The same path without a query runs once, so the unchanged count above comes from the
    // refusals and not from a path that finds no method.
    EXPECT_EQ(get("/datasnap/rest/TTest/Counted").statusCode, 200);
    EXPECT_EQ(countedCalls, before + 1);
}

TEST_F(RestDispatcherTest, NumbersThatAreNotFiniteFailTheCall) {
    const Expected failed{500, "", R"({"error":"The result holds a number that is not finite"})",
                          true};
    expectAnswer(get("/datasnap/rest/TTest/NotFinite"), failed, "standard");
    RestRequest r = request("GET", "/datasnap/rest/TTest/NotFinite");
    r.accept = "application/rest";
    // The same failure and body are expected in result-cache mode; the content type still follows
    // the mode, although the answer is an error.
    Expected inCacheMode = failed;
    inCacheMode.contentType = "application/rest";
    expectAnswer(dispatcher.handle(r), inCacheMode, "result-cache mode");
}

// Adds requests in result-cache mode and requests to the cache service. Tests first draw a session
// id from a plain call, because what one call keeps can be read back only with the id it was kept
// under.
class ResultCacheTest : public RestDispatcherTest {
  protected:
    RestResponse inCacheMode(const std::string& path, const std::string& sid) {
        // An empty sid sends no query at all, and the call then gets a new session with a cache of
        // its own.
        RestRequest r = request("GET", "/datasnap/rest/" + path, sid.empty() ? "" : "sid=" + sid);
        r.accept = "application/json, application/rest";
        return dispatcher.handle(r);
    }
    RestResponse cache(const std::string& method, const std::string& path, const std::string& sid) {
        return dispatcher.handle(
            request(method, "/datasnap/cache" + path, sid.empty() ? "" : "sid=" + sid));
    }
};

TEST_F(ResultCacheTest, KeepsTablesStreamsAndObjectsInTheSession) {
    const std::string sid = pragmaOf(get("/datasnap/rest/TTest/Item")).session;
    struct Case {
        const char* path;
        std::string body;  // the answer in result-cache mode
    };
    const std::string rows = R"({"columns":[{"name":"N","type":"Integer"}],"rows":[[1],[2],[3]]})";
    // The rows depend on their order: a kept result takes the next number of the session, 0, then
    // 1, then 2, and the reads below use those numbers. Results written in place take none. In the
    // answer a kept value is replaced by its path in the cache, with the slashes escaped.
    const Case cases[] = {
        {"TTest/Rows", R"({"result":["0\/0\/0"],"cacheId":0,"cmdIndex":0})"},
        {"TTest/Bytes", R"({"result":["1\/0\/0"],"cacheId":1,"cmdIndex":0})"},
        {"TTest/Object", R"({"result":["2\/0\/0"],"cacheId":2,"cmdIndex":0})"},
        // Arrays, texts and numbers are written in place, as in the standard mode.
        {"TTest/Array", R"({"result":[[1,2]]})"},
        {"TTest/Split", R"({"result":["head","tail"]})"},
        {"TServerMethods1/DamePeso", R"({"result":[12.5]})"},
    };
    for (const auto& c : cases) {
        expectAnswer(inCacheMode(c.path, sid), {200, "", c.body, true, "application/rest"}, c.path);
    }
    expectAnswer(cache("GET", "/0/0/0", sid), {200, "", R"({"result":[)" + rows + "]}", true}, "0");
    expectAnswer(cache("GET", "/1/0/0/", sid), {200, "", R"({"result":[[1,2,3,255]]})", true}, "1");
    expectAnswer(cache("GET", "/2/0/0", sid), {200, "", R"({"result":[{"a":1}]})", true}, "2");
    const auto missing = [](std::string item) {
        // The envelope writes every "/" as "\/".
        for (auto at = item.find('/'); at != std::string::npos; at = item.find('/', at + 2)) {
            // For 3/0/0 the first slash is at 1; after the insertion it stands at 2, so the search
            // goes on from 3. Starting again at at + 1 would find the same slash for ever.
            item.insert(at, "\\");
        }
        return Expected{404, "", R"({"error":"No cached item )" + item + R"( in this session"})",
                        true};
    };
    // A number not kept, a second and a third part that are not 0, too few parts, one that is no
    // number, none, and too many: each gets the same 404, which names the path as it was asked.
    for (const char* path : {"/3/0/0", "/0/1/0", "/0/0/1", "/0/0", "/x/0/0", "", "/0/0/0/0"}) {
        // Drops the leading slash. The empty path is tested first because substr(1) on an empty
        // string throws.
        const std::string shown = std::string(path).empty() ? "" : std::string(path).substr(1);
        expectAnswer(cache("GET", path, sid), missing(shown), path);
    }
    // Another session sees none of it; no session or an unknown one is refused.
    const std::string other = pragmaOf(get("/datasnap/rest/TTest/Item")).session;
    expectAnswer(cache("GET", "/0/0/0", other), missing("0/0/0"), "other session");
    expectAnswer(cache("DELETE", "/0", other), missing("0"), "other session deletes");
    expectAnswer(cache("GET", "/0/0/0", ""), {403, "Session has expired", kSessionExpired, false},
                 "no session");
    expectAnswer(cache("GET", "/0/0/0", "9.9.9"),
                 {403, "Session has expired", kSessionExpired, false}, "unknown session");
    expectAnswer(cache("PUT", "/0", sid), {405, "", "", true}, "PUT");
    // Deleting removes one item, once.
    expectAnswer(cache("DELETE", "/0", sid), {200, "", R"({"result":[true]})", true}, "delete");
    expectAnswer(cache("DELETE", "/0", sid), missing("0"), "deleted twice");
    expectAnswer(cache("GET", "/0/0/0", sid), missing("0/0/0"), "deleted");
    // Item 1 is still there: deleting 0 neither empties the cache nor renumbers the rest.
    EXPECT_EQ(cache("GET", "/1/0/0", sid).statusCode, 200);
}

TEST_F(ResultCacheTest, ASessionKeepsABoundedNumberOfItemsOldestFirstOut) {
    const std::string sid = pragmaOf(get("/datasnap/rest/TTest/Item")).session;
    // Two beyond the capacity, so numbers 0 and 1 are pushed out and 2 up to made - 1 remain.
    // Numbers are not used again, which is why the newest item is read at made - 1 and not at a
    // place below the capacity.
    const std::size_t made = ResultCache::kCapacity + 2;
    for (std::size_t i = 0; i < made; ++i) {
        ASSERT_EQ(inCacheMode("TTest/Rows", sid).statusCode, 200);
    }
    EXPECT_EQ(sessions.find(sid)->resultCache().size(), ResultCache::kCapacity);
    EXPECT_EQ(cache("GET", "/0/0/0", sid).statusCode, 404);
    EXPECT_EQ(cache("GET", "/1/0/0", sid).statusCode, 404);
    EXPECT_EQ(cache("GET", "/2/0/0", sid).statusCode, 200);
    EXPECT_EQ(cache("GET", "/" + std::to_string(made - 1) + "/0/0", sid).statusCode, 200);
}

// At the bound, a client that sends no session id ends the least recently
// used session of its own address: its holder is refused from then on, and
// what it kept in its result cache is gone with it.
TEST_F(ResultCacheTest, ASessionEndedAtTheBoundIsRefusedAndItsCacheIsGone) {
    sessions.setMaxSessions(kFewestMaxSessions);
    const std::string sid = pragmaOf(get("/datasnap/rest/TTest/Item")).session;
    ASSERT_EQ(inCacheMode("TTest/Rows", sid).statusCode, 200);
    ASSERT_EQ(cache("GET", "/0/0/0", sid).statusCode, 200);
    // A weak pointer sees the session end without keeping it alive; a shared one would hold the
    // session and its cache, and the check for null at the end would fail.
    const std::weak_ptr<Session> kept = sessions.find(sid);
    // Starts at 1 because sid already holds one place. Each turn moves the clock by 10 ms before
    // the call, so the session of sid is the one used longest ago and is the one to end.
    for (std::size_t i = 1; i < kFewestMaxSessions; ++i) {
        advance(10);
        ASSERT_EQ(get("/datasnap/rest/TServerMethods1/DamePeso").statusCode, 200);
    }
    // Still there at the bound (looked at without being used).
    EXPECT_NE(sessions.find(sid), nullptr);

    // The registry is full, so this call can have a session only by ending another. It is answered
    // like any other, and the size stays at the bound.
    const RestResponse beyond = get("/datasnap/rest/TServerMethods1/DamePeso");
    expectAnswer(beyond, {200, "", R"({"result":[12.5]})", true}, "the call beyond the bound");
    EXPECT_EQ(sessions.size(), kFewestMaxSessions);
    const Expected refused{403, "Session has expired", kSessionExpired, false};
    expectAnswer(get("/datasnap/rest/TServerMethods1/DamePeso", "sid=" + sid), refused, "call");
    expectAnswer(cache("GET", "/0/0/0", sid), refused, "cache item");
    expectAnswer(inCacheMode("TTest/Rows", sid), refused, "result-cache call");
    EXPECT_EQ(kept.lock(), nullptr);
    EXPECT_EQ(sessions.size(), kFewestMaxSessions);
}

TEST_F(RestDispatcherTest, CloseSessionAtTheBoundEndsNobodyElse) {
    sessions.setMaxSessions(kFewestMaxSessions);
    const std::string oldest = pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session;
    std::string newest;
    for (std::size_t i = 1; i < kFewestMaxSessions; ++i) {
        newest = pragmaOf(get("/datasnap/rest/TServerMethods1/DamePeso")).session;
    }
    ASSERT_EQ(sessions.size(), kFewestMaxSessions);
    // The result is in the reason and the body is empty: CloseSession answers on the status line.
    const Expected closed{200, R"({"result":[true]})", "", false};
    // Without an id: answered as closing a session made for it, and the
    // oldest session is still there.
    expectAnswer(dispatcher.handle(request("GET", "/datasnap/rest/CloseSession/")), closed,
                 "no id");
    EXPECT_EQ(sessions.size(), kFewestMaxSessions);
    EXPECT_NE(sessions.find(oldest), nullptr);
    // With one: that session ends, and the next new session ends nobody.
    expectAnswer(dispatcher.handle(request("GET", "/datasnap/rest/CloseSession/", "sid=" + newest)),
                 closed, "the newest");
    EXPECT_EQ(get("/datasnap/rest/TServerMethods1/DamePeso", "sid=" + newest).statusCode, 403);
    // One place is free now, so the next call fills it and the oldest session, used again in the
    // last line, still answers 200.
    EXPECT_EQ(sessions.size(), kFewestMaxSessions - 1);
    EXPECT_EQ(get("/datasnap/rest/TServerMethods1/DamePeso").statusCode, 200);
    EXPECT_EQ(get("/datasnap/rest/TServerMethods1/DamePeso", "sid=" + oldest).statusCode, 200);
}

TEST_F(RestDispatcherTest, TheBuiltInClassesDescribeEveryClass) {
    // Shared by two rows, which ask for the method in different letter case and by different
    // verbs: the description gives the registered names whichever was asked.
    const std::string describedDamePeso =
        R"({"result":[{"className":"TServerMethods1","methodName":"DamePeso",)"
        R"("name":"TServerMethods1.DamePeso","parameters":[],"resultType":"Double"}]})";
    struct Case {
        const char* method;
        const char* path;
        const char* query;
        Expected expected;
    };
    // TTest comes last in the class list, as it was added last. In the patterns * stands for a run
    // of characters and ? (sent as %3F) for one, with case ignored: t*1 finds TServerMethods1, and
    // dame?eso finds DamePeso but not DamePesoS, which has one more letter. t.c=1 cuts the table
    // of server methods to its first row. A method's result is listed after its parameters under
    // the name Result.
    const Case cases[] = {
        {"GET", "DSAdmin/GetDSServerName", "", {200, "", R"({"result":["DSServer1"]})", true}},
        {"POST", "DSMetadata/GetDSServerName", "", {200, "", R"({"result":["DSServer1"]})", true}},
        {"DELETE", "DSAdmin/ClearResources", "", {200, "", R"({"result":[true]})", true}},
        {"GET",
         "DSAdmin/ListClasses",
         "",
         {200, "",
          R"({"result":[["TServerMethods1","TLecturaBascula","TDiarioPesadas","DSAdmin","DSMetadata","TTest"]]})",
          true}},
        {"PUT",
         "DSAdmin/DescribeMethod/TServerMethods1.DamePeso",
         "",
         {201, "", describedDamePeso, true}},
        {"GET",
         "DSAdmin/DescribeMethod/tservermethods1.damepeso",
         "",
         {200, "", describedDamePeso, true}},
        {"GET",
         "DSAdmin/DescribeMethod/TTest.Greet",
         "",
         {200, "",
          R"({"result":[{"className":"TTest","methodName":"Greet","name":"TTest.Greet","parameters":[)"
          R"({"direction":"InOut","name":"Count","type":"Integer"},{"direction":"In","name":"Name","type":"Text"},)"
          R"({"direction":"Out","name":"Greeting","type":"Text"}],"resultType":null}]})",
          true}},
        {"GET",
         "DSAdmin/DescribeMethod/TTest.Nothing",
         "",
         {500, "", R"({"error":"Server method TTest.Nothing was not found"})", true}},
        {"GET",
         "DSAdmin/DescribeClass/TServerMethods1",
         "",
         {200, "",
          R"({"result":[{"lifeCycle":"Session","methods":["DamePeso","DamePesoS","DameUnidad"],"name":"TServerMethods1"}]})",
          true}},
        {"GET",
         "DSAdmin/ListMethods/TServerMethods1",
         "",
         {200, "", R"({"result":[["DamePeso","DamePesoS","DameUnidad"]]})", true}},
        {"GET",
         "DSAdmin/ListMethods/TNothing",
         "",
         {500, "", R"({"error":"Server class TNothing was not found"})", true}},
        {"GET",
         "DSAdmin/FindClasses//DS*",
         "",
         {200, "",
          R"({"result":[{"columns":[{"name":"PackageName","type":"Text"},{"name":"ClassName","type":"Text"}],)"
          R"("rows":[["","DSAdmin"],["","DSMetadata"]]}]})",
          true}},
        {"GET",
         "DSAdmin/FindMethods/null/t*1/dame%3Feso",
         "",
         {200, "",
          R"({"result":[{"columns":[{"name":"PackageName","type":"Text"},{"name":"ClassName","type":"Text"},)"
          R"({"name":"MethodName","type":"Text"}],"rows":[["","TServerMethods1","DamePeso"]]}]})",
          true}},
        {"GET",
         "DSMetadata/GetProcedures/*.Dame*",
         "",
         {200, "",
          R"({"result":[{"columns":[{"name":"ProcedureName","type":"Text"},{"name":"ProcedureType","type":"Text"},)"
          R"({"name":"Rol","type":"Text"}],)"
          R"("rows":[["TServerMethods1.DamePeso","ServerMethod","ninguno"],)"
          R"(["TServerMethods1.DamePesoS","ServerMethod","ninguno"],)"
          R"(["TServerMethods1.DameUnidad","ServerMethod","ninguno"],)"
          R"(["TLecturaBascula.DameLectura","ServerMethod","ninguno"],)"
          R"(["TLecturaBascula.DameEstadoMqtt","ServerMethod","ninguno"],)"
          R"(["TLecturaBascula.DameTramas","ServerMethod","ninguno"],)"
          R"(["TDiarioPesadas.DamePesada","ServerMethod","ninguno"],)"
          R"(["TDiarioPesadas.DamePesadas","ServerMethod","ninguno"],)"
          R"(["TDiarioPesadas.DameEstadoDiario","ServerMethod","ninguno"],)"
          R"(["TDiarioPesadas.DameClavePublica","ServerMethod","ninguno"],)"
          R"(["TDiarioPesadas.DameIdentificacion","ServerMethod","ninguno"]]}]})",
          true}},
        {"GET",
         "DSMetadata/GetProcedureParameters/TTest.Split",
         "",
         {200, "",
          R"({"result":[{"columns":[{"name":"ProcedureName","type":"Text"},{"name":"ParameterName","type":"Text"},)"
          R"({"name":"Direction","type":"Text"},{"name":"Type","type":"Text"}],"rows":[)"
          R"(["TTest.Split","Head","Out","Text"],["TTest.Split","Result","Result","Text"]]}]})",
          true}},
        {"GET",
         "DSAdmin/GetServerMethods",
         "t.c=1",
         {200, "",
          R"({"result":[{"columns":[{"name":"MethodAlias","type":"Text"},{"name":"ClassName","type":"Text"},)"
          R"({"name":"MethodName","type":"Text"},{"name":"ResultType","type":"Text"}],"rows":[)"
          R"(["TServerMethods1.DamePeso","TServerMethods1","DamePeso","Double"]]}]})",
          true}},
        {"GET",
         "DSAdmin/GetDatabaseConnectionProperties",
         "",
         {200, "",
          R"({"result":[{"columns":[{"name":"Name","type":"Text"},{"name":"Value","type":"Text"}],"rows":[]}]})",
          true}},
        {"GET", "DSAdmin/GetConnection/x", "", {500, "", notFound("DSAdmin.GetConnection"), true}},
        {"GET",
         "DSAdmin/ConnectClientChannel",
         "",
         {500, "", notFound("DSAdmin.ConnectClientChannel"), true}},
        {"GET",
         "DSMetadata/BroadcastObjectToChannel",
         "",
         {500, "", notFound("DSMetadata.BroadcastObjectToChannel"), true}},
        // No channels here, and no client changes what the server offers.
        {"GET",
         "DSAdmin/CloseClientChannel/c1/token",
         "",
         {200, "", R"({"result":[false]})", true}},
        {"POST", "DSAdmin/BroadcastToChannel/c1", "", {200, "", R"({"result":[false]})", true}},
        {"GET",
         "DSAdmin/ConsumeClientChannel/c1",
         "",
         {500, "", R"({"error":"There is no channel c1 in this server"})", true}},
        {"GET",
         "DSAdmin/CreateServerClasses/%7B%22columns%22%3A%5B%5D%2C%22rows%22%3A%5B%5D%7D",
         "",
         {500, "",
          R"({"error":"This server does not change its server classes or methods on request"})",
          true}},
        {"GET",
         "DSAdmin/DropServerMethods/%5B%5D",
         "",
         {500, "",
          R"({"error":"Cannot convert \"[]\" to Table for parameter MethodReader of DSAdmin.DropServerMethods"})",
          true}},
    };
    for (const auto& c : cases) {
        expectAnswer(
            dispatcher.handle(request(c.method, std::string("/datasnap/rest/") + c.path, c.query)),
            c.expected, std::string(c.method) + " " + c.path);
    }
}

TEST_F(RestDispatcherTest, ATableArgumentTravelsInItsJsonForm) {
    RestRequest r = request("POST", "/datasnap/rest/DSAdmin/DropServerClasses");
    // The text 7 in an Integer column and a null cell are both accepted. The proof is the error
    // itself: it is the method's own refusal, reached only once the table has been bound.
    r.body = R"({"columns":[{"name":"ClassName","type":"Text"},{"name":"N","type":"Integer"}],)"
             R"("rows":[["TServerMethods1","7"],[null,3]]})";
    expectAnswer(
        dispatcher.handle(r),
        {500, "",
         R"({"error":"This server does not change its server classes or methods on request"})",
         true},
        "a table");
    // A cell that does not fit its column, a column type that does not exist, a row longer than
    // the columns, and no columns member at all: these fail in binding, so the message starts
    // differently from the refusal above.
    for (const char* body : {R"({"columns":[{"name":"N","type":"Integer"}],"rows":[["x"]]})",
                             R"({"columns":[{"name":"N","type":"Nothing"}],"rows":[]})",
                             R"({"columns":[],"rows":[[1]]})", R"({"rows":[]})"}) {
        r.body = body;
        const RestResponse response = dispatcher.handle(r);
        EXPECT_EQ(response.statusCode, 500) << body;
        EXPECT_TRUE(response.body.starts_with(R"({"error":"Cannot convert )")) << response.body;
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

    // The call has ended, but the session stays in the registry under its id, with what it took
    // from the request that made it: user, address, user agent as application name, and protocol
    // version.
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
    // Time passes before the ids are used, so an answer that reports the full duration shows a
    // restarted time-out and not an untouched one.
    advance(10 * kMinute);

    struct Case {
        const char* query;
        std::string pragma;
        std::string expectedSession;
    };
    // The query texts end at the equals sign; the loop adds the id. Where the header carries other
    // and the query id, the answer must name id. The quoted and the comma-separated headers show
    // that the id is picked out among other directives.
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
        // A row without a query stays without one; adding the id there would send it as a bare
        // parameter.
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
    // The same answer for a session that ran out, was closed, was ended with the rest or did not
    // exist, so a client cannot tell these apart.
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

    // The order gives each id one cause of its end. idle is the only session when the clock moves
    // 41 minutes; closed is made after that, and ended once closed is gone, so that endAll is what
    // ends it; live is made last and nothing ends it.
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
    // CloseSession with an ended id is refused as well and does not answer true. A blank or an
    // extra part on a live id makes it unknown. The last row names a class that does not exist:
    // the session is checked first, so the answer is 403 and not 500.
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
    // The name is matched without regard to case and what follows it is ignored. The verb makes no
    // difference in these rows: HEAD and DELETE close the session as GET does.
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

        // Without an id: the same answer, and no session is left behind.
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
                                   // The running request holds its session, so currentSession
                                   // still has an id after the registry has let go of it. Reading
                                   // the id after endAll, and not before, is what makes the check
                                   // count.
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
    // The answer reported an id, yet the registry is empty: finishing the call does not put the
    // session back.
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_EQ(get("/datasnap/rest/TServerMethods1/DamePeso", "sid=" + answer.session).statusCode,
              403);
}

TEST_F(RestDispatcherTest, ServesFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // No id is sent, so each call makes a session: 8 threads with 50 calls leave 400 answers and
    // 400 sessions. A lost insertion or a repeated id would lower the second count.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const RestResponse response = get("/datasnap/rest/TTest/CurrentSession");
                const auto pragma = header(response, "Pragma").value_or("");
                // dssession= is 10 characters long, so the id runs from there to the comma.
                const std::string id = pragma.substr(10, pragma.find(',') - 10);
                // Each answer's body is held against its own header; a current session shared
                // between threads would let one call report the id of another.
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
