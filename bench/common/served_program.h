#pragma once

// The real executable as the benchmarks that measure it from the outside
// run it: headless, in an installation folder of its own, watched through
// /proc. Nothing here knows how the program serves; only its command line,
// its settings file, its folder and what it says when it listens.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/scale/pty.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora::bench {

// What /proc says of a process now.
struct ProcessStatus {
    bool alive = false;
    long rssKb = 0;      // VmRSS
    long peakRssKb = 0;  // VmHWM: the most resident memory since the start
    long threads = 0;
    long descriptors = 0;
};
ProcessStatus readProcessStatus(pid_t pid);

// Raises this process's soft open-file limit to its hard one and returns
// the limit then in force: a crowd of clients needs a descriptor each.
std::size_t raiseOwnOpenFileLimit();

struct ProgramSetup {
    std::filesystem::path executable;
    // An AND scale on a pseudo-terminal that the benchmark drives; without
    // it, the TEST format, which needs no port and sends no status.
    bool scaleOnPty = false;
    // Settings beside the port, the format and the tare; they win.
    std::map<std::string, std::string> settings;
};

// The program with its own temporary folder: a fresh P-256 certificate, the
// pages and scripts copied from beside the executable, and a settings file.
// The folder is the one it serves static files from. Stopped (SIGTERM, then
// SIGKILL) and the folder removed on destruction.
class ServedProgram {
  public:
    explicit ServedProgram(const ProgramSetup& setup);
    ~ServedProgram();
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return program_->pid(); }
    const std::filesystem::path& home() const { return home_; }
    // Only with ProgramSetup::scaleOnPty.
    test_support::Pty& scale() { return *scale_; }

    ProcessStatus status() const { return readProcessStatus(pid()); }

  private:
    test_support::TempDir dir_;
    std::filesystem::path home_;
    std::unique_ptr<test_support::Pty> scale_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test_support::ChildProcess> program_;
};

// Samples a process's status at a fixed interval on a thread of its own,
// and kills the process when its resident set passes `rssCapKb` (0: no
// cap), so that a benchmark of what would exhaust the machine stops first.
class StatusSampler {
  public:
    struct Sample {
        std::chrono::steady_clock::duration at;  // since the sampler started
        ProcessStatus status;
    };

    StatusSampler(pid_t pid, std::chrono::milliseconds interval, long rssCapKb = 0);
    ~StatusSampler();
    StatusSampler(const StatusSampler&) = delete;
    StatusSampler& operator=(const StatusSampler&) = delete;

    std::vector<Sample> samples() const;
    // The most seen in any sample.
    ProcessStatus highest() const;
    // Whether the cap was passed and the process killed.
    bool capped() const { return capped_.load(); }

  private:
    void run();

    const pid_t pid_;
    const std::chrono::milliseconds interval_;
    const long rssCapKb_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> capped_{false};
    mutable std::mutex lock_;
    std::vector<Sample> samples_;
    std::thread thread_;
};

// The samples one line a second, the highest of each second:
// "       3 s      70.0 MB     14 threads     28 descriptors".
void printSamplesPerSecond(const std::vector<StatusSampler::Sample>& samples);

inline double megabytes(long kilobytes) {
    return static_cast<double>(kilobytes) / 1024.0;
}

}  // namespace velmora::bench
