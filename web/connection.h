#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace velmora {

class WebRequestHandler;

// How long a connection may take over each of its phases. Reading and TLS
// libraries do not bound blocking reads on their own, so every phase that
// waits on the client has a deadline of its own.
struct ConnectionDeadlines {
    // From the first byte of the handshake to its end.
    std::chrono::milliseconds handshake{30000};
    // From the end of the handshake to the last byte of the request body.
    std::chrono::milliseconds request{30000};
    // After the answer: how long the client may take to close its side
    // before we close ours (a closing handshake, so the answer is not cut
    // off by a reset).
    std::chrono::milliseconds closing{5000};
};

// Bounds on what one request may make us hold in memory.
inline constexpr std::size_t kMaxHeaderLines = 1024;
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// What every connection of one activation shares.
struct ConnectionSettings {
    boost::asio::ssl::context& tls;
    WebRequestHandler& handler;
    ConnectionDeadlines deadlines;
};

// One accepted connection: TLS handshake, one request, the web module's
// answer, close. serve() runs on the connection's own thread; abort() may be
// called from any thread to make it end soon.
class Connection {
  public:
    Connection(boost::asio::io_context& context, const ConnectionSettings& settings,
               boost::asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves the connection to its end and closes it. Never throws: whatever
    // goes wrong on one connection ends that connection only.
    void serve() noexcept;

    // Shuts the socket down, so that whatever the serving thread waits for on
    // the network ends at once.
    void abort() noexcept;

  private:
    struct Session;
    void closeSocket() noexcept;

    std::unique_ptr<Session> session_;
    // Kept apart from the socket object, which belongs to the serving thread.
    int nativeSocket_;
    std::mutex socketLock_;
    bool closed_ = false;
};

}  // namespace velmora
