#include "service/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace velmora {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDuration = kDefaultSessionDuration;

const NewSession kBrowser{"", kDuration, "127.0.0.1", "Mozilla/5.0 (X11; Linux x86_64)",
                          "HTTP/1.1"};

// A registry on a clock that only moves when the test moves it, with the
// checks run as the scheduler thread would run them: at every step.
class ManualRegistry {
  public:
    ManualRegistry()
        : registry([this] { return now.load(); }, SessionRegistry::Scheduling::Manual) {}

    // Moves the clock forward one second at a time, running the checks that
    // come due on the way, as the scheduler would at their due times.
    void advance(std::int64_t milliseconds) {
        const std::int64_t target = now + milliseconds;
        while (now < target) {
            now = std::min(target, now + kSecond);
            registry.runDueChecks();
        }
    }

    std::atomic<std::int64_t> now{5 * kMinute};  // any start: the clock is not wall time
    SessionRegistry registry;
};

// Three decimal numbers of one to six digits, without leading zeros,
// joined by ".".
bool hasTheFormOfAnId(std::string_view id) {
    for (int part = 0; part < 3; ++part) {
        const auto end = part < 2 ? id.find('.') : id.size();
        if (end == std::string_view::npos || end == 0 || end > 6 ||
            (end > 1 && id.front() == '0')) {
            return false;
        }
        for (const char c : id.substr(0, end)) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        id.remove_prefix(part < 2 ? end + 1 : end);
    }
    return id.empty();
}

TEST(SessionId, HasThreePartsWithoutLeadingZeros) {
    EXPECT_EQ(SessionId::fromParts(7, 123456, 42).view(), "7.123456.42");
    EXPECT_EQ(SessionId::fromParts(0, 0, 0).view(), "0.0.0");
    EXPECT_EQ(SessionId::fromParts(999999, 999999, 999999).view(), "999999.999999.999999");

    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id(SessionId::draw().view());
        EXPECT_TRUE(hasTheFormOfAnId(id)) << id;
        seen.insert(id);
    }
    // A million to the third power of ids: two thousand draws do not repeat.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(SessionRegistry, CreateRecordsTheRequestAndSchedulesOneCheck) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    const auto session = registry.create({"ana", kDuration, "10.0.0.7", "curl/8.0", "HTTP/1.0"});
    EXPECT_EQ(session->userName(), "ana");
    EXPECT_EQ(session->status(), SessionStatus::Active);
    EXPECT_EQ(session->lastActivity(), manual.now);
    EXPECT_EQ(session->duration(), kDuration);
    EXPECT_EQ(session->life(), SessionLife::TimeOut);
    using Data = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(session->data(), (Data{{"RemoteIP", "10.0.0.7"},
                                     {"RemoteAppName", "curl/8.0"},
                                     {"CommunicationProtocol", "HTTP/1.0"},
                                     {"ProtocolSubType", "rest"}}));
    EXPECT_EQ(registry.remainingTime(*session), kDuration);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.pendingChecks(), 1u);

    // Without an address there is no RemoteIP, and empty texts are fine.
    const auto bare = registry.create({"", kDuration, "", "", ""});
    EXPECT_EQ(
        bare->data(),
        (Data{{"RemoteAppName", ""}, {"CommunicationProtocol", ""}, {"ProtocolSubType", "rest"}}));
    EXPECT_EQ(bare->userName(), "");
    EXPECT_THROW(registry.create({"", 0, "", "", ""}), Error);
}

TEST(SessionRegistry, FindTakesTheIdExactly) {
    ManualRegistry manual;
    const auto session = manual.registry.create(kBrowser);
    const std::string id(session->id());
    EXPECT_EQ(manual.registry.find(id), session);
    for (const std::string& other : {" " + id, id + " ", id + ".", std::string(), id.substr(1)}) {
        EXPECT_EQ(manual.registry.find(other), nullptr) << '"' << other << '"';
    }
}

