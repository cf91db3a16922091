#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velmora::test_support {

// A TCP port for a test's server, on which nothing listens now, for IPv4 and
// IPv6 alike, and which no other test process holds.
//
// It is taken below (or above) the kernel's range for outgoing connections
// (/proc/sys/net/ipv4/ip_local_port_range): a port from inside that range
// may be taken by any client's connect() between the pick and the server's
// bind, which a test flooding hundreds of connections makes likely.
// Parallel tests never share one: each port is reserved by a file named
// after it in /tmp/velmora-test-ports, created exclusively and holding the
// reserving process's id; a reservation whose process has ended is free
// again.
std::uint16_t freePort();
// The same, reserved for another process: the browser tests' harness asks
// the velmora-test-port helper for its ports this way.
std::uint16_t freePortFor(pid_t holder);

}  // namespace velmora::test_support
