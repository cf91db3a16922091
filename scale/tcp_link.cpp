#include "scale/tcp_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <iostream>

#include "common/number_text.h"

namespace velmora {
namespace {

Error comPortError(const std::string& text, int code) {
    return Error("EComPort", text + " (Error: " + std::to_string(code) + ")");
}

// Nothing may leave through the event loop; whoever listens reports its own
// errors, so this is the last resort.
template <class Call>
void guarded(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        std::cerr << "EComPort: " << error.what() << std::endl;
    }
}

void setOption(int fd, int level, int name, int value) {
    // A system without one of these options keeps its defaults; the link
    // works all the same, it only notices a dead peer later.
    ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::optional<TcpAddress> parseTcpAddress(std::string_view portName) {
    if (!portName.starts_with(kTcpPrefix)) {
        return std::nullopt;
    }
    std::string_view rest = portName.substr(kTcpPrefix.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = rest.substr(0, colon);
    const auto port = parseWhole<int>(rest.substr(colon + 1));
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // An IPv6 address needs its brackets, or its last group reads as the
        // port.
        return std::nullopt;
    }
    if (host.empty() || host.find_first_of("/[] ") != std::string_view::npos || !port ||
        *port < 1 || *port > 65535) {
        return std::nullopt;
    }
    return TcpAddress{std::string(host), *port};
}

TcpLink::TcpLink(TcpAddress address, Events events)
    : address_(std::move(address)),
      events_(std::move(events)),
      socket_(std::make_unique<QTcpSocket>()),
      connectTimer_(std::make_unique<QTimer>()),
      retryTimer_(std::make_unique<QTimer>()) {
    // Bytes are taken as they come; a peer that sends faster than the window
    // thread reads is held back by TCP rather than by our memory.
    socket_->setReadBufferSize(kReadBufferBytes);
    connectTimer_->setSingleShot(true);
    // A coarse timer may give up to 5 % early: the timeout is the one stated.
    connectTimer_->setTimerType(Qt::PreciseTimer);
    retryTimer_->setSingleShot(true);
    QObject::connect(connectTimer_.get(), &QTimer::timeout, connectTimer_.get(), [this] {
        if (state_ == State::Connecting) {
            handleFailure(ETIMEDOUT);
        }
    });
    QObject::connect(retryTimer_.get(), &QTimer::timeout, retryTimer_.get(),
                     [this] { connectNow(); });
    QObject::connect(socket_.get(), &QTcpSocket::connected, socket_.get(),
                     [this] { handleConnected(); });
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, socket_.get(),
                     [this] { receiveWaitingBytes(); });
    QObject::connect(socket_.get(), &QTcpSocket::errorOccurred, socket_.get(),
                     [this](QAbstractSocket::SocketError error) {
                         if (state_ == State::Connecting || state_ == State::Connected) {
                             handleFailure(errorCodeOf(error));
                         }
                     });
    // A peer that closes cleanly may say so only by the state change.
    QObject::connect(socket_.get(), &QTcpSocket::disconnected, socket_.get(), [this] {
        if (state_ == State::Connected) {
            handleFailure(ECONNRESET);
        }
    });
}

TcpLink::~TcpLink() {
    // Nobody listens any more; the abort below must not call anyone back.
    state_ = State::Idle;
    socket_->disconnect();
    socket_->abort();
}

void TcpLink::start() {
    if (state_ != State::Idle) {
        return;
    }
    lossReported_ = false;
    connectNow();
}

bool TcpLink::waitForConnection(std::chrono::milliseconds limit) {
    if (state_ == State::Connecting) {
        // The connection's signals are handled inside the wait.
        socket_->waitForConnected(static_cast<int>(limit.count()));
    }
    return connected();
}

int TcpLink::descriptor() const {
    return connected() ? static_cast<int>(socket_->socketDescriptor()) : -1;
}

void TcpLink::connectNow() {
    state_ = State::Connecting;
    socket_->abort();
    connectTimer_->start(kConnectTimeout);
    socket_->connectToHost(QString::fromStdString(address_.host),
                           static_cast<quint16>(address_.port));
}

void TcpLink::handleConnected() {
    if (state_ != State::Connecting) {
        return;
    }
    connectTimer_->stop();
    setKeepAlive();
    state_ = State::Connected;
    lossReported_ = false;
    if (events_.onConnectedChange) {
        guarded([&] { events_.onConnectedChange(true); });
    }
}

void TcpLink::setKeepAlive() {
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // Polls are a few bytes each; they go at once.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const int fd = static_cast<int>(socket_->socketDescriptor());
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
    // A poll the peer never acknowledges ends the connection in the same
    // time as unanswered keepalive probes would.
    const auto unacknowledged = kKeepAliveIdle + kKeepAliveInterval * kKeepAliveProbes;
    setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
              static_cast<int>(std::chrono::milliseconds(unacknowledged).count()));
}

void TcpLink::handleFailure(int code) {
    const bool wasConnected = state_ == State::Connected;
    connectTimer_->stop();
    // What the scale sent before it went is still a reading.
    if (wasConnected) {
        receiveWaitingBytes();
    }
    state_ = State::Waiting;
    socket_->abort();
    retryTimer_->start(kRetryDelay);
    if (wasConnected && events_.onConnectedChange) {
        guarded([&] { events_.onConnectedChange(false); });
    }
    if (lossReported_) {
        return;
    }
    lossReported_ = true;
    const Error error = wasConnected ? comPortError("ReadFile function failed", code)
                                     : comPortError("Unable to open com port", code);
    if (events_.onLost) {
        guarded([&] { events_.onLost(error); });
    }
}

void TcpLink::receiveWaitingBytes() {
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty() || !events_.onBytes) {
        return;
    }
    guarded([&] {
        events_.onBytes(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    });
}

int TcpLink::errorCodeOf(int socketError) const {
    switch (socketError) {
        case QAbstractSocket::ConnectionRefusedError:
            return ECONNREFUSED;
        case QAbstractSocket::HostNotFoundError:
            // As a serial port whose name names no device.
            return ENOENT;
        case QAbstractSocket::SocketTimeoutError:
            return ETIMEDOUT;
        case QAbstractSocket::NetworkError:
            return ENETUNREACH;
        case QAbstractSocket::SocketAccessError:
            return EACCES;
        default:
            return ECONNRESET;
    }
}

}  // namespace velmora
