#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::test_support {

// A serial device server on loopback, as the test holds it: it listens on a
// port of its own, takes the program's connection, sends what the scale
// would, reads what the program writes, and can drop the connection and
// stop listening (the server switched off) and listen again on the same
// port (switched back on). Every call returns at once or within its limit;
// none needs the event loop.
class TcpScaleServer {
  public:
    TcpScaleServer();
    ~TcpScaleServer();
    TcpScaleServer(const TcpScaleServer&) = delete;
    TcpScaleServer& operator=(const TcpScaleServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Takes a waiting connection, if there is one; whether it has one now.
    bool accept();
    // Takes the newest waiting connection in place of the one it holds,
    // closing the others: the program reconnects when it reconfigures, and
    // a connection it has closed may still wait to be taken. Whether it took
    // one.
    bool acceptNewest();
    bool connected() const { return client_ >= 0; }
    void send(std::string_view bytes) const;
    // What the program wrote, until `count` bytes or `limit`.
    std::string receive(std::size_t count, std::chrono::milliseconds limit) const;
    // Closes the connection and the listening socket: connections are
    // refused from then on.
    void switchOff();
    // Listens again on the same port.
    void switchOn();

  private:
    void listenOn(int port);

    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};

}  // namespace velmora::test_support
