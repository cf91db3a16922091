/*
 * Runs a crowd of TLS client connections on one io_context thread and tallies how each fares, and
 * times single GET requests on a separate io_context in the caller's thread. The crowd's public
 * calls that need connection state post a task to the crowd's thread and block on its result, so
 * that state needs no lock, but calling them from the body hook would deadlock. A connection goes
 * from bind and connect through the handshake to a read loop running beside its writes.
 * Connections are kept until the crowd is destroyed, so their handlers can hold plain pointers to
 * them.
 */
#include "bench/common/tls_crowd.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velmora::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A client that offers what a browser would and checks nothing: the
// benchmark's certificate is made on the spot.
void configureClient(asio::ssl::context& tls) {
    tls.set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    // Every connection a full handshake, as a new client's.
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_TICKET);
}

tcp::endpoint server(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

// The step is part of the key in GroupCounts::reasons, so the same system error during connect and
// during read is counted separately.
std::string reasonOf(const std::string& step, const error_code& ec) {
    return step + ": " + ec.message();
}

// The status of an answer head: "HTTP/1.1 503 ..." gives 503; -1 when it is
// not one.
int statusOf(std::string_view head) {
    const auto space = head.find(' ');
    // Three characters must follow the space: "HTTP/1.1 503" has its space at 8 and a size of 12,
    // which just passes.
    if (head.rfind("HTTP/", 0) != 0 || space == std::string_view::npos || head.size() < space + 4) {
        return -1;
    }
    return std::atoi(std::string(head.substr(space + 1, 3)).c_str());
}

// Bounds what is gathered while looking for the blank line that ends a head; past it the
// connection gets status -1.
constexpr std::size_t kLongestHead = 64 * 1024;
constexpr std::size_t kBodyStartKept = 100;
// Every body piece of every connection is sent from this one block, so its size also caps a piece.
// It has static storage, so it outlives the asynchronous writes that point into it.
const std::string kZeros(256 * 1024, '0');

}  // namespace

// One connection of the crowd; it lives as long as the crowd, and its
// handlers run on the crowd's thread only.
class TlsCrowd::Connection {
  public:
    Connection(TlsCrowd& crowd, std::size_t id, std::shared_ptr<const ConnectionPlan> plan,
               asio::ip::address_v4 from)
        : crowd_(crowd),
          id_(id),
          plan_(std::move(plan)),
          from_(from),
          stream_(crowd.io_, crowd.tls_),
          writeTimer_(crowd.io_),
          readTimer_(crowd.io_) {}

    // `opened` is called once, when the request head is out or the
    // connection has failed before that.
    void start(std::function<void()> opened) {
        opened_ = std::move(opened);
        auto& socket = stream_.next_layer();
        error_code ec;
        // Opened by hand because bind needs an open socket. Port 0 leaves the source port to the
        // kernel; only the address is chosen.
        socket.open(tcp::v4(), ec);
        if (!ec) {
            socket.bind(tcp::endpoint(from_, 0), ec);
        }
        if (ec) {
            end(reasonOf("bind", ec));
            return;
        }
        socket.async_connect(server(crowd_.port_), [this](const error_code& ec) {
            if (ec) {
                end(reasonOf("connect", ec));
                return;
            }
            stream_.next_layer().set_option(tcp::no_delay(true));
            stream_.async_handshake(asio::ssl::stream_base::client,
                                    [this](const error_code& ec) { handshaken(ec); });
        });
    }

