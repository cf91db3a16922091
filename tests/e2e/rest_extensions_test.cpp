// Converters, result-cache mode, the cache service and the built-in classes
// as clients meet them: through the real executable over HTTPS.
#include <gtest/gtest.h>

#include <memory>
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
// Naming application/rest here is what selects result-cache mode. The string ends in a line break
// because ask pastes headers into the request unchanged.
const std::string kResultCacheAccept = "Accept: application/json, application/rest\r\n";

// The suite shares one program started with default settings, so the zero tare leaves the frame's
// 10345 as the net weight. Calls that present no id open their own sessions, which keeps a result
// cached by one test out of reach of the others.
class RestExtensions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        program_ = std::make_unique<RunningProgram>();
        program_->weigh("ST,GS,+0010345kg\r\n", R"({"result":[10345]})");
    }
    static void TearDownTestSuite() { program_.reset(); }
    static std::unique_ptr<RunningProgram> program_;
};
std::unique_ptr<RunningProgram> RestExtensions::program_;

// What only the wire shows: the REST layer's reason phrases and content
// types as the listener writes them, and the real program's classes. What
// each converter and built-in method answers is the dispatcher tests' tables.
TEST_F(RestExtensions, AnswerEveryCaseOnTheWire) {
    const std::string conflict =
        "Query parameters are conflicting. This is usually due to references on the same output "
        "parameter";
    // All fields are compared exactly, so an empty body or contentType means that the answer must
    // have none.
    struct Case {
        const char* name;
        std::string method, target, headers;
        int status;
        std::string reason, body, contentType;
        bool pragma;
    };
    const std::string html = "text/html; charset=UTF-8";
    // In result-cache mode a plain number such as 10345 still comes inline and just the content
    // type changes. A table is replaced by a reference, as the last test shows.
    const Case cases[] = {
        {"field alone", "GET", kDamePesoS + "?c=2", "", 409, conflict, "", "", false},
        {"malformed positions", "GET", kDamePesoS + "?ss1-.c=2", "", 500, "Internal Server Error",
         "", "", false},
        {"result-cache mode", "GET", "/datasnap/rest/TServerMethods1/DamePeso", kResultCacheAccept,
         200, "OK", R"({"result":[10345]})", "application/rest", true},
        {"list classes", "GET", "/datasnap/rest/DSAdmin/ListClasses", "", 200, "OK",
         R"({"result":[["TServerMethods1","TLecturaBascula","TDiarioPesadas","TFormatos","DSAdmin",)"
         R"("DSMetadata"]]})",
         html, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = program_->ask(c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.reason, c.reason);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.headers.value("Content-Type"), c.contentType);
        EXPECT_EQ(answer.headers.contains("Pragma"), c.pragma);
    }
}

TEST_F(RestExtensions, ATableComesBackWholeWithEveryMethod) {
    // The row count is checked against a second built-in method that lists the same procedures, so
    // the test needs no fixed total when methods are added.
    const auto table = nlohmann::json::parse(program_->get(kServerMethods).body)["result"][0];
    const auto procedures = nlohmann::json::parse(
        program_->get("/datasnap/rest/DSMetadata/GetProcedures").body)["result"][0];
    ASSERT_GT(table["rows"].size(), 3u);
    EXPECT_EQ(table["rows"].size(), procedures["rows"].size());
    // Column 0 holds the full method name, column 1 its class and column 3 a type. Checking the
    // first row and the class of the last one shows that the table runs through to DSMetadata, the
    // final class in the ListClasses answer.
    EXPECT_EQ(table["rows"][0][0], "TServerMethods1.DamePeso");
    EXPECT_EQ(table["rows"][0][3], "Double");
    EXPECT_EQ(table["rows"].back()[1], "DSMetadata");
}

// The first call keeps a table under its session. The test then reads it as the owner, tries other
// sessions, and deletes it last, since the earlier steps need it in place.
TEST_F(RestExtensions, AKeptTableIsReadAndDeletedByItsSessionOnly) {
    const HttpAnswer kept = program_->get(kServerMethods, kResultCacheAccept);
    ASSERT_EQ(kept.status, 200);
    EXPECT_EQ(kept.headers.value("Content-Type"), "application/rest");
    const auto envelope = nlohmann::json::parse(kept.body);
    // The result is a path in place of the table: with a cacheId of 7 it would be "7/0/0".
    const std::string place = envelope["result"][0];
    const std::string item = std::to_string(envelope["cacheId"].get<int>());
    EXPECT_EQ(place, item + "/0/0");
    EXPECT_EQ(envelope["cmdIndex"], 0);
    const std::string sid = sessionIdOf(kept);
    ASSERT_FALSE(sid.empty());

    const std::string cached = "/datasnap/cache/" + place;
    const HttpAnswer read = program_->get(cached + "?sid=" + sid);
    EXPECT_EQ(read.status, 200);
    // The cached copy must match a fresh call made without the cache header.
    EXPECT_EQ(read.body, program_->get(kServerMethods).body);

    // This call serves to obtain a second valid session. It clears resources, yet the owner's
    // table must survive it, as the later delete proves by succeeding.
    const std::string other = sessionIdOf(program_->get("/datasnap/rest/DSAdmin/ClearResources"));
    ASSERT_FALSE(other.empty());
    // The two statuses separate two refusals: 404 for a live session that does not own the item,
    // 403 for an unknown id or none.
    EXPECT_EQ(program_->get(cached + "?sid=" + other).status, 404);
    EXPECT_EQ(program_->ask("DELETE", "/datasnap/cache/" + item + "?sid=" + other).status, 404);
    EXPECT_EQ(program_->get(cached + "?sid=1.2.3").status, 403);
    EXPECT_EQ(program_->get(cached).status, 403);

    const HttpAnswer deleted =
        program_->ask("DELETE", "/datasnap/cache/" + item, "Pragma: dssession=" + sid + "\r\n");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"result":[true]})");
    // A 404 and not a 403 shows that the item is gone while its session lives on.
    EXPECT_EQ(program_->get(cached + "?sid=" + sid).status, 404);
}

}  // namespace
}  // namespace velmora
