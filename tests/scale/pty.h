#pragma once

#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::test_support {

// A pseudo-terminal whose master side the test holds as the scale. The slave
// starts in raw mode, so bytes pass both ways unchanged.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slavePath_; }

    // Writes all of `bytes` to the master side: the scale sends them.
    void send(std::string_view bytes) const;
    // Reads from the master side what the port wrote, until `count` bytes
    // have come or `limit` has passed.
    std::string receive(std::size_t count, std::chrono::milliseconds limit) const;
    // What the port wrote and the master has waiting now.
    std::string receiveWaiting() const;
    // Bytes sent by the scale and not yet read by the port.
    int unreadBySlave() const;
    // The line settings the device holds now.
    termios settings() const;
    // Closes both of the test's ends: the device goes away.
    void hangUp();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace velmora::test_support
