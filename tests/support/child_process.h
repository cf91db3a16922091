#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test_support {

// A program started by a test, with its standard output and error captured
// in files, so that end-to-end tests can talk to the real executable.
class ChildProcess {
  public:
    struct Options {
        // "NAME=value": added to the test's own environment, in place of an
        // entry of the same name.
        std::vector<std::string> environment;
        bool dropRoot = false;  // run as `user` when the test runs as root
        unsigned user = 65534;  // user and group id; nobody by default
    };

    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const Options& options);
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
        : ChildProcess(program, arguments, Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int number) const;
    // The exit status (128 + signal when killed), or nothing if it is still
    // running when the time is up.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    bool running();

    std::string standardOutput() const;
    std::string standardError() const;

    pid_t pid() const { return pid_; }

  private:
    std::filesystem::path outputDir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The test's own environment with `overrides` ("NAME=value") in place of
// the entries of the same names, as a child is started with.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides);

// Waits until `condition` holds, polling; false when the time runs out.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// How long `action` took.
template <class Action>
std::chrono::steady_clock::duration elapsedDuring(Action action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::steady_clock::now() - start;
}

}  // namespace velmora::test_support

#include <thread>

namespace velmora::test_support {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velmora::test_support
