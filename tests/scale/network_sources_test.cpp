// The two sources of a scale's bytes other than a serial port: a serial
// device server over TCP, and a capture file played back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "scale/capture_file.h"
#include "scale/capture_replay.h"
#include "scale/scale_formats.h"
#include "scale/scale_link.h"
#include "scale/tcp_link.h"
#include "tests/scale/event_pump.h"
#include "tests/scale/recording_window.h"
#include "tests/scale/tcp_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::pumpFor;
using test_support::pumpUntil;
using test_support::RecordingWindow;
using test_support::TcpScaleServer;

// The weight is read out of these with its leading zeros and without the sign, as 0001250 and
// 0002000.
const std::string kFrame1250 = "ST,GS,+0001250kg\r\n";
const std::string kFrame2000 = "ST,GS,+0002000kg\r\n";

std::string openError(TComPort& port) {
    try {
        port.Open();
    } catch (const Error& error) {
        return error.typeName() + ": " + error.message();
    }
    return "opened";
}

class NetworkSourceTest : public ::testing::Test {
  protected:
    // Some of these values come back in summaryFor(): the window's port, the tare 0.00, baud index
    // 6 and stop bits index 0. Changing one here means changing the summary there.
    void SetUp() override {
        window.port = "58080";
        window.settings.baudRateIndex = 6;
        window.settings.stopBitsIndex = 0;
        window.settings.dataBitsIndex = 3;
        window.reading().setTara("0.00");
        link.useLineFeedAsANDStop();
    }

    // The settings are written first because LeeDatosCOM() opens the link from them. Calling it
    // again on an open link ends the old connection, which the reconfiguration test relies on.
    void openOn(const std::string& port, int format) {
        window.settings.portName = port;
        window.settings.formatIndex = format;
        link.LeeDatosCOM();
    }

    std::string summaryFor(const std::string& port, int format) const {
        return "58080 " + port + " 0.00 6 0 " + std::to_string(format);
    }

    bool linkOpen() { return window.reading().snapshot().linkOpen; }

    // Accepts each new connection of the program as soon as it comes, sends `frame` on
    // it and waits for the reading it gives, up to `limit`.
    bool readingAfterConnect(TcpScaleServer& server, const std::string& frame,
                             const std::string& peso, std::chrono::milliseconds limit) {
        // The condition runs on each turn of the pump, so a connection made by a later retry gets
        // the frame too. The wait ends on the stored weight, so `peso` must differ from the one
        // already there, or it is met at once without a new frame.
        return pumpUntil(
            [&] {
                if (server.acceptNewest()) {
                    server.send(frame);
                }
                return window.reading().peso() == peso;
            },
            limit);
    }

    // The order matters: members are destroyed in reverse, so the link, which refers to the
    // window, goes first, and the log capture, in place before the link is built, outlives both.
    LogCapture log;
    RecordingWindow window;
    ScaleLink link{window};
};

TEST_F(NetworkSourceTest, ATcpScaleIsReadPolledDroppedAndReadAgainWithinTwoSecondsOfItsReturn) {
    TcpScaleServer server;
    const std::string summary = summaryFor(server.address(), kFormatAND);
    openOn(server.address(), kFormatAND);
    ASSERT_TRUE(readingAfterConnect(server, kFrame1250, "0001250", 3s));
    EXPECT_TRUE(link.ComPort1.Connected());
    EXPECT_TRUE(linkOpen());

    // The poll of the format goes to the socket as to a port.
    link.Timer1Timer();
    EXPECT_EQ(server.receive(kSampleAND.size(), 2s), kSampleAND);

    // The server goes: reported once, the link shown closed.
    server.switchOff();
    ASSERT_TRUE(pumpUntil([&] { return link.deviceLost(); }));
    EXPECT_FALSE(link.ComPort1.Connected());
    EXPECT_FALSE(linkOpen());
    // 104 is ECONNRESET on Linux: the loss shows up as a failed read and not as a failed open.
    const std::string lost = "Ocurrió un error: ReadFile function failed (Error: 104) (EComPort)";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, lost}));

    // Away: refused again and again, quietly; the ticks write nothing.
    pumpFor(TcpLink::kRetryDelay * 3);
    link.Timer1Timer();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, lost}));
    EXPECT_FALSE(linkOpen());

    // Back: a reading within 2 s, with no tick and no reconfiguration.
    server.switchOn();
    ASSERT_TRUE(readingAfterConnect(server, kFrame2000, "0002000", 2s));
    EXPECT_TRUE(linkOpen());
    EXPECT_FALSE(link.deviceLost());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, lost, summary}));
    link.Timer1Timer();
    EXPECT_EQ(server.receive(kSampleAND.size(), 2s), kSampleAND);
}

