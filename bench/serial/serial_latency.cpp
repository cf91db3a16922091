// Frame-to-reading latency of the scale link: a "scale" thread writes AND
// frames on the master side of a pseudo-terminal, the link reads them on the
// window thread's Qt event loop exactly as the program does, and the scale
// thread watches the reading's snapshot (what a connection thread would read)
// until the new weight shows.

#include <sys/prctl.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "scale/scale_formats.h"
#include "scale/scale_link.h"
#include "tests/scale/pty.h"
#include "tests/scale/recording_window.h"
#include "tests/support/log_capture.h"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int frames = 1000;
    int warmup = 20;
    // Pause after each reading before the next frame: a real scale sends a
    // few frames a second, so the window thread is idle when a frame comes.
    std::chrono::microseconds gap = 2000us;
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
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--frames") {
            options.frames = value;
        } else if (name == "--warmup") {
            options.warmup = value;
        } else if (name == "--gap-us") {
            options.gap = std::chrono::microseconds(value);
        } else if (name == "--poll-us") {
            options.poll = std::chrono::microseconds(value);
        } else if (name == "--described") {
            options.described = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return options;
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

// Seven digits, never the same for two frames in a row.
std::string weightDigits(int index) {
    const long weight = (100000L + 37L * index) % 10000000L;
    std::string digits = std::to_string(weight);
    return std::string(7 - digits.size(), '0') + digits;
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
    using namespace velmora;
    const bench::Options options = bench::parseOptions(argc, argv);
    QCoreApplication app(argc, argv);
    std::setlocale(LC_ALL, "C");

    // The link logs its configuration line; keep that out of the real log.
    test_support::LogCapture log;
    test_support::Pty pty;
    test_support::RecordingWindow window;
    window.port = "58080";
    window.settings.portName = pty.slavePath();
    window.settings.baudRateIndex = 6;
    window.settings.stopBitsIndex = 0;
    window.settings.dataBitsIndex = 3;
    window.settings.formatIndex = options.described.empty() ? kFormatAND : kFormatDescribed;
    window.settings.customFormat = options.described;
    window.reading().setTara("0.00");
    window.reading().setPeso("0.00");

    ScaleLink link(window);
    // As start-up leaves the AND framer.
    link.useLineFeedAsANDStop();
    link.LeeDatosCOM();
    if (!link.ComPort1.Connected()) {
        std::fprintf(stderr, "could not open %s\n", pty.slavePath().c_str());
        return 1;
    }

    bench::ScaleResult result;
    std::thread scale([&] {
        result = bench::runScale(pty, window.reading(), options);
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    scale.join();
    link.ComPort1.Close();

    bench::report(result, options);
    return result.lost > 0 ? 1 : 0;
}