    // Puts the connection in exactly one of opening, failed, or open or ended under its status. It
    // also counts as opening a connection that was created but not yet started.
    void addTo(GroupCounts& counts) const {
        ++counts.asked;
        if (!handshaken_ && !ended_) {
            ++counts.opening;
        } else if (!handshaken_) {
            ++counts.failed;
        } else if (ended_) {
            ++counts.byStatus[status_].ended;
        } else {
            ++counts.byStatus[status_].open;
        }
        // A connection that is still open can have a reason too, when its write failed but its
        // read side has not ended.
        if (!reason_.empty()) {
            ++counts.reasons[reason_];
        }
        if (status_ != 0) {
            // The first connection in group order with this status wins, even if its body is still
            // empty at that moment.
            counts.firstBodies.try_emplace(status_, bodyStart_);
        }
        counts.bytesSent += sent_;
        counts.bytesReceived += received_;
        // The first connection sets the minimum outright; compared with the initial 0, the minimum
        // would stay 0. With 500 and then 300 bytes received it goes 500, 300.
        counts.leastReceived =
            counts.asked == 1 ? received_ : std::min(counts.leastReceived, received_);
        counts.mostReceived = std::max(counts.mostReceived, received_);
        if (plan_->bodyBytes > 0 && sent_ == plan_->bodyBytes) {
            ++counts.bodiesSent;
        }
    }

    bool answeredOrEnded() const { return status_ != 0 || ended_; }
    bool ended() const { return ended_; }

    // Pending operations complete with an error after this, so their handlers still run if the
    // loop does. It leaves ended_ alone; end() sets that.
    void close() {
        error_code ignored;
        writeTimer_.cancel();
        readTimer_.cancel();
        stream_.next_layer().close(ignored);
    }

  private:
    void handshaken(const error_code& ec) {
        if (ec) {
            end(reasonOf("handshake", ec));
            return;
        }
        handshaken_ = true;
        // Reading starts before the request is written, so an answer or a close that comes in the
        // middle of the body is seen. With an empty request this read is the connection's only
        // activity.
        read();
        if (plan_->request.empty()) {
            reportOpened();
            return;
        }
        asio::async_write(stream_, asio::buffer(plan_->request),
                          [this](const error_code& ec, std::size_t) {
                              // Reported even when the write failed, since the launch waits for
                              // this connection before it starts the next one in its place.
                              reportOpened();
                              if (ec) {
                                  stopWriting(reasonOf("write", ec));
                              } else if (plan_->bodyBytes > 0) {
                                  nextPiece_ = Clock::now();
                                  sendPiece();
                              }
                          });
    }

    void sendPiece() {
        // The last piece is what remains: a body of 150000 bytes in pieces of 65536 goes out as
        // 65536, 65536 and 18928. `pieceBytes` must be above 0, or sent_ would never advance.
        const auto size = static_cast<std::size_t>(
            std::min<std::uint64_t>({plan_->pieceBytes, plan_->bodyBytes - sent_, kZeros.size()}));
        asio::async_write(stream_, asio::buffer(kZeros.data(), size),
                          [this](const error_code& ec, std::size_t n) {
                              // Added before the error is looked at, so the part of a piece
                              // written before a failure is counted.
                              sent_ += n;
                              if (ec) {
                                  stopWriting(reasonOf("write", ec));
                              } else if (sent_ < plan_->bodyBytes && !ended_) {
                                  // On a fixed schedule, so that the time a
                                  // write takes does not slow the pace.
                                  nextPiece_ += plan_->pieceGap;
                                  // A time already past fires at once. With a gap of 100 ms and a
                                  // first write that takes 250 ms, the pieces due at 100 and 200
                                  // follow without a pause, and the one due at 300 waits again.
                                  writeTimer_.expires_at(nextPiece_);
                                  writeTimer_.async_wait([this](const error_code& ec) {
                                      // Cancelling a timer cannot recall a handler already queued
                                      // with success, so ended_ is checked as well.
                                      if (!ec && !ended_) {
                                          sendPiece();
                                      }
                                  });
                              }
                          });
    }

