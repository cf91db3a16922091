// The real program's resident memory under three loads, each on a fresh
// program (headless, TEST scale format), with its status sampled from /proc
// every 100 ms:
//   idle:     idle TLS connections that have done their handshake and asked
//             nothing: memory per connection;
//   upload:   clients that each send a 16 MiB request body slowly;
//   download: clients that slowly read a 1 GiB static file;
//   waiting:  calls to EsperaPesoEstable that each carry a 16 MiB body and
//             then wait, all at once.
// A program whose resident set passes the cap is killed, and the report
// says so: the figures of such a run are a floor, not the peak.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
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

// Both the warm-up request and the default target of the uploads.
const std::string kDamePeso = "/datasnap/rest/TServerMethods1/DamePeso";
constexpr auto kSampleInterval = 100ms;

struct Options {
    std::string program;
    std::string scenario = "all";
    // Multiplied by 1024 where it is handed to a sampler, which takes its cap in kB like the
    // resident sizes.
    long capMb = 4096;
    std::size_t perAddress = 250;
    // idle
    std::size_t idle = 800;
    // upload
    std::size_t uploaders = 200;
    // Held in bytes, although --body-mb is given in units of kMegabyte; fileBytes and --file-mb
    // work the same way.
    std::uint64_t bodyBytes = 16ull << 20;
    std::string uploadPath = kDamePeso;
    // waiting
    std::size_t waiters = 20;
    // With 20 waiters the last call starts 19 * 300 ms = 5.7 s after the first, well inside the 30
    // s that each one waits, so they overlap. A larger gap or more waiters must keep that product
    // under 30 s.
    std::chrono::milliseconds waiterGap{300};
    // download
    std::size_t readers = 10;
    std::uint64_t fileBytes = 1ull << 30;
    std::chrono::seconds readFor{60};
    // Both slow clients: so many bytes every so long.
    std::size_t pieceBytes = 64 * 1024;
    std::chrono::milliseconds pieceGap{100};
};

Options parseOptions(int argc, char** argv) {
    constexpr std::uint64_t kMegabyte = 1 << 20;
    Options o;
    readOptions(
        argc, argv,
        {text("--program", o.program), text("--scenario", o.scenario), number("--cap-mb", o.capMb),
         number("--per-address", o.perAddress), number("--idle", o.idle),
         number("--waiters", o.waiters), duration("--waiter-gap-ms", o.waiterGap),
         number("--uploaders", o.uploaders), number("--body-mb", o.bodyBytes, kMegabyte),
         text("--upload-path", o.uploadPath), number("--readers", o.readers),
         number("--file-mb", o.fileBytes, kMegabyte), duration("--read-seconds", o.readFor),
         number("--piece-kb", o.pieceBytes, std::size_t{1024}),
         duration("--piece-gap-ms", o.pieceGap)});
    const std::string& scenario = o.scenario;
    // A misspelt scenario has to be caught here: it would match none of the branches in main, and
    // the run would end with nothing measured.
    if (o.program.empty() || (scenario != "all" && scenario != "idle" && scenario != "upload" &&
                              scenario != "download" && scenario != "waiting")) {
        usageError(
            "--program PATH is needed; --scenario is idle, upload, download, waiting or all");
    }
    return o;
}

// The resident set now, as the median of a few looks, so that one look
// taken while the program allocates and frees does not skew it.
long settledRssKb(const ServedProgram& program) {
    // Five looks 200 ms apart make this call last about a second. The median of five is not moved
    // by one or two stray values.
    std::vector<long> looks;
    for (int i = 0; i < 5; ++i) {
        looks.push_back(program.status().rssKb);
        std::this_thread::sleep_for(200ms);
    }
    return percentile(looks, 0.5);
}

// The program's start-up, the first request and a first few connections
// are paid before the baseline.
void warmUp(const ServedProgram& program, const Options& options) {
    timedGet(program.port(), kDamePeso);
    // The crowd is local to this function, so its connections are not part of what the scenario
    // then holds. The empty plan asks nothing, the same as the idle scenario's connections.
    TlsCrowd crowd(program.port(), options.perAddress);
    crowd.open(20, {});
}

