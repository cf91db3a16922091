/*
 * Runs TComPort against a pseudo-terminal, with Pty in the part of the scale at the other end of
 * the line. The fixture points the port at the terminal and gathers what the receive callback
 * delivers; each test opens the port itself, after any settings it changes. Received bytes and the
 * loss of the device are reported from the event loop, so tests pump it before they look. Failures
 * are compared by their full text, including the system error number.
 */
#include "scale/com_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/scale/event_pump.h"
#include "tests/scale/port_holder.h"
#include "tests/scale/pty.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::PortHolder;
using test_support::Pty;
using test_support::pumpFor;
using test_support::pumpUntil;

// Folds the outcome of Open into one string, so a single comparison checks the exception type and
// its message. Exceptions other than Error pass through and fail the test.
std::string openError(TComPort& port) {
    try {
        port.Open();
    } catch (const Error& error) {
        return error.typeName() + ": " + error.message();
    }
    return "opened";
}

// Waits, without running the event loop, until the kernel has queued
// `count` bytes for the port.
bool queuedForPort(const Pty& pty, int count) {
    // The port cannot take bytes away meanwhile, because its reads need the event loop.
    return test_support::eventually([&] { return pty.unreadBySlave() >= count; }, 2s);
}

class ComPortOverPty : public ::testing::Test {
  protected:
    void SetUp() override {
        port.setPort(pty.slavePath());
        // Each callback adds one element, so chunks shows how the bytes were split as well as what
        // they were. The view is copied into a string that owns its bytes.
        port.setOnReceive([this](std::string_view bytes) { chunks.emplace_back(bytes); });
    }
    std::string received() const {
        std::string all;
        for (const std::string& chunk : chunks) {
            all += chunk;
        }
        return all;
    }

    // Declared before port, so the port is destroyed first, while its device still exists.
    Pty pty;
    TComPort port;
    std::vector<std::string> chunks;
};

TEST_F(ComPortOverPty, EveryByteValuePassesBothWays) {
    port.Open();
    ASSERT_TRUE(port.Connected());

    // U+00FF is written as the byte 0xFF; NUL passes.
    port.WriteStr("A\0\xc3\xbf\x02\r\n"s);
    // Seven bytes go in and six come out: C3 BF is one UTF-8 character and leaves as the single
    // byte FF. The s suffix keeps the text beyond the NUL.
    EXPECT_EQ(pty.receive(6, 2s), "A\0\xff\x02\r\n"s);

    const std::string fromScale = "\0\xff\x80 z\r\n"s;
    pty.send(fromScale);
    // The bytes may come in several chunks, so the wait is for their total length.
    ASSERT_TRUE(pumpUntil([&] { return received().size() >= fromScale.size(); }));
    EXPECT_EQ(received(), fromScale);
}

TEST_F(ComPortOverPty, AllWaitingBytesAreReadInOneRead) {
    port.Open();
    const std::string burst(200, 'w');
    pty.send(burst);
    // The whole burst must be queued before the loop first runs; otherwise an early read could
    // take part of it and make two chunks.
    ASSERT_TRUE(queuedForPort(pty, 200));
    ASSERT_TRUE(pumpUntil([&] { return !chunks.empty(); }));
    EXPECT_EQ(chunks, (std::vector<std::string>{burst}));
}

TEST_F(ComPortOverPty, OpenWhenOpenAndCloseWhenClosedDoNothing) {
    port.Open();
    // The same object may open again, while a second TComPort on this device is refused as busy.
    port.Open();
    EXPECT_TRUE(port.Connected());
    port.Close();
    port.Close();
    EXPECT_FALSE(port.Connected());
    port.Open();
    EXPECT_TRUE(port.Connected());
}

TEST_F(ComPortOverPty, WritingToAClosedPortFailsUnlessThereIsNothingToWrite) {
    EXPECT_NO_THROW(port.WriteStr(""));
    try {
        port.WriteStr("P");
        FAIL() << "wrote to a closed port";
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "EComPort");
        EXPECT_EQ(error.message(), "Port Not Open");
    }
}

TEST_F(ComPortOverPty, LineSettingsReachTheDevice) {
    struct Case {
        const char* name;
        int baudRate;
        StopBits stopBits;
        speed_t speed;
        bool twoStopBits;
    };
    for (const Case& c : {Case{"defaults", 9600, StopBits::One, B9600, false},
                          Case{"19200 two stop bits", 19200, StopBits::Two, B19200, true}}) {
        // The settings are made while the port is closed. The Close that ends each round is
        // needed, since Open does nothing on an open port.
        port.setBaudRate(c.baudRate);
        port.setStopBits(c.stopBits);
        port.Open();
        const termios settings = pty.settings();
        EXPECT_EQ(cfgetospeed(&settings), c.speed) << c.name;
        EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, c.twoStopBits) << c.name;
        EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.name;
        EXPECT_EQ(settings.c_cflag & (PARENB | CRTSCTS), 0u) << c.name;
        // These flags would alter or swallow data: ICRNL turns CR into LF, ISTRIP cuts the top
        // bit, and IXON takes two control bytes out of the stream.
        EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | INPCK | ISTRIP | ICRNL), 0u) << c.name;
        EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u) << c.name;
        EXPECT_EQ(settings.c_oflag & OPOST, 0u) << c.name;
        port.Close();
    }
}

