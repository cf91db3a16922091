#include "scale/com_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <QSerialPort>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "common/text_encoding.h"
#include "scale/capture_replay.h"
#include "scale/tcp_link.h"

namespace velmora {
namespace {

Error comPortError(const std::string& text, int code) {
    return Error("EComPort", text + " (Error: " + std::to_string(code) + ")");
}

// Qt reports a refused setting through its return value; the reason is left
// in errno. A device that just did not take the value leaves none.
template <class Call>
void requireSetting(Call call) {
    errno = 0;
    if (!call()) {
        throw comPortError("SetCommState function failed", errno != 0 ? errno : EINVAL);
    }
}

QSerialPort::DataBits qtDataBits(int dataBits) {
    switch (dataBits) {
        case 5:
            return QSerialPort::Data5;
        case 6:
            return QSerialPort::Data6;
        case 7:
            return QSerialPort::Data7;
        default:
            return QSerialPort::Data8;
    }
}

// The longest a write of `count` bytes may take.
std::chrono::milliseconds writeTime(std::size_t count) {
    return std::chrono::milliseconds(1000) + std::chrono::milliseconds(100) * count;
}

int openForProbe(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

TComPort::TComPort() : serial_(std::make_unique<QSerialPort>()) {
    QObject::connect(serial_.get(), &QSerialPort::readyRead, serial_.get(),
                     [this] { receiveWaitingBytes(); });
    QObject::connect(serial_.get(), &QSerialPort::errorOccurred, serial_.get(),
                     [this](QSerialPort::SerialPortError error) { handleSerialError(error); });
}

TComPort::~TComPort() {
    // Whoever listens may be gone already; nobody needs to hear of this close.
    onConnectedChange_ = nullptr;
    Close();
}

std::string TComPort::devicePath() const {
    if (port_.starts_with(kCapturePrefix)) {
        return std::filesystem::absolute(port_.substr(kCapturePrefix.size())).string();
    }
    if (port_.find('/') == std::string::npos) {
        return "/dev/" + port_;
    }
    return std::filesystem::absolute(port_).string();
}

bool TComPort::deviceAvailable() const {
    if (port_.starts_with(kTcpPrefix)) {
        return tcp_ && tcp_->connected();
    }
    if (port_.empty()) {
        return false;
    }
    const int fd = openForProbe(devicePath());
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

void TComPort::Open() {
    // A TCP port that is still connecting or reconnecting is open too.
    if (connected_ || tcp_) {
        return;
    }
    if (port_.starts_with(kTcpPrefix)) {
        openTcp();
    } else if (port_.starts_with(kCapturePrefix)) {
        openCapture();
    } else {
        openSerial();
    }
}

void TComPort::openSerial() {
    if (port_.empty()) {
        // No name names no device.
        throw comPortError("Unable to open com port", ENOENT);
    }
    const std::string path = devicePath();
    serial_->setPortName(QString::fromStdString(path));
    serial_->clearError();
    if (!serial_->open(QIODevice::ReadWrite)) {
        throw openFailure(path);
    }
    try {
        applyLineSettings();
        holdModemLinesInactive();
    } catch (const Error&) {
        serial_->close();
        throw;
    }
    connected_ = true;
    tellConnected();
}

void TComPort::openTcp() {
    const auto address = parseTcpAddress(port_);
    if (!address) {
        throw comPortError("Unable to open com port", EINVAL);
    }
    TcpLink::Events events;
    events.onBytes = [this](std::string_view bytes) { deliver(bytes); };
    events.onConnectedChange = [this](bool up) {
        connected_ = up;
        tellConnected();
    };
    events.onLost = [this](const Error& error) {
        if (onDeviceLost_) {
            onDeviceLost_(error);
        }
    };
    tcp_ = std::make_unique<TcpLink>(*address, std::move(events));
    tcp_->start();
}

void TComPort::openCapture() {
    const std::string path = devicePath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw comPortError("Unable to open com port", errno);
    }
    ::close(fd);
    Capture capture;
    try {
        capture = readCaptureFile(path);
    } catch (const Error& error) {
        // A read failure names the file itself; a text that is no capture
        // gives only its line.
        const std::string where = error.typeName() == "EInOutError" ? "" : path + ", ";
        throw Error("EComPort", "Unable to open com port: " + where + error.message());
    }
    if (capture.chunks.empty()) {
        throw Error("EComPort", "Unable to open com port: " + path + ", captura sin trozos");
    }
    replay_ = std::make_unique<CaptureReplay>(std::move(capture),
                                              [this](std::string_view bytes) { deliver(bytes); });
    connected_ = true;
    tellConnected();
    replay_->start();
}

void TComPort::deliver(std::string_view bytes) {
    if (onReceive_) {
        onReceive_(bytes);
    }
}

void TComPort::Close() {
    const bool wasConnected = connected_;
    // Neither calls back once gone.
    tcp_.reset();
    replay_.reset();
    if (!wasConnected) {
        return;
    }
    connected_ = false;
    if (serial_->isOpen()) {
        // On a device that is gone there is nothing left to drop; that
        // failure does not matter.
        serial_->clear(QSerialPort::AllDirections);
        serial_->close();
    }
    tellConnected();
}

void TComPort::tellConnected() {
    if (onConnectedChange_) {
        onConnectedChange_(connected_);
    }
}

void TComPort::WriteStr(const std::string& text) {
    if (text.empty()) {
        return;
    }
    const std::string bytes = utf8ToLowBytes(text);
    if (!connected_ && tcp_) {
        // Reconfiguring starts a new connection, and a text sent at once
        // (the maintenance send) waits for it as a slow write would.
        tcp_->waitForConnection(writeTime(bytes.size()));
    }
    if (!connected_) {
        throw Error("EComPort", "Port Not Open");
    }
    if (replay_) {
        // A recording cannot answer a poll; its answers play anyway.
        return;
    }
    if (tcp_) {
        writeAll(bytes, tcp_->descriptor(), true);
    } else {
        writeAll(bytes, serial_->handle(), false);
    }
}

// Written straight to the device rather than through the serial or socket
// library's write buffer: its blocking wait would handle reads (and decode
// frames) in the middle of our write.
void TComPort::writeAll(const std::string& bytes, int fd, bool socket) {
    const auto deadline = std::chrono::steady_clock::now() + writeTime(bytes.size());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A peer that has gone answers a send with EPIPE, not a signal that
        // would end the program.
        const ssize_t n = socket
                              ? ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                              : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            throw comPortError("WriteFile function failed", errno);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            throw comPortError("WriteFile function failed", errno);
        }
    }
}

void TComPort::applyLineSettings() {
    QSerialPort& serial = *serial_;
    requireSetting([&] { return serial.setBaudRate(baudRate_); });
    requireSetting([&] { return serial.setDataBits(qtDataBits(dataBits_)); });
    requireSetting([&] {
        return serial.setParity(parity_ == Parity::Even ? QSerialPort::EvenParity
                                                        : QSerialPort::NoParity);
    });
    if (stopBits_ == StopBits::OneAndHalf) {
        // The serial library takes 1.5 and quietly sends one stop bit, which
        // a scale that wants 1.5 reads as garbage: refuse it as the line
        // setting it is.
        throw comPortError("SetCommState function failed", EINVAL);
    }
    requireSetting([&] {
        return serial.setStopBits(stopBits_ == StopBits::Two ? QSerialPort::TwoStop
                                                             : QSerialPort::OneStop);
    });
    requireSetting([&] { return serial.setFlowControl(QSerialPort::NoFlowControl); });
}

void TComPort::holdModemLinesInactive() {
    int lines = 0;
    if (::ioctl(serial_->handle(), TIOCMGET, &lines) != 0) {
        // No modem lines (a pseudo-terminal): nothing to hold inactive.
        return;
    }
    requireSetting([&] { return serial_->setDataTerminalReady(false); });
    requireSetting([&] { return serial_->setRequestToSend(false); });
}

// The serial library tells what kind of failure it met but not the system's
// error number, so the device is asked directly.
Error TComPort::openFailure(const std::string& path) const {
    const int fd = openForProbe(path);
    if (fd < 0) {
        return comPortError("Unable to open com port", errno);
    }
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    if (!terminal) {
        return comPortError("SetupComm function failed", ENOTTY);
    }
    // The device opens for us, so what refused it is another program's lock.
    return comPortError("Unable to open com port", EBUSY);
}

void TComPort::receiveWaitingBytes() {
    const QByteArray bytes = serial_->readAll();
    if (bytes.isEmpty() || !onReceive_) {
        return;
    }
    try {
        onReceive_(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception& error) {
        // Nothing may leave through the event loop; the link reports its own
        // errors, so this is the last resort.
        std::cerr << "EComPort: " << error.what() << std::endl;
    }
}

void TComPort::handleSerialError(int serialPortError) {
    if (!connected_ || (serialPortError != QSerialPort::ReadError &&
                        serialPortError != QSerialPort::ResourceError)) {
        return;
    }
    // A hung-up device answers every request with the reason it is gone.
    termios settings{};
    const int code = ::tcgetattr(serial_->handle(), &settings) != 0 ? errno : EIO;
    Close();
    if (!onDeviceLost_) {
        return;
    }
    try {
        onDeviceLost_(comPortError("ReadFile function failed", code));
    } catch (const std::exception& error) {
        std::cerr << "EComPort: " << error.what() << std::endl;
    }
}

}  // namespace velmora