// Shared by the three scenarios that run a sampler. The verdict uses VmHWM, the kernel's own
// high-water mark, because a short peak between two samples would be absent from the sampled
// figure. That mark covers the process's whole life, so the warm-up counts in it as well.
void printPeak(const StatusSampler& sampler, long startKb, long capMb, double limitMb) {
    const ProcessStatus most = sampler.highest();
    std::printf(
        "  resident at the start: %.1f MB; highest sampled: %.1f MB; VmHWM: %.1f MB; "
        "threads at most: %ld\n",
        megabytes(startKb), megabytes(most.rssKb), megabytes(most.peakRssKb), most.threads);
    // A capped run is a miss whatever its figures say. They stop at the kill, so comparing them
    // with the limit could report a target as met that was not.
    if (sampler.capped()) {
        std::printf(
            "  CAPPED: the program passed the %ld MB cap and was killed, so its peak "
            "would have been higher   (target < %.0f MB: MISSED)\n",
            capMb, limitMb);
    } else {
        std::printf("  target: peak (VmHWM) < %.0f MB: %s\n", limitMb,
                    megabytes(most.peakRssKb) < limitMb ? "met" : "MISSED");
    }
    std::printf("  resident memory over time (the highest of each second):\n");
    printSamplesPerSecond(sampler.samples());
}

void printGroup(const char* label, const GroupCounts& counts) {
    std::printf("  %s: %zu asked; answers by status: ", label, counts.asked);
    const std::string all = counts.describe();
    std::printf("%s\n", all.empty() ? "none" : all.c_str());
    // An error's body says what the program made of the request.
    for (const auto& [status, body] : counts.firstBodies) {
        if (status >= 400) {
            std::printf("  a %d answer's body begins: %s\n", status, body.c_str());
        }
    }
    if (!counts.reasons.empty()) {
        std::printf("  how they ended: %s\n", counts.describeReasons().c_str());
    }
}

// Compares three settled readings: before the crowd, with half of it open and with all of it. It
// takes its looks at those moments and runs no sampler, so --cap-mb plays no part here.
void idleScenario(const Options& options) {
    ServedProgram program({.executable = options.program, .scaleOnPty = false, .settings = {}});
    warmUp(program, options);
    std::this_thread::sleep_for(1s);
    const long baseKb = settledRssKb(program);
    TlsCrowd crowd(program.port(), options.perAddress);
    const auto half = crowd.open(options.idle / 2, {});
    std::this_thread::sleep_for(1s);
    const long halfKb = settledRssKb(program);
    // The subtraction gives the second group the odd connection: 801 splits into 400 and 401, so
    // the two groups add up to the number asked.
    const auto rest = crowd.open(options.idle - options.idle / 2, {});
    std::this_thread::sleep_for(1s);
    const long fullKb = settledRssKb(program);
    // Threads and descriptors are read while both groups are still open, as the crowd lives to the
    // end of the function.
    const ProcessStatus status = program.status();
    const GroupCounts first = crowd.count(half);
    const GroupCounts second = crowd.count(rest);
    // Status 0 stands for connections without an answer. Nothing was asked, so open with no answer
    // is the state wanted here, and anything else is listed below as not held.
    const std::size_t held = first.open(0) + second.open(0);

    std::printf("memory, idle: %zu TLS connections after the handshake, nothing asked, from %s\n",
                options.idle, crowd.addressesUsed().c_str());
    std::printf("  held open: %zu of %zu\n", held, options.idle);
    for (const auto* counts : {&first, &second}) {
        const std::string others = counts->describe(0);
        if (!others.empty()) {
            std::printf("  not held: %s\n", others.c_str());
        }
    }
    std::printf(
        "  resident: %.1f MB idle, %.1f MB with %zu, %.1f MB with %zu; %ld threads, %ld "
        "descriptors with all\n",
        megabytes(baseKb), megabytes(halfKb), options.idle / 2, megabytes(fullKb), options.idle,
        status.threads, status.descriptors);
    // Divides by the connections really held, not by those asked for, and by at least 1 so that a
    // run where none held does not divide by zero. A growth of 25600 kB over 800 held gives 32.0
    // kB, which just meets the target.
    const double perConnection =
        static_cast<double>(fullKb - baseKb) / static_cast<double>(std::max<std::size_t>(held, 1));
    // Measured from the halfway reading, this leaves out what the program set up once for the
    // first connections, and so comes closer to the cost of one more.
    const double perLater = static_cast<double>(fullKb - halfKb) /
                            static_cast<double>(std::max<std::size_t>(second.open(0), 1));
    // The verdict also needs every connection held: 799 of 800 at 10 kB each is still a miss,
    // because refusing connections must not pass for saving memory.
    std::printf(
        "  per connection: %.1f kB (all over idle), %.1f kB (the second half over the "
        "first)   (target <= 32 kB: %s)\n",
        perConnection, perLater, perConnection <= 32.0 && held == options.idle ? "met" : "MISSED");
}

