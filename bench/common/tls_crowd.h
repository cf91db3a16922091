#pragma once

// Clients for the benchmarks that measure the real program from the
// outside: a crowd of TLS connections on loopback, every one of them driven
// by one thread, and a timed single request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

// What every connection of a group does once its TLS handshake is done.
struct ConnectionPlan {
    // Sent right after the handshake; empty: the connection asks nothing.
    std::string request;
    // Body bytes sent after the request, `pieceBytes` at a time, one piece
    // every `pieceGap` on a fixed schedule from the first: a write that
    // takes long makes the next piece follow sooner, not the body end later.
    std::uint64_t bodyBytes = 0;
    std::size_t pieceBytes = 64 * 1024;
    std::chrono::milliseconds pieceGap{0};
    // The answer is read `readBytes` at a time, one such read every
    // `readGap`; 0: as fast as it comes.
    std::size_t readBytes = 0;
    std::chrono::milliseconds readGap{0};
};

// Where the connections of a group stand.
struct GroupCounts {
    struct Ends {
        std::size_t open = 0;   // still open
        std::size_t ended = 0;  // the server closed or reset it
    };
    std::size_t asked = 0;
    // Still connecting or in the handshake.
    std::size_t opening = 0;
    // No connection or no handshake.
    std::size_t failed = 0;
    // The others by the status of their answer; 0: no answer head (yet).
    std::map<int, Ends> byStatus;
    // How the ended ones ended, and why the failed ones failed, by reason.
    std::map<std::string, std::size_t> reasons;
    // The start of the first answer's body seen with each status.
    std::map<int, std::string> firstBodies;
    // Body bytes sent, and bytes of the answers after their heads.
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t leastReceived = 0;
    std::uint64_t mostReceived = 0;
    // Connections that sent their whole body.
    std::size_t bodiesSent = 0;

    std::size_t open(int status) const;
    std::size_t ended(int status) const;
    // Every status but `except`, on one line, with those still opening and
    // those that failed: "no answer: 3 (3 ended); 503: 936 (936 ended)".
    std::string describe(std::optional<int> except = std::nullopt) const;
    std::string describeReasons() const;
};

// Many TLS connections from the loopback addresses 127.0.0.2, 127.0.0.3,
// ... to one port of 127.0.0.1, `perAddress` from each, so that a server's
// cap on connections per address is not what limits them. One thread runs
// them all. Each connection follows the plan of its group and records what
// happens to it; nothing is ever retried.
class TlsCrowd {
  public:
    // Called on the crowd's thread with each piece of an answer that
    // follows its head, as it arrives.
    using BodyHook =
        std::function<void(std::size_t connection, std::string_view bytes, Clock::time_point at)>;

    struct Group {
        std::size_t first = 0;
        std::size_t count = 0;
    };

    TlsCrowd(std::uint16_t port, std::size_t perAddress, BodyHook hook = {});
    // Closes every connection (without a closing notice) and ends the
    // thread.
    ~TlsCrowd();
    TlsCrowd(const TlsCrowd&) = delete;
    TlsCrowd& operator=(const TlsCrowd&) = delete;

    // Opens `count` connections that follow `plan`, with at most `inFlight`
    // of them connecting or in their handshake at once, so that the
    // server's listen queue never overflows. Returns when every one has
    // sent its request head, or has failed, or when `limit` has passed.
    Group open(std::size_t count, const ConnectionPlan& plan, std::size_t inFlight = 32,
               std::chrono::milliseconds limit = std::chrono::seconds(120));
    GroupCounts count(const Group& group);
    // Waits until every connection of the group has its answer head or has
    // ended; false when `limit` passes first.
    bool waitForAnswers(const Group& group, std::chrono::milliseconds limit);
    // Waits until no connection of the group is open; false at `limit`.
    bool waitUntilEnded(const Group& group, std::chrono::milliseconds limit);

    // The source addresses used so far: "127.0.0.2-127.0.0.13".
    std::string addressesUsed();
    // CPU time the crowd's thread has used.
    std::chrono::nanoseconds cpuTime();

  private:
    class Connection;
    struct Launch;

    template <class Function>
    auto onCrowdThread(Function function) {
        std::packaged_task<decltype(function())()> task(std::move(function));
        auto result = task.get_future();
        boost::asio::post(io_, std::move(task));
        return result.get();
    }
    void launchNext(const std::shared_ptr<Launch>& launch);
    template <class Predicate>
    bool waitForEach(const Group& group, Predicate settled, std::chrono::milliseconds limit);

    const std::uint16_t port_;
    const std::size_t perAddress_;
    const BodyHook hook_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    // Touched on the crowd's thread only.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::thread thread_;
};

// One request on a new TLS connection from 127.0.0.1, timed from the start
// of the connect to the last byte of the answer; a failure when there is no
// whole answer within `limit`.
struct TimedAnswer {
    int status = 0;
    std::string body;
    Clock::duration took{};
    std::string failure;
};
TimedAnswer timedGet(std::uint16_t port, const std::string& target,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velmora::bench
