#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "service/result_cache.h"
#include "service/session_id.h"

namespace velmora {

enum class SessionStatus : std::uint8_t { Active, Closed, Idle, Terminated, Connected, Expired };
enum class SessionLife : std::uint8_t { TimeOut, Request };

// The REST dispatcher's session time-out: 20 minutes.
inline constexpr std::int64_t kDefaultSessionDuration = 1200000;

// How many sessions may be alive at once: the setting "Sesiones Maximas".
// Every request that presents no session makes one, so without a bound any
// client could grow the process for as long as it kept calling.
inline constexpr std::size_t kDefaultMaxSessions = 20000;
inline constexpr std::size_t kFewestMaxSessions = 100;
inline constexpr std::size_t kMostMaxSessions = 1000000;

// A monotonic clock counting milliseconds. Injectable so that expiry can be
// tested without waiting twenty minutes.
using MillisecondClock = std::function<std::int64_t()>;
std::int64_t steadyMilliseconds();

// What a request tells the registry about the session it needs.
struct NewSession {
    std::string_view userName;  // the Basic credentials' user name, or empty
    std::int64_t duration = kDefaultSessionDuration;
    std::string_view remoteAddress;    // the peer address text, may be empty
    std::string_view userAgent;        // the User-Agent header
    std::string_view protocolVersion;  // "HTTP/1.1"
    SessionLife life = SessionLife::TimeOut;
};

class Session;

// A session's neighbours in one order of use, null at either end.
struct UseLinks {
    Session* older = nullptr;
    Session* newer = nullptr;
};

// One client session. The registry and every request that holds it share it;
// once ended it stays usable by those requests and is released by the last.
class Session {
    struct Key {
        explicit Key() = default;
    };

  public:
    Session(Key, SessionId id, const NewSession& request);

    std::string_view id() const { return id_.view(); }
    std::string_view userName() const { return text(kUserName); }
    SessionStatus status() const { return status_.load(std::memory_order_acquire); }
    // Active, Idle and Connected sessions can be found and used.
    bool isValid() const;
    std::int64_t lastActivity() const { return lastActivity_.load(std::memory_order_acquire); }
    std::int64_t duration() const { return duration_; }
    SessionLife life() const { return life_; }

    // The session's data, never shown to clients.
    std::string_view remoteIp() const { return text(kRemoteIp); }
    std::string_view remoteAppName() const { return text(kRemoteAppName); }
    std::string_view communicationProtocol() const { return text(kCommunicationProtocol); }
    static constexpr std::string_view protocolSubType() { return "rest"; }
    // The data as name/value pairs; "RemoteIP" only when there is an address.
    std::vector<std::pair<std::string, std::string>> data() const;

    // Made on first use: most sessions never cache anything.
    ResultCache& resultCache();

  private:
    friend class SessionRegistry;
    friend class ExpiryQueue;

    enum TextIndex { kUserName, kRemoteIp, kRemoteAppName, kCommunicationProtocol, kTextCount };
    static constexpr std::uint32_t kNoCheck = UINT32_MAX;

    std::string_view text(TextIndex index) const;

    // Laid out so that the record packs without holes: a session is small
    // and the registry may hold a million of them.
    SessionId id_;
    std::atomic<SessionStatus> status_{SessionStatus::Active};
    SessionLife life_;
    // Where its pending expiry check sits in the registry's queue, or
    // kNoCheck. Guarded by the registry's lock.
    std::uint32_t checkSlot_ = kNoCheck;
    std::once_flag resultCacheMade_;
    std::atomic<std::int64_t> lastActivity_{0};
    std::int64_t duration_;
    // The four texts in one allocation, each ending where textEnds_[i] says.
    std::unique_ptr<char[]> textChars_;
    std::array<std::uint32_t, kTextCount> textEnds_{};
    std::unique_ptr<ResultCache> resultCache_;
    // Its places in the registry's two orders of use: among all sessions,
    // and among those of its remote address. Guarded by the registry's lock.
    UseLinks byUse_;
    UseLinks byAddressUse_;
};

// Sessions from the least to the most recently used, linked through the
// sessions themselves, so that keeping the order allocates nothing and each
// step costs the same however many sessions there are.
template <UseLinks Session::*Links>
class UseOrder {
  public:
    Session* oldest() const { return oldest_; }

    void append(Session& session) {
        UseLinks& links = session.*Links;
        links.older = newest_;
        links.newer = nullptr;
        (newest_ ? (newest_->*Links).newer : oldest_) = &session;
        newest_ = &session;
    }
    void remove(Session& session) {
        UseLinks& links = session.*Links;
        (links.older ? (links.older->*Links).newer : oldest_) = links.newer;
        (links.newer ? (links.newer->*Links).older : newest_) = links.older;
        links = {};
    }
    void moveToNewest(Session& session) {
        if (newest_ != &session) {
            remove(session);
            append(session);
        }
    }

  private:
    Session* oldest_ = nullptr;
    Session* newest_ = nullptr;
};

// The pending expiry checks, earliest first. Each session has at most one and
// knows where it sits, so ending a session takes its check out at once
// instead of leaving it behind until it comes due. The registry's lock
// guards it; a check names its session without owning it, since the
// registry holds every session that has a check.
class ExpiryQueue {
  public:
    struct Check {
        std::int64_t due;
        Session* session;
    };

    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Check& earliest() const { return heap_.front(); }

