// A million REST sessions in the registry: what each costs in memory with its
// pending expiry check, how fast two threads create and find them, and how
// long ending them all takes.

#include <malloc.h>
#include <unistd.h>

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
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const auto value = std::strtoull(argv[i + 1], nullptr, 10);
        if (name == "--sessions") {
            options.sessions = value;
        } else if (name == "--finds") {
            options.findsPerThread = value;
        } else if (name == "--threads") {
            options.threads = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return options;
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

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    using namespace velmora;
    using namespace velmora::bench;
    const Options options = parseOptions(argc, argv);

    std::vector<KeptId> ids(options.sessions);
    SessionRegistry registry;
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
    request.remoteAddress = "192.168.10.57";
    request.userAgent = kBrowserAgent;
    request.protocolVersion = "HTTP/1.1";
    const auto createTime =
        onThreads(options.threads, options.sessions, [&](int, std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
                const auto session = registry.create(request);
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

    const auto endStart = Clock::now();
    registry.endAll();
    const auto endAllTime = Clock::now() - endStart;

    const double count = static_cast<double>(options.sessions);
    std::printf("session registry, %zu sessions (no user name, browser User-Agent)\n",
                options.sessions);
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
    std::printf("  endAll                      : %9.1f ms (left: %zu sessions, %zu checks)\n",
                milliseconds(endAllTime), registry.size(), registry.pendingChecks());
    return registered == options.sessions && checks == options.sessions && missed == 0 ? 0 : 1;
}
