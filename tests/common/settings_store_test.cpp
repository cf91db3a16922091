/*
 * Checks a settings store that keeps named text values under key paths in one JSON file. Reading
 * is lenient: a missing file, key or value, broken JSON or a lack of rights all give empty text,
 * and only a value of the wrong type is an error. Writing is strict: it fails with an error rather
 * than replace a file it cannot parse. The last tests use real processes to show that a write is
 * atomic and that writers in different processes do not undo each other.
 */
#include "common/settings_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/error.h"
#include "common/generales.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// The file holds this path in its normalized form, so tests that open the JSON themselves go
// through normalizeKeyPath first.
constexpr const char* kKey = kSettingsKeyPath;

// Fails when the action returns normally, and compares type and message when it throws an Error.
// Any other exception leaves the function and fails the test that called it.
void expectRegistryError(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "expected " << message;
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "ERegistryException");
        EXPECT_EQ(error.message(), message);
    }
}

TEST(SettingsStore, ReadsStoredValuesByExactName) {
    TempDir dir;
    writeFile(dir / "registry.json", R"({"SOFTWARE\\Velmora\\VelmoraSyncBascula": {
        "Puerto": "58081",
        "Expandible": {"expand": "%HOME%\\x"},
        "Con NUL": "ab\u0000cd",
        "Ultimo error ": "with blank",
        "Vacio": ""}})");
    const SettingsStore store(dir / "registry.json");
    struct Case {
        const char* name;
        const char* expected;
    };
    // Names match exactly, including case and a blank at the end. An "expand" object gives its
    // inner text with %HOME% left as it is, and text is cut at the first NUL, so "ab\0cd" reads
    // "ab". A missing value and an empty one look the same to the caller.
    const Case cases[] = {
        {"Puerto", "58081"},  {"Expandible", "%HOME%\\x"},
        {"Con NUL", "ab"},    {"Ultimo error ", "with blank"},
        {"Ultimo error", ""}, {"puerto", ""},
        {"Vacio", ""},        {"Tara", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.read(kKey, c.name), c.expected) << c.name;
    }
}

TEST(SettingsStore, NonStringValueFailsWithInvalidDataType) {
    TempDir dir;
    writeFile(dir / "registry.json",
              R"({"SOFTWARE\\Velmora\\VelmoraSyncBascula": {"Puerto": 58080, "Tara": null,
                  "Lista": ["a"], "Obj": {"expand": 1}}})");
    const SettingsStore store(dir / "registry.json");
    // A stored null is an error although a missing name is not, and an "expand" object fails too
    // when what it holds is not text.
    for (const char* name : {"Puerto", "Tara", "Lista", "Obj"}) {
        expectRegistryError([&] { store.read(kKey, name); },
                            std::string("Invalid data type for '") + name + "'");
    }
}

TEST(SettingsStore, MissingFileOrKeyReadsEmpty) {
    TempDir dir;
    EXPECT_EQ(SettingsStore(dir / "none.json").read(kKey, "Puerto"), "");
    writeFile(dir / "other.json", R"({"SOFTWARE\\Other": {"Puerto": "1"}})");
    EXPECT_EQ(SettingsStore(dir / "other.json").read(kKey, "Puerto"), "");
}

TEST(SettingsStore, WriteCreatesFileAndFolderAndKeepsEveryOtherValue) {
    TempDir dir;
    // The "etc" folder does not exist yet; the first write has to create it along with the file.
    const auto file = dir / "etc" / "registry.json";
    const SettingsStore store(file);
    store.write(kKey, "Puerto", "58080");
    store.write(kKey, "Tara", "1.5");
    store.write(kKey, "Puerto", "443");
    EXPECT_EQ(store.read(kKey, "Puerto"), "443");
    EXPECT_EQ(store.read(kKey, "Tara"), "1.5");

    // Values of other types and other keys written by hand survive a write.
    const std::string section = normalizeKeyPath(kKey);
    // Edits the file behind the store's back, as a person would. The next write must start from
    // what is on disk now, and the 7 must stay a number instead of turning into text.
    auto document = nlohmann::json::parse(readFile(file));
    document[section]["Numero"] = 7;
    document["SOFTWARE\\Otro"] = {{"x", "y"}};
    writeFile(file, document.dump());
    store.write(kKey, "Tara", "2");
    document = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(document[section]["Numero"], 7);
    EXPECT_EQ(document["SOFTWARE\\Otro"]["x"], "y");
    EXPECT_EQ(document[section]["Tara"], "2");
    EXPECT_EQ(document[section]["Puerto"], "443");
}

