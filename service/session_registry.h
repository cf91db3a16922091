#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/result_cache.h"
#include "service/session_id.h"

namespace velmora {

enum class SessionStatus : std::uint8_t { Active, Closed, Idle, Terminated, Connected, Expired };
enum class SessionLife : std::uint8_t { TimeOut, Request };

// The REST dispatcher's session time-out: 20 minutes.
inline constexpr std::int64_t kDefaultSessionDuration = 1200000;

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

class SessionRegistry;

// One client session. The registry and every request that holds it share it;
// once ended it stays usable by those requests and is released by the last.
class Session {
    struct Key {
        explicit Key() = default;
    };

  public:
    Session(Key, SessionId id, const NewSession& request, std::int64_t now);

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
    static constexpr std::size_t kNoCheck = SIZE_MAX;

    std::string_view text(TextIndex index) const;

    SessionId id_;
    std::atomic<SessionStatus> status_{SessionStatus::Active};
    SessionLife life_;
    std::atomic<std::int64_t> lastActivity_;
    std::int64_t duration_;
    // The four texts in one allocation, each ending where textEnds_[i] says:
    // a session is small and there may be a million of them.
    std::unique_ptr<char[]> textChars_;
    std::array<std::uint32_t, kTextCount> textEnds_{};
    std::once_flag resultCacheMade_;
    std::unique_ptr<ResultCache> resultCache_;
    // Where its pending expiry check sits in the registry's queue, or kNoCheck.
    // Guarded by the registry's check lock.
    std::size_t checkSlot_ = kNoCheck;
};

// The pending expiry checks, earliest first. Each session has at most one and
// knows where it sits, so closing a session takes its check out at once
// instead of leaving it behind until it comes due.
class ExpiryQueue {
  public:
    struct Check {
        std::int64_t due;
        std::shared_ptr<Session> session;
    };

    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    const Check& earliest() const { return heap_.front(); }

    void push(Check check);
    Check popEarliest();
    // Takes out the session's check, if it has one.
    std::optional<Check> remove(Session& session);
    // Takes out every check whose session is no longer valid; returns them so
    // the caller can release the sessions outside its lock.
    std::vector<Check> removeInvalid();

  private:
    void place(std::size_t slot, Check check);
    void siftUp(std::size_t slot);
    void siftDown(std::size_t slot);
    Check takeAt(std::size_t slot);

    std::vector<Check> heap_;
};

// The process's REST sessions: id to session, and the expiry checks of all of
// them served by one scheduler thread.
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
    // check one duration from now.
    std::shared_ptr<Session> create(const NewSession& request);
    // The registered, valid session of exactly this id, or null.
    std::shared_ptr<Session> find(std::string_view id) const;
    // Marks the session used now; a session already ended stays ended.
    void use(Session& session) const;
    // Its duration minus the milliseconds since its last activity, at least 0.
    std::int64_t remainingTime(const Session& session) const;
    // Removes the session, cancels its check and sets it Closed. An unknown id
    // does nothing.
    void close(std::string_view id);
    // Removes every session, cancels their checks and sets them Terminated.
    // Sessions created while it runs, after it took the registry's contents,
    // survive it.
    void endAll();

    std::size_t size() const;
    std::size_t pendingChecks() const;
    std::int64_t now() const { return clock_(); }

    // Runs every check due by now. The scheduler thread calls it; with manual
    // scheduling the owner does.
    void runDueChecks();

  private:
    void schedule(std::int64_t due, const std::shared_ptr<Session>& session);
    std::optional<ExpiryQueue::Check> takeDueCheck(std::int64_t now);
    void runCheck(ExpiryQueue::Check check, std::int64_t now);
    void endExpired(const std::shared_ptr<Session>& session);
    void schedulerLoop();

    MillisecondClock clock_;
    IdSource idSource_;

    mutable std::mutex sessionsLock_;
    std::unordered_map<std::string_view, std::shared_ptr<Session>> sessions_;

    mutable std::mutex checksLock_;
    std::condition_variable checksChanged_;
    ExpiryQueue checks_;
    bool stopping_ = false;
    std::thread scheduler_;
};

// The one registry of the process, shared by every web module instance and
// ended by the Stop command.
SessionRegistry& processSessionRegistry();

}  // namespace velmora
