// The program as its clients meet it: the real executable, headless, with a
// scale on a pseudo-terminal, asked over HTTPS by a real TLS client.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::HttpAnswer;
using test_support::kDamePeso;
using test_support::ProgramOptions;
using test_support::RunningProgram;
using test_support::sessionIdOf;
using test_support::writeFile;

// One program serves this whole suite, so its tests share one scale reading and one set of
// sessions. A test that sent another frame would break the later ones that expect 1250. Tests that
// need other settings build their own RunningProgram instead.
class RestApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        program_ = std::make_unique<RunningProgram>(
            ProgramOptions{.prepare = [](const std::filesystem::path& home) {
                // The constructor runs prepare after the installation is laid out and before the
                // process starts, so both files exist by the first request. They differ only in
                // place: one lies inside the home folder, the other beside it.
                writeFile(home / "visible.css", "VISIBLE");
                // Something outside the installation folder that no request may reach.
                writeFile(home.parent_path() / "secret.css", "SECRET");
            }});
        // weigh returns once DamePeso answers with this body, so no test has to wait for the frame
        // itself.
        program_->weigh("ST,GS,+0001250kg\r\n", R"({"result":[1250]})");
    }
    static void TearDownTestSuite() { program_.reset(); }
    static std::unique_ptr<RunningProgram> program_;
};
std::unique_ptr<RunningProgram> RestApi::program_;

// One frame is read in three ways. With the default tare of 0.00, "+0001250kg" gives 1250 as a
// JSON number from DamePeso, "1250" as a string from DamePesoS, and "kg" from DameUnidad.
TEST_F(RestApi, TheNetWeightAndUnitOfTheLastFrame) {
    const struct {
        std::string method, expectedBody;
    } cases[] = {
        {"DamePeso", R"({"result":[1250]})"},
        {"DamePesoS", R"({"result":["1250"]})"},
        {"DameUnidad", R"({"result":["kg"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const HttpAnswer answer = program_->get("/datasnap/rest/TServerMethods1/" + c.method);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.expectedBody);
        EXPECT_EQ(answer.headers.value("Content-Type"), "text/html; charset=UTF-8");
        // The expiry figure counts down, so either the full 1200000 or a value starting with
        // 11999, such as 1199987, is accepted. The second form uses find because the digits after
        // the prefix vary.
        EXPECT_TRUE(answer.headers.value("Pragma").ends_with(",dssessionexpires=1200000") ||
                    answer.headers.value("Pragma").find(",dssessionexpires=11999") !=
                        std::string::npos)
            << answer.headers.value("Pragma");
    }
}

// The tare comes from the settings, so each value needs its own program. With 250, the frame 1250
// gives 1000 and 260 gives 10. With 2000, 1250 would give -750 and is served as 0.
TEST(RestApiTare, TheTareIsTakenOffAndANetBelowZeroIsServedAsZero) {
    {
        RunningProgram program({.settings = {{"Tara", "250"}}});
        program.weigh("ST,GS,+0001250kg\r\n", R"({"result":[1000]})");
        EXPECT_EQ(program.get("/datasnap/rest/TServerMethods1/DamePesoS").body,
                  R"({"result":["1000"]})");
        program.weigh("ST,GS,+0000260kg\r\n", R"({"result":[10]})");
    }
    RunningProgram program({.settings = {{"Tara", "2000"}}});
    program.weigh("ST,GS,+0001250kg\r\n", R"({"result":[0]})");
    // A clamped weight has its own text form: DamePeso gives the number 0, but DamePesoS gives
    // "0.00" with decimals, unlike the plain "1000" above.
    EXPECT_EQ(program.get("/datasnap/rest/TServerMethods1/DamePesoS").body,
              R"({"result":["0.00"]})");
}

struct WireCase {
    const char* name;
    std::string method, target;
    int status;
    std::string reason;
    std::string body;
    bool pragma;
};

// What only the wire shows: the status line's reason phrase (the usual
// ones and the REST layer's own), the Pragma and cross-origin headers, and
// the path reaching the REST layer undecoded. The grammar, verbs and error
// texts themselves are the dispatcher tests' tables.
TEST_F(RestApi, EdgeCasesAnswerWithTheirStatusReasonBodyAndHeaders) {
    // This tail holds the closing quote and brace of the JSON, so a case supplies just the opening
    // and the method name.
    const std::string notFound = " method not found in the server method list\"}";
    // In the POST case the prefix "update" joins the method name, and the error names
    // updateDamePeso. In the escaped case %73 stands for "s": decoding it would yield a valid
    // path, so the 404 that echoes the raw target shows that it was matched as sent. The double
    // space in the 501 text is part of the expected string.
    const WireCase cases[] = {
        {"any letter case", "GET", "/DATASNAP/REST/tservermethods1/DAMEPESO", 200, "OK",
         R"({"result":[1250]})", true},
        {"quoted name with PUT", "PUT", "/datasnap/rest/TServerMethods1/%22DamePeso%22", 201,
         "Created", R"({"result":[1250]})", true},
        {"POST prefix", "POST", kDamePeso, 500, "Internal Server Error",
         R"({"error":"TServerMethods1.updateDamePeso)" + notFound, true},
        {"escaped context", "GET", "/data%73nap/rest/TServerMethods1/DamePeso", 404,
         "Expected datasnap context in request /data%73nap/rest/TServerMethods1/DamePeso", "",
         false},
        {"context alone", "GET", "/datasnap", 501, "Not Implemented",
         "Specified protocol in request  is not supported. Current supported protocols are: rest, "
         "json, tunnel",
         false},
        {"unknown session", "GET", kDamePeso + "?sid=1.2.3", 403, "Session has expired",
         R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})",
         false},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // ask adds a Content-Length of 0 for PUT and POST, so those cases are complete requests
        // with an empty body.
        const HttpAnswer answer = program_->ask(c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.headers.contains("Pragma"), c.pragma) << answer.headers.value("Pragma");
        EXPECT_EQ(answer.headers.value("Access-Control-Allow-Origin"), "*");
    }
}

