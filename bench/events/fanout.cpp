// Frame-to-event latency with many subscribers: the real program, headless,
// reads an AND scale on a pseudo-terminal; as many subscribers of its
// reading's event stream as it accepts (of those asked) are held on
// loopback, spread over several addresses; for every frame, which carries a
// new weight, the time from its write on the pty until each subscriber has
// the event with that weight.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

constexpr std::size_t kDefaultSubscriberCap = 1024;
constexpr double kP99LimitMs = 50.0;

struct Options : CrowdOptions {
    std::size_t subscribers = 1000;
    int frames = 100;
    int warmup = 5;
    std::chrono::milliseconds gap{200};
    std::chrono::milliseconds limit{2000};
};

Options parseOptions(int argc, char** argv) {
    Options o;
    readCrowdOptions(argc, argv, o,
                     {number("--subscribers", o.subscribers), number("--frames", o.frames),
                      number("--warmup", o.warmup), duration("--gap-ms", o.gap),
                      duration("--limit-ms", o.limit)});
    return o;
}

// A weight for frame `index`, never the one before it.
long weightOf(int index) {
    return 2000 + index;
}

std::string motionFrame(long weight) {
    const std::string digits = std::to_string(weight);
    return "US,GS,+" + std::string(7 - digits.size(), '0') + digits + "kg\r\n";
}

// The gross weight an event block carries; NaN when it carries none.
double brutoOf(std::string_view block) {
    const std::string_view field = "\"bruto\":";
    const auto at = block.find(field);
    if (block.find("data: ") == std::string_view::npos || at == std::string_view::npos) {
        return std::nan("");
    }
    return std::strtod(std::string(block.substr(at + field.size(), 32)).c_str(), nullptr);
}

// What each subscriber has seen of the frame being measured. The crowd's
// thread feeds it; the scale's side arms it for each frame and waits.
class FrameWatch {
  public:
    explicit FrameWatch(std::size_t connections) : pending_(connections), arrivals_(connections) {}

    void take(std::size_t connection, std::string_view bytes, Clock::time_point at) {
        std::lock_guard guard(lock_);
        std::string& pending = pending_[connection];
        pending.append(bytes);
        for (auto end = pending.find("\n\n"); end != std::string::npos;
             end = pending.find("\n\n")) {
            const double bruto = brutoOf(std::string_view(pending).substr(0, end));
            pending.erase(0, end + 2);
            if (std::abs(bruto - expected_) < 1e-6 &&
                arrivals_[connection] == Clock::time_point{}) {
                arrivals_[connection] = at;
                if (++arrived_ == waitingFor_) {
                    all_.notify_one();
                }
            }
        }
    }

    void arm(double bruto, std::size_t subscribers) {
        std::lock_guard guard(lock_);
        expected_ = bruto;
        waitingFor_ = subscribers;
        arrived_ = 0;
        std::fill(arrivals_.begin(), arrivals_.end(), Clock::time_point{});
    }

    // The arrival of each subscriber that had the event within `limit`;
    // {} for the others.
    std::vector<Clock::time_point> wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        all_.wait_for(guard, limit, [&] { return arrived_ >= waitingFor_; });
        expected_ = std::nan("");
        return arrivals_;
    }

  private:
    std::mutex lock_;
    std::condition_variable all_;
    std::vector<std::string> pending_;
    std::vector<Clock::time_point> arrivals_;
    double expected_ = std::nan("");
    std::size_t waitingFor_ = 0;
    std::size_t arrived_ = 0;
};

void printDistribution(const char* label, std::vector<Clock::duration>& samples) {
    if (samples.empty()) {
        std::printf("  %-22s: none\n", label);
        return;
    }
    const double p50 = milliseconds(percentile(samples, 0.50));
    std::printf("  %-22s: min %.2f, p50 %.2f, p90 %.2f, p99 %.2f, max %.2f ms\n", label,
                milliseconds(samples.front()), p50, milliseconds(percentile(samples, 0.90)),
                milliseconds(percentile(samples, 0.99)), milliseconds(samples.back()));
}

