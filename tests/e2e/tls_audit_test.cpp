// The real listener as a TLS auditor sees it: testssl.sh, run against the
// running program, reports in JSON what it found; its exit status says
// nothing, so every finding is read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/running_program.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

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

struct Finding {
    std::string severity;
    std::string text;
};

// The real program, headless, with a certificate made on the spot; each test
// runs testssl.sh against it with the checks it names.
class TlsAudit : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTestssl)) {
            GTEST_FAIL() << kTestssl << " is missing (scripts/install-deps installs testssl.sh)";
        }
        program_.emplace();
    }

    void TearDown() override {
        if (program_) {
            EXPECT_EQ(program_->stop(), 0) << program_->process().standardError();
        }
    }

    // Every finding by its id; a severe one that is not about the test's own
    // set-up fails the test.
    std::map<std::string, Finding> audit(const std::vector<std::string>& checks) {
        const auto report = program_->folder() / "testssl.json";
        std::filesystem::remove(report);
        std::vector<std::string> arguments = {"--quiet", "--color", "0",  "--warnings",
                                              "off",     "--ip",    "one"};
        arguments.insert(arguments.end(), checks.begin(), checks.end());
        arguments.insert(arguments.end(), {"--jsonfile", report.string(),
                                           "127.0.0.1:" + std::to_string(program_->port())});
        ChildProcess testssl(kTestssl, arguments);
        std::map<std::string, Finding> byId;
        const bool ended = testssl.waitFor(600s).has_value();
        EXPECT_TRUE(ended) << testssl.standardOutput();
        EXPECT_TRUE(std::filesystem::exists(report)) << testssl.standardOutput();
        if (!ended || !std::filesystem::exists(report)) {
            return byId;
        }
        const auto findings = nlohmann::json::parse(test_support::readFile(report));
        EXPECT_TRUE(findings.is_array());
        for (const auto& finding : findings) {
            const std::string id = finding.value("id", "");
            Finding found{finding.value("severity", ""), finding.value("finding", "")};
            if (severe(found.severity) && !expectedOfTheTestSetUp(id)) {
                ADD_FAILURE() << id << " (" << found.severity << "): " << found.text;
            }
            byId[id] = std::move(found);
        }
        return byId;
    }

    std::optional<test_support::RunningProgram> program_;
};

// Protocols, cipher categories and headers: what a listener setting could
// spoil.
TEST_F(TlsAudit, OffersTls12And13OnlyAndNothingWeak) {
    auto byId = audit({"--protocols", "--std", "--headers"});
    ASSERT_GT(byId.size(), 10u);
    for (const char* old : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) {
        EXPECT_TRUE(byId[old].text.starts_with("not offered")) << old << ": " << byId[old].text;
    }
    for (const char* current : {"TLS1_2", "TLS1_3"}) {
        EXPECT_TRUE(byId[current].text.starts_with("offered"))
            << current << ": " << byId[current].text;
    }
}

// Each known attack on TLS that testssl.sh tries, checked and found absent.
TEST_F(TlsAudit, IsVulnerableToNoKnownAttack) {
    auto byId = audit({"--vulnerable"});
    for (const char* attack : {"heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_client_renego",
                               "CRIME_TLS", "BREACH", "POODLE_SSL", "fallback_SCSV", "SWEET32",
                               "FREAK", "DROWN", "LOGJAM", "BEAST", "LUCKY13", "RC4"}) {
        EXPECT_EQ(byId[attack].severity, "OK") << attack << ": " << byId[attack].text;
    }
}

}  // namespace
}  // namespace velmora
