#pragma once

// The real executable, headless, with a scale on a pseudo-terminal and its
// own installation, for tests that talk to it as a client would.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/installation.h"
#include "tests/scale/pty.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora::test_support {

inline const std::filesystem::path kProgram = VELMORA_EXECUTABLE;
inline constexpr int kFormatAND = 1;
inline const std::string kDamePeso = "/datasnap/rest/TServerMethods1/DamePeso";

// The command line of the program serving `home` with the settings file
// `settings`, without a window.
std::vector<std::string> headlessArguments(const std::filesystem::path& home,
                                           const std::filesystem::path& settings);

// How a test wants the program: what differs from the usual installation and
// how its process runs.
struct ProgramOptions {
    // Added to, or replacing, the usual settings: the program's own port, an
    // AND scale on the pseudo-terminal and a tare of 0.00.
    std::map<std::string, std::string> settings{};
    // Files of the test's own, written into the installation folder once it
    // holds the usual ones and before the program starts.
    std::function<void(const std::filesystem::path& home)> prepare{};
    // A command the program runs under, with its options (prlimit ...).
    std::vector<std::string> runUnder{};
    // A process running as a user of its own finds its installation writable.
    ChildProcess::Options process{.environment = {"LC_ALL=C"}};
};

// One program with its installation, its scale and its port. It may be
// stopped, killed and started again on the same installation.
class RunningProgram {
  public:
    // Starts the program; throws when it does not listen in time.
    explicit RunningProgram(ProgramOptions options = {});
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    void start();
    // Asks it to end (SIGTERM); its exit status, or -1 when it has not ended
    // within `limit`.
    int stop(std::chrono::seconds limit = std::chrono::seconds(40));
    void kill();

    // One whole request on a connection of its own.
    HttpAnswer ask(const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& body = "") const;
    HttpAnswer get(const std::string& target, const std::string& headers = "") const {
        return ask("GET", target, headers);
    }

    // Sends one frame and waits until the API serves the weight it carries.
    void weigh(const std::string& frame, const std::string& expectedBody) const;

    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return *process_; }
    const ChildProcess& process() const { return *process_; }
    Pty& scale() { return scale_; }
    const Pty& scale() const { return scale_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::filesystem::path settingsFile() const { return dir_ / "registry.json"; }
    std::string log() const;
    // The descriptors the program holds open: a connection it has taken
    // holds one.
    std::size_t openDescriptors() const;

  private:
    ProgramOptions options_;
    TempDir dir_;
    Pty scale_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

std::string sessionIdOf(const HttpAnswer& answer);

}  // namespace velmora::test_support