TEST(SessionRegistry, AnIdAlreadyTakenIsDrawnAgain) {
    std::vector<SessionId> script = {SessionId::fromParts(1, 2, 3), SessionId::fromParts(1, 2, 3),
                                     SessionId::fromParts(1, 2, 3), SessionId::fromParts(4, 5, 6)};
    std::size_t next = 0;
    SessionRegistry registry([] { return std::int64_t{0}; }, SessionRegistry::Scheduling::Manual,
                             [&] { return script.at(next++); });
    EXPECT_EQ(registry.create(kBrowser)->id(), "1.2.3");
    EXPECT_EQ(registry.create(kBrowser)->id(), "4.5.6");
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.pendingChecks(), 2u);
}

TEST(SessionRegistry, RequestsAtTheSameMomentGetDifferentIds) {
    SessionRegistry registry;
    constexpr int kPerThread = 2000;
    std::vector<std::string> ids[2];
    std::atomic<int> ready{0};
    auto creator = [&](std::vector<std::string>& out) {
        ++ready;
        while (ready < 2) {
        }
        for (int i = 0; i < kPerThread; ++i) {
            out.emplace_back(registry.create(kBrowser)->id());
        }
    };
    std::thread a(creator, std::ref(ids[0]));
    std::thread b(creator, std::ref(ids[1]));
    a.join();
    b.join();
    std::set<std::string> distinct(ids[0].begin(), ids[0].end());
    distinct.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(distinct.size(), 2u * kPerThread);
    EXPECT_EQ(registry.size(), 2u * kPerThread);
}

TEST(SessionRegistry, UseRefreshesAndRemainingTimeCountsDown) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    const auto session = registry.create(kBrowser);
    manual.advance(5 * kSecond);
    EXPECT_EQ(registry.remainingTime(*session), kDuration - 5 * kSecond);
    registry.use(*session);
    EXPECT_EQ(session->lastActivity(), manual.now);
    EXPECT_EQ(registry.remainingTime(*session), kDuration);
    manual.now += kDuration + kMinute;  // no checks run: only the arithmetic
    EXPECT_EQ(registry.remainingTime(*session), 0);
}

struct ExpiryCase {
    const char* name;
    std::int64_t lastUseAfterCreation;  // 0: never used after creation
    std::int64_t idle;                  // then left alone this long
    bool stillThere;
};

// Checks fall at 20, 40, 60... minutes after creation; each ends the session
// if it has been idle for more than 20 minutes.
TEST(SessionRegistry, ExpiresAtTheFirstCheckThatFindsItIdleTooLong) {
    const ExpiryCase cases[] = {
        {"never used, idle 19:59", 0, 20 * kMinute - kSecond, true},
        {"never used, idle exactly 20 minutes at the check", 0, 20 * kMinute, true},
        {"never used, idle 20:01, next check at 40", 0, 20 * kMinute + kSecond, true},
        {"never used, idle 39:59", 0, 40 * kMinute - kSecond, true},
        {"never used, idle 40 minutes", 0, 40 * kMinute, false},
        {"used at 19:00, idle 20:01 before the check at 40", 19 * kMinute, 20 * kMinute + kSecond,
         true},
        {"used at 19:00, idle 21 minutes at the check at 40", 19 * kMinute, 21 * kMinute, false},
        {"used at 0:01, idle 39:59 at the check at 40", kSecond, 40 * kMinute - kSecond, false},
        {"used at 0:01, idle 41 minutes", kSecond, 41 * kMinute, false},
        {"used at 10:00, idle 41 minutes", 10 * kMinute, 41 * kMinute, false},
        {"used at 19:59, idle 41 minutes", 20 * kMinute - kSecond, 41 * kMinute, false},
        {"used at 20:00, idle 41 minutes", 20 * kMinute, 41 * kMinute, false},
        {"used at 20:01, idle 41 minutes", 20 * kMinute + kSecond, 41 * kMinute, false},
    };
    for (const auto& c : cases) {
        ManualRegistry manual;
        auto& registry = manual.registry;
        const auto session = registry.create(kBrowser);
        const std::string id(session->id());
        manual.advance(c.lastUseAfterCreation);
        if (c.lastUseAfterCreation > 0) {
            ASSERT_NE(registry.find(id), nullptr) << c.name;
            registry.use(*session);
        }
        manual.advance(c.idle);
        EXPECT_EQ(registry.find(id) != nullptr, c.stillThere) << c.name;
        EXPECT_EQ(registry.pendingChecks(), c.stillThere ? 1u : 0u) << c.name;
        EXPECT_EQ(session->status(),
                  c.stillThere ? SessionStatus::Active : SessionStatus::Terminated)
            << c.name;
    }
}