TEST(SettingsStore, InvalidJsonIsNeverOverwritten) {
    TempDir dir;
    const auto file = dir / "registry.json";
    // The comma after "1" and the missing last brace make this invalid. Writing it anew from an
    // empty document would wipe out the values still legible in it.
    const std::string handEdit = R"({"SOFTWARE\\Velmora\\VelmoraSyncBascula": {"Puerto": "1",})";
    writeFile(file, handEdit);
    const SettingsStore store(file);
    EXPECT_EQ(store.read(kKey, "Puerto"), "");
    expectRegistryError([&] { store.write(kKey, "Ultimo error ", "x"); },
                        "Failed to set data for 'Ultimo error '");
    EXPECT_EQ(readFile(file), handEdit);
}

// Returns 0 when all is as expected, 1 when the value could be read, 2 when the write succeeded
// and 3 when it failed with another message. The context is the path of the settings file.
int readAndWriteWithoutRights(void* context) {
    const auto& file = *static_cast<std::filesystem::path*>(context);
    const SettingsStore store(file);
    if (store.read(kKey, "Puerto") != "") {
        return 1;
    }
    try {
        store.write(kKey, "Puerto", "1");
        return 2;
    } catch (const Error& error) {
        return error.message() == "Failed to set data for 'Puerto'" ? 0 : 3;
    }
}

TEST(SettingsStore, WithoutRightsReadsAreEmptyAndWritesFail) {
    TempDir dir;
    // Not const, because its address is passed on as a plain void pointer.
    auto file = dir / "registry.json";
    writeFile(file, R"({"SOFTWARE\\Velmora\\VelmoraSyncBascula": {"Puerto": "58080"}})");
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(test_support::runWithoutWriteRights(dir.path(), readAndWriteWithoutRights, &file), 0);
    // With rights again the old value is there, so the empty read came from the missing rights and
    // the failed write changed nothing.
    EXPECT_EQ(SettingsStore(file).read(kKey, "Puerto"), "58080");
}

// A process killed in the middle of a burst of writes never leaves a torn
// file behind and never loses a value it did not touch.
TEST(SettingsStore, SigkillDuringWritesLosesNothing) {
    TempDir dir;
    const auto file = dir / "registry.json";
    const SettingsStore store(file);
    for (int i = 0; i < 5; ++i) {
        store.write(kKey, "Fijo " + std::to_string(i), "valor " + std::to_string(i));
    }
    // The fixed seed repeats the same pauses on each run, from 1 ms to just under 21 ms, so the
    // kills are spread over different moments of a write.
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            // The child has no end of its own: it writes until the kill, so it does not go on into
            // the checks below.
            for (int n = 0;; ++n) {
                store.write(kKey, "Contador", std::to_string(n));
            }
        }
        ::usleep(1000 + random() % 20000);
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);

        // Exceptions are off in this parse, so a torn file comes back as a discarded value and the
        // failure can name the round.
        const auto document = nlohmann::json::parse(readFile(file), nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << "round " << round;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(store.read(kKey, "Fijo " + std::to_string(i)), "valor " + std::to_string(i));
        }
    }
    // The interrupted writer never leaves the store locked for the next one.
    store.write(kKey, "Contador", "fin");
    EXPECT_EQ(store.read(kKey, "Contador"), "fin");
}

// Two programs (a station and an operator's tool, say) writing the same file
// at once: each write locks, re-reads and replaces, so neither loses a value
// the other wrote.
TEST(SettingsStore, TwoProcessesWritingAtOnceLoseNoValue) {
    TempDir dir;
    const SettingsStore store(dir / "registry.json");
    constexpr int kValuesEach = 150;
    // Each process puts its own word in front of the number, so no name is written by both and
    // every one of them must be there at the end.
    const auto writeAll = [&](const std::string& who) {
        for (int n = 0; n < kValuesEach; ++n) {
            store.write(kKey, who + " " + std::to_string(n), std::to_string(n));
        }
    };
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // The child leaves through _exit, which skips destructors and the test runner, so it does not
    // tear down objects the parent is still using. An exception in it becomes exit code 1, which
    // the parent checks.
    if (other == 0) {
        try {
            writeAll("Otro");
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    writeAll("Este");
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto values =
        nlohmann::json::parse(readFile(dir / "registry.json")).at(normalizeKeyPath(kKey));
    // 150 values from each side make 300; a write based on a stale copy of the file would leave
    // fewer.
    EXPECT_EQ(values.size(), 2u * kValuesEach);
    for (const std::string who : {"Este", "Otro"}) {
        for (int n = 0; n < kValuesEach; ++n) {
            EXPECT_EQ(store.read(kKey, who + " " + std::to_string(n)), std::to_string(n)) << who;
        }
    }
}

// Only separators at the two ends go; those between the parts stay, and a path of nothing but a
// separator becomes empty.
TEST(SettingsStore, KeyPathSeparatorsAroundThePathAreIgnored) {
    EXPECT_EQ(normalizeKeyPath("\\SOFTWARE\\A\\B\\"), "SOFTWARE\\A\\B");
    EXPECT_EQ(normalizeKeyPath("SOFTWARE\\A"), "SOFTWARE\\A");
    EXPECT_EQ(normalizeKeyPath("\\"), "");
}

}  // namespace
}  // namespace velmora
