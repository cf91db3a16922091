#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace velmora {

class WebRequestHandler;

// How long a connection may take over each of its phases. Reading and TLS
// libraries do not bound blocking reads and writes on their own, so every
// phase that waits on the client has a deadline of its own.
struct ConnectionDeadlines {
    // From the first byte of the handshake to its end.
    std::chrono::milliseconds handshake{30000};
    // From the end of the handshake to the last byte of the request body.
    std::chrono::milliseconds request{30000};
    // Writing the answer: a client that stops reading holds its connection
    // no longer than this.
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

// What every connection of one activation shares.
struct ConnectionSettings {
    boost::asio::ssl::context& tls;
    WebRequestHandler& handler;
    ConnectionDeadlines deadlines;
};

// Who is at the other end of a connection and on which port it reached us,
// as accepting it told.
struct ConnectionEnds {
    std::string remoteAddress;
    std::uint16_t localPort = 0;
};

// One accepted connection: TLS handshake, one request, the web module's
// answer, our closing notice. The phases that only wait for the client (the
// handshake and the first bytes of the request) are taken without blocking
// by receive(), as the client's bytes arrive, while the connection waits
// among many on one epoll descriptor; serve() then takes it to its end on
// the thread that serves it, blocking on the socket and waiting with poll()
// up to each phase's deadline, so that a connection costs no descriptor
// beyond its socket. abort() may be called from any thread to make it end
// at once.
class Connection {
  public:
    using Clock = std::chrono::steady_clock;

    // Where receive() left the connection.
    enum class Reception {
        // Waiting for the client to send more.
        WaitForClient,
        // As WaitForClient, with our own records still to send when the
        // socket has room.
        WaitToSend,
        // The request has begun to arrive: serve() takes it from here.
        RequestArrived,
        // The client failed the handshake, went away or let the deadline
        // pass; the socket is closed.
        Ended,
    };

    // `nativeSocket`: a connected TCP socket, whose ownership passes here.
    // The handshake's deadline runs from now.
    Connection(const ConnectionSettings& settings, int nativeSocket, ConnectionEnds ends);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Takes the handshake and the wait for the request as far as what the
    // client has sent allows, without blocking. Never throws.
    Reception receive() noexcept;
    // When the phase that receive() waits in ends by its deadline.
    Clock::time_point receptionDeadline() const;
    const ConnectionEnds& ends() const;

    // Serves the connection to its end, once receive() has said
    // RequestArrived (otherwise it only closes it). When our closing notice
    // is out and the client has yet to close its side, the socket is handed
    // back, to be closed once the client has closed or within the closing
    // deadline; otherwise it is closed here. Never throws: whatever goes
    // wrong on one connection ends that connection only.
    std::optional<int> serve() noexcept;

    // Shuts the socket down, so that whatever the serving thread waits for on
    // the network ends at once.
    void abort() noexcept;

  private:
    struct Session;
    void closeSocket() noexcept;

    // The socket itself is kept apart from the session, which belongs to the
    // serving thread.
    const int nativeSocket_;
    std::mutex socketLock_;
    bool closed_ = false;
    std::unique_ptr<Session> session_;
};

}  // namespace velmora
