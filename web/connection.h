#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/body_budget.h"
#include "web/tls_stream.h"
#include "web/web_request.h"

namespace velmora {

class ActiveListener;

// How long a connection may take over each of its phases: every phase that
// waits on the client has a deadline of its own.
struct ConnectionDeadlines {
    // From the connection's acceptance to the end of the handshake.
    std::chrono::milliseconds handshake{30000};
    // From the end of the handshake to the last byte of the request body.
    std::chrono::milliseconds request{30000};
    // How long a request waits for a web module instance when all are
    // busy; past it the pool counts as exhausted and the request gets the
    // 500 that says so.
    std::chrono::milliseconds dispatch{2000};
    // Writing the answer: a client that stops reading holds its connection
    // no longer than this. A file or a stream is written piece by piece,
    // each piece within it.
    std::chrono::milliseconds write{30000};
    // After the answer: how long the client may take to close its side
    // before we close ours (a closing handshake, so the answer is not cut
    // off by a reset).
    std::chrono::milliseconds closing{5000};
};

// Bounds on what one request may make us hold in memory.
inline constexpr std::size_t kMaxHeaderLines = 1024;
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Who is at the other end of a connection and on which port it reached us,
// as accepting it told.
struct ConnectionEnds {
    std::string remoteAddress;
    std::uint16_t localPort = 0;
};

// One accepted connection, from its handshake to the last byte of its one
// answer, on the listener's I/O threads: every step that waits for the
// client is an asynchronous operation on its socket, under the phase's
// deadline, on a strand of its own. The request read, the web module runs
// on the listener's worker pool, which hands the answer back. An answer
// that waits (a stream, a call waiting for a stable weight) waits here,
// holding no thread: woken when what it waits on changes or at the time it
// names, and ended at once when the client closes.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Clock = std::chrono::steady_clock;

    // The handshake's deadline runs from start().
    Connection(ActiveListener& listener, TlsStream::Socket socket, ConnectionEnds ends);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const ConnectionEnds& ends() const { return ends_; }

    // Each may be called from any thread.
    void start();
    // What its answer waits on has changed.
    void wake();
    // The listener stops: a call that waits is answered now, anything
    // else ends at once.
    void stop();
    void abort();

  private:
    enum class Phase { Handshake, Request, Queued, Writing, Streaming, Waiting, Closing };
    enum class Verdict { Serve, CloseSilently, BadRequest, ExpectationFailed, TooLarge, Busy };
    // Whether the worker pool or the dispatch deadline took the request.
    enum Claim : int { Unclaimed, Taken, Refused };
    struct Answer {
        std::string header;
        std::string body;
        std::shared_ptr<const OpenFile> file;
        std::uint64_t fileAt = 0;
        std::uint64_t fileEnd = 0;
        std::shared_ptr<ResponseStream> stream;
    };
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using error_code = boost::system::error_code;

    template <class Handler>
    void onStrand(Handler handler);
    void arm(Clock::time_point at);
    void onTimer(const error_code& ec);

    void onHandshake(const error_code& ec);
    void onHeader(const error_code& ec);
    Verdict checkHeader();
    void readBody();
    void onBody(const error_code& ec);
    Verdict verdictFor(const error_code& ec) const;
    void refuse(Verdict verdict);
    void dispatch();
    void serve(WebRequest& request);
    void send(WebResponse& response);
    static Answer answerFor(WebResponse& response, bool head);

    void write(Answer answer);
    void onAnswerWritten(const error_code& ec);
    void sendFilePiece();
    void beginStream();
    void streamNext();
    void waitFor(std::shared_ptr<LaterAnswer> later);
    void finishLater(bool final);
    void resume();
    void watchClient();
    void onClientActivity(const error_code& ec);
    void endAnswer();
    void onClosingNoticeSent(const error_code& ec, std::size_t clientToClose);
    void lingerUntilTheClientCloses();
    void park(const ChangeSignal& signal);
    void unpark();
    void close();

    ActiveListener& listener_;
    TlsStream stream_;
    boost::asio::steady_timer timer_;
    const ConnectionEnds ends_;
    Phase phase_ = Phase::Handshake;
    bool closed_ = false;

    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> onChunk_;
    BodyBudget::Reservation reservation_;
    bool overBudget_ = false;
    bool head_ = false;
    std::atomic<int> claim_{Unclaimed};

    Answer answer_;
    std::string piece_;
    bool writing_ = false;
    std::shared_ptr<LaterAnswer> later_;
    const ChangeSignal* parkedOn_ = nullptr;
};

}  // namespace velmora
