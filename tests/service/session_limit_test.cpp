#include "service/session_limit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/generales.h"
#include "common/settings_store.h"
#include "service/session_registry.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

// A settings file and a log of their own, as the program has at start-up.
class SesionesMaximas : public ::testing::Test {
  protected:
    SesionesMaximas() {
        RutaRegistro = kSettingsKeyPath;
        setProcessPaths({dir_.path(), dir_ / "registry.json"});
    }
    ~SesionesMaximas() override { setProcessPaths({}); }

    void store(const std::string& text) {
        SettingsStore(dir_ / "registry.json").write(RutaRegistro, "Sesiones Maximas", text);
    }
    std::string log() const { return test_support::readFile(dir_ / "BitacoraSync.txt"); }

    test_support::TempDir dir_;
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
    for (const auto& c : cases) {
        SCOPED_TRACE('"' + c.text + '"');
        store(c.text);
        const std::string before = log();
        EXPECT_EQ(leeSesionesMaximas(), c.limit);
        const std::string line =
            "Sesiones Maximas no válidas: \"" + c.text + "\"; se usan 20000\r\n";
        const std::string written = log().substr(before.size());
        EXPECT_EQ(written.ends_with(line), c.logged) << written;
        EXPECT_EQ(written.empty(), !c.logged) << written;
    }
}

TEST_F(SesionesMaximas, AValueThatIsNotTextIsReportedAndTheDefaultApplies) {
    store("500");
    const auto file = dir_ / "registry.json";
    auto settings = nlohmann::json::parse(test_support::readFile(file));
    for (auto& [key, values] : settings.items()) {
        values["Sesiones Maximas"] = 500;
    }
    test_support::writeFile(file, settings.dump());
    EXPECT_EQ(leeSesionesMaximas(), kDefaultMaxSessions);
    EXPECT_NE(log().find("Ocurrió un error: Invalid data type for 'Sesiones Maximas' "
                         "(ERegistryException)"),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace velmora
