// The real executable under slowhttptest's three slow attacks (headers that
// trickle in, a body that trickles in, answers read a byte at a time) while
// a client on another loopback address keeps calling DamePeso: that client
// is served all along and slowhttptest never finds the service unavailable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/running_program.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

const std::filesystem::path kSlowHttpTest = "/usr/bin/slowhttptest";
constexpr std::string_view kDamePeso = "/datasnap/rest/TServerMethods1/DamePeso";
constexpr int kAttackSeconds = 20;

struct Attack {
    const char* name;
    std::vector<std::string> options;  // the mode and its pacing
    std::string path;
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

// Calls DamePeso from 127.0.0.2, one new connection each time, until told to
// stop; keeps every answer's status (0 when none came).
class Probe {
  public:
    explicit Probe(std::uint16_t port)
        : thread_([this, port] {
              const std::string request =
                  "GET " + std::string(kDamePeso) + " HTTP/1.1\r\nHost: bascula\r\n\r\n";
              test_support::TlsClientOptions fromElsewhere;
              fromElsewhere.from = "127.0.0.2";
              fromElsewhere.timeout = 10s;
              while (!stop_) {
                  const auto answers = test_support::parseAnswers(
                      test_support::requestOverTls(port, request, fromElsewhere));
                  statuses_.push_back(answers.size() == 1 ? answers[0].status : 0);
                  std::this_thread::sleep_for(200ms);
              }
          }) {}

    ~Probe() {
        if (thread_.joinable()) {
            stop();
        }
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    std::vector<int> stop() {
        stop_ = true;
        thread_.join();
        return statuses_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<int> statuses_;
    std::thread thread_;
};

// The values slowhttptest's status reports give for `field` ("connected:",
// "service available:"), in order.
std::vector<std::string> reported(const std::string& output, const std::string& field) {
    const std::string plain = std::regex_replace(output, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
    std::vector<std::string> values;
    std::istringstream lines(plain);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(field)) {
            values.push_back(line.substr(line.find_last_of(" \t") + 1));
        }
    }
    return values;
}

class SlowClients : public ::testing::TestWithParam<Attack> {};

TEST_P(SlowClients, NeitherStarveOthersNorMakeTheServiceUnavailable) {
    const Attack& attack = GetParam();
    if (!std::filesystem::exists(kSlowHttpTest)) {
        GTEST_FAIL() << kSlowHttpTest << " is missing (scripts/install-deps installs slowhttptest)";
    }
    test_support::RunningProgram running({.prepare = [](const std::filesystem::path& home) {
        // Large enough that a slow reader keeps the answer waiting in the server.
        test_support::writeFile(home / "js" / "big.js", std::string(4 << 20, 'x'));
    }});
    const std::uint16_t port = running.port();

    Probe probe(port);
    // slowhttptest's own look at the service: a new connection answered
    // within 10 s, the same patience as the probe above, since a busy test
    // machine alone can take a few seconds over a handshake.
    std::vector<std::string> arguments = attack.options;
    arguments.insert(arguments.end(),
                     {"-c", "200", "-r", "50", "-l", std::to_string(kAttackSeconds), "-p", "10",
                      "-u", "https://127.0.0.1:" + std::to_string(port) + attack.path});
    ChildProcess slow(kSlowHttpTest, arguments);
    const auto slowExit = slow.waitFor(std::chrono::seconds(kAttackSeconds + 60));
    const std::vector<int> statuses = probe.stop();
    ASSERT_TRUE(slowExit.has_value()) << slow.standardOutput();

    // The attack took place: the server held its connections open.
    int mostConnected = 0;
    for (const std::string& connected : reported(slow.standardOutput(), "connected:")) {
        mostConnected = std::max(mostConnected, std::stoi(connected));
    }
    EXPECT_GE(mostConnected, 100) << slow.standardOutput();
    const auto verdicts = reported(slow.standardOutput(), "service available:");
    ASSERT_FALSE(verdicts.empty()) << slow.standardOutput();
    for (const std::string& verdict : verdicts) {
        EXPECT_EQ(verdict, "YES") << slow.standardOutput();
    }
    ASSERT_GE(statuses.size(), 10u);
    for (const int status : statuses) {
        EXPECT_EQ(status, 200);
    }
    EXPECT_TRUE(running.process().running()) << running.process().standardError();
    EXPECT_EQ(running.stop(), 0) << running.process().standardError();
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, SlowClients,
    ::testing::Values(Attack{"slowHeaders", {"-H", "-i", "10", "-s", "8192"}, "/"},
                      Attack{"slowBody", {"-B", "-i", "10", "-s", "8192"}, std::string(kDamePeso)},
                      Attack{"slowRead",
                             {"-X", "-k", "4", "-n", "3", "-w", "10", "-y", "20", "-z", "32"},
                             "/js/big.js"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
