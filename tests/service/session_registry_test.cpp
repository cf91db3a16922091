#include "service/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "tests/support/child_process.h"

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
    EXPECT_TRUE(test_support::eventually([&] { return registry.find(soon->id()) == nullptr; }));
    EXPECT_EQ(soon->status(), SessionStatus::Terminated);
    EXPECT_EQ(registry.find(later->id()), later);
    EXPECT_EQ(registry.pendingChecks(), 1u);
}

// ---- The bound on live sessions ----

// One step of a script played against a registry at its bound, a second
// after the step before it.
struct Step {
    enum Kind { Create, Use, Look } kind;
    std::string name;     // the session it makes (Create) or finds
    std::string address;  // Create: the remote address, empty for none
};

// `count` sessions named prefix1, prefix2... all from one address, or each
// from an address of its own when `address` is "spread".
std::vector<Step> creates(const std::string& prefix, int count, const std::string& address) {
    std::vector<Step> steps;
    for (int i = 1; i <= count; ++i) {
        const std::string name = prefix + std::to_string(i);
        steps.push_back({Step::Create, name, address == "spread" ? "host-" + name : address});
    }
    return steps;
}

std::vector<Step> script(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& part : parts) {
        steps.insert(steps.end(), part.begin(), part.end());
    }
    return steps;
}

struct EvictionCase {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> ended;  // the sessions that the bound ended
};