TEST_F(NetworkSourceTest, ARefusedTcpScaleIsReportedOnceAndReadOnceItListens) {
    TcpScaleServer server;
    // The server stops listening but its address still names the port, so connecting is refused at
    // once instead of timing out.
    server.switchOff();
    openOn(server.address(), kFormatAND);
    // Connecting never holds up the window thread: Open has returned, and
    // the refusal comes later.
    EXPECT_FALSE(link.ComPort1.Connected());
    ASSERT_TRUE(pumpUntil([&] { return link.deviceLost(); }));
    pumpFor(TcpLink::kRetryDelay * 3);
    const std::string summary = summaryFor(server.address(), kFormatAND);
    // 111 is ECONNREFUSED on Linux. The summary is written when the link is configured, before the
    // outcome is known, and again once the scale connects.
    const std::string refused = "Ocurrió un error: Unable to open com port (Error: 111) (EComPort)";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, refused}));
    EXPECT_FALSE(linkOpen());

    server.switchOn();
    ASSERT_TRUE(readingAfterConnect(server, kFrame1250, "0001250", 2s));
    EXPECT_TRUE(linkOpen());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, refused, summary}));
}

TEST_F(NetworkSourceTest, ReconfiguringATcpLinkEndsTheOldConnection) {
    TcpScaleServer server;
    openOn(server.address(), kFormatAND);
    ASSERT_TRUE(readingAfterConnect(server, kFrame1250, "0001250", 3s));
    // This name is not a TCP address, so it is opened as a device, and the 2 in the error below is
    // ENOENT. The failed open must not leave the old connection running.
    openOn("velmora-missing-port", kFormatAND);
    EXPECT_FALSE(linkOpen());
    // The server sees its connection closed: a read gives end of file.
    EXPECT_EQ(server.receive(1, 2s), "");
    EXPECT_EQ(log.texts().back(),
              "Ocurrió un error: Unable to open com port (Error: 2) (EComPort)");
}

TEST(TcpPort, ATextSentRightAfterOpeningWaitsForTheConnection) {
    TcpScaleServer server;
    TComPort port;
    port.setPort(server.address());
    port.Open();
    // Written before the server has accepted: Open returned without waiting for the connection, so
    // the port must hold the text until there is one.
    port.WriteStr("ABC\r\n");
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.receive(5, 2s), "ABC\r\n");

    // With nobody listening there is no connection to wait for.
    server.switchOff();
    port.Close();
    port.Open();
    try {
        // The new attempt is refused, so WriteStr throws instead of keeping the text for a later
        // connection.
        port.WriteStr("P");
        FAIL() << "wrote without a connection";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Port Not Open");
    }
}

