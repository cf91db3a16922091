// A fleet on one machine: N real program instances, headless, each with a
// scale on a pseudo-terminal sending AND frames at 10 Hz, publish to one
// Mosquitto; one subscriber reads every station's readings and weighings.
//
// Each station's scale runs a cycle of 3 s: one second of motion (a new
// weight every frame, so every frame is a reading to publish), then two
// seconds stable on the last weight (one more change, then frames that
// change nothing); so one weighing per cycle and 11 readings to send.
//
// Two phases on the same stations' pattern:
//   off  the stations without MQTT settings, for RSS and CPU without publishing
//   on   the stations publishing, with the broker stopped for --outage seconds
//        in the middle; weighings made meanwhile must all arrive afterwards
// Reported: frame-to-subscriber latency of P/lectura (p50, p99, max; frames
// sent while the broker was away are not counted), weighings made and lost,
// resident memory and CPU per station in each phase, and the broker's
// messages per second from its $SYS counters.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/command_line.h"
#include "bench/common/stats.h"
#include "tests/e2e/mqtt_broker.h"
#include "tests/scale/pty.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"
#include "web/https_listener.h"

namespace velmora::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::Pty;
using Json = nlohmann::json;

const std::filesystem::path kProgram = VELMORA_EXECUTABLE;
constexpr int kFramesPerCycle = 30;
constexpr int kMotionFrames = 10;

struct Options {
    int stations = 50;
    int offSeconds = 30;
    int onSeconds = 60;
    int outageSeconds = 20;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    readOptions(argc, argv,
                {number("--stations", o.stations), number("--off-seconds", o.offSeconds),
                 number("--on-seconds", o.onSeconds), number("--outage", o.outageSeconds)});
    return o;
}

std::string stationName(int index) {
    char name[16];
    std::snprintf(name, sizeof name, "s%02d", index);
    return name;
}

std::string andFrame(bool stable, int weight) {
    char text[32];
    std::snprintf(text, sizeof text, "%s,GS,%+08dkg\r\n", stable ? "ST" : "US", weight);
    return text;
}

// Resident memory (kB) and CPU time (clock ticks) of a process.
struct Usage {
    long rssKb = 0;
    long cpuTicks = 0;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            usage.rssKb = std::atol(line.c_str() + 6);
        }
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const auto close = all.rfind(')');
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::atol(field.c_str());
        } else if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    usage.cpuTicks = utime + stime;
    return usage;
}

class Station {
  public:
    Station(int index, const std::filesystem::path& certificate, const std::filesystem::path& key)
        : index_(index), port_(test_support::freePort()) {
        std::filesystem::create_directories(home());
        std::filesystem::copy_file(certificate, home() / kCertificateFileName);
        std::filesystem::copy_file(key, home() / kPrivateKeyFileName);
        for (const char* folder : {"templates", "js"}) {
            std::filesystem::copy(kProgram.parent_path() / folder, home() / folder,
                                  std::filesystem::copy_options::recursive);
        }
    }

    void start(const std::string& brokerUrl) {
        Json values = {{"Puerto", std::to_string(port_)},
                       {"Puerto Lectura Bascula", scale_.slavePath()},
                       {"Formato Bascula", "1"},
                       {"Tara", "0.00"}};
        if (!brokerUrl.empty()) {
            values["MQTT Servidores"] = brokerUrl;
            values["MQTT Estacion"] = stationName(index_);
        }
        test_support::writeFile(dir_ / "registry.json",
                                Json{{"SOFTWARE\\Velmora\\VelmoraSyncBascula", values}}.dump());
        program_ = std::make_unique<ChildProcess>(
            kProgram,
            std::vector<std::string>{"--headless", "--home", home().string(), "--settings",
                                     (dir_ / "registry.json").string()},
            ChildProcess::Options{.environment = {"LC_ALL=C", "QT_QPA_PLATFORM=offscreen"}});
    }

    bool listening() const {
        return program_->standardOutput().find("Listening for HTTPS") != std::string::npos;
    }
    void stop() {
        program_->signal(SIGTERM);
        program_->waitFor(20s);
        program_.reset();
    }
    pid_t pid() const { return program_->pid(); }
    Pty& scale() { return scale_; }
    std::filesystem::path home() const { return dir_ / "home"; }

  private:
    test_support::TempDir dir_;
    int index_;
    std::uint16_t port_;
    Pty scale_;
    std::unique_ptr<ChildProcess> program_;
};

// What the scales sent: per station, the time each weight's frame left.
struct Sent {
    std::mutex lock;
    std::vector<std::map<int, Clock::time_point>> frames;
    std::vector<int> cycles;  // completed stable transitions, one weighing each
    // Whether the subscriber knows the station to be connected: latency is
    // measured only for frames sent then.
    std::vector<char> online;
};

