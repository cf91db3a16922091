// Frame-to-reading latency of the scale link: a "scale" thread writes AND
// frames on the master side of a pseudo-terminal, the link reads them on the
// window thread's Qt event loop exactly as the program does, and the scale
// thread watches the reading's snapshot (what a connection thread would read)
// until the new weight shows.

#include <sys/prctl.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/and_scale_on_pty.h"
#include "bench/common/command_line.h"
#include "bench/common/stats.h"
#include "tests/scale/pty.h"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options : FramePace {
    // How often the scale looks at the snapshot while it waits. 0 spins,
    // yielding: the finest resolution, but it keeps one of the two cores
    // busy. A sleeping poll leaves the core free and adds the wake-up time
    // of the sleep to every sample.
    std::chrono::microseconds poll = 0us;
    // How long one frame may take to show before the run is called broken.
    std::chrono::milliseconds limit = 2000ms;
    // A frame description to read the AND frames by (format 7) instead of
    // the coded AND decoder; empty for the coded one.
    std::string described;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    auto options = paceOptions(o);
    options.push_back(duration("--poll-us", o.poll));
    options.push_back(text("--described", o.described));
    readOptions(argc, argv, options);
    return o;
}

// "ST,GS,+0012345lb\r\n": stable, gross, seven digits of weight, pounds.
std::string andFrame(const std::string& digits) {
    return "ST,GS,+" + digits + "lb\r\n";
}

// The weight text the reading shows for those digits: as sent by the coded
// decoder, without leading zeros by a description.
std::string shownWeight(const std::string& digits, const Options& options) {
    if (options.described.empty()) {
        return digits;
    }
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

struct ScaleResult {
    std::vector<Clock::duration> latencies;
    // Frames whose weight already showed at the first look after the write:
    // the window thread ran before the scale thread got its core back.
    int shownAtFirstLook = 0;
    int lost = 0;
};

// The scale: one frame at a time, each timed from the return of the write
// that carried its last byte to the first snapshot that shows its weight.
ScaleResult runScale(const test_support::Pty& pty, const WeightReading& reading,
                     const Options& options) {
    // Short sleeps, not the default 50 us of slack: the poll interval is
    // part of what we measure.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ScaleResult result;
    result.latencies.reserve(static_cast<std::size_t>(options.frames));
    for (int index = 0; index < options.warmup + options.frames; ++index) {
        const std::string digits = weightDigits(index);
        const std::string frame = andFrame(digits);
        const std::string expectedWeight = shownWeight(digits, options);
        pty.send(frame);
        const auto written = Clock::now();
        const auto deadline = written + options.limit;
        bool shown = reading.snapshot().peso == expectedWeight;
        const bool atFirstLook = shown;
        while (!shown && Clock::now() < deadline) {
            if (options.poll.count() == 0) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(options.poll);
            }
            shown = reading.snapshot().peso == expectedWeight;
        }
        const auto seen = Clock::now();
        if (!shown) {
            ++result.lost;
            break;
        }
        if (index >= options.warmup) {
            result.latencies.push_back(seen - written);
            result.shownAtFirstLook += atFirstLook ? 1 : 0;
        }
        std::this_thread::sleep_for(options.gap);
    }
    return result;
}

void report(ScaleResult& result, const Options& options) {
    std::vector<Clock::duration>& samples = result.latencies;
    std::printf("serial frame -> snapshot latency (AND frames over a pty, Qt event loop, %s)\n",
                options.described.empty() ? "coded AND decoder"
                                          : ("description " + options.described).c_str());
    std::printf("  frames measured : %zu (after %d warm-up frames, %lld us gap, %lld us poll)\n",
                samples.size(), options.warmup, static_cast<long long>(options.gap.count()),
                static_cast<long long>(options.poll.count()));
    if (result.lost > 0) {
        std::printf("  BROKEN RUN      : a frame did not show within %lld ms\n",
                    static_cast<long long>(options.limit.count()));
        return;
    }
    const double p50 = microseconds(percentile(samples, 0.50));
    const double p90 = microseconds(percentile(samples, 0.90));
    const double p99 = microseconds(percentile(samples, 0.99));
    const double worst = microseconds(samples.back());
    const double best = microseconds(samples.front());
    std::printf("  min             : %8.1f us\n", best);
    std::printf("  median          : %8.1f us\n", p50);
    std::printf("  p90             : %8.1f us\n", p90);
    std::printf("  p99             : %8.1f us   (target < 2000 us: %s)\n", p99,
                p99 < 2000.0 ? "met" : "MISSED");
    std::printf("  max             : %8.1f us\n", worst);
    std::printf("  shown before the writer looked: %d frames (scored as measured)\n",
                result.shownAtFirstLook);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    namespace bench = velmora::bench;
    const auto options = bench::parseOptions(argc, argv);
    return bench::runWithScale(
        argc, argv, "serial", options.described, [&](bench::AndScaleOnPty& scale) {
            bench::ScaleResult result;
            scale.runWhile(
                [&] { result = bench::runScale(scale.pty(), scale.reading(), options); });
            bench::report(result, options);
            return result.lost > 0 ? 1 : 0;
        });
}