TEST(TcpAddress, OnlyAWholeHostAndPortIsAnAddress) {
    struct Case {
        const char* name;
        bool valid;
        const char* host;
        int port;
    };
    // A port is plain digits from 1 to 65535, so 0, 65536, a plus sign and a blank are refused.
    // Brackets mark an IPv6 host and are stripped, giving ::1 from [::1]; without them such a host
    // is refused. The scheme is matched in lower case, and a slash in the host is not taken.
    const Case cases[] = {
        {"tcp://127.0.0.1:4001", true, "127.0.0.1", 4001},
        {"tcp://bascula-3.planta:1", true, "bascula-3.planta", 1},
        {"tcp://[::1]:65535", true, "::1", 65535},
        {"tcp://", false, "", 0},
        {"tcp://host", false, "", 0},
        {"tcp://host:", false, "", 0},
        {"tcp://host:0", false, "", 0},
        {"tcp://host:65536", false, "", 0},
        {"tcp://host:+1", false, "", 0},
        {"tcp://host:4 1", false, "", 0},
        {"tcp://:4001", false, "", 0},
        {"tcp://::1:4001", false, "", 0},
        {"tcp://[]:4001", false, "", 0},
        {"tcp://a/b:4001", false, "", 0},
        {"TCP://host:4001", false, "", 0},
        {"/dev/ttyUSB0", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto address = parseTcpAddress(c.name);
        ASSERT_EQ(address.has_value(), c.valid) << c.name;
        if (address) {
            EXPECT_EQ(address->host, c.host) << c.name;
            EXPECT_EQ(address->port, c.port) << c.name;
        }
    }
    TComPort port;
    port.setPort("tcp://host");
    // setPort() takes a malformed address and the failure comes from Open. The 22 is EINVAL; had
    // the text been tried as a device name, the error would be 2, as for a missing port.
    EXPECT_EQ(openError(port), "EComPort: Unable to open com port (Error: 22)");
    EXPECT_FALSE(port.Connected());
}

int intOption(int fd, int level, int name) {
    // Stays -1 if getsockopt() fails, so a bad descriptor or option shows up as a mismatch.
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST(TcpLinkTest, AConnectionNoticesADeadPeerByKeepalive) {
    TcpScaleServer server;
    bool up = false;
    TcpLink tcp(*parseTcpAddress(server.address()),
                {{}, [&](bool connected) { up = connected; }, {}});
    tcp.start();
    ASSERT_TRUE(pumpUntil([&] { return up; }));
    const int fd = tcp.descriptor();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), TcpLink::kKeepAliveIdle.count());
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), TcpLink::kKeepAliveInterval.count());
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), TcpLink::kKeepAliveProbes);
    // TCP_USER_TIMEOUT is in milliseconds, so 19 s, while the idle time and the interval are in
    // seconds. It bounds how long sent data may stay unacknowledged, a case that keepalive probes
    // do not cover.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 19000);
}

