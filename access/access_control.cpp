/*
 * Decides whether a call may go ahead, from its credential, its address and the role it needs.
 * `judge` is the main path: it turns away an address that is still waiting, takes the current
 * users through `users`, lets `identify` match the credential, then either records a failure or
 * compares roles. The users live in an immutable snapshot behind a shared pointer, so a call keeps
 * its own copy while another thread installs a newer one. `mutex_` guards the snapshot pointer and
 * both memories, and is released around file reading, slow hashing and logging. The snapshot's
 * generation number ties remembered credentials to the users they were checked against.
 */
#include "access/access_control.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/error.h"

namespace velmora {
namespace {

// Doubles from the first delay and clips at the longest: failures 1 to 6 give 1, 2, 4, 8, 16 and
// 30 s, the sixth being 32 before the clip. Stopping the loop once the limit is reached also keeps
// a huge count from overflowing the delay.
std::chrono::seconds delayAfter(unsigned failures) {
    auto delay = AccessControl::kFirstDelay;
    for (unsigned i = 1; i < failures && delay < AccessControl::kLongestDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, AccessControl::kLongestDelay);
}

// A name a client chose, fit for one line of the log.
std::string loggableName(std::string_view name) {
    constexpr std::size_t kShown = 64;
    std::string shown;
    for (const char c : name.substr(0, kShown)) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the "< 0x20" test,
        // turning accented UTF-8 letters into "?".
        const auto byte = static_cast<unsigned char>(c);
        shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
    if (name.size() > kShown) {
        shown += "...";
    }
    return shown;
}

}  // namespace

std::string howToAddUserLine(const std::filesystem::path& usersFile) {
    return "No hay usuarios en " + usersFile.string() +
           ": los métodos que cambian algo responden 401. Para agregar uno: "
           "velmora-bascula-usuario agregar NOMBRE --rol operador";
}

AccessControl::AccessControl(std::filesystem::path usersFile, Log log)
    : usersFile_(std::move(usersFile)), log_(std::move(log)), verifiedKeySecret_(randomBytes(32)) {
    // The stamp is taken before the file is read. A change that lands between the two then shows
    // as a different stamp at the next check; in the other order it would go unnoticed.
    stamp_ = stampOfFile();
    loaded_ = load(1);
    lastCheck_ = Clock::now();
    if (loaded_->file.users.empty()) {
        noUsersLogged_ = true;
        // Counts as the first notice, so `judge` stays quiet about the missing users for the next
        // minute.
        lastNoUsersLine_ = lastCheck_;
        logLine(howToAddUserLine(usersFile_));
    }
}

void AccessControl::logLine(const std::string& line) const {
    // The log is optional, and calling an empty std::function would throw.
    if (log_) {
        log_(line);
    }
}

// A missing file gives the default stamp, so creating or deleting the file counts as a change too.
// The inode helps tell a file replaced by rename, as `writeUsersFile` does it, even if size and
// time happen to agree.
AccessControl::FileStamp AccessControl::stampOfFile() const {
    struct stat status {};
    if (::stat(usersFile_.c_str(), &status) != 0) {
        return {};
    }
    return {true, static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

// A file that cannot be read or makes no sense grants nobody: keeping the
// users read before could keep one that was just removed.
std::shared_ptr<const AccessControl::Loaded> AccessControl::load(std::uint64_t generation) {
    auto loaded = std::make_shared<Loaded>();
    loaded->generation = generation;
    try {
        // The assignment happens only after the whole file has been parsed, so an exception
        // halfway leaves the empty list and not part of one.
        loaded->file = readUsersFile(usersFile_);
    } catch (const Error& error) {
        logLine(errorReport(error));
    } catch (const std::exception& error) {
        logLine(std::string("El archivo de usuarios no se pudo leer: ") + error.what());
    }
    return loaded;
}

std::shared_ptr<const AccessControl::Loaded> AccessControl::users(Clock::time_point now) {
    std::unique_lock lock(mutex_);
    if (now - lastCheck_ < kReloadCheckInterval) {
        return loaded_;
    }
    // Set before looking at the file, so other threads arriving within the same interval return at
    // once with the users in place.
    lastCheck_ = now;
    const FileStamp stamp = stampOfFile();
    if (stamp == stamp_) {
        return loaded_;
    }
    stamp_ = stamp;
    const std::uint64_t generation = loaded_->generation + 1;
    lock.unlock();
    // Read outside the lock: judging goes on with the users read before
    // until the new ones are in place.
    auto reloaded = load(generation);
    lock.lock();
    if (reloaded->generation > loaded_->generation) {
        loaded_ = reloaded;
        // `identify` would reject these entries anyway for their older generation; clearing them
        // frees the room at once.
        verified_.clear();
    }
    return loaded_;
}

// Goes through `users`, so this question can itself cause a reread of the file and a log line.
bool AccessControl::hasUsers(Clock::time_point now) {
    return !users(now)->file.users.empty();
}

std::string AccessControl::verifiedKey(const Credential& credential) const {
    // Keyed with a secret of this process alone, so what is kept in memory
    // is no hash that could be attacked offline, and never the password.
    std::string material = credential.userName;
    // Without a separator, the name "ab" with password "c" would give the same text as "a" with
    // "bc".
    material.push_back('\0');
    material += credential.password;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), verifiedKeySecret_.data(), static_cast<int>(verifiedKeySecret_.size()),
         reinterpret_cast<const unsigned char*>(material.data()), material.size(), mac.data(),
         &length);
    // This text holds the password in clear. A plain fill just before the string is freed could be
    // optimised away, which OPENSSL_cleanse prevents.
    OPENSSL_cleanse(material.data(), material.size());
    return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// Keeps `verified_` at no more than `kMaxVerified` entries: expired ones go first, and if that
// frees nothing, an arbitrary one does. Losing a live entry only costs its client one more slow
// hash.
void AccessControl::remember(std::string key, Verified verified, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (verified.generation != loaded_->generation) {
        return;  // the file changed while the hash ran
    }
    if (verified_.size() >= kMaxVerified) {
        std::erase_if(verified_, [now](const auto& entry) { return entry.second.expires <= now; });
    }
    if (verified_.size() >= kMaxVerified) {
        verified_.erase(verified_.begin());
    }
    verified_[std::move(key)] = std::move(verified);
}

// Finds the user behind a credential in the caller's snapshot, or nothing. An unsupported scheme
// also gives nothing, so `judge` counts it as a failure. The lock is held for the cache lookup
// alone, since holding it during the slow hash would stall the other calls.
std::optional<std::pair<std::string, Role>> AccessControl::identify(const Credential& credential,
                                                                    const Loaded& users,
                                                                    Clock::time_point now) {
    if (credential.kind == Credential::Kind::Bearer) {
        if (credential.token.empty()) {
            return std::nullopt;
        }
        const std::string digest = tokenDigest(credential.token);
        std::optional<std::pair<std::string, Role>> found;
        // Every stored digest is compared, so the time taken says nothing
        // of where a match was.
        for (const auto& user : users.file.users) {
            for (const auto& stored : user.tokenDigests) {
                // The order of the operands matters: with `!found` first, the comparisons after a
                // match would be skipped.
                if (sameSecret(stored, digest) && !found) {
                    found.emplace(user.name, user.role);
                }
            }
        }
        return found;
    }
    if (credential.kind != Credential::Kind::Basic) {
        return std::nullopt;
    }
    std::string key = verifiedKey(credential);
    {
        std::lock_guard lock(mutex_);
        const auto cached = verified_.find(key);
        if (cached != verified_.end()) {
            // An entry serves only the generation it was checked against, so a password or role
            // changed in the file is not answered from memory. Anything else is dropped and the
            // password is hashed again.
            if (cached->second.expires > now && cached->second.generation == users.generation) {
                return std::make_pair(cached->second.userName, cached->second.role);
            }
            verified_.erase(cached);
        }
    }
    const UserRecord* user = users.file.find(credential.userName);
    // A user who has only tokens takes the same path as an unknown name.
    if (user == nullptr || !user->password) {
        // The slow hash runs all the same, at the cost the stored ones ask,
        // so that an unknown name takes as long as a wrong password.
        PasswordHash decoy{"pbkdf2-sha256", kPasswordIterations, std::string(16, '\0'),
                           std::string(32, '\0')};
        for (const auto& other : users.file.users) {
            if (other.password) {
                decoy.iterations = other.password->iterations;
                break;
            }
        }
        // The result is dropped on purpose: there is no user behind the decoy to grant. Its salt
        // and hash have the sizes `hashPassword` makes, so `verifyPassword` does not return before
        // hashing.
        verifyPassword(decoy, credential.password);
        return std::nullopt;
    }
    if (!verifyPassword(*user->password, credential.password)) {
        return std::nullopt;
    }
    remember(std::move(key), {user->name, user->role, users.generation, now + kVerifiedLifetime},
             now);
    return std::make_pair(user->name, user->role);
}

// Counts one more failure and returns the moment from which the address is judged again. A third
// failure in a row at time t gives t + 4 s.
AccessControl::Clock::time_point AccessControl::recordFailure(const std::string& address,
                                                              Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = failures_.find(address);
    if (found == failures_.end()) {
        if (failures_.size() >= kMaxRememberedAddresses) {
            std::erase_if(failures_, [now](const auto& entry) {
                return now - entry.second.lastFailure >= kForgetFailuresAfter;
            });
        }
        // Nothing was old enough to forget, so the oldest failure makes way. The scan is linear,
        // but it runs only when a new address meets a full table.
        if (failures_.size() >= kMaxRememberedAddresses) {
            failures_.erase(std::min_element(failures_.begin(), failures_.end(),
                                             [](const auto& a, const auto& b) {
                                                 return a.second.lastFailure < b.second.lastFailure;
                                             }));
        }
        found = failures_.emplace(address, Failures{}).first;
    } else if (now - found->second.lastFailure >= kForgetFailuresAfter) {
        // The increment below makes this 1, so the address starts again at the shortest delay.
        found->second.count = 0;
    }
    Failures& failures = found->second;
    ++failures.count;
    failures.lastFailure = now;
    failures.judgedFrom = now + delayAfter(failures.count);
    return failures.judgedFrom;
}

// The order of the checks sets what counts as a failure: a call with no credential, one made too
// early and one made while there are no users all return before `recordFailure`. Retrying early
// therefore never lengthens the wait.
Judgement AccessControl::judge(const Credential& credential, const std::string& address,
                               Role needed, Clock::time_point now) {
    if (credential.kind == Credential::Kind::None) {
        return {Judgement::Verdict::Missing, {}, {}};
    }
    {
        std::lock_guard lock(mutex_);
        const auto found = failures_.find(address);
        // During the wait even a correct credential is turned away, before any hash is paid for.
        // At exactly `judgedFrom` the address is judged again.
        if (found != failures_.end() && found->second.judgedFrom > now) {
            return {Judgement::Verdict::Delayed, {}, found->second.judgedFrom};
        }
    }
    const auto loaded = users(now);
    if (loaded->file.users.empty()) {
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            // Decided and marked under one lock, so of several calls arriving together only one
            // writes the line. The flag makes the first line due whatever `lastNoUsersLine_`
            // holds.
            due = !noUsersLogged_ || now - lastNoUsersLine_ >= std::chrono::minutes(1);
            if (due) {
                noUsersLogged_ = true;
                lastNoUsersLine_ = now;
            }
        }
        if (due) {
            logLine(howToAddUserLine(usersFile_));
        }
        return {Judgement::Verdict::NoUsers, {}, {}};
    }
    const auto identified = identify(credential, *loaded, now);
    if (!identified) {
        const auto retryAt = recordFailure(address, now);
        // The token's text stays out of the log; only the fact that one was tried is written.
        const std::string tried = credential.kind == Credential::Kind::Bearer
                                      ? std::string("un token")
                                      : "el usuario \"" + loggableName(credential.userName) + "\"";
        logLine("Credencial rechazada desde " + address + " para " + tried + "; espera " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(retryAt - now).count()) +
                " s antes del siguiente intento");
        return {Judgement::Verdict::Refused, credential.userName, retryAt};
    }
    {
        std::lock_guard lock(mutex_);
        // Any recognised credential clears the address, even if its role then proves too low: the
        // next failure starts again at 1 s.
        failures_.erase(address);
    }
    if (!grants(identified->second, needed)) {
        return {Judgement::Verdict::WrongRole, identified->first, {}};
    }
    return {Judgement::Verdict::Granted, identified->first, {}};
}

// Includes addresses whose failures are old enough to forget, since those leave only when the
// table is full or the address succeeds.
std::size_t AccessControl::rememberedAddresses() const {
    std::lock_guard lock(mutex_);
    return failures_.size();
}

std::size_t AccessControl::rememberedCredentials() const {
    std::lock_guard lock(mutex_);
    return verified_.size();
}

}  // namespace velmora