// Drives every station's scale at 10 Hz, staggered over the 100 ms.
void driveScales(std::vector<std::unique_ptr<Station>>& stations, Sent& sent,
                 std::atomic<bool>& running, std::vector<int>& frameCounters) {
    const auto start = Clock::now();
    for (long tick = 0; running; ++tick) {
        const auto tickAt = start + tick * 100ms;
        for (std::size_t i = 0; i < stations.size() && running; ++i) {
            std::this_thread::sleep_until(tickAt + (100ms * i) / stations.size());
            int& frame = frameCounters[i];
            const int phase = frame % kFramesPerCycle;
            const int cycle = frame / kFramesPerCycle;
            // A weight never used before by this station: the cycle and the frame in it.
            const int weight = 1000 + (cycle % 5000) * 16 + std::min(phase, kMotionFrames);
            const bool stable = phase >= kMotionFrames;
            const std::string bytes = andFrame(stable, weight);
            stations[i]->scale().send(bytes);
            const auto now = Clock::now();
            if (phase <= kMotionFrames) {
                std::lock_guard guard(sent.lock);
                if (sent.online[i]) {
                    sent.frames[i][weight] = now;
                }
                if (phase == kMotionFrames) {
                    ++sent.cycles[i];
                }
            }
            ++frame;
        }
    }
}

struct Phase {
    std::vector<double> rssMb;
    std::vector<double> cpuPercent;
};

// Usage of every station over `seconds` of the running fleet.
Phase measure(std::vector<std::unique_ptr<Station>>& stations, int seconds) {
    std::vector<Usage> before;
    for (auto& station : stations) {
        before.push_back(usageOf(station->pid()));
    }
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    Phase phase;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < stations.size(); ++i) {
        const Usage after = usageOf(stations[i]->pid());
        phase.rssMb.push_back(after.rssKb / 1024.0);
        phase.cpuPercent.push_back(100.0 * (after.cpuTicks - before[i].cpuTicks) / ticks / elapsed);
    }
    return phase;
}

void printPhase(const char* name, Phase phase) {
    double rss = 0, cpu = 0;
    for (double value : phase.rssMb) rss += value;
    for (double value : phase.cpuPercent) cpu += value;
    const auto n = static_cast<double>(phase.rssMb.size());
    std::printf(
        "%-4s RSS per station: mean %.1f MB, p50 %.1f, max %.1f; CPU per station: mean %.2f %% "
        "of a core, p50 %.2f, max %.2f\n",
        name, rss / n, percentile(phase.rssMb, 0.5), percentile(phase.rssMb, 1.0), cpu / n,
        percentile(phase.cpuPercent, 0.5), percentile(phase.cpuPercent, 1.0));
}

void startAll(std::vector<std::unique_ptr<Station>>& stations, const std::string& brokerUrl) {
    for (auto& station : stations) {
        station->start(brokerUrl);
    }
    const auto deadline = Clock::now() + 300s;
    for (auto& station : stations) {
        while (!station->listening()) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "a station did not start\n");
                std::exit(1);
            }
            std::this_thread::sleep_for(50ms);
        }
    }
}

void stopAll(std::vector<std::unique_ptr<Station>>& stations) {
    for (auto& station : stations) {
        station->stop();
    }
}

