// Converters, result-cache mode, the cache service and the built-in classes
// as clients meet them: through the real executable over HTTPS.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/running_program.h"

namespace velmora {
namespace {

using test_support::HttpAnswer;
using test_support::RunningProgram;
using test_support::sessionIdOf;

const std::string kDamePesoS = "/datasnap/rest/TServerMethods1/DamePesoS";
const std::string kServerMethods = "/datasnap/rest/DSAdmin/GetServerMethods";
const std::string kResultCacheAccept = "Accept: application/json, application/rest\r\n";

class RestExtensions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        program_ = new RunningProgram();
        program_->weigh("ST,GS,+0010345kg\r\n", R"({"result":[10345]})");
    }
    static void TearDownTestSuite() {
        delete program_;
        program_ = nullptr;
    }
    static RunningProgram* program_;
};
RunningProgram* RestExtensions::program_ = nullptr;

std::string expectedPlatform() {
    return "linux" + std::to_string(sizeof(void*) * 8);
}

TEST_F(RestExtensions, AnswerEveryCaseOnTheWire) {
    const std::string conflict =
        "Query parameters are conflicting. This is usually due to references on the same output "
        "parameter";
    struct Case {
        const char* name;
        std::string method, target, headers;
        int status;
        std::string reason, body, contentType;
        bool pragma;
    };
    const std::string html = "text/html; charset=UTF-8";
    const Case cases[] = {
        {"field alone", "GET", kDamePesoS + "?c=2", "", 409, conflict, "", "", false},
        {"ss.c", "GET", kDamePesoS + "?ss.c=2", "", 200, "", R"({"result":["10"]})", html, true},
        {"t on a text", "GET", kDamePesoS + "?t.c=1", "", 500, "",
         R"x("The output parameter (0) cannot be converted by the selected converter (t)")x", html,
         true},
        {"r without a count", "GET", kDamePesoS + "?ss.r=5", "", 409,
         "Query parameter ss.r (5) is not accepted as a valid converter. The converter type might "
         "not be registered yet hence the request is rejected",
         "", "", false},
        {"malformed positions", "GET", kDamePesoS + "?ss1-.c=2", "", 500, "", "", "", false},
        {"count not an integer", "GET", kDamePesoS + "?ss.c=two", "", 500, "", "", "", false},
        {"result-cache mode", "GET", "/datasnap/rest/TServerMethods1/DamePeso", kResultCacheAccept,
         200, "", R"({"result":[10345]})", "application/rest", true},
        {"list classes", "GET", "/datasnap/rest/DSAdmin/ListClasses", "", 200, "",
         R"({"result":[["TServerMethods1","TLecturaBascula","DSAdmin","DSMetadata"]]})", html,
         true},
        {"describe DamePeso", "GET",
         "/datasnap/rest/DSAdmin/DescribeMethod/TServerMethods1.DamePeso", "", 200, "",
         R"({"result":[{"className":"TServerMethods1","methodName":"DamePeso",)"
         R"("name":"TServerMethods1.DamePeso","parameters":[],"resultType":"Double"}]})",
         html, true},
        {"platform with POST", "POST", "/datasnap/rest/DSAdmin/GetPlatformName", "", 200, "",
         R"({"result":[")" + expectedPlatform() + R"("]})", html, true},
        {"platform with PUT", "PUT", "/datasnap/rest/DSAdmin/GetPlatformName", "", 201, "",
         R"({"result":[")" + expectedPlatform() + R"("]})", html, true},
        {"platform with DELETE", "DELETE", "/datasnap/rest/DSAdmin/GetPlatformName", "", 200, "",
         R"({"result":[")" + expectedPlatform() + R"("]})", html, true},
        {"server name", "GET", "/datasnap/rest/DSMetadata/GetDSServerName", "", 200, "",
         R"({"result":["DSServer1"]})", html, true},
        {"a table trimmed", "GET", kServerMethods + "?t.o=1&t.c=2", "", 200, "",
         R"({"result":[{"columns":[{"name":"MethodAlias","type":"Text"},)"
         R"({"name":"ClassName","type":"Text"},{"name":"MethodName","type":"Text"},)"
         R"({"name":"ResultType","type":"Text"}],"rows":[)"
         R"(["TServerMethods1.DamePesoS","TServerMethods1","DamePesoS","Text"],)"
         R"(["TServerMethods1.DameUnidad","TServerMethods1","DameUnidad","Text"]]}]})",
         html, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = program_->ask(c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status);
        if (!c.reason.empty()) {
            EXPECT_EQ(answer.reason, c.reason);
        }
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.headers.value("Content-Type"), c.contentType);
        EXPECT_EQ(answer.headers.contains("Pragma"), c.pragma);
    }
}

TEST_F(RestExtensions, ATableComesBackWholeWithEveryMethod) {
    const auto table = nlohmann::json::parse(program_->get(kServerMethods).body)["result"][0];
    const auto procedures = nlohmann::json::parse(
        program_->get("/datasnap/rest/DSMetadata/GetProcedures").body)["result"][0];
    ASSERT_GT(table["rows"].size(), 3u);
    EXPECT_EQ(table["rows"].size(), procedures["rows"].size());
    EXPECT_EQ(table["rows"][0][0], "TServerMethods1.DamePeso");
    EXPECT_EQ(table["rows"][0][3], "Double");
    EXPECT_EQ(table["rows"].back()[1], "DSMetadata");
}

TEST_F(RestExtensions, AKeptTableIsReadAndDeletedByItsSessionOnly) {
    const HttpAnswer kept = program_->get(kServerMethods, kResultCacheAccept);
    ASSERT_EQ(kept.status, 200);
    EXPECT_EQ(kept.headers.value("Content-Type"), "application/rest");
    const auto envelope = nlohmann::json::parse(kept.body);
    const std::string place = envelope["result"][0];
    const std::string item = std::to_string(envelope["cacheId"].get<int>());
    EXPECT_EQ(place, item + "/0/0");
    EXPECT_EQ(envelope["cmdIndex"], 0);
    const std::string sid = sessionIdOf(kept);
    ASSERT_FALSE(sid.empty());

    const std::string cached = "/datasnap/cache/" + place;
    const HttpAnswer read = program_->get(cached + "?sid=" + sid);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, program_->get(kServerMethods).body);

    const std::string other = sessionIdOf(program_->get("/datasnap/rest/DSAdmin/ClearResources"));
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(program_->get(cached + "?sid=" + other).status, 404);
    EXPECT_EQ(program_->ask("DELETE", "/datasnap/cache/" + item + "?sid=" + other).status, 404);
    EXPECT_EQ(program_->get(cached + "?sid=1.2.3").status, 403);
    EXPECT_EQ(program_->get(cached).status, 403);

    const HttpAnswer deleted =
        program_->ask("DELETE", "/datasnap/cache/" + item, "Pragma: dssession=" + sid + "\r\n");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"result":[true]})");
    EXPECT_EQ(program_->get(cached + "?sid=" + sid).status, 404);
}

}  // namespace
}  // namespace velmora
