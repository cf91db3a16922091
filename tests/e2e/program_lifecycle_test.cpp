#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::readFile;
using testing::TempDir;

const std::filesystem::path kProgram = VELMORA_EXECUTABLE;

std::vector<std::string> headlessArguments(const TempDir& dir) {
    return {"--headless", "--home", dir.path().string(), "--settings", (dir / "registry.json").string()};
}

TEST(ProgramLifecycle, CommandLineAnswers) {
    ChildProcess unknown(kProgram, {"--colour"});
    EXPECT_EQ(unknown.waitFor(10s), 2);
    EXPECT_NE(unknown.standardError().find("unknown option '--colour'"), std::string::npos);

    ChildProcess version(kProgram, {"--version"});
    EXPECT_EQ(version.waitFor(10s), 0);
    EXPECT_TRUE(version.standardOutput().starts_with("velmora-bascula "));

    ChildProcess help(kProgram, {"--help"});
    EXPECT_EQ(help.waitFor(10s), 0);
    EXPECT_NE(help.standardOutput().find("--settings FILE"), std::string::npos);
}

TEST(ProgramLifecycle, HeadlessStartsAndStopsCleanlyOnSignals) {
    for (const int sig : {SIGTERM, SIGINT}) {
        TempDir dir;
        ChildProcess program(kProgram, headlessArguments(dir));
        // Start-up is done once the settings line is in the log.
        ASSERT_TRUE(eventually([&] {
            return readFile(dir / "BitacoraSync.txt").find("58080") != std::string::npos ||
                   readFile(dir / "BitacoraSync.txt").find("0.00 6 0 5") != std::string::npos;
        })) << program.standardError();
        EXPECT_TRUE(program.running());
        program.signal(sig);
        EXPECT_EQ(program.waitFor(20s), 0) << program.standardError();
    }
}

TEST(ProgramLifecycle, AnUnwritableLogIsReportedOnStandardErrorAndTheProgramRuns) {
    TempDir dir;
    std::filesystem::create_directory(dir / "home");
    std::filesystem::create_directory(dir / "etc");
    ::chmod((dir / "home").c_str(), 0555);
    ::chmod((dir / "etc").c_str(), 0777);
    ChildProcess program(kProgram,
                         {"--headless", "--home", (dir / "home").string(), "--settings",
                          (dir / "etc" / "registry.json").string()},
                         {.environment = {}, .dropRoot = true});
    ASSERT_TRUE(eventually([&] {
        return program.standardError().find("File access denied.") != std::string::npos;
    })) << program.standardError();
    EXPECT_NE(program.standardError().find("velmora-bascula: File access denied."),
              std::string::npos);
    EXPECT_TRUE(program.running());
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitFor(20s), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / "BitacoraSync.txt"));
}

}  // namespace
}  // namespace velmora
