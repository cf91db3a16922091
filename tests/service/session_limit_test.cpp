/*
 * Checks which stored texts are accepted as the session limit, and when the default and a log line
 * take their place. Each test stores a value, notes how many lines the log holds, calls
 * leeSesionesMaximas(), then compares the returned limit and the lines added since. The count is
 * taken between the write and the call, so only what the call logs is compared.
 */
#include "service/session_limit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/generales.h"
#include "common/settings_store.h"
#include "service/session_registry.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

// A settings file and a log of their own, as the program has at start-up.
class SesionesMaximas : public ::testing::Test {
  protected:
    std::filesystem::path settingsFile() const { return capture_.folder() / "registry.json"; }
    void store(const std::string& text) {
        SettingsStore(settingsFile()).write(RutaRegistro, "Sesiones Maximas", text);
    }
    // The lines logged after the first `before`.
    std::vector<std::string> loggedSince(std::size_t before) const {
        // Both iterators must come from one vector, hence the named copy; `before` must not exceed
        // its size.
        const std::vector<std::string> texts = capture_.texts();
        return {texts.begin() + before, texts.end()};
    }

    test_support::LogCapture capture_;
};

TEST_F(SesionesMaximas, AUsableValueIsTakenAndAnyOtherGivesTheDefaultAndALogLine) {
    const struct {
        std::string text;
        std::size_t limit;
        bool logged;  // an unusable value is logged; an absent one is not
    } cases[] = {
        {"100", 100, false},
        {"1000000", 1000000, false},
        {"+250", 250, false},
        {"", kDefaultMaxSessions, false},
        {"99", kDefaultMaxSessions, true},
        {"1000001", kDefaultMaxSessions, true},
        {"0", kDefaultMaxSessions, true},
        {"-500", kDefaultMaxSessions, true},
        {"abc", kDefaultMaxSessions, true},
        {"500 ", kDefaultMaxSessions, true},
        {"5e4", kDefaultMaxSessions, true},
        {"++500", kDefaultMaxSessions, true},
        {"18446744073709551617", kDefaultMaxSessions, true},
    };
    // The cases share one fixture, so the log grows from case to case and `before` is taken anew
    // each time.
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        store(c.text);
        const std::size_t before = capture_.texts().size();
        EXPECT_EQ(leeSesionesMaximas(), c.limit);
        const std::string line = "Sesiones Maximas no válidas: \"" + c.text + "\"; se usan 20000";
        // Whole lists are compared, so a second line or an unexpected one fails too.
        EXPECT_EQ(loggedSince(before), c.logged ? std::vector{line} : std::vector<std::string>{});
    }
}

TEST_F(SesionesMaximas, AValueThatIsNotTextIsReportedAndTheDefaultApplies) {
    store("500");
    const auto file = settingsFile();
    auto settings = nlohmann::json::parse(test_support::readFile(file));
    // Setting the value in each top-level section spares the test from knowing the key the store
    // uses.
    for (auto& [key, values] : settings.items()) {
        // As a number, 500 is within the accepted range, so only its type can cause the default.
        values["Sesiones Maximas"] = 500;
    }
    test_support::writeFile(file, settings.dump());
    const std::size_t before = capture_.texts().size();
    EXPECT_EQ(leeSesionesMaximas(), kDefaultMaxSessions);
    EXPECT_EQ(
        loggedSince(before),
        std::vector<std::string>{
            "Ocurrió un error: Invalid data type for 'Sesiones Maximas' (ERegistryException)"});
}

}  // namespace
}  // namespace velmora
