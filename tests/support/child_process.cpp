/*
 * Starts a program with fork and execve, sends its standard output and error to two files in a
 * fresh folder, and follows it until it ends. The constructor returns once the fork has succeeded,
 * so callers wait with waitFor(), which polls running(); running() is what reaps the child and
 * stores its status. The output can be read at any time, but is complete only after the program
 * has ended. The destructor kills a program that still runs and removes the folder.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace velmora::test_support {

namespace {

std::string_view variableName(std::string_view entry) {
    // Without a '=' find gives npos, and the whole entry is taken as the name.
    return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
    // glibc's getenv takes the first entry of a name, so an inherited entry
    // left in front of an override would win over it: drop those.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view name = variableName(*e);
        const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                            [&](const auto& o) { return variableName(o) == name; });
        if (!overridden) {
            environment.emplace_back(*e);
        }
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    return environment;
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const Options& options) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-child-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    outputDir_ = pattern;
    ::chmod(outputDir_.c_str(), 0777);

    // All strings and arrays are built before the fork: in a process with threads, another thread
    // may hold the allocator's lock at that moment, and it would stay locked in the child. argv
    // and envp point into these strings, so the vectors must not change once the pointers are
    // taken.
    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envText = childEnvironment(options.environment);
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (outputDir_ / "stdout").string();
    const std::string err = (outputDir_ / "stderr").string();

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::setpgid(0, 0);
        // Groups first and user last: after setuid the child no longer has the right to change its
        // groups. A failure here ends it with 126, a failed execve with 127, and waitFor() reports
        // both like any other exit status.
        if (options.dropRoot && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(options.user) != 0 ||
             ::setuid(options.user) != 0)) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind and it no longer writes into the
        // folder removed below.
        waitFor(std::chrono::seconds(10));
    }
    std::error_code ignored;
    std::filesystem::remove_all(outputDir_, ignored);
}

void ChildProcess::signal(int number) const {
    ::kill(pid_, number);
}

bool ChildProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs. Once it gives the pid, the child is
    // reaped and the system may reuse the number, so the status is kept and waitpid is not asked
    // again. SIGKILL, signal 9, is stored as 128 + 9 = 137.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    // The result can be dropped: when the time runs out status_ is still empty, which is the
    // answer callers expect.
    eventually([this] { return !running(); }, limit);
    return status_;
}

std::string ChildProcess::standardOutput() const {
    return readFile(outputDir_ / "stdout");
}

std::string ChildProcess::standardError() const {
    return readFile(outputDir_ / "stderr");
}

}  // namespace velmora::test_support