// A listener whose queue is full drops further connection requests unseen,
// as a host that is switched off does.
class SilentListener {
  public:
    SilentListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port 0, left by the zeroed address, lets the kernel choose a free one; getsockname()
        // then tells which, and leaves `address` ready for the fillers to connect to.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fill the queue, never accepting.
        for (int& filler : fillers_) {
            // Non-blocking, since a connect that finds the queue full would otherwise hold up the
            // constructor. Linux still queues a connection with a backlog of 0, hence more than
            // one filler.
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~SilentListener() {
        for (const int filler : fillers_) {
            ::close(filler);
        }
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int fillers_[3] = {-1, -1, -1};
    int port_ = 0;
};

TEST(TcpLinkTest, AConnectionThatIsNeverAnsweredTimesOutAndIsTriedAgain) {
    SilentListener silent;
    std::vector<std::string> lost;
    TcpLink tcp({"127.0.0.1", silent.port()},
                {{}, {}, [&](const Error& error) { lost.push_back(error.message()); }});
    const auto began = std::chrono::steady_clock::now();
    tcp.start();
    // The wait exceeds the connect timeout by 3 s, so the link's own timeout is what ends the
    // attempt; 110 is ETIMEDOUT. The check of the elapsed time rules out an early failure such as
    // a refusal.
    ASSERT_TRUE(pumpUntil([&] { return !lost.empty(); }, TcpLink::kConnectTimeout + 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, TcpLink::kConnectTimeout);
    EXPECT_EQ(lost, (std::vector<std::string>{"Unable to open com port (Error: 110)"}));
    EXPECT_FALSE(tcp.connected());
}

// A capture of an AND scale: frames cut in two, as a port hands them over,
// 0.3 s apart, in a recording 0.6 s long.
Capture andCapture() {
    // Joined, the chunks are kFrame1250 and kFrame2000. The last one comes at 350 ms, so there are
    // 250 ms of silence before the next round starts at 600 ms.
    return Capture{"COM3",
                   600'000us,
                   {{0us, "ST,GS,+00"},
                    {50'000us, "01250kg\r\n"},
                    {300'000us, "ST,GS,+00"},
                    {350'000us, "02000kg\r\n"}}};
}

TEST_F(NetworkSourceTest, ACaptureIsPlayedAsTheScaleAtItsRecordedPaceInALoop) {
    test_support::TempDir dir;
    const Capture capture = andCapture();
    test_support::writeFile(dir / "and.cap", captureText(capture));

    struct Delivery {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
    };
    std::vector<Delivery> deliveries;
    TComPort port;
    port.setPort("captura:" + (dir / "and.cap").string());
    port.setOnReceive([&](std::string_view bytes) {
        deliveries.push_back({std::chrono::steady_clock::now(), std::string(bytes)});
    });
    EXPECT_EQ(openError(port), "opened");
    EXPECT_TRUE(port.Connected());
    // Nothing is played from inside Open; a poll is taken and dropped.
    EXPECT_TRUE(deliveries.empty());
    EXPECT_NO_THROW(port.WriteStr("P"));

    const std::size_t rounds = 3;
    ASSERT_TRUE(pumpUntil([&] { return deliveries.size() >= rounds * capture.chunks.size(); }));
    port.Close();
    for (std::size_t i = 0; i < rounds * capture.chunks.size(); ++i) {
        const CapturedChunk& recorded = capture.chunks[i % capture.chunks.size()];
        const auto round = static_cast<long>(i / capture.chunks.size());
        // For i = 6 this is chunk 2 of round 1: 300 ms + 600 ms = 900 ms.
        const std::chrono::microseconds expected = recorded.at + capture.length * round;
        // Measured from the first delivery, whose recorded time is 0, so the delay before playing
        // starts is left out. If that first one was late, the others look early, which the 2 ms
        // below allow for.
        const auto played = std::chrono::duration_cast<std::chrono::microseconds>(deliveries[i].at -
                                                                                  deliveries[0].at);
        EXPECT_EQ(deliveries[i].bytes, recorded.bytes) << i;
        // The band is generous: the machine may be busy. What it rules out
        // is playing as fast as possible, or a pace that drifts round after
        // round.
        EXPECT_GE(played, expected - 2ms) << i;
        EXPECT_LE(played, expected + 150ms) << i;
    }
}

TEST_F(NetworkSourceTest, AReplayedCaptureGivesTheScalesReadingsThroughTheLink) {
    test_support::TempDir dir;
    test_support::writeFile(dir / "and.cap", captureText(andCapture()));
    const std::string name = "captura:" + (dir / "and.cap").string();
    openOn(name, kFormatAND);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summaryFor(name, kFormatAND)}));
    EXPECT_TRUE(linkOpen());
    ASSERT_TRUE(pumpUntil([&] { return window.reading().peso() == "0001250"; }));
    ASSERT_TRUE(pumpUntil([&] { return window.reading().peso() == "0002000"; }));
    // The first weight again, after the second, shows that the capture has started over.
    ASSERT_TRUE(pumpUntil([&] { return window.reading().peso() == "0001250"; }));
    // The tick's poll is dropped, not an error.
    link.Timer1Timer();
    EXPECT_EQ(log.texts().size(), 1u);
}

TEST(CaptureSource, ACaptureThatCannotBePlayedIsNotOpened) {
    test_support::TempDir dir;
    test_support::writeFile(dir / "bad.cap", "velmora-captura 1\nx \"A\"\n");
    test_support::writeFile(dir / "empty.cap", "velmora-captura 1\nfin 5\n");
    const std::string bad = (dir / "bad.cap").string();
    const std::string empty = (dir / "empty.cap").string();
    struct Case {
        std::string name;
        std::string expected;
    };
    // A missing file gives the system's error number, as a missing device does, whereas one that
    // exists but cannot be played gives its path and a reason. The last row points at the
    // directory itself, which exists but cannot be read as a file.
    const Case cases[] = {
        {"captura:" + (dir / "absent.cap").string(),
         "EComPort: Unable to open com port (Error: 2)"},
        {"captura:" + bad,
         "EComPort: Unable to open com port: " + bad + ", línea 2: tiempo no válido"},
        {"captura:" + empty,
         "EComPort: Unable to open com port: " + empty + ", captura sin trozos"},
        {"captura:" + dir.path().string(),
         "EComPort: Unable to open com port: " + dir.path().string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        TComPort port;
        port.setPort(c.name);
        EXPECT_EQ(openError(port), c.expected) << c.name;
        EXPECT_FALSE(port.Connected()) << c.name;
    }
}

}  // namespace
}  // namespace velmora