// A bound of 8 (below the setting's range, so that each case stays
// readable): an address holding 3 or more holds more than its quarter.
TEST(SessionBound, EndsTheLeastRecentlyUsedWithTheAddressOverItsShareFirst) {
    const Step useS1{Step::Use, "s1", ""};
    const EvictionCase cases[] = {
        {"the session made first goes first", creates("s", 9, "spread"), {"s1"}},
        {"a use makes a session the newest",
         script({creates("s", 8, "spread"), {useS1}, creates("t", 1, "spread")}),
         {"s2"}},
        {"a lookup alone is no use",
         script({creates("s", 8, "spread"), {{Step::Look, "s1", ""}}, creates("t", 1, "spread")}),
         {"s1"}},
        {"each creation at the bound ends the next least recently used",
         script({creates("s", 8, "spread"),
                 {{Step::Use, "s3", ""}, useS1},
                 creates("t", 3, "spread")}),
         {"s2", "s4", "s5"}},
        {"an address over its share loses its own oldest, not an older one of another",
         script({creates("a", 1, "10.0.0.1"), creates("f", 8, "10.6.6.6")}),
         {"f1"}},
        {"a client within its share takes from the address over it",
         script({creates("a", 1, "10.0.0.1"), creates("f", 7, "10.6.6.6"),
                 creates("b", 1, "10.0.0.2")}),
         {"f1"}},
        {"of two addresses over their share, the creating one loses its own",
         script({creates("g", 3, "10.7.7.7"),
                 creates("f", 3, "10.6.6.6"),
                 creates("a", 2, "10.0.0.1"),
                 {{Step::Create, "f4", "10.6.6.6"}}}),
         {"f1"}},
        {"of two over their share, the other client takes the one idle longest",
         script({creates("g", 3, "10.7.7.7"),
                 creates("f", 3, "10.6.6.6"),
                 creates("a", 2, "10.0.0.1"),
                 {{Step::Use, "g1", ""}},
                 creates("b", 1, "10.0.0.2")}),
         {"g2"}},
        {"a quarter is not more than a quarter: the least recently used of all",
         script({creates("a", 2, "10.0.0.1"), creates("b", 2, "10.0.0.2"),
                 creates("c", 2, "10.0.0.3"), creates("d", 3, "10.0.0.4")}),
         {"a1"}},
        {"sessions without an address count as one address",
         script({creates("a", 1, "10.0.0.1"), creates("e", 8, "")}),
         {"e1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualRegistry manual;
        auto& registry = manual.registry;
        registry.setMaxSessions(8);
        std::map<std::string, std::shared_ptr<Session>> sessions;
        for (const auto& step : c.steps) {
            manual.advance(kSecond);
            if (step.kind == Step::Create) {
                sessions[step.name] = registry.create({"", kDuration, step.address, "", ""});
                continue;
            }
            const auto found = registry.find(sessions.at(step.name)->id());
            ASSERT_EQ(found, sessions.at(step.name)) << step.name;
            if (step.kind == Step::Use) {
                registry.use(*found);
            }
        }
        for (const auto& [name, session] : sessions) {
            const bool ended = c.ended.contains(name);
            EXPECT_EQ(registry.find(session->id()) == nullptr, ended) << name;
            EXPECT_EQ(session->status(), ended ? SessionStatus::Terminated : SessionStatus::Active)
                << name;
        }
        EXPECT_EQ(registry.size(), 8u);
        EXPECT_EQ(registry.pendingChecks(), 8u);
    }
}

// A client that never sends its session id, at full rate, while another
// address keeps one session that it never uses, and a third makes a new one
// now and then, as a start page without its id would.
TEST(SessionBound, AFloodFromOneAddressEndsOnlyItsOwnSessions) {
    const struct {
        const char* flood;
        const char* keeper;
    } cases[] = {{"10.6.6.6", "10.0.0.2"}, {"", "10.0.0.2"}, {"10.6.6.6", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("flood from \"") + c.flood + "\", kept from \"" + c.keeper + '"');
        ManualRegistry manual;
        auto& registry = manual.registry;
        registry.setMaxSessions(kFewestMaxSessions);
        const auto flood = [&](int count) {
            for (int i = 0; i < count; ++i) {
                registry.create({"", kDuration, c.flood, "", ""});
            }
        };
        flood(500);
        const auto kept = registry.create({"", kDuration, c.keeper, "", ""});
        std::vector<std::shared_ptr<Session>> others;
        // Fewer than a quarter of the bound, so that they never hold more
        // than their own share.
        for (int round = 0; round < 20; ++round) {
            flood(200);
            others.push_back(registry.create({"", kDuration, "10.0.0.3", "", ""}));
            manual.advance(kSecond);
        }
        EXPECT_EQ(registry.find(kept->id()), kept);
        // The third client's sessions are newer than the flood's oldest.
        for (const auto& other : others) {
            EXPECT_EQ(registry.find(other->id()), other);
        }
        EXPECT_EQ(registry.size(), kFewestMaxSessions);
        EXPECT_EQ(registry.pendingChecks(), kFewestMaxSessions);
    }
}

TEST(SessionBound, AnEndedSessionEndsAsAnExpiredOneDoes) {
    // Ids from a script, so that the evicted session's id comes again.
    std::vector<SessionId> ids;
    for (std::uint32_t i = 1; i <= 8; ++i) {
        ids.push_back(SessionId::fromParts(i, i, i));
    }
    ids.push_back(SessionId::fromParts(1, 1, 1));  // taken: drawn again
    ids.push_back(SessionId::fromParts(9, 9, 9));  // ends 1.1.1
    ids.push_back(SessionId::fromParts(1, 1, 1));  // free again now
    std::size_t next = 0;
    std::atomic<std::int64_t> now{kMinute};
    SessionRegistry registry([&] { return now.load(); }, SessionRegistry::Scheduling::Manual,
                             [&] { return ids.at(next++); });
    registry.setMaxSessions(8);

    // Every session from an address of its own: the least recently used of
    // all is the one to go.
    const auto held = registry.create({"", kDuration, "10.0.0.1", "", ""});  // a running request
    std::weak_ptr<Session> released = registry.create({"", kDuration, "10.0.0.2", "", ""});
    released.lock()->resultCache().add({{{Value::text("kept")}}});
    for (int i = 3; i <= 8; ++i) {
        registry.create({"", kDuration, "10.0.0." + std::to_string(i), "", ""});
    }
    registry.create({"", kDuration, "10.0.0.9", "", ""});
    EXPECT_EQ(held->status(), SessionStatus::Terminated);
    EXPECT_EQ(registry.find("1.1.1"), nullptr);
    // Its check went with it rather than waiting to come due.
    EXPECT_EQ(registry.pendingChecks(), 8u);

    // A new session takes the same id; the running request, which still
    // holds the ended one, neither brings it back nor touches the new one.
    registry.create({"", kDuration, "10.0.0.10", "", ""});
    EXPECT_EQ(released.lock(), nullptr);  // released with its result cache
    const auto sameId = registry.find("1.1.1");
    ASSERT_NE(sameId, nullptr);
    ASSERT_NE(sameId, held);
    now += kSecond;
    registry.use(*held);
    EXPECT_EQ(held->status(), SessionStatus::Terminated);
    EXPECT_EQ(registry.remainingTime(*held), kDuration);
    EXPECT_EQ(registry.find("1.1.1"), sameId);
    EXPECT_EQ(sameId->lastActivity(), kMinute);
    // The orders of use are whole: eight more sessions end the eight there.
    std::vector<std::shared_ptr<Session>> before;
    for (int i = 3; i <= 9; ++i) {
        before.push_back(
            registry.find(std::to_string(i) + "." + std::to_string(i) + "." + std::to_string(i)));
    }
    before.push_back(sameId);
    for (int i = 0; i < 8; ++i) {
        ids.push_back(SessionId::fromParts(20 + i, 0, 0));
        registry.create({"", kDuration, "10.0.1." + std::to_string(i), "", ""});
    }
    for (const auto& session : before) {
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->status(), SessionStatus::Terminated) << session->id();
    }
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_EQ(registry.pendingChecks(), 8u);
}

TEST(SessionBound, CloseAndEndAllWorkAtTheBound) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    registry.setMaxSessions(8);
    std::vector<std::shared_ptr<Session>> full;
    for (int i = 0; i < 8; ++i) {
        full.push_back(registry.create({"", kDuration, "10.0.0.1", "", ""}));
    }
    registry.close(full[3]->id());
    EXPECT_EQ(full[3]->status(), SessionStatus::Closed);
    EXPECT_EQ(registry.size(), 7u);
    EXPECT_EQ(registry.pendingChecks(), 7u);
    // Room again: the next session ends nobody.
    registry.create({"", kDuration, "10.0.0.1", "", ""});
    for (std::size_t i = 0; i < full.size(); ++i) {
        EXPECT_EQ(registry.find(full[i]->id()) != nullptr, i != 3) << i;
    }

    registry.endAll();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.pendingChecks(), 0u);
    for (const auto& session : full) {
        EXPECT_FALSE(session->isValid());
    }
    // What the registry knew of the addresses went with them: a flood from
    // the address that held them all before ends only its own again.
    const auto kept = registry.create({"", kDuration, "10.0.0.2", "", ""});
    for (int i = 0; i < 40; ++i) {
        registry.create({"", kDuration, "10.0.0.1", "", ""});
    }
    EXPECT_EQ(registry.find(kept->id()), kept);
    EXPECT_EQ(registry.size(), 8u);
}

