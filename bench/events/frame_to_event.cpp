// Frame-to-event latency: a "scale" thread writes AND frames on the master
// side of a pseudo-terminal; the link reads them on the window thread's Qt
// event loop as the program does and records each reading; the listener
// streams the reading's events over TLS on loopback; the scale thread, as a
// subscriber, reads the stream until the event carrying the new weight
// arrives. Every frame changes the weight, so every frame makes one event.

#include <sys/prctl.h>

#include <QCoreApplication>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/and_scale_on_pty.h"
#include "bench/common/command_line.h"
#include "bench/common/stats.h"
#include "tests/scale/pty.h"
#include "tests/support/temp_dir.h"
#include "tests/web/reading_stream_module.h"
#include "tests/web/tls_test_client.h"
#include "web/https_listener.h"
#include "web/reading_events.h"
#include "web/web_request_handler.h"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Options = FramePace;

Options parseOptions(int argc, char** argv) {
    Options o;
    readOptions(argc, argv, paceOptions(o));
    return o;
}

// What one run yields. When the run breaks off, the latencies taken before the failure stay in
// place beside its text.
struct Result {
    std::vector<Clock::duration> latencies;
    // Empty after a complete run; main derives the exit status from it.
    std::string failure;
};

// The event carrying `bruto`, read from `client`; false when the stream ends.
bool readUntilWeight(test_support::TlsClient& client, std::string& pending, long bruto) {
    // Both spellings end in a character after the digits, so a weight is not taken for the start
    // of a longer one: 100 matches "bruto":100.0 and "bruto":100, but not "bruto":1000.
    const std::string wanted = "\"bruto\":" + std::to_string(bruto) + ".0";
    const std::string wantedWhole = "\"bruto\":" + std::to_string(bruto) + ",";
    for (;;) {
        // A blank line closes an event. One read may bring several events or only part of one, so
        // pending carries the rest over to the next read and to the next call.
        const auto end = pending.find("\n\n");
        if (end != std::string::npos) {
            const std::string block = pending.substr(0, end);
            // The block is dropped before it is tested, so an event with another weight is passed
            // over and not looked at again.
            pending.erase(0, end + 2);
            if (block.find(wanted) != std::string::npos ||
                block.find(wantedWhole) != std::string::npos) {
                return true;
            }
            // Another whole event may already be buffered; it has to be tried before a read that
            // could block.
            continue;
        }
        const std::string got = client.readSome();
        if (got.empty()) {
            return false;
        }
        pending += got;
    }
}

// Plays both the scale and the subscriber on one thread, so both times of a sample come from the
// same clock and the next frame leaves only after the event of the last one was read. The timer
// slack of 1 ns keeps the sleeps between frames close to the asked gap. The first failure ends the
// run.
Result runScale(const test_support::Pty& pty, std::uint16_t port, const Options& options) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Result result;
    test_support::TlsClient client(port);
    if (!client.handshake()) {
        result.failure = "handshake: " + client.error();
        return result;
    }
    client.write("GET /eventos/lectura HTTP/1.1\r\nHost: bench\r\n\r\n");
    std::string pending;
    // The header may come in pieces, and its last piece may already hold the start of the stream.
    while (pending.find("\r\n\r\n") == std::string::npos) {
        const std::string got = client.readSome();
        if (got.empty()) {
            result.failure = "no answer header";
            return result;
        }
        pending += got;
    }
    // Removes the header with its closing blank line of 4 bytes; stream bytes behind it stay for
    // readUntilWeight.
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    // Room for every sample beforehand, so the vector does not reallocate between timed frames.
    result.latencies.reserve(static_cast<std::size_t>(options.frames));
    for (int index = 0; index < options.warmup + options.frames; ++index) {
        const std::string digits = weightDigits(index);
        pty.send("ST,GS,+" + digits + "lb\r\n");
        // Taken once send has returned, so the time spent in the write itself is not part of the
        // latency.
        const auto written = Clock::now();
        // The digits go through stol because the event carries a number: leading zeros in the
        // frame would not be found in it.
        if (!readUntilWeight(client, pending, std::stol(digits))) {
            result.failure = "no event for frame " + std::to_string(index);
            return result;
        }
        // Warm-up frames take the same path but leave no sample: with 5 of them and 100 measured
        // frames, indexes 5 to 104 are kept.
        if (index >= options.warmup) {
            result.latencies.push_back(Clock::now() - written);
        }
        // The gap starts after the event has arrived, so frames are spaced by the latency plus the
        // gap.
        std::this_thread::sleep_for(options.gap);
    }
    return result;
}

void report(Result& result, const Options& options) {
    std::printf("serial frame -> event stream latency (AND frames over a pty, TLS on loopback)\n");
    std::printf("  events measured : %zu (after %d warm-up frames, %lld us gap)\n",
                result.latencies.size(), options.warmup,
                static_cast<long long>(options.gap.count()));
    // A broken run prints no percentiles; after a failed handshake there is not one sample for
    // front() and back() to read.
    if (!result.failure.empty()) {
        std::printf("  BROKEN RUN      : %s\n", result.failure.c_str());
        return;
    }
    auto& samples = result.latencies;
    // The percentiles come before front() and back() are used as minimum and maximum: these rely
    // on percentile() having left the samples in ascending order.
    const double p50 = microseconds(percentile(samples, 0.50));
    const double p90 = microseconds(percentile(samples, 0.90));
    const double p99 = microseconds(percentile(samples, 0.99));
    std::printf("  min             : %8.1f us\n", microseconds(samples.front()));
    std::printf("  median          : %8.1f us\n", p50);
    std::printf("  p90             : %8.1f us\n", p90);
    std::printf("  p99             : %8.1f us   (target < 5000 us: %s)\n", p99,
                p99 < 5000.0 ? "met" : "MISSED");
    std::printf("  max             : %8.1f us   (every event within 100 ms: %s)\n",
                microseconds(samples.back()), samples.back() < 100ms ? "yes" : "NO");
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    using namespace velmora;
    const bench::Options options = bench::parseOptions(argc, argv);
    return bench::runWithScale(argc, argv, "events", {}, [&](bench::AndScaleOnPty& scale) {
        // Declared before the listener, so the folder is removed only after the listener has been
        // destroyed.
        test_support::TempDir home;
        // The certificate and key must be in the folder before the listener starts from it.
        test_support::writeCertificateAndKey(home / kCertificateFileName,
                                             home / kPrivateKeyFileName);
        WebRequestHandler handler;
        // Each call builds a new module, but all of them stream the one reading the scale feeds.
        handler.setWebModuleClass([&scale] {
            return std::make_unique<test_support::ReadingStreamModule>(scale.reading());
        });
        const std::uint16_t port = test_support::freePort();
        HttpsListener listener(home.path(), handler);
        listener.StartServer(std::to_string(port));

        bench::Result result;
        // The listener is already started here, since the run begins by connecting to it. The
        // result is filled through the reference and read after runWhile returns.
        scale.runWhile([&] { result = bench::runScale(scale.pty(), port, options); });
        listener.setActive(false);
        bench::report(result, options);
        return result.failure.empty() ? 0 : 1;
    });
}