// The whole run; what main reads from the command line comes in `options`.
int run(const Options& options) {
    test_support::TempDir keys;
    test_support::writeCertificateAndKey(keys / "cert.pem", keys / "key.pem");

    std::vector<std::unique_ptr<Station>> stations;
    for (int i = 0; i < options.stations; ++i) {
        stations.push_back(std::make_unique<Station>(i, keys / "cert.pem", keys / "key.pem"));
    }
    Sent sent;
    sent.frames.resize(stations.size());
    sent.cycles.assign(stations.size(), 0);
    sent.online.assign(stations.size(), 0);
    std::vector<int> frameCounters(stations.size(), 0);

    // Phase off: the same fleet and frames, no MQTT settings.
    startAll(stations, "");
    std::atomic<bool> running = true;
    std::thread scales([&] { driveScales(stations, sent, running, frameCounters); });
    std::this_thread::sleep_for(5s);
    Phase off = measure(stations, options.offSeconds);
    running = false;
    scales.join();
    stopAll(stations);

    // Phase on, with new stations: nothing the first ones left unread in
    // their pseudo-terminals reaches the second.
    stations.clear();
    for (int i = 0; i < options.stations; ++i) {
        stations.push_back(std::make_unique<Station>(i, keys / "cert.pem", keys / "key.pem"));
    }
    test_support::MosquittoBroker broker(false, false);
    test_support::MqttSubscriber subscriber(broker.plainPort(), "velmora/bascula/#", true);
    std::atomic<long> messages = 0;
    std::vector<std::set<std::uint64_t>> weighings(stations.size());
    std::vector<double> latencies;
    std::atomic<bool> reading = true;
    std::thread reader([&] {
        while (reading) {
            const auto message = subscriber.next(200ms);
            const auto now = Clock::now();
            if (!message) {
                continue;
            }
            ++messages;
            // velmora/bascula/sNN/topic
            const auto stationAt = message->topic.find("/s") + 2;
            const int index = std::atoi(message->topic.c_str() + stationAt);
            const std::string kind = message->topic.substr(message->topic.rfind('/') + 1);
            const Json payload = Json::parse(message->payload, nullptr, false);
            if (kind == "estado") {
                std::lock_guard guard(sent.lock);
                sent.online[static_cast<std::size_t>(index)] =
                    payload.value("enLinea", false) ? 1 : 0;
            } else if (kind == "pesadas") {
                weighings[static_cast<std::size_t>(index)].insert(
                    payload["n"].get<std::uint64_t>());
            } else if (kind == "lectura" && !message->retained && payload["bruto"].is_number()) {
                const int weight = static_cast<int>(payload["bruto"].get<double>());
                std::lock_guard guard(sent.lock);
                auto& frames = sent.frames[static_cast<std::size_t>(index)];
                const auto found = frames.find(weight);
                if (found != frames.end()) {
                    latencies.push_back(milliseconds(now - found->second));
                    frames.erase(found);
                }
            }
        }
    });
    {
        std::lock_guard guard(sent.lock);
        for (auto& frames : sent.frames) frames.clear();
        sent.cycles.assign(stations.size(), 0);
    }
    startAll(stations, broker.plainUrl());
    std::this_thread::sleep_for(3s);
    running = true;
    scales = std::thread([&] { driveScales(stations, sent, running, frameCounters); });
    std::this_thread::sleep_for(5s);

    const long messagesBefore = messages;
    const auto countFrom = Clock::now();
    const Usage brokerBefore = usageOf(broker.pid());
    const int before = (options.onSeconds - options.outageSeconds) / 2;
    Phase on = measure(stations, before);
    const long messagesAfter = messages;
    const double countSeconds = std::chrono::duration<double>(Clock::now() - countFrom).count();
    const Usage brokerAfter = usageOf(broker.pid());
    const double brokerCpu = 100.0 * (brokerAfter.cpuTicks - brokerBefore.cpuTicks) /
                             static_cast<double>(::sysconf(_SC_CLK_TCK)) / countSeconds;

    {
        // Readings of frames sent from now until each station says it is
        // on line again are not measured.
        std::lock_guard guard(sent.lock);
        sent.online.assign(stations.size(), 0);
        for (auto& frames : sent.frames) frames.clear();
    }
    broker.stop();
    std::this_thread::sleep_for(std::chrono::seconds(options.outageSeconds));
    broker.start();
    std::this_thread::sleep_for(
        std::chrono::seconds(options.onSeconds - options.outageSeconds - before));
    running = false;
    scales.join();
    // Every weighing made has some seconds to arrive.
    std::this_thread::sleep_for(10s);
    reading = false;
    reader.join();

    long made = 0, arrived = 0, lost = 0, gaps = 0;
    for (std::size_t i = 0; i < stations.size(); ++i) {
        made += sent.cycles[i];
        arrived += static_cast<long>(weighings[i].size());
        lost += std::max<long>(0, sent.cycles[i] - static_cast<long>(weighings[i].size()));
        if (!weighings[i].empty()) {
            gaps += static_cast<long>(*weighings[i].rbegin() - *weighings[i].begin() + 1 -
                                      weighings[i].size());
        }
    }
    stopAll(stations);

    std::printf("stations %d, frames 10 Hz each, a weighing every 3 s; broker stopped %d s\n",
                options.stations, options.outageSeconds);
    std::printf(
        "lectura latency (frame written to subscriber): %zu samples, p50 %.1f ms, p99 %.1f "
        "ms, max %.1f ms\n",
        latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
        percentile(latencies, 1.0));
    std::printf("weighings: made %ld, arrived %ld, lost %ld, gaps in n %ld\n", made, arrived, lost,
                gaps);
    printPhase("off", off);
    printPhase("on", on);
    // One subscriber reads everything: the broker forwards to it each
    // message it receives from the stations.
    std::printf(
        "broker: %.0f messages a second in (and as many out to the subscriber) over "
        "%.0f s, %.1f %% of a core, %.1f MB resident\n",
        (messagesAfter - messagesBefore) / countSeconds, countSeconds, brokerCpu,
        brokerAfter.rssKb / 1024.0);
    return lost == 0 && gaps == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    const auto options = velmora::bench::parseOptions(argc, argv);
    return velmora::bench::runBenchmark("fleet", [&] { return velmora::bench::run(options); });
}