TEST(SessionRegistry, SessionUsedEveryFiveMinutesNeverExpires) {
    ManualRegistry manual;
    const auto session = manual.registry.create(kBrowser);
    for (int i = 0; i < 24; ++i) {  // two hours
        manual.advance(5 * kMinute);
        const auto found = manual.registry.find(session->id());
        ASSERT_NE(found, nullptr) << "after " << (i + 1) * 5 << " minutes";
        manual.registry.use(*found);
    }
}

// Many sessions with different durations, created, used and closed at
// different moments: what the
// registry holds after each step is what the expiry rule says, which also
// shows the queue keeps its order while checks are taken out of its middle.
TEST(SessionRegistry, ManySessionsExpireExactlyByTheRule) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    struct Model {
        std::shared_ptr<Session> session;
        std::int64_t created;
        std::int64_t lastUse;
        std::int64_t duration;
        bool closed = false;
    };
    std::vector<Model> models;
    std::mt19937 random(20240601);
    auto expectedAlive = [&](const Model& m, std::int64_t now) {
        if (m.closed) {
            return false;
        }
        for (std::int64_t check = m.created + m.duration; check <= now; check += m.duration) {
            if (check - m.lastUse > m.duration) {
                return false;
            }
        }
        return true;
    };
    for (int step = 0; step < 180; ++step) {  // three hours, one minute a step
        for (int k = random() % 4; k > 0; --k) {
            // Durations of their own mix the due times of old and new checks.
            const std::int64_t duration = (1 + random() % 30) * kMinute;
            auto session = registry.create({"", duration, "", "", ""});
            models.push_back({std::move(session), manual.now, manual.now, duration});
        }
        for (auto& m : models) {
            if (!expectedAlive(m, manual.now)) {
                continue;
            }
            const auto roll = random() % 100;
            if (roll < 3) {
                registry.close(m.session->id());
                m.closed = true;
            } else if (roll < 10) {
                registry.use(*m.session);
                m.lastUse = manual.now;
            }
        }
        manual.advance(kMinute);
        std::size_t alive = 0;
        for (const auto& m : models) {
            const bool expected = expectedAlive(m, manual.now);
            alive += expected ? 1 : 0;
            ASSERT_EQ(registry.find(m.session->id()) != nullptr, expected)
                << "step " << step << " created " << m.created << " last use " << m.lastUse;
        }
        ASSERT_EQ(registry.size(), alive);
        ASSERT_EQ(registry.pendingChecks(), alive);
    }
}

TEST(SessionRegistry, CloseRemovesOnceAndCancelsTheCheck) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    const auto kept = registry.create(kBrowser);
    const auto closed = registry.create(kBrowser);
    registry.close(closed->id());
    EXPECT_EQ(closed->status(), SessionStatus::Closed);
    EXPECT_EQ(registry.find(closed->id()), nullptr);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.pendingChecks(), 1u);

    registry.close(closed->id());
    registry.close("1.2.3");
    EXPECT_EQ(closed->status(), SessionStatus::Closed);
    EXPECT_EQ(registry.find(kept->id()), kept);
    EXPECT_EQ(registry.pendingChecks(), 1u);
}