void uploadScenario(const Options& options) {
    ServedProgram program({.executable = options.program, .scaleOnPty = false, .settings = {}});
    warmUp(program, options);
    std::this_thread::sleep_for(1s);
    const long startKb = program.status().rssKb;
    // Started after the baseline and before the crowd, so the samples catch the rise from its
    // beginning. Being declared after the program and before the crowd, it is also destroyed
    // between the two: the crowd goes first and the program last.
    StatusSampler sampler(program.pid(), kSampleInterval, options.capMb * 1024);
    TlsCrowd crowd(program.port(), options.perAddress);
    // Content-Length and the number of body bytes to send come from the same option and must stay
    // equal, or the program would wait for bytes that do not come or find some left over.
    const ConnectionPlan plan{
        .request = "POST " + options.uploadPath +
                   " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: " +
                   std::to_string(options.bodyBytes) + "\r\n\r\n",
        .bodyBytes = options.bodyBytes,
        .pieceBytes = options.pieceBytes,
        .pieceGap = options.pieceGap};
    const auto start = Clock::now();
    const auto group = crowd.open(options.uploaders, plan);
    // Rounds up, so that a last short piece counts: 100 KiB in 64 KiB pieces makes 2. The defaults
    // give 16 MiB / 64 KiB = 256 pieces, which at 100 ms each take 25.6 s; with the 30 s of slack
    // the wait ends after 55.6 s at the latest.
    const auto pieces = (options.bodyBytes + options.pieceBytes - 1) / options.pieceBytes;
    const bool allEnded = crowd.waitUntilEnded(group, pieces * options.pieceGap + 30s);
    const auto took = Clock::now() - start;
    const GroupCounts counts = crowd.count(group);

    std::printf(
        "memory, upload: %zu clients each POST %s with a %.0f MiB body, %zu kB every "
        "%lld ms, from %s\n",
        options.uploaders, options.uploadPath.c_str(),
        static_cast<double>(options.bodyBytes) / (1 << 20), options.pieceBytes / 1024,
        static_cast<long long>(options.pieceGap.count()), crowd.addressesUsed().c_str());
    printGroup("clients", counts);
    std::printf(
        "  whole bodies sent: %zu; %.1f MiB sent in all; %s after %.1f s (a body takes "
        "%.1f s at this pace)\n",
        counts.bodiesSent, static_cast<double>(counts.bytesSent) / (1 << 20),
        allEnded ? "every connection ended" : "some still open", milliseconds(took) / 1000,
        milliseconds(pieces * options.pieceGap) / 1000);
    // By default the bodies add up to 200 * 16 MiB = 3200 MiB, so a peak under 200 MB is out of
    // reach for a program that holds them all whole at once.
    printPeak(sampler, startKb, options.capMb, 200.0);
}

// Calls that wait for a stable weight (the scale on the pseudo-terminal
// sends nothing, so each waits its whole 30 s), each with a body that it
// does not need, one after another `--waiter-gap-ms` apart so that every
// body has arrived before the next: all of them wait at the same time.
void waitingScenario(const Options& options) {
    ServedProgram program({.executable = options.program, .scaleOnPty = true, .settings = {}});
    warmUp(program, options);
    std::this_thread::sleep_for(1s);
    // Here the baseline also sets the target, which is 64 MB above it: a start at 30 MB gives a
    // limit of 94 MB. The default 20 bodies come to 320 MiB, five times that allowance.
    const long startKb = program.status().rssKb;
    StatusSampler sampler(program.pid(), kSampleInterval, options.capMb * 1024);
    TlsCrowd crowd(program.port(), options.perAddress);
    // No pieceGap is set, so --piece-gap-ms does not slow these bodies; only the gap between calls
    // spaces them.
    const ConnectionPlan plan{
        .request =
            "GET /datasnap/rest/TLecturaBascula/EsperaPesoEstable/30000 HTTP/1.1\r\n"
            "Host: localhost\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(options.bodyBytes) + "\r\n\r\n",
        .bodyBytes = options.bodyBytes,
        .pieceBytes = options.pieceBytes};
    // Each call is opened on its own to be spaced from the next, so there is one group for each
    // and their counts have to be merged below.
    std::vector<TlsCrowd::Group> groups;
    for (std::size_t i = 0; i < options.waiters; ++i) {
        groups.push_back(crowd.open(1, plan));
        std::this_thread::sleep_for(options.waiterGap);
    }
    bool allEnded = true;
    GroupCounts counts;
    for (const auto& group : groups) {
        // The wait stands to the left of && on purpose: the other way round, one group that did
        // not end would keep the later ones from being waited for. The 60 s apply to each group in
        // turn, but the calls run side by side, so the later groups have mostly ended by the time
        // their turn comes.
        allEnded = crowd.waitUntilEnded(group, 60s) && allEnded;
        const GroupCounts one = crowd.count(group);
        // Merges field by field. The least and most bytes received are not carried over, and this
        // report does not print them; a field newly printed here must be added to the merge too.
        counts.asked += one.asked;
        counts.failed += one.failed;
        counts.opening += one.opening;
        counts.bodiesSent += one.bodiesSent;
        counts.bytesSent += one.bytesSent;
        for (const auto& [status, ends] : one.byStatus) {
            counts.byStatus[status].open += ends.open;
            counts.byStatus[status].ended += ends.ended;
        }
        for (const auto& [reason, number] : one.reasons) {
            counts.reasons[reason] += number;
        }
        // Inserting keeps an entry that is already there, so for each status the body shown is
        // that of the earliest group that had one.
        counts.firstBodies.insert(one.firstBodies.begin(), one.firstBodies.end());
    }

    std::printf(
        "memory, waiting: %zu calls to EsperaPesoEstable/30000, each with a %.0f MiB body, "
        "%lld ms apart, from %s\n",
        options.waiters, static_cast<double>(options.bodyBytes) / (1 << 20),
        static_cast<long long>(options.waiterGap.count()), crowd.addressesUsed().c_str());
    printGroup("calls", counts);
    std::printf("  whole bodies sent: %zu; %s\n", counts.bodiesSent,
                allEnded ? "every connection ended" : "some still open");
    // The body budget (64 MiB) over what the program holds with no body.
    printPeak(sampler, startKb, options.capMb, megabytes(startKb) + 64.0);
}

