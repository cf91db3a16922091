// Many clients held at once: the real program, headless with an AND scale
// on a pseudo-terminal that stays in motion, holds idle TLS connections that
// have asked nothing, subscribers of the reading's event stream and
// EsperaPesoEstable waiters, all at the same time, spread over several
// loopback addresses. Reported: the program's threads and memory idle and
// while they are held, how many of each kind it actually held, and how fast
// DamePeso answers meanwhile.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/command_line.h"
#include "bench/common/served_program.h"
#include "bench/common/stats.h"
#include "bench/common/tls_crowd.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

const std::string kDamePeso = "/datasnap/rest/TServerMethods1/DamePeso";
// The scale shows 1000 kg in motion and says nothing more, so no waiter is
// ever answered before its limit and no event is due.
const std::string kMotionFrame = "US,GS,+0001000kg\r\n";
// Compared with the whole body, character for character, so it has to change together with the
// weight in kMotionFrame.
const std::string kDamePesoAnswer = "{\"result\":[1000]}";
// The longest wait the method takes.
constexpr auto kWaitLimit = 30s;
// Above this number run() writes the subscriber setting; up to it the program keeps its own.
constexpr std::size_t kDefaultSubscriberCap = 1024;
// A target for the report only: missing it does not change the exit status.
constexpr long kMostThreads = 48;
constexpr double kDamePesoP99LimitMs = 50.0;

// With the defaults 3000 connections are held together, 1000 of each kind. The probes are extra
// connections, opened one at a time.
struct Options : CrowdOptions {
    std::size_t idle = 1000;
    std::size_t subscribers = 1000;
    std::size_t waiters = 1000;
    std::size_t probes = 300;
    std::size_t idleProbes = 100;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    readCrowdOptions(argc, argv, o,
                     {number("--idle", o.idle), number("--subscribers", o.subscribers),
                      number("--waiters", o.waiters), number("--probes", o.probes),
                      number("--idle-probes", o.idleProbes)});
    return o;
}

std::string getRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Outcome of a series of requests: expected and other add up to the requests made, while latencies
// leaves out those that failed without an answer.
struct Probes {
    std::vector<Clock::duration> latencies;
    std::size_t expected = 0;  // 200 with the scale's weight
    std::size_t other = 0;
    std::string firstOther;
};

// DamePeso `count` times, one after the other, each on a new connection.
Probes probeDamePeso(std::uint16_t port, std::size_t count) {
    Probes probes;
    for (std::size_t i = 0; i < count; ++i) {
        const TimedAnswer answer = timedGet(port, kDamePeso);
        // A wrong answer still has a time and is kept as a sample; only a request that failed has
        // none worth counting.
        if (answer.failure.empty()) {
            probes.latencies.push_back(answer.took);
        }
        if (answer.status == 200 && answer.body == kDamePesoAnswer) {
            ++probes.expected;
        } else if (++probes.other == 1) {
            // Only the first unexpected outcome is kept as text, the rest are just counted. A
            // status 503 with the body "busy" would read "503 busy".
            probes.firstOther = answer.failure.empty()
                                    ? std::to_string(answer.status) + " " + answer.body
                                    : answer.failure;
        }
    }
    return probes;
}

// Takes the probes by non-const reference because the samples are put in order for the
// percentiles; back() is the maximum only after that.
void printProbes(const char* label, Probes& probes, bool withTarget) {
    auto& samples = probes.latencies;
    std::printf("  DamePeso %-6s: %zu requests, %zu answered 200 with the weight", label,
                probes.expected + probes.other, probes.expected);
    if (probes.other > 0) {
        std::printf(", %zu otherwise (first: %s)", probes.other, probes.firstOther.c_str());
    }
    std::printf("\n");
    // With no request answered there is nothing to take a percentile of, so the line of counts
    // stands alone.
    if (samples.empty()) {
        return;
    }
    const double p50 = milliseconds(percentile(samples, 0.50));
    const double p99 = milliseconds(percentile(samples, 0.99));
    std::printf("                   p50 %.2f ms, p99 %.2f ms, max %.2f ms", p50, p99,
                milliseconds(samples.back()));
    // Speed alone does not meet the target: a p99 of 3 ms with a single unexpected answer still
    // prints MISSED.
    if (withTarget) {
        std::printf("   (target p99 < %.0f ms: %s)", kDamePesoP99LimitMs,
                    p99 < kDamePesoP99LimitMs && probes.other == 0 ? "met" : "MISSED");
    }
    std::printf("\n");
}

