/*
 * Starts the real executable as a child process and judges it from outside: by exit status,
 * output, answers over HTTPS and what the kernel reports about it. Some tests use a running
 * program that has to serve requests; others prepare an installation by hand, because there the
 * start is meant to fail. Certificates for the chain test are made with the openssl command.
 * Settings that a child inherits, such as resource limits, are changed in the test process before
 * the start and put back afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/installation.h"
#include "tests/e2e/running_program.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::headlessArguments;
using test_support::HttpAnswer;
using test_support::kDamePeso;
using test_support::kProgram;
using test_support::readFile;
using test_support::RunningProgram;
using test_support::TempDir;
using test_support::writeFile;

// A wrong option exits with 2, apart from the 1 that the failed starts below give, so a caller can
// tell misuse from a failure to serve. For --version only the prefix is compared, so the test
// holds across releases.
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
    // Each signal needs a fresh program, since the one before has exited.
    for (const int sig : {SIGTERM, SIGINT}) {
        RunningProgram program;
        // It answers over TLS through its REST layer: the listener really runs.
        const HttpAnswer answer = program.get(kDamePeso);
        EXPECT_EQ(answer.status, 200);
        // No scale frame is sent in this test, and the weight is expected as 0.
        EXPECT_EQ(answer.body, R"({"result":[0]})");
        program.process().signal(sig);
        EXPECT_EQ(program.process().waitFor(20s), 0) << program.process().standardError();
        // Stopped: nothing listens on the port any more.
        EXPECT_LT(test_support::connectTcp("127.0.0.1", program.port(), 2s), 0);
    }
}

// The open-file limit, soft and hard, of a running process.
std::pair<std::string, std::string> openFileLimitsOf(pid_t pid) {
    // The kernel writes a line such as "Max open files  256  4096  files". The label contains
    // spaces, so it is cut off before the fields are split, which here leaves 256 as soft and 4096
    // as hard. They stay strings because a limit can also read "unlimited".
    std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    // Two empty strings when the line is not found; the test then fails on the hard limit, which
    // is never expected to be empty.
    return {};
}

// Started with a soft open-file limit below the hard one, as a login shell
// often leaves it, the program raises it to the hard one: every connection
// holds descriptors.
TEST(ProgramLifecycle, RaisesTheSoftOpenFileLimitToTheHardOne) {
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // With a hard limit above 512, the 256 set below is clearly lower, so an unchanged soft limit
    // cannot pass for a raised one.
    ASSERT_GT(ours.rlim_max, 512u) << "the hard limit leaves nothing to raise";
    rlimit lowered = ours;
    // Only the soft limit is lowered. A child inherits both, and a process without privileges may
    // raise its soft limit up to the hard one, but could not get a lowered hard limit back.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The tests after this one get the limit back even if the start fails.
    struct Restore {
        rlimit limit;
        // A failed ASSERT returns from the test, and destructors still run then. The program is
        // declared later, so it is destroyed before the limit is restored.
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{ours};
    const RunningProgram program;

    const auto [soft, hard] = openFileLimitsOf(program.process().pid());
    // For no limit the kernel prints "unlimited", while the number behind RLIM_INFINITY would come
    // out as a long row of digits.
    const std::string expectedHard =
        ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
    EXPECT_EQ(hard, expectedHard);
    EXPECT_EQ(soft, hard);
}

// Runs a command to its end; true when it exits with status 0.
bool run(const std::string& program, const std::vector<std::string>& arguments) {
    ChildProcess command(program, arguments);
    return command.waitFor(30s) == 0;
}

// A certificate from an operator's own authority comes with the
// intermediate after the leaf; a client that trusts only the root checks the
// whole chain, so the server must send the intermediate too.
TEST(ProgramLifecycle, ServesTheChainThatFollowsTheLeafInTheCertificateFile) {
    // Three levels are built in order, each signed by the one before: root, intermediate, leaf.
    // The client is later given the root alone.
    TempDir dir;
    const auto file = [&](const char* name) { return (dir / name).string(); };
    const std::string openssl = "/usr/bin/openssl";
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                             "-nodes"};
    const auto withKey = [&](std::vector<std::string> arguments) {
        // The key options go right after the subcommand: {"req", "-subj", ...} becomes {"req",
        // "-newkey", "ec", ..., "-subj", ...}. Each call therefore makes a new key, written to its
        // own -keyout file.
        arguments.insert(arguments.begin() + 1, newKey.begin(), newKey.end());
        return arguments;
    };
    ASSERT_TRUE(run(openssl, withKey({"req", "-x509", "-days", "2", "-subj", "/CN=Test Root",
                                      "-addext", "basicConstraints=critical,CA:TRUE", "-keyout",
                                      file("root.key"), "-out", file("root.crt")})));
    ASSERT_TRUE(
        run(openssl, withKey({"req", "-subj", "/CN=Test Intermediate", "-keyout",
                              file("intermediate.key"), "-out", file("intermediate.csr")})));
    // Without CA:TRUE a client would not accept the intermediate as the issuer of the leaf, and
    // the check would fail however the server behaved.
    writeFile(dir / "ca.ext", "basicConstraints=critical,CA:TRUE\n");
    ASSERT_TRUE(run(openssl, {"x509", "-req", "-days", "2", "-in", file("intermediate.csr"), "-CA",
                              file("root.crt"), "-CAkey", file("root.key"), "-CAcreateserial",
                              "-extfile", file("ca.ext"), "-out", file("intermediate.crt")}));
    ASSERT_TRUE(run(openssl, withKey({"req", "-subj", "/CN=localhost", "-keyout", file("leaf.key"),
                                      "-out", file("leaf.csr")})));
    // The client checks the host name against this entry, so it has to match the one in the URL.
    writeFile(dir / "leaf.ext", "subjectAltName=DNS:localhost\n");
    ASSERT_TRUE(
        run(openssl, {"x509", "-req", "-days", "2", "-in", file("leaf.csr"), "-CA",
                      file("intermediate.crt"), "-CAkey", file("intermediate.key"),
                      "-CAcreateserial", "-extfile", file("leaf.ext"), "-out", file("leaf.crt")}));

    const RunningProgram program({.prepare = [&](const std::filesystem::path& home) {
        // The leaf comes first, as a certificate chain file requires, and the private key written
        // next is the leaf's. Swapped, key and first certificate would not match.
        writeFile(home / "VelmoraBascula-app-cert.crt",
                  readFile(dir / "leaf.crt") + readFile(dir / "intermediate.crt"));
        writeFile(home / "VelmoraBascula-app-prvkey.key", readFile(dir / "leaf.key"));
    }});
    const std::uint16_t port = program.port();
    const std::string url =
        "https://localhost:" + std::to_string(port) + "/datasnap/rest/TServerMethods1/DamePeso";
    ChildProcess client("/usr/bin/curl", {"--silent", "--show-error", "--max-time", "10",
                                          "--cacert", file("root.crt"), "--resolve",
                                          "localhost:" + std::to_string(port) + ":127.0.0.1", url});
    EXPECT_EQ(client.waitFor(20s), 0) << client.standardError();
    EXPECT_EQ(client.standardOutput(), R"({"result":[0]})");
}

TEST(ProgramLifecycle, HeadlessWithoutAWayToListenReportsWhyAndExits) {
    struct Case {
        const char* name;
        bool certificate;
        std::string expected;
    };
    const Case cases[] = {
        {"no certificate", false, "velmora-bascula: Could not load root certificate."},
        {"port taken", true,
         "velmora-bascula: Could not bind socket. Address and port are already in use."},
    };
    // The port is taken in both cases. Without a certificate the message about it must still
    // appear, so a busy port does not hide that cause.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::uint16_t port = test_support::freePort();
        test_support::prepareInstallation(dir.path(), dir / "registry.json",
                                          {{"Puerto", std::to_string(port)}}, c.certificate);
        // Someone else holds the port.
        const int holder = test_support::listenOn(port);
        ChildProcess program(kProgram, headlessArguments(dir.path(), dir / "registry.json"));
        // The wait ends before the holder is closed, so the port stays taken for the program's
        // whole life.
        EXPECT_EQ(program.waitFor(20s), 1);
        EXPECT_NE(program.standardError().find(c.expected), std::string::npos)
            << program.standardError();
        ::close(holder);
    }
}

// The scale port is missing, and logging that fails too: start-up stops at
// its first step, before the listener exists, so a headless server that
// cannot serve says why on standard error and exits.
TEST(ProgramLifecycle, AnUnwritableLogIsReportedOnStandardError) {
    // The registry lives outside the home folder, so that the home can be made read-only while the
    // settings stay readable and writable.
    TempDir dir;
    test_support::prepareInstallation(
        dir / "home", dir / "etc" / "registry.json",
        {{"Puerto", std::to_string(test_support::freePort())},
         {"Puerto Lectura Bascula", (dir / "no-such-port").string()}});
    ::chmod((dir / "home").c_str(), 0555);
    ::chmod((dir / "etc").c_str(), 0777);
    ::chmod((dir / "etc" / "registry.json").c_str(), 0666);
    // Root ignores permission bits, so the program has to run without it for the read-only home to
    // stop it from creating a log.
    ChildProcess program(kProgram, headlessArguments(dir / "home", dir / "etc" / "registry.json"),
                         {.environment = {}, .dropRoot = true});
    EXPECT_EQ(program.waitFor(20s), 1);
    const std::string errors = program.standardError();
    // Both messages are required: the first gives the cause, the second says that no listener came
    // of it.
    EXPECT_NE(errors.find("velmora-bascula: File access denied.\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("velmora-bascula: The HTTPS listener was not created: start-up stopped "
                          "at the error above.\n"),
              std::string::npos)
        << errors;
    // Proof that the log really could not be created, so standard error was the place left for the
    // message.
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / "BitacoraSync.txt"));
}

}  // namespace
}  // namespace velmora