TEST_F(RestApi, ASessionIsKeptUntilItIsClosed) {
    const std::string id = sessionIdOf(program_->get(kDamePeso));
    ASSERT_FALSE(id.empty());
    // Presented in the Pragma header or the query (the query wins), it is the same session.
    EXPECT_EQ(sessionIdOf(program_->get(kDamePeso, "Pragma: dssession=" + id + "\r\n")), id);
    EXPECT_EQ(sessionIdOf(program_->get(kDamePeso + "?SESSIONID=" + id)), id);
    EXPECT_EQ(sessionIdOf(program_->get(kDamePeso + "?sid=" + id, "Pragma: dssession=9.9.9\r\n")),
              id);

    // Closing comes last because the id is useless afterwards. This answer carries its JSON in the
    // reason phrase and leaves the body empty, hence the unusual pair of checks.
    const HttpAnswer closing = program_->get("/datasnap/rest/CloseSession/?sid=" + id);
    EXPECT_EQ(closing.status, 200);
    EXPECT_EQ(closing.reason, R"({"result":[true]})");
    EXPECT_EQ(closing.body, "");
    EXPECT_FALSE(closing.headers.contains("Pragma"));
    // A closed id is refused with the same status as one that never existed.
    EXPECT_EQ(program_->get(kDamePeso + "?sid=" + id).status, 403);
}

// With "Sesiones Maximas" at its least, a hundred calls without a session
// id end the oldest session of their address: its client is refused as if
// it had expired, and carries on with a new session.
TEST(RestApiSessionBound, AClientWhoseSessionWasEndedAtTheBoundIsRefused) {
    const RunningProgram program({.settings = {{"Sesiones Maximas", "100"}}});
    const std::string id = sessionIdOf(program.get(kDamePeso));
    ASSERT_FALSE(id.empty());
    // Counting starts at 1 because the call above already opened a session: 1 + 99 makes 100,
    // which reaches the bound without passing it.
    for (int i = 1; i < 100; ++i) {
        ASSERT_EQ(program.get(kDamePeso).status, 200) << i;
    }
    // At the bound the first session still works. This call presents its id, so it adds no session
    // to the count.
    EXPECT_EQ(program.get(kDamePeso, "Pragma: dssession=" + id + "\r\n").status, 200);
    // A hundred more calls suffice whether age is counted from opening or from last use. If the
    // call above made this session the newest, the other 99 would go first and this one on the
    // hundredth call.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(program.get(kDamePeso).status, 200) << i;
    }
    const HttpAnswer refused = program.get(kDamePeso, "Pragma: dssession=" + id + "\r\n");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.reason, "Session has expired");
    EXPECT_EQ(
        refused.body,
        R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})");
    EXPECT_FALSE(refused.headers.contains("Pragma"));
    // The client recovers by calling without its old id, which opens a fresh session.
    const std::string next = sessionIdOf(program.get(kDamePeso));
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, id);
}