    // Makes sure the next push needs no memory.
    void makeRoomForOne();
    void push(Check check);
    Check popEarliest();
    // Takes out the session's check, if it has one.
    void remove(Session& session);

  private:
    void place(std::size_t slot, Check check);
    void siftUp(std::size_t slot);
    void siftDown(std::size_t slot);
    Check takeAt(std::size_t slot);

    std::vector<Check> heap_;
};

// The process's REST sessions: id to session, the expiry checks of all of
// them served by one scheduler thread, and the bound on how many are alive.
//
// At the bound, making a session first ends another, exactly as an expiry
// ends one: the least recently used, that is the one idle longest, which is
// what the expiry checks go by too (creation and every use count; a lookup
// alone does not). An address that holds more than a quarter of the bound
// loses its least recently used session before anybody else's (the creating
// address its own, before another's), so that a flood from one client ends
// its own sessions and not those of the clients beside it. Sessions made
// without an address count as one address.
class SessionRegistry {
  public:
    // Thread: one scheduler thread runs the checks as they come due.
    // Manual: no thread; the owner calls runDueChecks() (tests drive the clock).
    enum class Scheduling { Thread, Manual };
    using IdSource = std::function<SessionId()>;

    explicit SessionRegistry(MillisecondClock clock = steadyMilliseconds,
                             Scheduling scheduling = Scheduling::Thread,
                             IdSource idSource = SessionId::draw);
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // Registers a new Active session under a fresh id and schedules its first
    // check one duration from now. At the bound it first ends one session
    // (see above).
    std::shared_ptr<Session> create(const NewSession& request);
    // The registered, valid session of exactly this id, or null. Does not
    // count as a use.
    std::shared_ptr<Session> find(std::string_view id) const;
    // Marks the session used now, which also makes it the last to be ended
    // at the bound; a session already ended stays ended.
    void use(Session& session);
    // Its duration minus the milliseconds since its last activity, at least 0.
    std::int64_t remainingTime(const Session& session) const;
    // Removes the session, cancels its check and sets it Closed. An unknown id
    // does nothing.
    void close(std::string_view id);
    // Removes every session, cancels their checks and sets them Terminated.
    // Sessions created while it runs, after it took the registry's contents,
    // survive it.
    void endAll();

    // The bound on live sessions, from 1 to kMostMaxSessions (the setting's
    // narrower range is its reader's business). Lowering it below the
    // sessions alive ends the excess at once, least recently used first.
    void setMaxSessions(std::size_t maxSessions);
    std::size_t maxSessions() const;

    std::size_t size() const;
    std::size_t pendingChecks() const;
    std::int64_t now() const { return clock_(); }

    // Runs every check due by now. The scheduler thread calls it; with manual
    // scheduling the owner does.
    void runDueChecks();

  private:
    // Ids are looked up as text, without making a string.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept;
        std::size_t operator()(const std::shared_ptr<Session>& session) const noexcept;
    };
    struct IdEqual {
        using is_transparent = void;
        bool operator()(const auto& a, const auto& b) const noexcept { return idOf(a) == idOf(b); }
        static std::string_view idOf(std::string_view id) { return id; }
        static std::string_view idOf(const std::shared_ptr<Session>& session) {
            return session->id();
        }
    };
    using SessionSet = std::unordered_set<std::shared_ptr<Session>, IdHash, IdEqual>;
    // A session taken out of the registry, released when this goes, which
    // the registry lets happen only after it has let go of its lock.
    using Removed = SessionSet::node_type;

    // The sessions of one remote address, in their order of use.
    struct AddressShare {
        std::size_t count = 0;
        UseOrder<&Session::byAddressUse_> byUse;
    };
    struct AddressHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view address) const noexcept {
            return std::hash<std::string_view>{}(address);
        }
    };
    using AddressShares =
        std::unordered_map<std::string, AddressShare, AddressHash, std::equal_to<>>;

    // All of these run with lock_ held.
    bool isRegisteredLocked(const Session& session) const;
    void registerLocked(std::shared_ptr<Session> session, std::int64_t now);
    Removed unregisterLocked(Session& session, SessionStatus endedAs);
    Session& evictionVictimLocked(std::string_view creatorAddress) const;
    bool holdsMoreThanItsShareLocked(const AddressShare& share) const;
    void shareChangedLocked(AddressShare& share);
    void markUsedLocked(Session& session);

    void schedulerLoop();

    MillisecondClock clock_;
    IdSource idSource_;

    // One lock for all the bookkeeping: the sessions, their orders of use,
    // their addresses and their checks change together.
    mutable std::mutex lock_;
    std::condition_variable checksChanged_;
    SessionSet sessions_;
    UseOrder<&Session::byUse_> byUse_;
    AddressShares addresses_;
    // The addresses that hold more than a quarter of the bound: at most
    // three, since they cannot hold more than all of it together.
    std::vector<AddressShare*> overShare_;
    ExpiryQueue checks_;
    std::size_t maxSessions_ = kDefaultMaxSessions;
    bool stopping_ = false;
    std::thread scheduler_;
};

// The one registry of the process, shared by every web module instance and
// ended by the Stop command.
SessionRegistry& processSessionRegistry();

}  // namespace velmora
