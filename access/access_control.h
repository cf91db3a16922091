#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "access/credentials.h"
#include "access/role.h"
#include "access/users_file.h"

namespace velmora {

// How a credential was judged for a call that needs a role.
struct Judgement {
    enum class Verdict {
        Granted,
        Missing,    // no credential offered
        Refused,    // an unknown name, a wrong password, an unknown token
        WrongRole,  // a good credential whose role is too low
        NoUsers,    // the station has no users: nobody can be granted
        Delayed,    // the address failed lately; not judged before `retryAt`
    } verdict = Verdict::Missing;
    std::string userName;
    std::chrono::steady_clock::time_point retryAt{};

    bool granted() const { return verdict == Verdict::Granted; }
};

// Who may call what: the users file, read at start and again whenever it
// changes (looked at no more than once a second), the judgement of Basic
// and Bearer credentials, the wait imposed on an address after a failure,
// and the short memory of Basic credentials already verified. Safe to use
// from any number of threads at once.
class AccessControl {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string&)>;

    // Delays after a failure: 1 s, doubling at each further failure of the
    // same address, up to 30 s; forgotten 15 minutes after its last failure.
    static constexpr std::chrono::seconds kFirstDelay{1};
    static constexpr std::chrono::seconds kLongestDelay{30};
    static constexpr std::chrono::minutes kForgetFailuresAfter{15};
    // However many addresses fail, what is kept of them stays this small;
    // past it, the address that failed longest ago is forgotten first.
    static constexpr std::size_t kMaxRememberedAddresses = 4096;
    // A verified Basic credential is remembered this long, so that the slow
    // hash is paid once per client and minute, not once per request.
    static constexpr std::chrono::seconds kVerifiedLifetime{60};
    static constexpr std::size_t kMaxVerified = 1024;
    static constexpr std::chrono::seconds kReloadCheckInterval{1};

    // `log` takes the lines for the event log (failures, a users file that
    // cannot be read); it is called with no lock held.
    explicit AccessControl(std::filesystem::path usersFile, Log log = {});

    // Judges `credential` for a call from `address` that needs `needed`.
    Judgement judge(const Credential& credential, const std::string& address, Role needed,
                    Clock::time_point now = Clock::now());

    // True when the users file names at least one user.
    bool hasUsers(Clock::time_point now = Clock::now());
    const std::filesystem::path& usersFile() const { return usersFile_; }
    std::size_t rememberedAddresses() const;
    std::size_t rememberedCredentials() const;

  private:
    struct Loaded {
        UsersFile file;
        std::uint64_t generation = 0;
    };
    struct FileStamp {
        bool exists = false;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Failures {
        unsigned count = 0;
        Clock::time_point judgedFrom;
        Clock::time_point lastFailure;
    };
    struct Verified {
        std::string userName;
        Role role;
        std::uint64_t generation;
        Clock::time_point expires;
    };

    std::shared_ptr<const Loaded> users(Clock::time_point now);
    FileStamp stampOfFile() const;
    std::shared_ptr<const Loaded> load(std::uint64_t generation);
    std::optional<std::pair<std::string, Role>> identify(const Credential& credential,
                                                         const Loaded& users,
                                                         Clock::time_point now);
    std::string verifiedKey(const Credential& credential) const;
    void remember(std::string key, Verified verified, Clock::time_point now);
    Clock::time_point recordFailure(const std::string& address, Clock::time_point now);
    void logLine(const std::string& line) const;

    const std::filesystem::path usersFile_;
    const Log log_;
    const std::string verifiedKeySecret_;

    mutable std::mutex mutex_;
    std::shared_ptr<const Loaded> loaded_;
    FileStamp stamp_;
    Clock::time_point lastCheck_;
    Clock::time_point lastNoUsersLine_;
    bool noUsersLogged_ = false;
    std::unordered_map<std::string, Failures> failures_;
    std::unordered_map<std::string, Verified> verified_;
};

// The line that tells the operator how to give the station its first user.
std::string howToAddUserLine(const std::filesystem::path& usersFile);

}  // namespace velmora