TEST(SessionRegistry, EndAllWhileRequestsHoldSessions) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    std::vector<std::string> ids;
    std::shared_ptr<Session> held;
    for (int i = 0; i < 100; ++i) {
        auto session = registry.create(kBrowser);
        ids.emplace_back(session->id());
        if (i == 42) {
            held = session;  // a request still running with it
        }
    }
    registry.endAll();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.pendingChecks(), 0u);
    for (const auto& id : ids) {
        EXPECT_EQ(registry.find(id), nullptr);
    }

    // The running request finishes with its session: the same id, its time.
    EXPECT_EQ(held->id(), ids[42]);
    EXPECT_EQ(held->status(), SessionStatus::Terminated);
    EXPECT_EQ(registry.remainingTime(*held), kDuration);
    EXPECT_EQ(held->remoteAppName(), kBrowser.userAgent);
    // Using it does not bring it back.
    registry.use(*held);
    EXPECT_EQ(held->status(), SessionStatus::Terminated);
    EXPECT_EQ(registry.find(ids[42]), nullptr);

    // The next request without an id gets a new session.
    const auto fresh = registry.create(kBrowser);
    EXPECT_EQ(registry.find(fresh->id()), fresh);
    EXPECT_EQ(registry.pendingChecks(), 1u);
    registry.endAll();
    registry.endAll();
    EXPECT_EQ(registry.size(), 0u);
}

// Stop may end all sessions while connection threads create them. Every
// session left registered must be valid with exactly one pending check, and
// every ended one must have none.
TEST(SessionRegistry, EndAllRacingWithCreation) {
    SessionRegistry registry;
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<Session>> created[2];
    auto creator = [&](std::vector<std::shared_ptr<Session>>& out) {
        while (!stop) {
            out.push_back(registry.create(kBrowser));
        }
    };
    std::thread a(creator, std::ref(created[0]));
    std::thread b(creator, std::ref(created[1]));
    for (int i = 0; i < 200; ++i) {
        registry.endAll();
        std::this_thread::yield();
    }
    stop = true;
    a.join();
    b.join();

    std::size_t valid = 0;
    for (const auto& list : created) {
        for (const auto& session : list) {
            if (session->isValid()) {
                ++valid;
                EXPECT_EQ(registry.find(session->id()), session);
            } else {
                EXPECT_EQ(session->status(), SessionStatus::Terminated);
            }
        }
    }
    EXPECT_EQ(registry.size(), valid);
    EXPECT_EQ(registry.pendingChecks(), valid);
}

// The one test on the real clock: the scheduler thread itself ends a session
// whose check comes due, even while it was waiting for a much later check.
TEST(SessionRegistry, SchedulerThreadRunsChecksWhenDue) {
    SessionRegistry registry;
    const auto later = registry.create({"", 10 * kMinute, "", "", ""});
    const auto soon = registry.create({"", 20, "", "", ""});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (registry.find(soon->id()) != nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(registry.find(soon->id()), nullptr);
    EXPECT_EQ(soon->status(), SessionStatus::Terminated);
    EXPECT_EQ(registry.find(later->id()), later);
    EXPECT_EQ(registry.pendingChecks(), 1u);
}

TEST(SessionRegistry, ResultCacheIsMadeOnceAndNumbersItems) {
    ManualRegistry manual;
    const auto session = manual.registry.create(kBrowser);
    ResultCache& cache = session->resultCache();
    EXPECT_EQ(&cache, &session->resultCache());
    EXPECT_EQ(cache.add({{{Value::text("a")}}}), 0u);
    EXPECT_EQ(cache.add({{{Value::integer(1), Value::integer(2)}}}), 1u);
    ASSERT_TRUE(cache.find(1));
    EXPECT_EQ(cache.find(1)->commands.at(0).at(1), Value::integer(2));
    EXPECT_TRUE(cache.remove(0));
    EXPECT_FALSE(cache.remove(0));
    EXPECT_FALSE(cache.find(0));
    EXPECT_EQ(cache.add({}), 2u);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(SessionRegistry, ProcessRegistryIsOne) {
    EXPECT_EQ(&processSessionRegistry(), &processSessionRegistry());
}

}  // namespace
}  // namespace velmora
