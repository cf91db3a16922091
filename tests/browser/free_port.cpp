// Prints a TCP port that the test process PID may listen on, reserved for
// it by the same rule as the C++ tests' ports, so that browser tests and
// C++ tests running at the same time never share one.
// Usage: velmora-test-port PID
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/support/ports.h"

int main(int argc, char** argv) {
    const long holder = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (holder <= 0) {
        std::fprintf(stderr, "usage: velmora-test-port PID\n");
        return 2;
    }
    try {
        std::printf("%u\n", velmora::test_support::freePortFor(static_cast<pid_t>(holder)));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora-test-port: %s\n", error.what());
        return 1;
    }
}