// A missing style sheet gets a plain 404, whereas an unknown path or a file in the template folder
// is redirected to the start page.
TEST_F(RestApi, PagesScriptsAndStaticFiles) {
    // Empty fields are not treated alike: an empty contentType skips that check, while an empty
    // location or bodyHolds is itself the expected value.
    const struct {
        const char* name;
        std::string target;
        int status;
        // bodyHolds: a text the body contains; empty: the body is empty.
        std::string contentType, location, bodyHolds;
    } cases[] = {
        {"start page", "/", 200, "text/html; charset=UTF-8", "", "/js/serverfunctions.js"},
        {"start page by name", "/reversestring", 200, "text/html; charset=UTF-8", "",
         "ServerFunctionInvoker"},
        // The invoker page lists the classes in the browser, from the client proxy it loads.
        {"invoker page from loopback", "/ServerFunctionInvoker", 200, "text/html; charset=UTF-8",
         "", "/js/serverfunctions.js"},
        {"client proxy", "/js/serverfunctions.js", 200, "text/javascript", "", "JSProxyClassList"},
        {"static file", "/visible.css", 200, "text/css", "", "VISIBLE"},
        {"missing style sheet", "/missing.css", 404, "", "", ""},
        {"template folder", "/templates/reversestring.html", 302, "", "/", ""},
        {"unknown path", "/no/such/thing", 302, "", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = program_->get(c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers.value("Access-Control-Allow-Origin"), "*");
        if (!c.contentType.empty()) {
            // Only the start is compared, so a charset after "text/css" or "text/javascript" does
            // not fail the case.
            EXPECT_TRUE(answer.headers.value("Content-Type").starts_with(c.contentType))
                << answer.headers.value("Content-Type");
        }
        EXPECT_EQ(answer.headers.value("Location"), c.location);
        if (c.bodyHolds.empty()) {
            EXPECT_EQ(answer.body, "");
        } else {
            EXPECT_NE(answer.body.find(c.bodyHolds), std::string::npos) << answer.body;
        }
    }
}

TEST_F(RestApi, NoTargetReachesAFileOutsideTheInstallationFolder) {
    // There is something to reach, one folder up.
    ASSERT_TRUE(std::filesystem::exists(program_->folder() / "secret.css"));
    // The targets climb out of the folder in plain dots, in escapes (%2e is a dot, %2f a slash),
    // in double escapes (%252e decodes first to %2e), after a zero byte, in absolute form and
    // behind a doubled slash.
    const std::string targets[] = {
        "/../secret.css",
        "/%2e%2e/secret.css",
        "/%2E%2E/secret.css",
        "/%252e%252e/secret.css",
        "/js/../../secret.css",
        "/js/%2e%2e/%2e%2e/secret.css",
        "/visible.css%00/../../secret.css",
        "/%00/../secret.css",
        "https://localhost/../secret.css",
        "/..%2fsecret.css",
        "/js/..%2f..%2fsecret.css",
        "//../secret.css",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // A HEAD answer has no body to search, so for that method the status check carries the
        // weight. Any status but 200 passes, because the kind of refusal may differ between
        // targets.
        for (const char* method : {"GET", "HEAD"}) {
            const HttpAnswer answer = program_->ask(method, target);
            EXPECT_NE(answer.status, 200) << method;
            EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << method;
            EXPECT_EQ(answer.headers.value("Access-Control-Allow-Origin"), "*") << method;
        }
    }
}

}  // namespace
}  // namespace velmora