TEST_F(ComPortOverPty, ASettingTheDeviceCannotTakeIsRefusedAndThePortStaysClosed) {
    struct Case {
        const char* name;
        void (*apply)(TComPort&);
    };
    const Case cases[] = {
        {"even parity", [](TComPort& p) { p.setParity(Parity::Even); }},
        {"7 data bits", [](TComPort& p) { p.setDataBits(7); }},
        {"1.5 stop bits", [](TComPort& p) { p.setStopBits(StopBits::OneAndHalf); }},
    };
    for (const Case& c : cases) {
        // A new port for each case starts from the defaults, so one refused setting cannot cause
        // the next refusal.
        TComPort refused;
        refused.setPort(pty.slavePath());
        c.apply(refused);
        EXPECT_EQ(openError(refused), "EComPort: SetCommState function failed (Error: 22)")
            << c.name;
        EXPECT_FALSE(refused.Connected()) << c.name;
    }
    // Each refusal let the device go again.
    EXPECT_EQ(openError(port), "opened");
}

TEST(ComPort, OpenFailuresCarryTheSystemErrorNumber) {
    test_support::TempDir dir;
    // A plain file can be opened but is not a terminal, so it fails one step later than a missing
    // name: ENOTTY (25) instead of ENOENT (2).
    test_support::writeFile(dir / "plain-file", "not a serial device");
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"/dev/velmora-no-such-port", "EComPort: Unable to open com port (Error: 2)"},
        {"COM3", "EComPort: Unable to open com port (Error: 2)"},
        {"", "EComPort: Unable to open com port (Error: 2)"},
        {(dir / "plain-file").string(), "EComPort: SetupComm function failed (Error: 25)"},
    };
    for (const Case& c : cases) {
        TComPort port;
        port.setPort(c.name);
        EXPECT_EQ(openError(port), c.expected) << c.name;
        EXPECT_FALSE(port.Connected()) << c.name;
    }
}

TEST_F(ComPortOverPty, APortHeldByAnotherProgramIsBusy) {
    {
        PortHolder holder(pty.slavePath());
        // Without the hold, the busy error (16, EBUSY) would not be tested. The holder's scope
        // ends before the second attempt, which must succeed.
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(openError(port), "EComPort: Unable to open com port (Error: 16)");
        EXPECT_FALSE(port.Connected());
    }
    EXPECT_EQ(openError(port), "opened");
}

TEST_F(ComPortOverPty, TheOpenPortIsOursAlone) {
    port.Open();
    TComPort second;
    second.setPort(pty.slavePath());
    EXPECT_EQ(openError(second), "EComPort: Unable to open com port (Error: 16)");
}

TEST_F(ComPortOverPty, ANameWithoutSlashIsLookedUpUnderDev) {
    // The process id keeps tests running in parallel from using the same link.
    const std::string name = "velmora-test-" + std::to_string(::getpid());
    const std::filesystem::path link = "/dev/" + name;
    std::error_code failed;
    std::filesystem::create_symlink(pty.slavePath(), link, failed);
    if (failed) {
        GTEST_SKIP() << "cannot create " << link << ": " << failed.message();
    }
    TComPort byName;
    byName.setPort(name);
    const std::string outcome = openError(byName);
    std::string written;
    if (outcome == "opened") {
        byName.WriteStr("x");
        written = pty.receive(1, 2s);
    }
    std::filesystem::remove(link);
    EXPECT_EQ(outcome, "opened");
    EXPECT_EQ(written, "x");
}

TEST_F(ComPortOverPty, WritingToADeviceThatWentAwayFails) {
    port.Open();
    // The loop does not run between the hang-up and the write, so the error comes from WriteStr
    // itself, not from the loss report.
    pty.hangUp();
    try {
        port.WriteStr("P");
        FAIL() << "wrote to a device that is gone";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "WriteFile function failed (Error: 5)");
    }
}

TEST_F(ComPortOverPty, ALostDeviceIsReportedOnceAndThePortClosed) {
    // The port is reached through a link that is removed with the device, as
    // a USB adapter's node goes when it is pulled: pty numbers freed here can
    // be taken at once by tests running in parallel.
    velmora::test_support::TempDir folder;
    const std::filesystem::path device = folder / "scale";
    std::filesystem::create_symlink(pty.slavePath(), device);
    port.setPort(device.string());
    std::vector<std::string> reports;
    port.setOnDeviceLost([&](const Error& error) { reports.push_back(error.message()); });
    port.Open();
    pty.hangUp();
    std::filesystem::remove(device);
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }));
    // Keeps the loop running after the first report, so that a second one would have time to
    // appear.
    pumpFor(200ms);
    EXPECT_EQ(reports, (std::vector<std::string>{"ReadFile function failed (Error: 5)"}));
    EXPECT_FALSE(port.Connected());
    EXPECT_FALSE(port.deviceAvailable());
}

}  // namespace
}  // namespace velmora