    void read() {
        // One read never takes more than is left for this gap. With `readBytes` 20000 and the
        // buffer of 16384, a full first read leaves room for 3616. readThisGap_ is below
        // `readBytes` here, so the room is never zero.
        std::size_t room = buffer_.size();
        if (plan_->readBytes > 0) {
            room = std::min(room, plan_->readBytes - readThisGap_);
        }
        stream_.async_read_some(
            asio::buffer(buffer_.data(), room), [this](const error_code& ec, std::size_t n) {
                const auto at = Clock::now();
                if (ec) {
                    end(reasonOf("read", ec));
                    return;
                }
                // Must come before the next read(), which reuses the same buffer.
                take(std::string_view(buffer_.data(), n), at);
                if (plan_->readBytes == 0 || (readThisGap_ += n) < plan_->readBytes) {
                    read();
                    return;
                }
                readThisGap_ = 0;
                // The gap runs from the end of the last read, unlike the fixed schedule of the
                // writes. Nothing is read meanwhile, so an end of the connection is noticed only
                // at the next read.
                readTimer_.expires_after(plan_->readGap);
                readTimer_.async_wait([this](const error_code& ec) {
                    if (!ec && !ended_) {
                        read();
                    }
                });
            });
    }

    // Gathers bytes until the head is complete, then treats everything after it as body. The body
    // is counted as it arrives on the wire, so any chunk framing is included.
    void take(std::string_view bytes, Clock::time_point at) {
        if (status_ == 0) {
            head_.append(bytes);
            const auto end = head_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head_.size() > kLongestHead) {
                    status_ = -1;
                }
                return;
            }
            status_ = statusOf(head_);
            // For "HTTP/1.1 200 OK" followed by the blank line and "hello", `end` is 15 and the
            // body starts at 19. The view points into head_, which is why head_ is cleared only at
            // the bottom.
            bytes = std::string_view(head_).substr(end + 4);
        }
        received_ += bytes.size();
        if (bodyStart_.size() < kBodyStartKept) {
            bodyStart_.append(bytes.substr(0, kBodyStartKept - bodyStart_.size()));
        }
        // A piece that finishes the head exactly leaves no body bytes, and the hook is not called
        // for it. The view it gets is valid only during the call.
        if (crowd_.hook_ && !bytes.empty()) {
            crowd_.hook_(id_, bytes, at);
        }
        head_.clear();
    }

    // The server closed, reset or cut the connection: it stays counted by
    // the answer it had.
    void end(const std::string& reason) {
        // Closing aborts the pending read, whose handler comes back here; the second call must
        // change nothing.
        if (ended_) {
            return;
        }
        ended_ = true;
        // An earlier write failure is kept as the reason, as it came first.
        if (reason_.empty()) {
            reason_ = reason;
        }
        close();
        reportOpened();
    }

    // A write that failed leaves the answer to the read side, which sees
    // the end too, after whatever the server said before it.
    void stopWriting(const std::string& reason) {
        if (reason_.empty()) {
            reason_ = reason;
        }
    }

    void reportOpened() {
        if (opened_) {
            // Moved out before the call, so it can run only once and its hold on the launch is
            // released when it returns.
            auto opened = std::move(opened_);
            opened_ = nullptr;
            opened();
        }
    }

    TlsCrowd& crowd_;
    const std::size_t id_;
    // Shared by the group and held here, because the request is written straight from it.
    const std::shared_ptr<const ConnectionPlan> plan_;
    const asio::ip::address_v4 from_;
    asio::ssl::stream<tcp::socket> stream_;
    asio::steady_timer writeTimer_;
    asio::steady_timer readTimer_;
    std::function<void()> opened_;
    std::array<char, 16 * 1024> buffer_{};
    std::string head_;
    std::string bodyStart_;
    bool handshaken_ = false;
    bool ended_ = false;
    // 0 until a head is complete, -1 for something that is not an HTTP head.
    int status_ = 0;
    std::string reason_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
    std::size_t readThisGap_ = 0;
    Clock::time_point nextPiece_{};
};

// Progress of one open() call: [next, end) are the connections not yet started, `done` those that
// reported opened or failed. The callbacks share it, so it survives an open() that returned at its
// limit.
struct TlsCrowd::Launch {
    std::shared_ptr<const ConnectionPlan> plan;
    std::size_t next = 0;
    std::size_t end = 0;
    std::size_t done = 0;
    std::size_t count = 0;
    std::promise<void> finished;
};