// A sparse file of `bytes` in the served folder, with an extension the
// program serves; it takes no room on the disk.
std::string makeLargeFile(const ServedProgram& program, std::uint64_t bytes) {
    const std::string name = "bench-large.css";
    // Extending the empty file with ftruncate sets its size without writing data, and the
    // unwritten range reads as zeros. The truncation on opening drops what an earlier file of that
    // name held.
    const int file = ::open((program.home() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0 || ::ftruncate(file, static_cast<off_t>(bytes)) != 0) {
        throw std::runtime_error("cannot make the large file");
    }
    ::close(file);
    return "/" + name;
}

void downloadScenario(const Options& options) {
    ServedProgram program({.executable = options.program, .scaleOnPty = false, .settings = {}});
    // Needs the program to exist already, since the file goes into its home folder. The returned
    // name starts with a slash and serves as the request target as it stands.
    const std::string target = makeLargeFile(program, options.fileBytes);
    warmUp(program, options);
    std::this_thread::sleep_for(1s);
    const long startKb = program.status().rssKb;
    StatusSampler sampler(program.pid(), kSampleInterval, options.capMb * 1024);
    TlsCrowd crowd(program.port(), options.perAddress);
    // The piece size and gap used for sending in the upload scenario set the pace of reading here.
    const ConnectionPlan plan{.request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
                              .readBytes = options.pieceBytes,
                              .readGap = options.pieceGap};
    const auto group = crowd.open(options.readers, plan);
    // Running out of time is the expected end with the defaults: 64 KiB every 100 ms is 600 pieces
    // in 60 s, or 37.5 MiB of the 1 GiB file. False therefore only means that some were still
    // reading.
    const bool allEnded = crowd.waitUntilEnded(group, options.readFor);
    const GroupCounts counts = crowd.count(group);

    std::printf(
        "memory, download: %zu clients each GET a %.0f MiB static file (%s, sparse), "
        "reading %zu kB every %lld ms, for up to %lld s\n",
        options.readers, static_cast<double>(options.fileBytes) / (1 << 20), target.c_str(),
        options.pieceBytes / 1024, static_cast<long long>(options.pieceGap.count()),
        static_cast<long long>(options.readFor.count()));
    printGroup("clients", counts);
    std::printf("  bytes of the file each received: least %.1f MiB, most %.1f MiB; %s\n",
                static_cast<double>(counts.leastReceived) / (1 << 20),
                static_cast<double>(counts.mostReceived) / (1 << 20),
                allEnded ? "every connection ended" : "some still reading at the end");
    // One whole copy of the default file is already ten times this limit, so it can be met only if
    // the file is not held in memory whole, even once for all readers.
    printPeak(sampler, startKb, options.capMb, 100.0);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    using namespace velmora::bench;
    const Options options = parseOptions(argc, argv);
    return runBenchmark("memory", [&] {
        // Each client connection takes a descriptor in this process as well, so the limit goes up
        // before a scenario opens its crowd.
        raiseOwnOpenFileLimit();
        const bool all = options.scenario == "all";
        // Each scenario starts its own program and is done with it on return, so memory left over
        // from one load does not enter the next one's baseline.
        if (all || options.scenario == "idle") {
            idleScenario(options);
        }
        if (all || options.scenario == "upload") {
            uploadScenario(options);
        }
        if (all || options.scenario == "download") {
            downloadScenario(options);
        }
        if (all || options.scenario == "waiting") {
            waitingScenario(options);
        }
        // Missed targets are only printed; they do not change this result.
        return 0;
    });
}