void printStatus(const char* label, const ProcessStatus& status) {
    std::printf("  %-30s: %5ld threads, %8.1f MB resident, %5ld descriptors\n", label,
                status.threads, megabytes(status.rssKb), status.descriptors);
}

// The groups are counted one after the other, so the three figures are close in time but not from
// one instant.
struct Held {
    GroupCounts subscribers;
    GroupCounts waiters;
    GroupCounts idle;
};

// Status 0 means no answer so far, which is the right state for idle connections and waiters; a
// subscriber is held once its stream has begun with a 200. Whatever is in another state is
// described after the count.
void printHeld(const char* when, const Held& held) {
    std::printf("  held %s:\n", when);
    std::printf("    idle connections  : %4zu of %zu still open with nothing asked",
                held.idle.open(0), held.idle.asked);
    const std::string idleOthers = held.idle.describe(0);
    std::printf("%s%s\n", idleOthers.empty() ? "" : "; ", idleOthers.c_str());
    std::printf("    stream subscribers: %4zu of %zu open with a 200", held.subscribers.open(200),
                held.subscribers.asked);
    const std::string subscriberOthers = held.subscribers.describe(200);
    std::printf("%s%s\n", subscriberOthers.empty() ? "" : "; ", subscriberOthers.c_str());
    std::printf("    EsperaPesoEstable : %4zu of %zu waiting, unanswered", held.waiters.open(0),
                held.waiters.asked);
    const std::string waiterOthers = held.waiters.describe(0);
    std::printf("%s%s\n", waiterOthers.empty() ? "" : "; ", waiterOthers.c_str());
}