TlsCrowd::TlsCrowd(std::uint16_t port, std::size_t perAddress, BodyHook hook)
    : port_(port),
      perAddress_(std::max<std::size_t>(perAddress, 1)),
      hook_(std::move(hook)),
      tls_(asio::ssl::context::tls_client),
      work_(io_.get_executor()),
      thread_([this] { io_.run(); }) {
    configureClient(tls_);
}

TlsCrowd::~TlsCrowd() {
    // Closed on the crowd's thread while the loop still runs; after io_.stop() the posted task
    // would never be executed and this would block forever.
    onCrowdThread([this] {
        for (auto& connection : connections_) {
            connection->close();
        }
        return 0;
    });
    work_.reset();
    io_.stop();
    thread_.join();
}

TlsCrowd::Group TlsCrowd::open(std::size_t count, const ConnectionPlan& plan, std::size_t inFlight,
                               std::chrono::milliseconds limit) {
    auto launch = std::make_shared<Launch>();
    launch->plan = std::make_shared<const ConnectionPlan>(plan);
    launch->count = count;
    auto finished = launch->finished.get_future();
    const Group group = onCrowdThread([this, launch, count, inFlight] {
        // All made now, so that a connection's place is its number even
        // while a group opened before is still being started.
        Group made{connections_.size(), count};
        for (std::size_t id = made.first; id < made.first + count; ++id) {
            // Numbers run on across groups, and so do the addresses. With 100 per address,
            // connection 250 gives 250 / 100 = 2 and comes from 127.0.0.4.
            const auto from = asio::ip::address_v4(asio::ip::address_v4::loopback().to_uint() + 1 +
                                                   static_cast<std::uint32_t>(id / perAddress_));
            connections_.push_back(std::make_unique<Connection>(*this, id, launch->plan, from));
        }
        launch->next = made.first;
        launch->end = made.first + count;
        // No connection will report for an empty group, so the promise is fulfilled here instead
        // of waiting out the limit.
        if (count == 0) {
            launch->finished.set_value();
        }
        // Starts up to `inFlight` chains; each starts its next connection when the current one
        // reports, which keeps the number in flight constant until none are left. With `inFlight`
        // 0 nothing would start.
        for (std::size_t i = 0; i < std::min(inFlight, count); ++i) {
            launchNext(launch);
        }
        return made;
    });
    // Running out of time is not reported: the group is returned all the same, and the remaining
    // launches go on in the background.
    finished.wait_for(limit);
    return group;
}

void TlsCrowd::launchNext(const std::shared_ptr<Launch>& launch) {
    if (launch->next == launch->end) {
        return;
    }
    connections_[launch->next++]->start([this, launch] {
        // Failures count too, and each connection reports once, so the promise is set exactly
        // once.
        if (++launch->done == launch->count) {
            launch->finished.set_value();
        }
        launchNext(launch);
    });
}

GroupCounts TlsCrowd::count(const Group& group) {
    // The whole tally is one task, so no handler can change a connection halfway through it.
    return onCrowdThread([this, group] {
        GroupCounts counts;
        for (std::size_t i = group.first; i < group.first + group.count; ++i) {
            connections_[i]->addTo(counts);
        }
        return counts;
    });
}

