#include "access/access_control.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::writeFile;
using Verdict = Judgement::Verdict;
using Clock = AccessControl::Clock;

constexpr std::uint32_t kCheapIterations = 1000;

Credential basic(std::string name, std::string password) {
    return {Credential::Kind::Basic, std::move(name), std::move(password), {}};
}

Credential bearer(std::string token) {
    return {Credential::Kind::Bearer, {}, {}, std::move(token)};
}

class AccessControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UsersFile file;
        file.users.push_back(
            {"ana", Role::Operador, hashPassword("clave-ana", kCheapIterations), {}});
        file.users.push_back({"luis",
                              Role::Lector,
                              hashPassword("clave-luis", kCheapIterations),
                              {tokenDigest(token_)}});
        writeUsersFile(path_, file);
    }

    AccessControl& control() {
        if (!control_) {
            control_ = std::make_unique<AccessControl>(path_, [this](const std::string& line) {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            });
        }
        return *control_;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    TempDir dir_;
    const std::filesystem::path path_ = usersFilePath(dir_ / "registry.json");
    const std::string token_ = newToken();
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::unique_ptr<AccessControl> control_;
};

TEST_F(AccessControlTest, JudgesEachKindOfCredential) {
    struct Case {
        const char* what;
        Credential credential;
        Role needed;
        Verdict verdict;
        const char* user;
    };
    const std::vector<Case> cases = {
        {"nothing offered", {}, Role::Lector, Verdict::Missing, ""},
        {"right password, enough role", basic("ana", "clave-ana"), Role::Operador, Verdict::Granted,
         "ana"},
        {"a higher role holds the lower", basic("ana", "clave-ana"), Role::Lector, Verdict::Granted,
         "ana"},
        {"right password, role too low", basic("luis", "clave-luis"), Role::Operador,
         Verdict::WrongRole, "luis"},
        {"wrong password", basic("ana", "clave-luis"), Role::Lector, Verdict::Refused, "ana"},
        {"unknown user", basic("nadie", "clave-ana"), Role::Lector, Verdict::Refused, "nadie"},
        {"name with another's password", basic("luis", "clave-ana"), Role::Lector, Verdict::Refused,
         "luis"},
        {"right token", bearer(token_), Role::Lector, Verdict::Granted, "luis"},
        {"right token, role too low", bearer(token_), Role::Administrador, Verdict::WrongRole,
         "luis"},
        {"wrong token", bearer(newToken()), Role::Lector, Verdict::Refused, ""},
        {"the token's digest as a token", bearer(hexText(tokenDigest(token_))), Role::Lector,
         Verdict::Refused, ""},
        {"empty token", bearer(""), Role::Lector, Verdict::Refused, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // A distinct address each, so that no case waits on another's failure.
        const auto judged =
            control().judge(c.credential, "10.0.0." + std::to_string(i), c.needed, start_);
        EXPECT_EQ(judged.verdict, c.verdict) << c.what;
        EXPECT_EQ(judged.userName, c.user) << c.what;
    }
}

TEST_F(AccessControlTest, FailuresDelayTheAddressDoublingUpToThirtySeconds) {
    const std::string address = "192.0.2.7";
    Clock::time_point now = start_;
    const std::vector<std::chrono::seconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (const auto delay : expected) {
        const auto failed = control().judge(basic("ana", "mala"), address, Role::Lector, now);
        ASSERT_EQ(failed.verdict, Verdict::Refused);
        EXPECT_EQ(failed.retryAt - now, delay);
        // Until then, not even the right password is judged.
        const auto early =
            control().judge(basic("ana", "clave-ana"), address, Role::Lector, failed.retryAt - 1ms);
        EXPECT_EQ(early.verdict, Verdict::Delayed);
        EXPECT_EQ(early.retryAt, failed.retryAt);
        now = failed.retryAt;
    }
    // Another address is not held back by this one's failures.
    EXPECT_TRUE(
        control().judge(basic("ana", "clave-ana"), "192.0.2.8", Role::Lector, start_).granted());
    // A success clears the address's record, so the next failure waits 1 s.
    EXPECT_TRUE(control().judge(basic("ana", "clave-ana"), address, Role::Lector, now).granted());
    const auto again = control().judge(basic("ana", "mala"), address, Role::Lector, now);
    EXPECT_EQ(again.retryAt - now, 1s);
}

TEST_F(AccessControlTest, FailureIsLoggedWithAddressAndNameNeverThePassword) {
    control().judge(basic("ana\r\nfalsa", "secreto-probado"), "198.51.100.4", Role::Lector, start_);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("198.51.100.4"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("\"ana??falsa\""), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("secreto-probado"), std::string::npos) << logged[0];
}

TEST_F(AccessControlTest, RemembersFewAddressesHoweverManyFail) {
    for (std::size_t i = 0; i < AccessControl::kMaxRememberedAddresses + 50; ++i) {
        control().judge(bearer("x"), "a" + std::to_string(i), Role::Lector,
                        start_ + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(control().rememberedAddresses(), AccessControl::kMaxRememberedAddresses);
    // The newest failures are the ones kept.
    EXPECT_EQ(control()
                  .judge(bearer(token_),
                         "a" + std::to_string(AccessControl::kMaxRememberedAddresses + 49),
                         Role::Lector, start_ + 5s)
                  .verdict,
              Verdict::Delayed);
}

TEST_F(AccessControlTest, VerifiedBasicIsRememberedUnderAKeyedHashForAWhile) {
    ASSERT_TRUE(
        control().judge(basic("ana", "clave-ana"), "10.1.1.1", Role::Lector, start_).granted());
    EXPECT_EQ(control().rememberedCredentials(), 1u);
    // A wrong password is never taken for the remembered one.
    EXPECT_EQ(control().judge(basic("ana", "clave-anA"), "10.1.1.2", Role::Lector, start_).verdict,
              Verdict::Refused);
    EXPECT_TRUE(control()
                    .judge(basic("ana", "clave-ana"), "10.1.1.1", Role::Lector,
                           start_ + AccessControl::kVerifiedLifetime - 1s)
                    .granted());
    EXPECT_EQ(control().rememberedCredentials(), 1u);
}

TEST_F(AccessControlTest, UsersFileIsReadAgainOnceItChanges) {
    ASSERT_TRUE(
        control().judge(basic("ana", "clave-ana"), "10.2.0.1", Role::Operador, start_).granted());
    UsersFile file = readUsersFile(path_);
    file.users.erase(file.users.begin());  // ana goes
    file.users.push_back(
        {"eva", Role::Administrador, hashPassword("clave-eva", kCheapIterations), {}});
    writeUsersFile(path_, file);

    // The file is looked at no more than once a second.
    const auto soon = start_ + 500ms;
    EXPECT_TRUE(
        control().judge(basic("ana", "clave-ana"), "10.2.0.1", Role::Operador, soon).granted());
    const auto later = Clock::now() + AccessControl::kReloadCheckInterval;
    // The remembered credential went with the file it was verified against.
    EXPECT_EQ(control().judge(basic("ana", "clave-ana"), "10.2.0.2", Role::Operador, later).verdict,
              Verdict::Refused);
    EXPECT_TRUE(control()
                    .judge(basic("eva", "clave-eva"), "10.2.0.3", Role::Administrador, later)
                    .granted());
}

TEST_F(AccessControlTest, BrokenUsersFileGrantsNobody) {
    ASSERT_TRUE(control().hasUsers(start_));
    writeFile(path_, "{\"usuarios\": [{\"nombre\": \"ana\"");
    const auto later = Clock::now() + AccessControl::kReloadCheckInterval;
    EXPECT_EQ(control().judge(basic("ana", "clave-ana"), "10.3.0.1", Role::Lector, later).verdict,
              Verdict::NoUsers);
    const auto logged = lines();
    ASSERT_GE(logged.size(), 1u);
    EXPECT_NE(logged[0].find("EUsuarios"), std::string::npos) << logged[0];
}

TEST(AccessControlWithoutUsers, RefusesEveryoneAndSaysHowToAddAUser) {
    TempDir dir;
    std::vector<std::string> logged;
    AccessControl control(dir / "usuarios.json",
                          [&logged](const std::string& line) { logged.push_back(line); });
    EXPECT_FALSE(control.hasUsers());
    EXPECT_EQ(control.judge(basic("ana", "x"), "10.4.0.1", Role::Lector).verdict, Verdict::NoUsers);
    EXPECT_EQ(control.judge({}, "10.4.0.1", Role::Lector).verdict, Verdict::Missing);
    ASSERT_GE(logged.size(), 1u);
    EXPECT_NE(logged[0].find("velmora-bascula-usuario agregar NOMBRE --rol operador"),
              std::string::npos)
        << logged[0];
}

TEST(Roles, DefaultsKeepReadsOpenAndChangesProtected) {
    EXPECT_EQ(requiredRole(MethodAccess::Read, true), std::nullopt);
    EXPECT_EQ(requiredRole(MethodAccess::Administration, true), std::nullopt);
    EXPECT_EQ(requiredRole(MethodAccess::Change, true), Role::Operador);
    EXPECT_EQ(requiredRole(MethodAccess::Read, false), Role::Lector);
    EXPECT_EQ(requiredRole(MethodAccess::Administration, false), Role::Administrador);
    EXPECT_EQ(requiredRole(MethodAccess::Change, false), Role::Operador);
    EXPECT_TRUE(grants(Role::Administrador, Role::Operador));
    EXPECT_FALSE(grants(Role::Lector, Role::Operador));
    EXPECT_EQ(roleNamed("operador"), Role::Operador);
    EXPECT_EQ(roleNamed("Operador"), std::nullopt);
}

}  // namespace
}  // namespace velmora