// Measures the program in a fixed order: untouched, after some calls, with the crowd held, and
// after calls made beside the crowd. Each stage is the baseline of the next, so moving a step
// changes what the figures mean.
int run(const Options& options) {
    // Each held connection costs this process a descriptor, so the limit is raised before the
    // crowd is opened.
    const std::size_t ownLimit = raiseOwnOpenFileLimit();
    ProgramSetup setup{.executable = options.program, .scaleOnPty = true, .settings = {}};
    // The reading stays current for the whole run: no change, so no event,
    // while the clients are held.
    setup.settings["Vigencia Lectura"] = "3600000";
    if (options.subscribers > kDefaultSubscriberCap) {
        setup.settings["Suscriptores Lectura"] = std::to_string(options.subscribers);
    }
    ServedProgram program(setup);
    std::this_thread::sleep_for(1s);
    // The baseline for the threads added: no client has connected and no frame has been sent yet.
    const ProcessStatus idle = program.status();

    program.scale().send(kMotionFrame);
    const auto readingDeadline = Clock::now() + 10s;
    // The frame reaches the reading some time after the write. Probing before that would count
    // answers without the weight as unexpected ones.
    while (timedGet(program.port(), kDamePeso).body != kDamePesoAnswer) {
        if (Clock::now() > readingDeadline) {
            std::printf("BROKEN RUN: DamePeso never answered the scale's weight\n");
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    // These calls give the latency without a crowd, and the status after them separates memory
    // taken by serving requests from memory taken by holding clients.
    Probes idleProbes = probeDamePeso(program.port(), options.idleProbes);
    const ProcessStatus warm = program.status();

    TlsCrowd crowd(program.port(), options.perAddress);
    // Sampling starts before the first connection, so a peak during the opening is seen too.
    StatusSampler sampler(program.pid(), 100ms);
    const auto opening = Clock::now();
    // Subscribers are opened and answered first, so that the time this takes is not drawn from the
    // waiters' 30 s.
    const auto subscribers = crowd.open(
        options.subscribers, {.request = getRequest("/eventos/lectura")}, options.inFlight);
    crowd.waitForAnswers(subscribers, 10s);
    // The waiters' limit and the idle connections' request deadline run
    // from here: every figure below is taken well before they end.
    const auto waitsBegin = Clock::now();
    // The limit goes into the path in milliseconds: 30 s becomes 30000.
    const auto waiters =
        crowd.open(options.waiters,
                   {.request = getRequest("/datasnap/rest/TLecturaBascula/EsperaPesoEstable/" +
                                          std::to_string(kWaitLimit.count() * 1000))},
                   options.inFlight);
    // No request is given, so these connections send nothing after connecting and should stay at
    // status 0.
    const auto idleGroup = crowd.open(options.idle, {}, options.inFlight);
    const auto opened = Clock::now();
    std::this_thread::sleep_for(1s);

    const ProcessStatus held = program.status();
    // Counted on both sides of the probes: a client lost while DamePeso was being called is
    // missing from the second count only.
    const Held before{crowd.count(subscribers), crowd.count(waiters), crowd.count(idleGroup)};
    Probes heldProbes = probeDamePeso(program.port(), options.probes);
    const ProcessStatus afterProbes = program.status();
    const Held after{crowd.count(subscribers), crowd.count(waiters), crowd.count(idleGroup)};
    // Taken after the last count, so the check against the waiters' limit covers every figure.
    const auto measured = Clock::now();
    ProcessStatus most = sampler.highest();
    // The sampler can miss what the two direct readings saw, so they are merged in. Each field
    // keeps its own maximum: 40 threads with 200 MB and 38 threads with 210 MB give 40 threads and
    // 210 MB, though never at the same moment.
    for (const auto& status : {held, afterProbes}) {
        most.threads = std::max(most.threads, status.threads);
        most.rssKb = std::max(most.rssKb, status.rssKb);
        most.descriptors = std::max(most.descriptors, status.descriptors);
    }

    std::printf("fanout: the real program (%s), headless, an AND scale in motion on a pty\n",
                options.program.c_str());
    std::printf(
        "  asked to hold %zu idle TLS connections, %zu stream subscribers and %zu "
        "EsperaPesoEstable/%lld waiters\n",
        options.idle, options.subscribers, options.waiters,
        static_cast<long long>(kWaitLimit.count() * 1000));
    std::printf("  from %s (at most %zu each), to 127.0.0.1:%u; open-file limit: ours %zu\n",
                crowd.addressesUsed().c_str(), options.perAddress, program.port(), ownLimit);
    std::printf(
        "  opened in %.1f s; figures taken %.1f s after the first waiter asked (its "
        "limit %lld s)\n",
        milliseconds(opened - opening) / 1000.0, milliseconds(measured - waitsBegin) / 1000.0,
        static_cast<long long>(kWaitLimit.count()));
    printStatus("idle (before any client)", idle);
    printStatus("after the idle DamePeso calls", warm);
    printStatus("held (1 s after opening)", held);
    printStatus("held, after the DamePeso calls", afterProbes);
    std::printf(
        "  most while held (sampled every 100 ms): %ld threads, %.1f MB resident, %ld "
        "descriptors\n",
        most.threads, megabytes(most.rssKb), most.descriptors);
    printHeld("before the DamePeso calls", before);
    printHeld("after them", after);
    if (!before.subscribers.reasons.empty()) {
        std::printf("  subscribers' ends: %s\n", before.subscribers.describeReasons().c_str());
    }
    printProbes("idle", idleProbes, false);
    printProbes("held", heldProbes, true);

    // Counted from the status before any client, so threads started for the idle DamePeso calls
    // are included: 12 idle and 44 at most give 32.
    const long added = most.threads - idle.threads;
    std::printf(
        "  threads added while held: %ld over the %ld idle (target: no more than the "
        "worker pool)\n",
        added, idle.threads);
    std::printf("  threads at most %ld   (target <= %ld: %s)\n", most.threads, kMostThreads,
                most.threads <= kMostThreads ? "met" : "MISSED");
    // Uses the later count and asks for exact equality. A waiter that has been answered no longer
    // has status 0, so it counts as not held even if its connection is open.
    const bool allHeld = after.idle.open(0) == options.idle &&
                         after.subscribers.open(200) == options.subscribers &&
                         after.waiters.open(0) == options.waiters;
    std::printf("  every client held to the end: %s\n", allHeld ? "yes" : "NO");
    // From 30 s on, waiters may have been answered because their time ran out, and the figures
    // would no longer describe a held crowd.
    if (measured - waitsBegin >= kWaitLimit) {
        std::printf("  BROKEN RUN: the figures came after the waiters' limit\n");
        return 1;
    }
    // Missed targets and lost clients are only reported; a broken run is what returns 1.
    return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    const auto options = velmora::bench::parseOptions(argc, argv);
    return velmora::bench::runBenchmark("fanout", [&] { return velmora::bench::run(options); });
}