// Polls every 20 ms. The state is checked before the deadline, so even a limit of 0 gets one look,
// and an empty group is settled at once.
template <class Predicate>
bool TlsCrowd::waitForEach(const Group& group, Predicate settled, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const bool all = onCrowdThread([this, group, settled] {
            for (std::size_t i = group.first; i < group.first + group.count; ++i) {
                if (!settled(*connections_[i])) {
                    return false;
                }
            }
            return true;
        });
        if (all) {
            return true;
        }
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TlsCrowd::waitForAnswers(const Group& group, std::chrono::milliseconds limit) {
    return waitForEach(
        group, [](const Connection& connection) { return connection.answeredOrEnded(); }, limit);
}

bool TlsCrowd::waitUntilEnded(const Group& group, std::chrono::milliseconds limit) {
    return waitForEach(
        group, [](const Connection& connection) { return connection.ended(); }, limit);
}

std::string TlsCrowd::addressesUsed() {
    const std::size_t made = onCrowdThread([this] { return connections_.size(); });
    if (made == 0) {
        return "none";
    }
    const auto first = asio::ip::address_v4(asio::ip::address_v4::loopback().to_uint() + 1);
    // The last connection's number is made - 1: 1150 connections at 100 each give 1149 / 100 = 11,
    // hence 127.0.0.13.
    const auto last = asio::ip::address_v4(asio::ip::address_v4::loopback().to_uint() + 1 +
                                           static_cast<std::uint32_t>((made - 1) / perAddress_));
    return first == last ? first.to_string() : first.to_string() + "-" + last.to_string();
}

// Includes the time spent in the body hook and in the posted tasks, as they run on that thread.
// Zero when the clock cannot be read.
std::chrono::nanoseconds TlsCrowd::cpuTime() {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &used) != 0) {
        return {};
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::size_t GroupCounts::open(int status) const {
    const auto found = byStatus.find(status);
    return found == byStatus.end() ? 0 : found->second.open;
}

std::size_t GroupCounts::ended(int status) const {
    const auto found = byStatus.find(status);
    return found == byStatus.end() ? 0 : found->second.ended;
}

std::string GroupCounts::describe(std::optional<int> except) const {
    std::ostringstream out;
    const char* separator = "";
    for (const auto& [other, ends] : byStatus) {
        // An empty `except` equals no status, so then nothing is left out.
        if (other == except) {
            continue;
        }
        out << separator << (other == 0 ? std::string("no answer") : std::to_string(other)) << ": "
            << ends.open + ends.ended << " (" << ends.ended << " ended)";
        separator = "; ";
    }
    if (opening > 0) {
        out << separator << "still opening: " << opening;
        separator = "; ";
    }
    if (failed > 0) {
        out << separator << "failed: " << failed;
    }
    return out.str();
}

std::string GroupCounts::describeReasons() const {
    std::ostringstream out;
    const char* separator = "";
    for (const auto& [reason, times] : reasons) {
        out << separator << times << "x " << reason;
        separator = "; ";
    }
    return out.str();
}

// The handlers run inside run_for on the calling thread, so they can capture locals by reference.
// A failed step starts no further one, which leaves the loop without work and ends the wait early.
TimedAnswer timedGet(std::uint16_t port, const std::string& target,
                     std::chrono::milliseconds limit) {
    TimedAnswer answer;
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    configureClient(tls);
    asio::ssl::stream<tcp::socket> stream(io, tls);
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost");
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    bool answered = false;
    const auto fail = [&answer](const char* step, const error_code& ec) {
        answer.failure = reasonOf(step, ec);
    };
    const auto start = Clock::now();
    stream.next_layer().async_connect(server(port), [&](const error_code& ec) {
        if (ec) {
            return fail("connect", ec);
        }
        stream.next_layer().set_option(tcp::no_delay(true));
        stream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) {
            if (ec) {
                return fail("handshake", ec);
            }
            http::async_write(stream, request, [&](const error_code& ec, std::size_t) {
                if (ec) {
                    return fail("write", ec);
                }
                http::async_read(stream, buffer, response, [&](const error_code& ec, std::size_t) {
                    // Taken before the error check, so a failed read also has a time; a request
                    // cut off by the limit keeps zero.
                    answer.took = Clock::now() - start;
                    if (ec) {
                        return fail("read", ec);
                    }
                    answered = true;
                });
            });
        });
    });
    io.run_for(limit);
    if (!answered) {
        if (answer.failure.empty()) {
            answer.failure = "no answer within the limit";
        }
        return answer;
    }
    answer.status = static_cast<int>(response.result_int());
    answer.body = std::move(response.body());
    // Our closing notice goes out at once; the server's is taken if it has
    // come, and not waited for.
    io.restart();
    stream.async_shutdown([](const error_code&) {});
    io.poll();
    return answer;
}

}  // namespace velmora::bench
