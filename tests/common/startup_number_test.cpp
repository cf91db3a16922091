/*
 * Checks how a whole number is read from the settings at start-up, with a default to fall back on.
 * Each case stores a text, reads it through leeNumeroDeInicio and compares both the number
 * returned and the lines the log gained. Bad input does not stop the start: the default applies
 * and one line says why. An empty setting takes the default silently.
 */
#include "common/startup_number.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/generales.h"
#include "common/settings_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

// A setting with a unit and the widest range of the program's start-up
// numbers, and one whose range takes in negative values.
constexpr StartupNumber kPlazo{"Plazo Prueba", 1, 1000000, 20000, "no válido", " ms"};
// The fields in order are the name, the lowest and highest value, the default, the words after the
// name in the log line and the unit after the default. The unit brings its own blank, so an empty
// one leaves the line ending in "se usan 7".
constexpr StartupNumber kDesfase{"Desfase Prueba", -50, 50, 7, "no válida", ""};

// A settings file and a log of their own, as the program has at start-up.
class LeeNumeroDeInicio : public ::testing::Test {
  protected:
    std::filesystem::path settingsFile() const { return capture_.folder() / "registry.json"; }
    void store(const StartupNumber& setting, const std::string& text) {
        SettingsStore(settingsFile()).write(RutaRegistro, setting.key, text);
    }

    // The lines logged since `before` of them were there: exactly `line`, or
    // none when it is empty.
    void expectLogGained(std::size_t before, const std::string& line) const {
        // Compares only the lines from position `before` on, so the count has to be taken from
        // this same log, which only grows.
        const std::vector<std::string> texts = capture_.texts();
        const std::vector<std::string> gained(texts.begin() + before, texts.end());
        EXPECT_EQ(gained, line.empty() ? std::vector<std::string>{} : std::vector{line});
    }

    test_support::LogCapture capture_;
};

TEST_F(LeeNumeroDeInicio, AUsableValueIsTakenAndAnyOtherGivesTheDefaultAndALogLine) {
    // Both ends of a range are valid. 9223372036854775808 is one more than 64 signed bits hold.
    // 18446744073709551617 is 2^64 + 1: wrapped to 64 bits it would be 1, a value in range, so
    // overflow has to be noticed while reading the digits.
    const struct {
        const StartupNumber& setting;
        std::string text;
        std::int64_t value;
        const char* line;  // what the log gains; "" for nothing
    } cases[] = {
        {kPlazo, "250", 250, ""},
        {kPlazo, "1", 1, ""},
        {kPlazo, "1000000", 1000000, ""},
        {kPlazo, "+250", 250, ""},
        {kPlazo, "", 20000, ""},
        {kPlazo, "0", 20000, "Plazo Prueba no válido: \"0\"; se usan 20000 ms"},
        {kPlazo, "1000001", 20000, "Plazo Prueba no válido: \"1000001\"; se usan 20000 ms"},
        {kPlazo, "250 ", 20000, "Plazo Prueba no válido: \"250 \"; se usan 20000 ms"},
        {kPlazo, " 250", 20000, "Plazo Prueba no válido: \" 250\"; se usan 20000 ms"},
        {kPlazo, "250ms", 20000, "Plazo Prueba no válido: \"250ms\"; se usan 20000 ms"},
        {kPlazo, "2e3", 20000, "Plazo Prueba no válido: \"2e3\"; se usan 20000 ms"},
        {kPlazo, "++250", 20000, "Plazo Prueba no válido: \"++250\"; se usan 20000 ms"},
        {kPlazo, "+", 20000, "Plazo Prueba no válido: \"+\"; se usan 20000 ms"},
        {kPlazo, "9223372036854775808", 20000,
         "Plazo Prueba no válido: \"9223372036854775808\"; se usan 20000 ms"},
        {kPlazo, "18446744073709551617", 20000,
         "Plazo Prueba no válido: \"18446744073709551617\"; se usan 20000 ms"},
        {kDesfase, "-50", -50, ""},
        {kDesfase, "50", 50, ""},
        {kDesfase, "-51", 7, "Desfase Prueba no válida: \"-51\"; se usan 7"},
        {kDesfase, "51", 7, "Desfase Prueba no válida: \"51\"; se usan 7"},
        {kDesfase, "+-5", 7, "Desfase Prueba no válida: \"+-5\"; se usan 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting.key) + " \"" + c.text + '"');
        store(c.setting, c.text);
        // Counted right before the call, since the rows share one log and earlier ones have left
        // lines in it.
        const std::size_t before = capture_.texts().size();
        EXPECT_EQ(leeNumeroDeInicio(c.setting), c.value);
        expectLogGained(before, c.line);
    }
}

TEST_F(LeeNumeroDeInicio, AValueThatIsNotTextIsReportedAndTheDefaultApplies) {
    // Storing a text first creates the file and its section; the loop below then swaps the value
    // in place for a JSON number without having to know the section's name.
    store(kPlazo, "500");
    const auto file = settingsFile();
    auto settings = nlohmann::json::parse(test_support::readFile(file));
    for (auto& [key, values] : settings.items()) {
        values[kPlazo.key] = 500;
    }
    test_support::writeFile(file, settings.dump());
    const std::size_t before = capture_.texts().size();
    // 500 would be in range, so the default comes from the type alone. The store's error is caught
    // and logged in the general error form, not in the setting's own words.
    EXPECT_EQ(leeNumeroDeInicio(kPlazo), 20000);
    expectLogGained(before,
                    "Ocurrió un error: Invalid data type for 'Plazo Prueba' (ERegistryException)");
}

}  // namespace
}  // namespace velmora
