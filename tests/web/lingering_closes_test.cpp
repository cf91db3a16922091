/*
 * Drives LingeringCloses over real loopback TCP pairs. Each test starts it, hands it the accepted
 * end of a pair with an address text, and watches the client end to learn when and how the close
 * comes: after the client half-closes or sends, at the time limit, or on stop(). The closed
 * addresses come back through a callback into the fixture's list, which a mutex guards because a
 * report can arrive while the test is reading it.
 */
#include "web/lingering_closes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/web/tls_test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// A loopback TCP connection: our end (the one handed over) and the client's.
struct Pair {
    int ours = -1;
    int client = -1;
};

class LingeringClosesTest : public ::testing::Test {
  protected:
    // Leaves sin_port at zero, so bind() takes a free port and getsockname() writes the chosen one
    // back into address. A failure is recorded with ADD_FAILURE because the ASSERT macros return
    // from the function, which a constructor does not allow.
    LingeringClosesTest() {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listening_ < 0 ||
            ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 16) != 0 ||
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
    }

    ~LingeringClosesTest() override {
        for (const int socket : clients_) {
            ::close(socket);
        }
        ::close(listening_);
    }

    // Connects first and accepts afterwards in the same thread: the kernel completes the handshake
    // through the listen backlog. One connection at a time keeps the two ends matched. Just the
    // client end is noted for the destructor; the caller has to hand over or close ours.
    Pair connect() {
        Pair pair;
        pair.client = test_support::connectTcp("127.0.0.1", port_, 10s);
        pair.ours = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        clients_.push_back(pair.client);
        return pair;
    }

    // The callback holds the fixture's this pointer. Each LingeringCloses is a local of its test
    // body, so it is destroyed before the fixture.
    LingeringCloses::Closed recorder() {
        return [this](const std::string& remoteAddress) {
            std::lock_guard guard(lock_);
            closed_.push_back(remoteAddress);
        };
    }

    // Copies under the lock, so the caller can compare or sort without holding it.
    std::vector<std::string> closed() {
        std::lock_guard guard(lock_);
        return closed_;
    }

  private:
    int listening_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
    std::mutex lock_;
    std::vector<std::string> closed_;
};

// Whether our side has closed, as the client sees it: end of file, not a
// reset (which could cost a client the answer it has not read yet).
bool closedCleanly(int client) {
    char byte = 0;
    // Blocks until something arrives, so it also serves as the wait for the close. End of file
    // gives 0, a reset gives -1 and a stray byte gives 1.
    return ::recv(client, &byte, 1, 0) == 0;
}

bool stillOpen(int client) {
    char byte = 0;
    // EAGAIN means connected with nothing to read; end of file would give 0 and a reset another
    // errno.
    return ::recv(client, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST_F(LingeringClosesTest, ClosesOnceTheClientClosesOrSpeaksAndCleanlyEvenIfItSpoke) {
    // A limit of 60 s keeps the timeout from being what closes these sockets.
    LingeringCloses lingering(60s, recorder());
    lingering.start();
    const Pair closing = connect();
    const Pair speaking = connect();
    ASSERT_TRUE(lingering.add(closing.ours, "10.0.0.1"));
    ASSERT_TRUE(lingering.add(speaking.ours, "10.0.0.2"));
    EXPECT_EQ(lingering.size(), 2u);
    EXPECT_TRUE(stillOpen(speaking.client));

    ::shutdown(closing.client, SHUT_WR);
    // Its closing notice, and more besides: all of it is read before the
    // close, so the close is no reset.
    const std::string notice(3000, 'x');
    ASSERT_EQ(::send(speaking.client, notice.data(), notice.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(notice.size()));

    EXPECT_TRUE(closedCleanly(closing.client));
    EXPECT_TRUE(closedCleanly(speaking.client));
    // The client can see end of file before the callback has run, so the reports are waited for.
    // They may come in either order, hence the sort below.
    EXPECT_TRUE(eventually([&] { return closed().size() == 2; }));
    auto told = closed();
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(lingering.size(), 0u);
}

TEST_F(LingeringClosesTest, ASilentClientIsClosedAtTheTimeLimit) {
    LingeringCloses lingering(300ms, recorder());
    lingering.start();
    // Long enough for the watching thread to wait with nothing to watch:
    // the socket's time limit must reach it there.
    std::this_thread::sleep_for(100ms);
    const Pair silent = connect();
    ASSERT_TRUE(lingering.add(silent.ours, "10.0.0.3"));
    EXPECT_TRUE(closedCleanly(silent.client));
    EXPECT_TRUE(eventually([&] { return closed() == std::vector<std::string>{"10.0.0.3"}; }));
}

TEST_F(LingeringClosesTest, StopClosesEveryWaitingSocketAtOnceAndRefusesMore) {
    LingeringCloses lingering(60s, recorder());
    lingering.start();
    std::vector<Pair> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(connect());
        ASSERT_TRUE(lingering.add(pairs.back().ours, "10.0.0." + std::to_string(i)));
    }
    // No waiting after stop(): the reports must be in and the count at zero by the time it
    // returns.
    lingering.stop();
    EXPECT_EQ(closed().size(), 3u);
    EXPECT_EQ(lingering.size(), 0u);
    for (const Pair& pair : pairs) {
        EXPECT_TRUE(closedCleanly(pair.client));
    }
    const Pair late = connect();
    // A refused add() leaves the socket with the caller, so the test closes it itself.
    EXPECT_FALSE(lingering.add(late.ours, "10.0.0.9"));
    ::close(late.ours);
}

}  // namespace
}  // namespace velmora
