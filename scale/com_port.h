#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

class QSerialPort;

namespace velmora {

class TcpLink;
class CaptureReplay;

enum class StopBits { One, OneAndHalf, Two };
enum class Parity { None, Even };

// One serial port, opened exclusively, with no flow control, DTR and RTS held
// inactive, no parity checking and raw 8-bit bytes (NUL included). Received
// bytes are delivered on the window thread, all that are waiting in one go.
//
// Two port names stand for other sources of the same bytes:
// - "tcp://HOST:PORT" (TcpLink): the raw stream of a serial device server.
//   Open starts connecting and returns at once; Connected is true only while
//   the connection is up, and the port keeps reconnecting by itself until
//   Close. The line settings do not apply.
// - "captura:FILE" (CaptureReplay): a capture file played back in a loop at
//   its recorded pace. What is written to it is dropped.
//
// Errors are Error("EComPort", ...) with the operating system's error number
// appended as " (Error: %d)" where there is one.
class TComPort {
  public:
    TComPort();
    ~TComPort();
    TComPort(const TComPort&) = delete;
    TComPort& operator=(const TComPort&) = delete;

    // The line settings take effect at the next Open. Until set, the port
    // holds 9600 bits per second, 1 stop bit, 8 data bits and no parity.
    void setPort(std::string name) { port_ = std::move(name); }
    const std::string& port() const { return port_; }
    void setBaudRate(int bitsPerSecond) { baudRate_ = bitsPerSecond; }
    int baudRate() const { return baudRate_; }
    void setStopBits(StopBits stopBits) { stopBits_ = stopBits; }
    StopBits stopBits() const { return stopBits_; }
    void setDataBits(int dataBits) { dataBits_ = dataBits; }
    int dataBits() const { return dataBits_; }
    void setParity(Parity parity) { parity_ = parity; }
    Parity parity() const { return parity_; }

    // Does nothing when already open. A device that is missing or held by
    // another program fails with "Unable to open com port"; one that opens
    // but refuses a line setting is closed again and fails with
    // "SetCommState function failed". A "tcp://" name that is no address,
    // and a capture that cannot be read, fail with "Unable to open com port"
    // too; a TCP peer that cannot be reached is reported later, through
    // the lost-device handler.
    void Open();
    // Does nothing when not open; what is still waiting to be read is dropped.
    void Close();
    // True from a successful Open until the next Close; over TCP, while the
    // connection is up.
    bool Connected() const { return connected_; }

    // Sends each character of the UTF-8 `text` as one byte (the low 8 bits of
    // its code point) and returns when the system has taken them all, or when
    // 1000 ms plus 100 ms per byte have run out. An empty text sends nothing.
    // A TCP port still connecting is waited for within that time.
    // Fails with "Port Not Open" on a closed port and with
    // "WriteFile function failed" when the system refuses the write.
    void WriteStr(const std::string& text);

    // The device file the name stands for: a name without "/" is looked up
    // under /dev; a relative path is taken from the working folder.
    std::string devicePath() const;

    // Whether the device could be opened right now. Quiet: reports nothing.
    // A TCP port answers whether it has reconnected by itself.
    bool deviceAvailable() const;

    // Receives every chunk of bytes read while the port is open.
    void setOnReceive(std::function<void(std::string_view bytes)> handler) {
        onReceive_ = std::move(handler);
    }

    // Called once when the device goes away while open (a USB adapter pulled,
    // the other end of a pseudo-terminal closed). The port is already closed
    // by then, which also keeps the serial library from reporting the lost
    // device over and over. Over TCP: once when the peer cannot be reached or
    // drops the connection; the port stays open and reconnects by itself,
    // telling the connected-change handler true when it has.
    void setOnDeviceLost(std::function<void(const Error& error)> handler) {
        onDeviceLost_ = std::move(handler);
    }

    // Told true after every successful Open and false after every Close of
    // an open port, the lost-device close included.
    void setOnConnectedChange(std::function<void(bool connected)> handler) {
        onConnectedChange_ = std::move(handler);
    }

  private:
    void openSerial();
    void openTcp();
    void openCapture();
    void deliver(std::string_view bytes);
    void writeAll(const std::string& bytes, int fd, bool socket);
    void applyLineSettings();
    void tellConnected();
    void holdModemLinesInactive();
    Error openFailure(const std::string& path) const;
    void receiveWaitingBytes();
    void handleSerialError(int serialPortError);

    std::string port_;
    int baudRate_ = 9600;
    StopBits stopBits_ = StopBits::One;
    int dataBits_ = 8;
    Parity parity_ = Parity::None;

    bool connected_ = false;
    std::unique_ptr<QSerialPort> serial_;
    std::unique_ptr<TcpLink> tcp_;
    std::unique_ptr<CaptureReplay> replay_;
    std::function<void(std::string_view)> onReceive_;
    std::function<void(const Error&)> onDeviceLost_;
    std::function<void(bool)> onConnectedChange_;
};

}  // namespace velmora