TEST(SessionBound, LoweringTheBoundEndsTheLeastRecentlyUsedAtOnce) {
    ManualRegistry manual;
    auto& registry = manual.registry;
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < 6; ++i) {
        manual.advance(kSecond);
        sessions.push_back(registry.create({"", kDuration, "10.0.0.1", "", ""}));
    }
    registry.use(*sessions[0]);
    registry.setMaxSessions(3);
    EXPECT_EQ(registry.maxSessions(), 3u);
    const std::vector<bool> alive = {true, false, false, false, true, true};
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(registry.find(sessions[i]->id()) != nullptr, alive[i]) << i;
    }
    EXPECT_EQ(registry.pendingChecks(), 3u);
    EXPECT_THROW(registry.setMaxSessions(0), Error);
    EXPECT_THROW(registry.setMaxSessions(kMostMaxSessions + 1), Error);
    EXPECT_EQ(registry.maxSessions(), 3u);
}

// Creation, use, close, expiry and end-all from several threads at a small
// bound: whatever the interleaving, the bookkeeping stays whole.
TEST(SessionBound, HoldsUnderConcurrentUse) {
    std::atomic<std::int64_t> now{0};
    SessionRegistry registry([&] { return now.load(); }, SessionRegistry::Scheduling::Manual);
    registry.setMaxSessions(kFewestMaxSessions);
    std::atomic<bool> stop{false};
    auto client = [&](int seed) {
        std::mt19937 random(seed);
        const std::string address = "10.0.0." + std::to_string(seed % 3);
        std::vector<std::shared_ptr<Session>> mine;
        while (!stop) {
            const auto roll = random() % 10;
            if (roll < 5 || mine.empty()) {
                mine.push_back(registry.create({"", 5 * kSecond, address, "", ""}));
            } else if (roll < 8) {
                const auto& session = mine[random() % mine.size()];
                if (const auto found = registry.find(session->id())) {
                    registry.use(*found);
                } else {
                    registry.use(*session);  // a request that still holds it
                }
            } else {
                registry.close(mine[random() % mine.size()]->id());
            }
            if (mine.size() > 400) {
                mine.erase(mine.begin(), mine.begin() + 200);
            }
        }
    };
    std::vector<std::thread> clients;
    for (int seed = 1; seed <= 3; ++seed) {
        clients.emplace_back(client, seed);
    }
    for (int i = 0; i < 1000; ++i) {
        now += 100;
        registry.runDueChecks();
        if (i % 250 == 249) {
            registry.endAll();
        }
        std::this_thread::yield();
    }
    stop = true;
    for (auto& thread : clients) {
        thread.join();
    }
    EXPECT_LE(registry.size(), kFewestMaxSessions);
    EXPECT_EQ(registry.pendingChecks(), registry.size());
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

// The registry that the REST layer and Stop share runs its own expiry checks:
// a session left idle past its duration ends without anyone asking.
TEST(SessionRegistry, TheProcessRegistryEndsIdleSessionsOnItsOwn) {
    NewSession shortLived = kBrowser;
    shortLived.duration = 50;
    const auto session = processSessionRegistry().create(shortLived);
    ASSERT_NE(processSessionRegistry().find(session->id()), nullptr);
    EXPECT_TRUE(test_support::eventually(
        [&] { return processSessionRegistry().find(session->id()) == nullptr; }));
    EXPECT_EQ(session->status(), SessionStatus::Terminated);
}

}  // namespace
}  // namespace velmora
