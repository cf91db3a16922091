// The real listener as a TLS auditor sees it: testssl.sh, run against the
// running program, reports in JSON what it found; its exit status says
// nothing, so every finding is read.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/installation.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;

const std::filesystem::path kProgram = VELMORA_EXECUTABLE;
const std::filesystem::path kTestssl = "/usr/bin/testssl";

bool severe(const std::string& severity) {
    return severity == "LOW" || severity == "MEDIUM" || severity == "HIGH" ||
           severity == "CRITICAL";
}

// Findings that concern the test's own certificate (self-signed, made on the
// spot, no revocation information) or the absent HSTS header, which is not
// the listener's to send.
bool expectedOfTheTestSetUp(const std::string& id) {
    return id.starts_with("cert_") || id == "HSTS" || id.starts_with("chain_of_trust") ||
           id.starts_with("OCSP") || id == "DNS_CAArecord";
}

TEST(TlsAudit, OffersTls12And13OnlyAndNothingWeakOrVulnerable) {
    if (!std::filesystem::exists(kTestssl)) {
        GTEST_FAIL() << kTestssl << " is missing (scripts/install-deps installs testssl.sh)";
    }
    TempDir dir;
    const std::uint16_t port = test_support::freePort();
    test_support::prepareInstallation(dir / "home", dir / "registry.json",
                                      {{"Puerto", std::to_string(port)}});
    ChildProcess program(kProgram, {"--headless", "--home", (dir / "home").string(), "--settings",
                                    (dir / "registry.json").string()});
    ASSERT_TRUE(test_support::waitUntilListening(program, port)) << program.standardError();

    // Protocols, cipher categories and headers: what a listener setting could
    // spoil. The vulnerability scan and the per-cipher enumeration take many
    // minutes and are left out.
    const auto report = dir / "testssl.json";
    ChildProcess audit(kTestssl, {"--quiet", "--color", "0", "--warnings", "off", "--ip", "one",
                                  "--protocols", "--std", "--headers", "--jsonfile",
                                  report.string(), "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(audit.waitFor(300s).has_value()) << audit.standardOutput();
    ASSERT_TRUE(std::filesystem::exists(report)) << audit.standardOutput();
    const auto findings = nlohmann::json::parse(test_support::readFile(report));
    ASSERT_TRUE(findings.is_array());
    ASSERT_GT(findings.size(), 10u) << audit.standardOutput();

    std::map<std::string, std::string> byId;
    for (const auto& finding : findings) {
        const std::string id = finding.value("id", "");
        const std::string severity = finding.value("severity", "");
        const std::string text = finding.value("finding", "");
        byId[id] = text;
        if (severe(severity) && !expectedOfTheTestSetUp(id)) {
            ADD_FAILURE() << id << " (" << severity << "): " << text;
        }
    }
    for (const char* old : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) {
        EXPECT_TRUE(byId[old].starts_with("not offered")) << old << ": " << byId[old];
    }
    for (const char* current : {"TLS1_2", "TLS1_3"}) {
        EXPECT_TRUE(byId[current].starts_with("offered")) << current << ": " << byId[current];
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitFor(40s), 0) << program.standardError();
}

}  // namespace
}  // namespace velmora
