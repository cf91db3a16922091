/*
 * Exercises the log writer, its timestamp, the error reporter and the text replacer. Two fixtures
 * stack: the first fixes zone and locale so that expected dates are constant, the second also
 * points the process paths and the settings key into a temporary folder. The tests then call the
 * functions and read the log file and the stored last error back from disk. Zone, locale, paths
 * and key are shared by the whole process, so they have to be set before anything is logged.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <vector>

#include "common/event_log.h"
#include "common/generales.h"
#include "common/settings_store.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::readFile;
using test_support::TempDir;

class LocaleAndZone : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    }
    // The locale belongs to the process, so a switch to Spanish made in a test would otherwise
    // reach the tests after it.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    static std::chrono::system_clock::time_point at(int year, int month, int day, int h, int m,
                                                    int s, int ms) {
        // tm counts years from 1900 and months from 0, so December 2026 is held as 126 and 11.
        // timegm reads the fields as UTC, which agrees with the TZ set in SetUp.
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        return std::chrono::system_clock::from_time_t(::timegm(&t)) + std::chrono::milliseconds(ms);
    }
};

TEST_F(LocaleAndZone, TimestampUsesTheLocaleFormatsAndDropsTheTimeAtMidnight) {
    EXPECT_EQ(logTimestamp(at(2026, 12, 16, 15, 4, 5, 0)), "12/16/26 15:04:05");
    EXPECT_EQ(logTimestamp(at(2026, 12, 16, 0, 0, 0, 0)), "12/16/26");
    // One millisecond past midnight already brings the time back, though it prints as zeros; only
    // the exact instant of midnight drops it.
    EXPECT_EQ(logTimestamp(at(2026, 12, 16, 0, 0, 0, 1)), "12/16/26 00:00:00");
    if (std::setlocale(LC_ALL, "es_ES.UTF-8") != nullptr) {
        EXPECT_EQ(logTimestamp(at(2026, 12, 16, 15, 4, 5, 0)), "16/12/26 15:04:05");
    } else {
        // Skipping comes last, so the checks in the C locale have run even where the Spanish one
        // is missing.
        GTEST_SKIP() << "es_ES.UTF-8 is not generated on this machine";
    }
}

class BitacoraTest : public LocaleAndZone {
  protected:
    void SetUp() override {
        LocaleAndZone::SetUp();
        // The base class goes first, then the install folder, which receives the log, and the
        // settings file, which receives the last error.
        setProcessPaths({dir_.path(), dir_ / "registry.json"});
        RutaRegistro = kSettingsKeyPath;
    }
    std::filesystem::path logFile() const { return dir_ / "BitacoraSync.txt"; }
    TempDir dir_;
};

TEST_F(BitacoraTest, AppendsCrlfLinesWithTwoBlanksAndCopiesTheLastIntoUltimoError) {
    Bitacora("primera línea");
    Bitacora("");
    Bitacora("Ocurrió un error: x (EComPort)");
    const std::string log = readFile(logFile());
    // timestamp, blank, empty gRemoteAddr, blank, text, CR LF
    const std::regex line(R"((\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)?)  (.*))");
    std::vector<std::string> texts;
    // Cuts the log at each CR LF. A tail without one would not be collected, which is why the
    // ending is checked separately below.
    for (size_t from = 0, end; (end = log.find("\r\n", from)) != std::string::npos;
         from = end + 2) {
        std::smatch match;
        const std::string one = log.substr(from, end - from);
        ASSERT_TRUE(std::regex_match(one, match, line)) << one;
        // Groups 1 and 2 are the timestamp and its time, optional because a line logged exactly at
        // midnight has none; group 3 is the text.
        texts.push_back(match[3]);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"primera línea", "", "Ocurrió un error: x (EComPort)"}));
    EXPECT_TRUE(log.ends_with("\r\n"));

    // The blank at the end belongs to the value's name. The stored text is the whole log line,
    // timestamp included, without its CR LF.
    const std::string last =
        SettingsStore(dir_ / "registry.json").read(RutaRegistro, "Ultimo error ");
    EXPECT_TRUE(last.ends_with("  Ocurrió un error: x (EComPort)")) << last;
    EXPECT_EQ(last.find('\r'), std::string::npos);
}

TEST_F(BitacoraTest, LineBreaksInsideTheTextAreWrittenAsTheyAre) {
    Bitacora("a\r\nb");
    EXPECT_TRUE(readFile(logFile()).ends_with("  a\r\nb\r\n"));
}

// Answers with a code that names the step that went wrong: 1 when logging succeeded, 2 for another
// error, 3 when the file was created all the same, 0 when all went as expected.
int logWithoutRights(void*) {
    try {
        Bitacora("x");
        return 1;
    } catch (const Error& error) {
        if (error.typeName() != "EInOutError" || error.message() != "File access denied") {
            return 2;
        }
    }
    std::error_code ec;
    return std::filesystem::exists(processPaths().installDir / "BitacoraSync.txt", ec) ? 3 : 0;
}

TEST_F(BitacoraTest, FolderWithoutRightsFailsWithFileAccessDeniedAndStoresNothing) {
    auto installDir = dir_ / "install";
    std::filesystem::create_directory(installDir);
    setProcessPaths({installDir, dir_ / "registry.json"});
    EXPECT_EQ(test_support::runWithoutWriteRights(installDir, logWithoutRights, nullptr), 0);
    // A value that was never stored reads as empty, so this shows that a failed log line ends the
    // call before the last error is saved.
    EXPECT_EQ(SettingsStore(dir_ / "registry.json").read(RutaRegistro, "Ultimo error "), "");
}

TEST_F(BitacoraTest, StoreFailureComesAfterTheLineIsWritten) {
    // Broken JSON makes the settings write fail while the log file stays writable, which separates
    // the two steps.
    test_support::writeFile(dir_ / "registry.json", "{not json");
    try {
        Bitacora("linea");
        ADD_FAILURE() << "the store write should fail";
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "ERegistryException");
        EXPECT_EQ(error.message(), "Failed to set data for 'Ultimo error '");
    }
    EXPECT_TRUE(readFile(logFile()).ends_with("  linea\r\n"));
}

TEST_F(BitacoraTest, ReportingErrorsLogsTheReportAndLetsALogFailureThrough) {
    reportingErrors([] { throw Error("EComPort", "Unable to open com port (Error: 2)"); });
    EXPECT_TRUE(readFile(logFile()).ends_with(
        "  Ocurrió un error: Unable to open com port (Error: 2) (EComPort)\r\n"));

    // With no folder to log into, reporting the error fails itself, and that second error must
    // reach the caller.
    setProcessPaths({dir_ / "missing-folder", dir_ / "registry.json"});
    EXPECT_THROW(reportingErrors([] { throw Error("EComPort", "x"); }), Error);
}

TEST(Sustituye, ReplacesUntilNoOccurrenceIsLeft) {
    struct Case {
        const char* find;
        const char* replace;
        const char* text;
        const char* expected;
    };
    // Replacement starts over on its own result: "aabb" loses the inner "ab", becomes "ab" and
    // then "". An empty search text leaves the text as it is.
    const Case cases[] = {
        {"ab", "", "aabb", ""},     {" ", "", " 1 2 3 ", "123"},    {"KG", "", "12KG3KKGG", "123"},
        {"", "", "abc", "abc"},     {"\r", "", "\r12.5\r", "12.5"}, {"x", "y", "axbx", "ayby"},
        {"12", "", "1212.5", ".5"}, {"zz", "", "abc", "abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sustituye(c.find, c.replace, c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace velmora
