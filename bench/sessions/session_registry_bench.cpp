// A million REST sessions in the registry: what each costs in memory with its
// pending expiry check, how fast two threads create and find them, how fast
// they are made once the registry is at its bound (each one ending the least
// recently used), and how long ending them all takes.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/command_line.h"
#include "bench/common/stats.h"
#include "service/session_registry.h"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

struct Options {
    std::size_t sessions = 1000000;
    std::size_t findsPerThread = 2000000;
    int threads = 2;
    // Remote addresses the sessions come from, in turn: 1 is a flood from one
    // client; as many as sessions is the registry's most costly case.
    std::size_t addresses = 1;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    readOptions(argc, argv,
                {number("--sessions", o.sessions), number("--finds", o.findsPerThread),
                 number("--threads", o.threads), number("--addresses", o.addresses)});
    o.addresses = std::max<std::size_t>(1, o.addresses);
    return o;
}

// A session id copied out of the registry, kept in memory reserved before
// the first measurement so that it does not count as the sessions' memory.
struct KeptId {
    std::array<char, SessionId::kMaxLength> chars{};
    std::uint8_t length = 0;
    std::string_view view() const { return {chars.data(), length}; }
};

struct MemoryUse {
    std::size_t heapBytes;  // in use from malloc, arenas and mmapped blocks
    std::size_t residentBytes;
};

MemoryUse memoryNow() {
    const struct mallinfo2 info = ::mallinfo2();
    std::size_t pages = 0;
    std::size_t resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return {info.uordblks + info.hblkhd,
            resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))};
}

