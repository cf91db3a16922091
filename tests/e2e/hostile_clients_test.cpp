// The real executable under lowered limits, as a service manager might set
// them: under floods of connections that send nothing, with the open-file or
// the process limit lowered, it neither ends nor stops serving; with its data
// limit below a static file's size, it still sends the file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/running_program.h"
#include "tests/support/child_process.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::eventually;

// A user id that no account has, so that the process limit counts this
// program's threads only and no other test's.
constexpr unsigned kOwnUser = 64711;
constexpr std::string_view kDamePeso =
    "GET /datasnap/rest/TServerMethods1/DamePeso HTTP/1.1\r\nHost: bascula\r\n\r\n";

// Connections that never send a byte, from 127.0.0.1 to 127.0.0.8 in turn;
// connected without waiting, so that those left in the listen queue do not
// hold the test up.
std::vector<int> flood(std::uint16_t port, int count) {
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ADD_FAILURE() << "socket: " << std::strerror(errno);
            break;
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i % 8));
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sockets.push_back(fd);
    }
    return sockets;
}

// A field of /proc/PID/status ("Threads:"), or -1.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name)) {
            return std::stol(line.substr(name.size()));
        }
    }
    return -1;
}

int damePesoStatus(std::uint16_t port) {
    const auto answers = test_support::parseAnswers(test_support::requestOverTls(port, kDamePeso));
    return answers.size() == 1 ? answers[0].status : -1;
}

struct Case {
    const char* name;
    std::string limit;  // prlimit's option
    bool ownUser;       // the process limit counts every process of a user
};

// Names the case in ctest's listing instead of printing its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class HostileClients : public ::testing::TestWithParam<Case> {};

TEST_P(HostileClients, AFloodUnderALowLimitEndsNothingAndServingGoesOn) {
    const Case& c = GetParam();
    if (c.ownUser && ::geteuid() != 0) {
        GTEST_SKIP() << "the process limit of a user of its own needs root to set up";
    }
    test_support::RunningProgram running(
        {.runUnder = {"/usr/bin/prlimit", c.limit, "--"},
         .process = {.environment = {"LC_ALL=C"}, .dropRoot = c.ownUser, .user = kOwnUser}});
    ChildProcess& program = running.process();
    const std::uint16_t port = running.port();
    ASSERT_EQ(damePesoStatus(port), 200);
    const long threadsBefore = statusField(program.pid(), "Threads:");
    const std::size_t descriptorsBefore = running.openDescriptors();

    std::vector<int> sockets = flood(port, 400);
    // Give the listener time to take what it will take.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(program.running()) << program.standardError();
    // It took connections, and clients that say nothing hold no thread.
    EXPECT_GT(running.openDescriptors(), descriptorsBefore + 20);
    EXPECT_LE(statusField(program.pid(), "Threads:"), threadsBefore + 1);
    if (c.limit.starts_with("--nofile")) {
        // 150 descriptors leave room for 43 connections of one descriptor
        // each; the rest wait, and the log, the settings and the serial port
        // still find descriptors free.
        EXPECT_LE(running.openDescriptors(), 120u);
    }

    for (const int socket : sockets) {
        ::close(socket);
    }
    EXPECT_TRUE(eventually([&] { return damePesoStatus(port) == 200; }, 30s))
        << program.standardError();
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.standardError().find("terminate called"), std::string::npos)
        << program.standardError();
    EXPECT_EQ(running.stop(), 0) << program.standardError();
}

// A static file larger than all the memory the program may take (its data
// limit lowered, as a service manager might) is sent whole: it goes out a
// piece at a time, never read whole into memory.
TEST(LargeStaticFile, IsSentWholeUnderADataLimitSmallerThanIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under a data limit";
#endif
    constexpr std::size_t kFileBytes = 192u << 20;
    test_support::RunningProgram running(
        {.prepare =
             [](const std::filesystem::path& home) {
                 const auto file = home / "js" / "large.js";
                 std::filesystem::create_directories(file.parent_path());
                 std::ofstream(file).close();
                 std::filesystem::resize_file(file, kFileBytes);
             },
         .runUnder = {"/usr/bin/prlimit", "--data=" + std::to_string(128u << 20), "--"}});
    ChildProcess& program = running.process();
    const std::uint16_t port = running.port();
    const std::string raw =
        test_support::requestOverTls(port, "GET /js/large.js HTTP/1.1\r\nHost: bascula\r\n\r\n");
    // The answer is read whole; its header is parsed on its own, since the
    // test's parser takes no body this large.
    const std::size_t bodyStart = raw.find("\r\n\r\n") + 4;
    const auto answers = test_support::parseAnswers(raw.substr(0, bodyStart), true);
    ASSERT_EQ(answers.size(), 1u) << raw.substr(0, 300);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].headers.value("Content-Length"), std::to_string(kFileBytes));
    EXPECT_EQ(raw.size() - bodyStart, kFileBytes);
    EXPECT_EQ(raw.find_first_not_of('\0', bodyStart), std::string::npos);
    EXPECT_TRUE(program.running()) << program.standardError();
    EXPECT_EQ(running.stop(), 0) << program.standardError();
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileClients,
                         ::testing::Values(Case{"openFiles", "--nofile=150:150", false},
                                           Case{"processes", "--nproc=40:40", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
