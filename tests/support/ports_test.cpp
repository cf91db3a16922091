/*
 * Checks that two processes taking ports at the same time get different ones, none of them from
 * the range for outgoing connections. One pipe brings the child's ports to the parent; the other
 * keeps the child alive, and so its reservations valid, until the parent has done its own picking
 * and read the child's.
 */
#include "tests/support/ports.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

namespace velmora::test_support {
namespace {

constexpr int kPortsEach = 300;

std::vector<std::uint16_t> takePorts() {
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kPortsEach; ++i) {
        ports.push_back(freePort());
    }
    return ports;
}

// Two test processes picking at the same moment, as ctest -j runs them:
// with 600 picks from some 12,000 ports, random picks alone would collide.
TEST(PortsTest, ParallelProcessesNeverShareAPortAndNoneIsFromTheOutgoingRange) {
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        const auto ports = takePorts();
        const auto bytes = ports.size() * sizeof ports[0];
        const bool sent = ::write(toParent[1], ports.data(), bytes) == ssize_t(bytes);
        // Its reservations last as long as it does: wait for the parent.
        char done;
        // Nothing is ever sent: read returns 0 when the parent closes its end. That works only
        // because the child has closed its own copy of the writing end.
        [[maybe_unused]] const auto ignored = ::read(toChild[0], &done, 1);
        ::_exit(sent ? 0 : 1);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    // Picked before the child's ports are read, so that both processes are reserving at the same
    // time.
    const auto ours = takePorts();
    std::vector<std::uint16_t> theirs(kPortsEach);
    const auto bytes = theirs.size() * sizeof theirs[0];
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until all 300 * 2 = 600 have
    // come. A result of 0 means the child ended too early.
    while (got < bytes) {
        const auto n =
            ::read(toParent[0], reinterpret_cast<char*>(theirs.data()) + got, bytes - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    ::close(toChild[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::uint16_t> all(ours.begin(), ours.end());
    all.insert(theirs.begin(), theirs.end());
    // A set keeps equal values once: a single shared port would leave 599 instead of 600.
    EXPECT_EQ(all.size(), ours.size() + theirs.size()) << "a port was handed out twice";

    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const auto inOutgoingRange = [&](int port) { return port >= low && port <= high; };
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), inOutgoingRange));
}

}  // namespace
}  // namespace velmora::test_support