// Runs `work(thread, first, end)` on `threads` threads over [0, count) in
// equal slices and returns the wall time from the first start to the last
// end.
template <class Work>
Clock::duration onThreads(int threads, std::size_t count, Work work) {
    std::vector<std::thread> running;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
        const std::size_t first = count * t / threads;
        const std::size_t end = count * (t + 1) / threads;
        running.emplace_back([&, t, first, end] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            work(t, first, end);
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    const auto start = Clock::now();
    go.store(true);
    for (auto& thread : running) {
        thread.join();
    }
    return Clock::now() - start;
}

double perSecond(std::size_t count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

// The whole run; what main reads from the command line comes in `options`.
int run(const Options& options) {
    std::vector<KeptId> ids(options.sessions);
    std::vector<std::string> addresses;
    for (std::size_t a = 0; a < options.addresses; ++a) {
        addresses.push_back(options.addresses == 1
                                ? std::string("192.168.10.57")
                                : "10." + std::to_string(a >> 16 & 255) + "." +
                                      std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255));
    }
    SessionRegistry registry;
    // Bounded where the sessions fill it exactly: nothing is ended while it
    // fills.
    const std::size_t bound = std::clamp(options.sessions, kFewestMaxSessions, kMostMaxSessions);
    registry.setMaxSessions(bound);
    // Warms the random source and the allocator's thread arenas, so their
    // one-time costs are not charged to the sessions.
    {
        NewSession warm;
        warm.userAgent = kBrowserAgent;
        onThreads(options.threads, options.threads,
                  [&](int, std::size_t, std::size_t) { registry.create(warm); });
        registry.endAll();
    }
    ::malloc_trim(0);
    const MemoryUse before = memoryNow();

    NewSession request;
    request.userAgent = kBrowserAgent;
    request.protocolVersion = "HTTP/1.1";
    const auto createTime =
        onThreads(options.threads, options.sessions, [&](int, std::size_t first, std::size_t end) {
            NewSession mine = request;
            for (std::size_t i = first; i < end; ++i) {
                mine.remoteAddress = addresses[i % addresses.size()];
                const auto session = registry.create(mine);
                const std::string_view id = session->id();
                id.copy(ids[i].chars.data(), id.size());
                ids[i].length = static_cast<std::uint8_t>(id.size());
            }
        });
    const MemoryUse after = memoryNow();
    const std::size_t registered = registry.size();
    const std::size_t checks = registry.pendingChecks();

    std::vector<std::size_t> misses(static_cast<std::size_t>(options.threads));
    const std::size_t totalFinds = options.findsPerThread * options.threads;
    const auto findTime =
        onThreads(options.threads, totalFinds, [&](int thread, std::size_t first, std::size_t end) {
            std::mt19937_64 pick(static_cast<unsigned>(thread) + 1);
            std::uniform_int_distribution<std::size_t> index(0, ids.size() - 1);
            std::size_t missed = 0;
            for (std::size_t i = first; i < end; ++i) {
                missed += registry.find(ids[index(pick)].view()) ? 0 : 1;
            }
            misses[static_cast<std::size_t>(thread)] = missed;
        });
    // What a request that presents its id does: find, then use, which makes
    // the session the newest in its orders of use.
    const auto useTime =
        onThreads(options.threads, totalFinds, [&](int thread, std::size_t first, std::size_t end) {
            std::mt19937_64 pick(static_cast<unsigned>(thread) + 101);
            std::uniform_int_distribution<std::size_t> index(0, ids.size() - 1);
            std::size_t missed = 0;
            for (std::size_t i = first; i < end; ++i) {
                if (const auto session = registry.find(ids[index(pick)].view())) {
                    registry.use(*session);
                } else {
                    ++missed;
                }
            }
            misses[static_cast<std::size_t>(thread)] += missed;
        });
    std::size_t missed = 0;
    for (const std::size_t m : misses) {
        missed += m;
    }

    // The share of creation that is the secure random source alone.
    const auto drawTime =
        onThreads(options.threads, options.sessions, [&](int, std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
                const SessionId id = SessionId::draw();
                ids[i].length = static_cast<std::uint8_t>(id.view().size());
            }
        });

    // As many again at the bound: each new session first ends the least
    // recently used, so the registry neither grows nor shrinks.
    ::malloc_trim(0);
    const MemoryUse beforeBound = memoryNow();
    const auto boundTime =
        onThreads(options.threads, options.sessions, [&](int, std::size_t first, std::size_t end) {
            NewSession mine = request;
            for (std::size_t i = first; i < end; ++i) {
                mine.remoteAddress = addresses[i % addresses.size()];
                registry.create(mine);
            }
        });
    const MemoryUse afterBound = memoryNow();
    const std::size_t registeredAtBound = registry.size();
    std::size_t leftFromFirst = 0;
    for (const auto& id : ids) {
        leftFromFirst += registry.find(id.view()) ? 1 : 0;
    }

    const auto endStart = Clock::now();
    registry.endAll();
    const auto endAllTime = Clock::now() - endStart;

    const double count = static_cast<double>(options.sessions);
    std::printf(
        "session registry, %zu sessions from %zu address(es) (no user name, browser "
        "User-Agent), bound %zu\n",
        options.sessions, options.addresses, bound);
    std::printf("  registered / pending checks : %zu / %zu\n", registered, checks);
    std::printf("  heap per session (mallinfo2): %7.1f bytes  (target <= 400: %s)\n",
                (static_cast<double>(after.heapBytes) - before.heapBytes) / count,
                (static_cast<double>(after.heapBytes) - before.heapBytes) / count <= 400.0
                    ? "met"
                    : "MISSED");
    std::printf("  RSS per session             : %7.1f bytes\n",
                (static_cast<double>(after.residentBytes) - before.residentBytes) / count);
    std::printf("  create on %d threads         : %9.0f sessions/s (%.0f ms)\n", options.threads,
                perSecond(options.sessions, createTime), milliseconds(createTime));
    std::printf("  id draws alone, same threads: %9.0f ids/s (%.0f ms)\n",
                perSecond(options.sessions, drawTime), milliseconds(drawTime));
    std::printf("  find on %d threads           : %9.0f finds/s (%zu finds, %zu missed)\n",
                options.threads, perSecond(totalFinds, findTime), totalFinds, missed);
    std::printf("  find and use on %d threads   : %9.0f calls/s\n", options.threads,
                perSecond(totalFinds, useTime));
    std::printf(
        "  create at the bound         : %9.0f sessions/s (%.0f ms; %zu registered, %zu "
        "of the first left)\n",
        perSecond(options.sessions, boundTime), milliseconds(boundTime), registeredAtBound,
        leftFromFirst);
    std::printf("  heap change at the bound    : %+9.1f bytes per session made\n",
                (static_cast<double>(afterBound.heapBytes) - beforeBound.heapBytes) / count);
    std::printf("  endAll                      : %9.1f ms (left: %zu sessions, %zu checks)\n",
                milliseconds(endAllTime), registry.size(), registry.pendingChecks());
    return registered == options.sessions && checks == options.sessions && missed == 0 &&
                   registeredAtBound == bound && leftFromFirst == 0
               ? 0
               : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    const auto options = velmora::bench::parseOptions(argc, argv);
    return velmora::bench::runBenchmark("sessions", [&] { return velmora::bench::run(options); });
}
