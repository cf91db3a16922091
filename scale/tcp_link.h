#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QtGlobal>

#include "common/error.h"

class QTcpSocket;
class QTimer;

namespace velmora {

// "tcp://HOST:PORT": a serial device server's raw stream or an indicator's
// own Ethernet port. HOST is a name, an IPv4 address or an IPv6 address in
// brackets; PORT is 1 to 65535.
struct TcpAddress {
    std::string host;
    int port = 0;
};

inline constexpr std::string_view kTcpPrefix = "tcp://";

// The address a port name stands for; nothing when it is not "tcp://" or
// not a whole HOST:PORT.
std::optional<TcpAddress> parseTcpAddress(std::string_view portName);

// A scale reached over TCP, on the window thread's event loop. It never
// blocks that thread: connecting, and the name lookup before it, run in the
// background, bounded by kConnectTimeout. Once started it keeps the
// connection up by itself until stopped: a connection refused, timed out or
// dropped is tried again after kRetryDelay, so a scale whose server comes
// back is read again within a second, without the link being reconfigured.
class TcpLink {
  public:
    static constexpr std::chrono::milliseconds kConnectTimeout{3000};
    static constexpr std::chrono::milliseconds kRetryDelay{500};
    // A peer that vanished without closing (powered off, cable cut) is
    // noticed by TCP keepalive after kKeepAliveIdle of silence and
    // kKeepAliveProbes unanswered probes kKeepAliveInterval apart. A scale
    // that sends only when polled is silent between polls, and the polls
    // themselves then meet the dead connection.
    static constexpr std::chrono::seconds kKeepAliveIdle{10};
    static constexpr std::chrono::seconds kKeepAliveInterval{3};
    static constexpr int kKeepAliveProbes = 3;
    static constexpr qint64 kReadBufferBytes = 64 * 1024;

    struct Events {
        // Every chunk of bytes read.
        std::function<void(std::string_view bytes)> onBytes;
        // Told true when a connection is made and false when it is lost.
        std::function<void(bool connected)> onConnectedChange;
        // Told once when the scale cannot be reached, at the first failure
        // after a start or after a connection was up: a refused or timed out
        // connection as "Unable to open com port (Error: n)", a dropped one
        // as "ReadFile function failed (Error: n)". The retries that follow
        // are quiet.
        std::function<void(const Error& error)> onLost;
    };

    TcpLink(TcpAddress address, Events events);
    ~TcpLink();
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    void start();
    bool connected() const { return state_ == State::Connected; }
    // While a connection is being made, waits for it up to `limit`, blocking
    // the thread; whether the link is connected then. For a write that must
    // go now, such as the maintenance send right after a reconfiguration.
    bool waitForConnection(std::chrono::milliseconds limit);
    // The connected socket's descriptor, for writing; -1 when not connected.
    int descriptor() const;

  private:
    enum class State { Idle, Connecting, Connected, Waiting };

    void connectNow();
    void handleConnected();
    void handleFailure(int code);
    void receiveWaitingBytes();
    void setKeepAlive();
    int errorCodeOf(int socketError) const;

    TcpAddress address_;
    Events events_;
    State state_ = State::Idle;
    bool lossReported_ = false;
    std::unique_ptr<QTcpSocket> socket_;
    std::unique_ptr<QTimer> connectTimer_;
    std::unique_ptr<QTimer> retryTimer_;
};

}  // namespace velmora
