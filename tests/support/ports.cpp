#include "tests/support/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test_support {

namespace {

constexpr int kLowestTestPort = 20000;
const std::filesystem::path kReservations = "/tmp/velmora-test-ports";

// The ports outside the kernel's range for outgoing connections, from
// kLowestTestPort up.
std::vector<std::pair<int, int>> candidateRanges() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<std::pair<int, int>> ranges;
    if (low - 1 >= kLowestTestPort)
        ranges.emplace_back(kLowestTestPort, low - 1);
    if (high + 1 <= 65535)
        ranges.emplace_back(std::max(high + 1, kLowestTestPort), 65535);
    return ranges;
}

bool processExists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Creates the port's reservation file for `holder`, or takes over one left
// by a process that has ended.
bool reserve(int port, pid_t holder) {
    const auto file = kReservations / std::to_string(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string pid = std::to_string(holder);
            const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
            ::close(fd);
            return written;
        }
        if (errno != EEXIST) {
            return false;
        }
        pid_t owner = 0;
        std::ifstream(file) >> owner;
        // A file still being written reads as no id; leave it to its writer.
        if (owner == 0 || processExists(owner)) {
            return false;
        }
        // Two takers of the same stale file: only one unlink removes it, and
        // the O_EXCL creation after it decides between them.
        ::unlink(file.c_str());
    }
    return false;
}

// Nothing listens on the port, on either family (a dual-stack socket).
bool bindable(int port) {
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    int off = 0;
    ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

}  // namespace

std::uint16_t freePort() {
    return freePortFor(::getpid());
}

std::uint16_t freePortFor(pid_t holder) {
    ::mkdir(kReservations.c_str(), 01777);
    ::chmod(kReservations.c_str(), 01777);
    const auto ranges = candidateRanges();
    if (ranges.empty()) {
        throw std::runtime_error("no TCP ports outside the range for outgoing connections");
    }
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto& [first, last] = ranges[random() % ranges.size()];
        const int port = std::uniform_int_distribution<int>(first, last)(random);
        if (reserve(port, holder)) {
            if (bindable(port)) {
                return static_cast<std::uint16_t>(port);
            }
            // In use by something that is not a test: keep the reservation,
            // so that no other test tries it again while we run.
        }
    }
    throw std::runtime_error("found no free TCP port for a test");
}

}  // namespace velmora::test_support