int run(const Options& options) {
    raiseOwnOpenFileLimit();
    ProgramSetup setup{.executable = options.program, .scaleOnPty = true, .settings = {}};
    // Only the frames make events: the reading never goes stale meanwhile.
    setup.settings["Vigencia Lectura"] = "3600000";
    if (options.subscribers > kDefaultSubscriberCap) {
        setup.settings["Suscriptores Lectura"] = std::to_string(options.subscribers);
    }
    ServedProgram program(setup);
    program.scale().send(motionFrame(weightOf(-1)));

    FrameWatch watch(options.subscribers);
    TlsCrowd crowd(program.port(), options.perAddress,
                   [&watch](std::size_t connection, std::string_view bytes, Clock::time_point at) {
                       watch.take(connection, bytes, at);
                   });
    const auto group = crowd.open(
        options.subscribers,
        {.request = "GET /eventos/lectura HTTP/1.1\r\nHost: localhost\r\n\r\n"}, options.inFlight);
    crowd.waitForAnswers(group, 20s);
    // The first event of each stream is the reading as it stands.
    std::this_thread::sleep_for(500ms);
    const GroupCounts subscribed = crowd.count(group);
    const std::size_t held = subscribed.open(200);
    const ProcessStatus status = program.status();

    std::vector<Clock::duration> perEvent;
    std::vector<Clock::duration> lastPerFrame;
    std::size_t missed = 0;
    const auto cpuBefore = crowd.cpuTime();
    for (int index = 0; held > 0 && index < options.warmup + options.frames; ++index) {
        const long weight = weightOf(index);
        watch.arm(static_cast<double>(weight), held);
        const auto written = Clock::now();
        program.scale().send(motionFrame(weight));
        const auto arrivals = watch.wait(options.limit);
        if (index >= options.warmup) {
            Clock::duration last{};
            std::size_t arrived = 0;
            for (const auto at : arrivals) {
                if (at != Clock::time_point{}) {
                    perEvent.push_back(std::max(at - written, Clock::duration{}));
                    last = std::max(last, at - written);
                    ++arrived;
                }
            }
            missed += held - arrived;
            lastPerFrame.push_back(last);
        }
        std::this_thread::sleep_for(options.gap);
    }
    const auto cpuUsed = crowd.cpuTime() - cpuBefore;
    const GroupCounts afterwards = crowd.count(group);

    std::printf(
        "serial frame -> event stream fan-out (the real program, AND frames over a pty, "
        "TLS on loopback)\n");
    std::printf("  subscribers     : %zu asked from %s, %zu held with a 200", options.subscribers,
                crowd.addressesUsed().c_str(), held);
    const std::string others = subscribed.describe(200);
    std::printf("%s%s\n", others.empty() ? "" : "; ", others.c_str());
    std::printf("  program         : %ld threads, %.1f MB resident while they are held\n",
                status.threads, megabytes(status.rssKb));
    std::printf(
        "  frames measured : %zu (after %d warm-up frames, %lld ms apart); events "
        "missed (none within %lld ms): %zu\n",
        lastPerFrame.size(), options.warmup, static_cast<long long>(options.gap.count()),
        static_cast<long long>(options.limit.count()), missed);
    if (held == 0) {
        std::printf("  BROKEN RUN      : no subscriber was accepted\n");
        return 1;
    }
    printDistribution("each event", perEvent);
    printDistribution("last subscriber", lastPerFrame);
    const double p99 = perEvent.empty() ? 0.0 : milliseconds(percentile(perEvent, 0.99));
    const bool fast = p99 <= kP99LimitMs && missed == 0;
    if (held < options.subscribers) {
        // The target is for every subscriber asked for: the figures of
        // fewer say only how those fared.
        std::printf(
            "  target p99 of each event <= %.0f ms with %zu subscribers: MISSED (only %zu "
            "accepted; with those, p99 %s)\n",
            kP99LimitMs, options.subscribers, held, fast ? "within it" : "beyond it too");
    } else {
        std::printf("  target p99 of each event <= %.0f ms with %zu subscribers: %s\n", kP99LimitMs,
                    held, fast ? "met" : "MISSED");
    }
    std::printf(
        "  client's own CPU per frame (TLS and parsing of every stream, one thread): "
        "%.2f ms\n",
        milliseconds(cpuUsed) / std::max<double>(options.warmup + options.frames, 1));
    std::printf("  still subscribed at the end: %zu\n", afterwards.open(200));
    return 0;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    const auto options = velmora::bench::parseOptions(argc, argv);
    return velmora::bench::runBenchmark("events fan-out",
                                        [&] { return velmora::bench::run(options); });
}
