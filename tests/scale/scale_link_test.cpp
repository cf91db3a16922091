/*
 * Runs the whole scale link against a pseudo-terminal: the test writes frames as the scale, the
 * link's port and framers take them in, and the recording window and the captured log show the
 * result. The test drives each part itself. It calls LeeDatosCOM to configure and open the port,
 * calls Timer1Timer for a tick, and pumps the event loop so that arriving bytes are read. Settings
 * are plain fields of the window, so a test changes them first and then configures or ticks. Later
 * fixtures add the simulated scale and formats described by a JSON file.
 */
#include "scale/scale_link.h"

#include <gtest/gtest.h>
#include <time.h>

#include <clocale>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scale/scale_formats.h"
#include "tests/scale/event_pump.h"
#include "tests/scale/port_holder.h"
#include "tests/scale/pty.h"
#include "tests/scale/recording_window.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::PortHolder;
using test_support::Pty;
using test_support::pumpFor;
using test_support::pumpUntil;
using test_support::RecordingWindow;

// The number is the system's error code: on Linux 2 is a missing file, 5 an input/output error, 16
// a busy device and 22 an invalid argument.
const std::string kUnableToOpenMissing =
    "Ocurrió un error: Unable to open com port (Error: 2) (EComPort)";

class ScaleLinkTest : public ::testing::Test {
  protected:
    // Indices, not values: by the tables tested below, 6, 0 and 3 stand for 9600 baud, one stop
    // bit and 8 data bits. The format stays at -1, nothing selected, until it is chosen later.
    void SetUp() override {
        window.port = "58080";
        window.settings.baudRateIndex = 6;
        window.settings.stopBitsIndex = 0;
        window.settings.dataBitsIndex = 3;
        window.reading().setTara("0.00");
        window.reading().setPeso("0.00");
        window.captions[LabelId::lblDisplay] = "0.00";
        // As start-up leaves it.
        link.useLineFeedAsANDStop();
    }

    void openOn(const std::string& port, int format) {
        window.settings.portName = port;
        window.settings.formatIndex = format;
        link.LeeDatosCOM();
    }

    // The line logged for a successful open. For format 1 on /dev/pts/4 it reads "58080 /dev/pts/4
    // 0.00 6 0 1": baud rate and stop bits appear as list indices, and the data bits do not
    // appear.
    std::string summaryFor(const std::string& port, int format) const {
        return "58080 " + port + " 0.00 6 0 " + std::to_string(format);
    }

    // Sends one chunk and lets the port read it as one chunk: the previous
    // one is read before this is sent, and this one is queued whole before
    // the event loop runs.
    void sendChunk(Pty& scale, const std::string& chunk) {
        scale.send(chunk);
        // An ASSERT here ends only this helper. The calling test goes on, so a chunk that was not
        // read also shows in the test's later checks.
        ASSERT_TRUE(test_support::eventually(
            [&] { return scale.unreadBySlave() >= static_cast<int>(chunk.size()); }, 2s));
        ASSERT_TRUE(pumpUntil([&] { return scale.unreadBySlave() == 0; }));
    }

    // The seed fixes the cuts, so a failing split can be run again. min keeps the last piece
    // inside the string, as when 6 is drawn and 4 bytes are left.
    void sendInRandomChunks(Pty& scale, const std::string& bytes, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> length(1, 6);
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min(length(random), bytes.size() - at);
            sendChunk(scale, bytes.substr(at, n));
            at += n;
        }
    }

    // Members are destroyed from the last to the first: the pty goes, then the link, while the
    // window the link refers to and the log outlive it.
    LogCapture log;
    RecordingWindow window;
    ScaleLink link{window};
    Pty pty;
};

struct SampleCase {
    const char* name;
    int format;
    std::string_view frame;
    std::string peso, unitLabel, status;
};

void PrintTo(const SampleCase& c, std::ostream* out) {
    *out << c.name;
}

class SampleFramesOverPty : public ScaleLinkTest,
                            public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SampleFramesOverPty, FedInRandomChunksGiveTheWorkedExampleReading) {
    const SampleCase& c = GetParam();
    openOn(pty.slavePath(), c.format);
    ASSERT_TRUE(link.ComPort1.Connected());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summaryFor(pty.slavePath(), c.format)}));

    const std::string frame(c.frame);
    // The same frame three times, cut differently each time. Panel one must then hold three whole
    // copies, with nothing lost or joined between frames.
    for (unsigned seed = 1; seed <= 3; ++seed) {
        sendInRandomChunks(pty, frame, seed);
    }
    EXPECT_EQ(window.panelOneHistory(), (std::vector<std::string>(3, frame)));
    EXPECT_EQ(window.reading().peso(), c.peso);
    EXPECT_EQ(window.caption(LabelId::lblDisplay), c.peso);
    EXPECT_EQ(window.caption(LabelId::Label4), c.unitLabel);
    EXPECT_EQ(window.caption(LabelId::Label1), c.status);
}

// The weights keep the frame's leading blanks and zeros. An empty status also covers a label that
// was never set, since caption() gives an empty text for it.
INSTANTIATE_TEST_SUITE_P(
    Formats, SampleFramesOverPty,
    ::testing::Values(
        SampleCase{"CONDEC", kFormatCondec, kSampleCondec, "   10345", "Kg", "BASCULA ESTABLE"},
        SampleCase{"AND", kFormatAND, kSampleAND, "0025022", "lb", "BASCULA ESTABLE"},
        SampleCase{"WEIGH_TRONIX", kFormatWeighTronix, kSampleWeighTronix, "045892", "lb", ""},
        SampleCase{"OHAUS", kFormatOhaus, kSampleOhaus, "   10523", "lb", "BASCULA ESTABLE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScaleLinkTest, EachTickWritesExactlyTheSampleOrPollOfTheSelectedFormat) {
    openOn(pty.slavePath(), kFormatCondec);
    ASSERT_TRUE(link.ComPort1.Connected());
    const std::pair<int, std::string> cases[] = {
        {kFormatCondec, std::string(kSampleCondec)},
        {kFormatAND, std::string(kSampleAND)},
        {kFormatWeighTronix, std::string(kSampleWeighTronix)},
        {kFormatOhaus, std::string(kSampleOhaus)},
        {kFormatTorrey, "P"},
        {kFormatTest, ""},
        {-1, ""},
    };
    for (const auto& [format, written] : cases) {
        // The list is read on every tick; the link need not be reconfigured.
        window.settings.formatIndex = format;
        for (int tick = 0; tick < 2; ++tick) {
            const int runsBefore = window.pendingEventRuns;
            link.Timer1Timer();
            // The first call returns once the expected bytes are in, at once when none are
            // expected; the second waits 50 ms to catch a byte too many.
            EXPECT_EQ(pty.receive(written.size(), 2s), written) << format;
            EXPECT_EQ(pty.receive(1, 50ms), "") << format;
            EXPECT_EQ(window.pendingEventRuns, runsBefore + 1) << format;
        }
    }
    EXPECT_TRUE(window.memo.empty());
    EXPECT_EQ(log.texts().size(), 1u);
}

TEST_F(ScaleLinkTest, ToledoPollWritesCrLfThenPWithPendingEventsHandledBetween) {
    // Opened as Condec because a pseudo-terminal refuses Toledo's even parity, as a test below
    // shows. The tick reads the format from the list anew, so changing the setting afterwards is
    // enough.
    openOn(pty.slavePath(), kFormatCondec);
    window.settings.formatIndex = kFormatToledo;
    std::vector<std::string> writtenAtEachRun;
    // Each run drains the line, so each entry is what was written since the run before. Three
    // bytes are more than one write gives, so the call waits its full 200 ms. The last run, at the
    // end of the tick, finds nothing left.
    window.onProcessPendingEvents = [&] { writtenAtEachRun.push_back(pty.receive(3, 200ms)); };
    link.Timer1Timer();
    EXPECT_EQ(writtenAtEachRun, (std::vector<std::string>{"\r\n", "P", ""}));
    EXPECT_EQ(window.memo, (std::vector<std::string>{"WriteStr #13#10\r\n", "WriteStr P"}));
}

TEST_F(ScaleLinkTest, ToledoWithoutAnOpenPortTracesAndTriesToOpenOnEveryTick) {
    openOn("velmora-missing-port", kFormatToledo);
    link.Timer1Timer();
    EXPECT_EQ(window.memo, (std::vector<std::string>{"Puerto no coenctado "}));
    // Three lines: one from openOn and two from the single tick. A port that never opened is not
    // treated as a lost device, whose ticks stay quiet.
    EXPECT_EQ(log.texts(), (std::vector<std::string>(3, kUnableToOpenMissing)));
}

TEST_F(ScaleLinkTest, StartUpWithAMissingPortLogsTwoUnableToOpenLines) {
    window.settings.formatIndex = kFormatTorrey;
    window.settings.portName = "";
    link.LeeDatosCOM();
    window.settings.portName = "COM3";
    link.LeeDatosCOM();
    EXPECT_EQ(log.texts(), (std::vector<std::string>(2, kUnableToOpenMissing)));
    EXPECT_FALSE(link.ComPort1.Connected());
}

TEST_F(ScaleLinkTest, APortHeldByAnotherProgramIsLoggedAsBusy) {
    PortHolder holder(pty.slavePath());
    ASSERT_TRUE(holder.held());
    openOn(pty.slavePath(), kFormatCondec);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "Ocurrió un error: Unable to open com port (Error: 16) (EComPort)"}));
}

TEST_F(ScaleLinkTest, CondecStreamJoinedMidFrameRecoversAtTheNextFrame) {
    openOn(pty.slavePath(), kFormatCondec);
    const std::string second = "\x02   20001KG \r\n";
    const std::string third = "\x02   30002KGM\r\n";
    // substr(6) cuts off the frame's beginning, so the framer drops the tail and panel one starts
    // with the second frame. In the third frame M stands where the second has a blank, and the
    // status becomes EN MOVIMIENTO.
    sendInRandomChunks(pty, std::string(kSampleCondec).substr(6) + second + third, 7);
    EXPECT_EQ(window.panelOneHistory(), (std::vector<std::string>{second, third}));
    EXPECT_EQ(window.reading().peso(), "   30002");
    EXPECT_EQ(window.caption(LabelId::Label1), "BASCULA EN MOVIMIENTO");
}

TEST_F(ScaleLinkTest, TorreyFramesA1ToD4GiveTheTwoPacketsOfTheExample) {
    openOn(pty.slavePath(), kFormatTorrey);
    for (const char* frame : {"A1\r\n", "B2\r\n", "C3\r\n", "D4\r\n"}) {
        sendChunk(pty, frame);
    }
    // A packet runs from one CR to the next, and the closing CR does not open another. The CR
    // after A1 opens the first packet and the one after B2 closes it; the CR after C3 opens the
    // second and the one after D4 closes it. A1 and C3 fall outside.
    EXPECT_EQ(window.panelOneHistory(), (std::vector<std::string>{"\r\nB2\r", "\r\nD4\r"}));
    EXPECT_EQ(window.reading().peso(), "4");
}

TEST_F(ScaleLinkTest, APartialFrameSurvivesReconfiguringWithTheSameFormat) {
    openOn(pty.slavePath(), kFormatOhaus);
    const std::string frame(kSampleOhaus);
    // Six bytes are in the framer when the link is reconfigured. They must still be there
    // afterwards, or the rest alone would not make the whole frame expected in panel one.
    sendChunk(pty, frame.substr(0, 6));
    link.LeeDatosCOM();
    ASSERT_TRUE(link.ComPort1.Connected());
    sendChunk(pty, frame.substr(6));
    EXPECT_EQ(window.panelOneHistory(), (std::vector<std::string>{frame}));
}

TEST_F(ScaleLinkTest, WithTestSelectedTheBytesAreReadAndDropped) {
    openOn(pty.slavePath(), kFormatTest);
    ASSERT_TRUE(link.ComPort1.Connected());
    for (TComDataPacket* framer : link.framers.all()) {
        EXPECT_EQ(framer->comPort(), nullptr);
    }
    sendChunk(pty, std::string(kSampleCondec));
    EXPECT_TRUE(window.panels.empty());
    EXPECT_EQ(window.reading().peso(), "0.00");
}

TEST_F(ScaleLinkTest, LineSettingsComeFromTheListsAndAnIndexOutsideATableKeepsTheSetting) {
    const int baudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                             19200, 38400, 56000, 57600, 115200, 128000, 256000};
    window.settings.portName = "velmora-missing-port";
    for (int index = 0; index < 15; ++index) {
        window.settings.baudRateIndex = index;
        link.LeeDatosCOM();
        EXPECT_EQ(link.ComPort1.baudRate(), baudRates[index]) << index;
    }
    const StopBits stopBits[] = {StopBits::One, StopBits::OneAndHalf, StopBits::Two};
    for (int index = 0; index < 3; ++index) {
        window.settings.stopBitsIndex = index;
        link.LeeDatosCOM();
        EXPECT_EQ(link.ComPort1.stopBits(), stopBits[index]) << index;
    }
    for (int index = 0; index < 4; ++index) {
        window.settings.dataBitsIndex = index;
        link.LeeDatosCOM();
        EXPECT_EQ(link.ComPort1.dataBits(), 5 + index) << index;
    }
    // The order matters. Test and -1 come after Toledo and keep its even parity, Condec changes it
    // to none, and the second Toledo sets even again so that Torrey's none is a change and not a
    // leftover.
    const std::pair<int, Parity> parities[] = {
        {kFormatToledo, Parity::Even}, {kFormatTest, Parity::Even},   {-1, Parity::Even},
        {kFormatCondec, Parity::None}, {kFormatToledo, Parity::Even}, {kFormatTorrey, Parity::None},
    };
    for (const auto& [format, parity] : parities) {
        window.settings.formatIndex = format;
        link.LeeDatosCOM();
        EXPECT_EQ(link.ComPort1.parity(), parity) << format;
    }

    window.settings.baudRateIndex = -1;
    window.settings.stopBitsIndex = -1;
    window.settings.dataBitsIndex = -1;
    link.LeeDatosCOM();
    // The values are those of the last index each loop used: 14, 2 and 3.
    EXPECT_EQ(link.ComPort1.baudRate(), 256000);
    EXPECT_EQ(link.ComPort1.stopBits(), StopBits::Two);
    EXPECT_EQ(link.ComPort1.dataBits(), 8);
    EXPECT_EQ(log.texts().back(), kUnableToOpenMissing);
}

TEST_F(ScaleLinkTest, OnlyTheSelectedFormatsFramerIsAttachedEvenWhenTheOpenFails) {
    window.settings.portName = "velmora-missing-port";
    for (int format = -1; format <= kFormatTest; ++format) {
        window.settings.formatIndex = format;
        link.LeeDatosCOM();
        const auto framers = link.framers.all();
        for (int i = 0; i < kFramedFormatCount; ++i) {
            // Framer i belongs to format i. With -1, or an index at or beyond kFramedFormatCount,
            // no i matches and each framer must be detached.
            EXPECT_EQ(framers[static_cast<std::size_t>(i)]->comPort(),
                      i == format ? &link.ComPort1 : nullptr)
                << "format " << format << ", framer " << i;
        }
    }
}

TEST_F(ScaleLinkTest, ToledosEvenParityIsRefusedByAPseudoTerminal) {
    openOn(pty.slavePath(), kFormatToledo);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "Ocurrió un error: SetCommState function failed (Error: 22) (EComPort)"}));
    EXPECT_FALSE(link.ComPort1.Connected());
    EXPECT_EQ(link.ComPort1.parity(), Parity::Even);
}

// Processor time used by all threads together, not time passed: a process that sleeps adds almost
// nothing. 1 s and 250000000 ns give 1.25.
double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The new link is made under another name because create_symlink fails when the name exists, while
// rename replaces the old link in one step, so the path does not go missing in between. The target
// need not exist.
void pointLinkAt(const std::filesystem::path& link, const std::filesystem::path& target) {
    const std::filesystem::path fresh = link.string() + ".new";
    std::filesystem::remove(fresh);
    std::filesystem::create_symlink(target, fresh);
    std::filesystem::rename(fresh, link);
}

TEST_F(ScaleLinkTest, AFailingWriteIsLoggedAndTheLinkReconfigured) {
    // Through a link of our own: a parallel test may be handed the freed
    // terminal number, and the reopen must find nothing there.
    const std::filesystem::path scalePath = log.folder() / "scale";
    pointLinkAt(scalePath, pty.slavePath());
    openOn(scalePath.string(), kFormatCondec);
    pty.hangUp();
    pointLinkAt(scalePath, log.folder() / "absent");
    // No events are pumped between the hang-up and the tick, so it is the write that meets the
    // dead line and not the read, as in the next test. The tick logs that error and reconfigures,
    // and the new open logs the second one.
    link.Timer1Timer();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               summaryFor(scalePath.string(), kFormatCondec),
                               "Ocurrió un error: WriteFile function failed (Error: 5) (EComPort)",
                               kUnableToOpenMissing}));
    EXPECT_EQ(window.pendingEventRuns, 1);
}

TEST_F(ScaleLinkTest, ALostDeviceIsReportedOnceWithoutSpinningAndFramesFlowWhenItIsBack) {
    const std::filesystem::path scalePath = log.folder() / "scale";
    pointLinkAt(scalePath, pty.slavePath());
    openOn(scalePath.string(), kFormatCondec);
    ASSERT_TRUE(link.ComPort1.Connected());

    pty.hangUp();
    ASSERT_TRUE(pumpUntil([&] { return link.deviceLost(); }));
    EXPECT_FALSE(link.ComPort1.Connected());

    // A spinning error signal would keep the process busy the whole time.
    const double cpuBefore = processCpuSeconds();
    pumpFor(500ms);
    // Half a second of waiting may use less than half of it as processor time; a signal firing
    // without pause would use nearly all.
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.25);

    // Away: the ticks check quietly.
    pointLinkAt(scalePath, log.folder() / "absent");
    for (int tick = 0; tick < 3; ++tick) {
        link.Timer1Timer();
    }
    const std::string lost = "Ocurrió un error: ReadFile function failed (Error: 5) (EComPort)";
    const std::string summary = summaryFor(scalePath.string(), kFormatCondec);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, lost}));

    // Back at the same path: the next tick reopens it.
    Pty replacement;
    pointLinkAt(scalePath, replacement.slavePath());
    // One tick does both: it reopens the path, which logs the summary again and clears deviceLost,
    // and it writes the Condec sample that the replacement receives.
    link.Timer1Timer();
    ASSERT_TRUE(link.ComPort1.Connected());
    EXPECT_FALSE(link.deviceLost());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summary, lost, summary}));
    EXPECT_EQ(replacement.receive(kSampleCondec.size(), 2s), kSampleCondec);

    const std::string frame = "\x02   20001KG \r\n";
    sendChunk(replacement, frame);
    EXPECT_EQ(window.reading().peso(), "   20001");
}

TEST_F(ScaleLinkTest, WhileALostToledoDeviceIsAwayNothingMoreIsLogged) {
    const std::filesystem::path scalePath = log.folder() / "scale";
    pointLinkAt(scalePath, pty.slavePath());
    openOn(scalePath.string(), kFormatCondec);
    window.settings.formatIndex = kFormatToledo;
    pty.hangUp();
    ASSERT_TRUE(pumpUntil([&] { return link.deviceLost(); }));
    pointLinkAt(scalePath, log.folder() / "absent");
    link.Timer1Timer();
    link.Timer1Timer();
    // The summary and the read error, with nothing added by the two ticks. The trace in the memo,
    // in contrast, comes on each of them.
    EXPECT_EQ(log.texts().size(), 2u);
    EXPECT_EQ(window.memo, (std::vector<std::string>(2, "Puerto no coenctado ")));
}

// SetUp opens no port: with Test selected, a tick steps the weight without one. TearDown undoes
// the locale that one test changes.
class TestSimulation : public ScaleLinkTest {
  protected:
    void SetUp() override {
        ScaleLinkTest::SetUp();
        window.settings.formatIndex = kFormatTest;
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    std::vector<std::string> displayOverTicks(int ticks) {
        std::vector<std::string> shown;
        for (int tick = 0; tick < ticks; ++tick) {
            link.Timer1Timer();
            shown.push_back(window.caption(LabelId::lblDisplay));
        }
        return shown;
    }
};

TEST_F(TestSimulation, StepsByOneThousandthOnEveryFifthTickFromTheSixth) {
    // The counter starts at 0 and ticks 1 to 5 raise it to 5. Tick 6 finds 5, steps the weight and
    // sets the counter to 1, so four more ticks bring it back to 5 and tick 11 steps next, then
    // tick 16. Until the first step the display keeps its 0.00.
    const std::vector<std::string> expected = {"0.00",  "0.00",  "0.00",  "0.00",  "0.00",  "0.001",
                                               "0.001", "0.001", "0.001", "0.001", "0.002", "0.002",
                                               "0.002", "0.002", "0.002", "0.003"};
    EXPECT_EQ(displayOverTicks(16), expected);
    EXPECT_EQ(window.reading().peso(), "0.003");
    EXPECT_EQ(window.reading().unidades(), "Kg");
    EXPECT_EQ(window.caption(LabelId::Label4), "Kg");
    EXPECT_EQ(pty.receive(1, 50ms), "");
    EXPECT_TRUE(log.texts().empty());
}

// A scale that sends continuously gives a reading with every frame, so its
// reading never goes stale while it sends: every tick is a reading, and the
// weight still steps only every fifth tick. Stepping alone left the
// reading stale for a third of the time at the default limit.
TEST_F(TestSimulation, EveryTickIsACurrentReadingOfTheSimulatedScale) {
    std::string last = window.reading().peso();
    for (int tick = 1; tick <= 11; ++tick) {
        const auto before = ReadingClock::now();
        link.Timer1Timer();
        const ReadingSnapshot snapshot = window.reading().snapshot();
        EXPECT_EQ(snapshot.frames, static_cast<std::uint64_t>(tick));
        ASSERT_TRUE(snapshot.arrivedAt) << tick;
        // arrivedAt must be renewed on ticks that leave the weight alone too; the clock read just
        // before the tick is the lower bound.
        EXPECT_GE(*snapshot.arrivedAt, before) << tick;
        EXPECT_EQ(snapshot.unidades, "Kg") << tick;
        EXPECT_EQ(snapshot.linkKind, LinkKind::Simulated);
        EXPECT_EQ(snapshot.peso != last, tick == 6 || tick == 11) << tick;
        last = snapshot.peso;
    }
    EXPECT_EQ(last, "0.002");

    // Another format selected: the port gives the readings again.
    window.settings.formatIndex = kFormatAND;
    link.Timer1Timer();
    EXPECT_EQ(window.reading().snapshot().linkKind, LinkKind::Serial);
}

// DameLectura's "enlace": what the configured port name stands for, or the
// simulation whatever the port.
TEST_F(ScaleLinkTest, TheReadingSaysWhereItsReadingsComeFrom) {
    const struct {
        std::string port;
        int format;
        LinkKind kind;
    } cases[] = {
        {pty.slavePath(), kFormatAND, LinkKind::Serial},
        {"tcp://127.0.0.1:9", kFormatAND, LinkKind::Network},
        {"captura:/nonexistent/velmora.cap", kFormatAND, LinkKind::Capture},
        {"tcp://127.0.0.1:9", kFormatTest, LinkKind::Simulated},
        {pty.slavePath(), kFormatTest, LinkKind::Simulated},
    };
    for (const auto& c : cases) {
        // The capture path does not exist, so the kind is set whether or not the open succeeds.
        // With Test selected the port name makes no difference.
        openOn(c.port, c.format);
        EXPECT_EQ(window.reading().snapshot().linkKind, c.kind) << c.port << " " << c.format;
    }
}

TEST_F(TestSimulation, UsesTheDecimalSeparatorOfTheLocale) {
    if (std::setlocale(LC_ALL, "es_ES.UTF-8") == nullptr) {
        GTEST_SKIP() << "es_ES.UTF-8 is not generated on this machine";
    }
    // With the counter at 5 the very first tick steps, so six ticks show 0,001 five times and then
    // 0,002.
    link.gContador = 5;
    EXPECT_EQ(displayOverTicks(6),
              (std::vector<std::string>{"0,001", "0,001", "0,001", "0,001", "0,001", "0,002"}));
}

TEST_F(TestSimulation, StartsOverFromTheTareOutsideZeroToTen) {
    struct Case {
        const char* peso;
        const char* tara;
        const char* next;
    };
    // From 9.999 a step gives 10, but 10 itself already starts over: tare 0.00 plus 0.001. With a
    // tare of 12.5 the result, 12.501, is again outside the range, so the next step gives 12.501
    // once more. A negative weight or one that is no number starts over too, and a tare that is no
    // number counts as 0, so 11 with tare abc gives 0.001.
    for (const Case& c : {Case{"9.999", "0.00", "10"}, Case{"10", "0.00", "0.001"},
                          Case{"10", "12.5", "12.501"}, Case{"12.501", "12.5", "12.501"},
                          Case{"-3", "1", "1.001"}, Case{"-0025022", "0.00", "0.001"},
                          Case{"abc", "0", "0.001"}, Case{"11", "abc", "0.001"}}) {
        window.reading().setPeso(c.peso);
        window.reading().setTara(c.tara);
        link.gContador = 5;
        link.Timer1Timer();
        EXPECT_EQ(window.reading().peso(), c.next) << c.peso << " tare " << c.tara;
        EXPECT_EQ(window.caption(LabelId::lblDisplay), c.next) << c.peso << " tare " << c.tara;
        EXPECT_EQ(link.gContador, 1);
    }
}

TEST_F(TestSimulation, AnErrorIsLoggedAndTheLinkReconfigured) {
    window.settings.portName = "velmora-missing-port";
    // 1E499 has the form of a number but is larger than a double can hold, about 1.8E308. Unlike
    // abc it does not start over from the tare: the step fails, and the tick logs that and
    // configures the link again.
    window.reading().setPeso("1E499");
    link.gContador = 5;
    link.Timer1Timer();
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Ocurrió un error: Floating point overflow (EOverflow)",
                                        kUnableToOpenMissing}));
    EXPECT_EQ(window.pendingEventRuns, 1);
}

TEST_F(ScaleLinkTest, ATickWithNoFormatSelectedOnlyHandlesPendingEvents) {
    link.gContador = 3;
    link.Timer1Timer();
    // The counter must not move on such a tick, or the simulation's first step would come early.
    EXPECT_EQ(link.gContador, 3);
    EXPECT_EQ(window.pendingEventRuns, 1);
    EXPECT_TRUE(window.memo.empty());
    EXPECT_TRUE(log.texts().empty());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The described format over a real pty, its description in a formatos/
// folder of a temporary installation.
class DescribedLinkTest : public ScaleLinkTest {
  protected:
    void SetUp() override {
        ScaleLinkTest::SetUp();
        std::filesystem::create_directory(home / "formatos");
        window.settings.installDir = home.path().string();
        window.settings.customFormat = "prueba.json";
    }

    void writeDescription(const std::string& pattern) {
        test_support::writeFile(
            home / "formatos/prueba.json",
            R"({"nombre": "prueba", "paridad": "ninguna", "trama": {"fin": "\n"},
                                    "sondeo": {"comando": "SI\r\n", "intervalo": 3000},
                                    "estados": {"estable": ["S"], "movimiento": ["D"]},
                                    "patron": ")" +
                pattern + R"("})");
    }

    test_support::TempDir home;
};

// Backslashes are escaped twice, for C++ and for JSON: four here are two in the file and one in
// the expression. It therefore starts with \A, the start of the text, then a literal S, and its
// \r\n covers the frame's end.
const std::string kGoodPattern =
    "\\\\AS (?P<estado>[SD]) +(?P<peso>[0-9.]+) (?P<unidad>g)\\\\r\\\\n";

TEST_F(DescribedLinkTest, ReadsFramesByTheDescriptionAndPollsAtItsInterval) {
    writeDescription(kGoodPattern);
    openOn(pty.slavePath(), kFormatDescribed);
    ASSERT_TRUE(link.ComPort1.Connected());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{summaryFor(pty.slavePath(), 7)}));
    EXPECT_EQ(window.panels[0], "");

    // Three frames, each ended by LF. The first gives 100.00, the second 99.5 with D for movement,
    // and the third does not match: it is counted and traced in the memo but leaves the second's
    // reading in place.
    sendInRandomChunks(pty, "S S     100.00 g\r\nS D      99.5 g\r\nbasura\r\n", 3);
    EXPECT_EQ(window.reading().peso(), "99.5");
    EXPECT_EQ(window.reading().unidades(), "g");
    EXPECT_EQ(window.reading().snapshot().estado, WeighingStatus::InMotion);
    EXPECT_EQ(window.caption(LabelId::Label1), "BASCULA EN MOVIMIENTO");
    EXPECT_EQ(window.memo.back(),
              "Trama sin lectura (1): basura<CR><LF>: la trama no coincide con el patrón");
    EXPECT_EQ(link.framers.framesWithoutReading(), 1u);

    // 3 s at a 1.5 s tick: the first tick polls, then every second one.
    std::string written;
    // These ticks follow each other within a fraction of a second, so the interval is counted in
    // ticks: 3000 ms over 1500 ms is 2, and the first and third tick poll.
    for (int tick = 0; tick < 4; ++tick) {
        link.Timer1Timer();
        written += pty.receive(4, tick % 2 == 0 ? 2000ms : 100ms);
    }
    EXPECT_EQ(written, "SI\r\nSI\r\n");
}

TEST_F(DescribedLinkTest, ABadDescriptionIsRefusedLoggedShownAndTheLinkStaysClosed) {
    writeDescription(kGoodPattern);
    openOn(pty.slavePath(), kFormatDescribed);
    ASSERT_TRUE(link.ComPort1.Connected());
    ASSERT_TRUE(window.reading().snapshot().linkOpen);

    // The group is never closed, so the expression does not compile. The link was open with the
    // good description and must close instead of carrying on with the old one.
    writeDescription("(?P<peso>[0-9]+");
    link.LeeDatosCOM();
    const std::string reason = "Formato Personalizado \"" +
                               (home / "formatos/prueba.json").string() +
                               "\": campo \"patron\": no compila: missing ): (?P<peso>[0-9]+";
    EXPECT_FALSE(link.ComPort1.Connected());
    EXPECT_FALSE(window.reading().snapshot().linkOpen);
    EXPECT_EQ(window.panels[0], reason);
    EXPECT_EQ(log.texts().back(), "Ocurrió un error: " + reason + " (EFormatoBascula)");
    EXPECT_EQ(link.framers.forFormat(kFormatDescribed), nullptr);
    // Ticks neither poll nor reopen.
    link.Timer1Timer();
    EXPECT_FALSE(link.ComPort1.Connected());

    // Mended, the next reconfiguration takes it up.
    writeDescription(kGoodPattern);
    // LeeDatosCOM reads the file anew, and success clears the reason from panel 0.
    link.LeeDatosCOM();
    EXPECT_TRUE(link.ComPort1.Connected());
    EXPECT_EQ(window.panels[0], "");
}

TEST_F(DescribedLinkTest, AMissingFileOrANameWithAFolderIsRefused) {
    window.settings.customFormat = "no-existe.json";
    openOn(pty.slavePath(), kFormatDescribed);
    EXPECT_FALSE(link.ComPort1.Connected());
    EXPECT_EQ(log.texts().back(), "Ocurrió un error: Formato Personalizado \"" +
                                      (home / "formatos/no-existe.json").string() +
                                      "\": no se puede leer (No such file or directory) "
                                      "(EFormatoBascula)");
    // Refused by its form: the message repeats the name as entered, while the missing file above
    // is reported with its full path.
    window.settings.customFormat = "../registry.json";
    link.LeeDatosCOM();
    EXPECT_FALSE(link.ComPort1.Connected());
    EXPECT_EQ(log.texts().back(),
              "Ocurrió un error: Formato Personalizado \"../registry.json\": un nombre de "
              "formatos/ no lleva carpetas; otra ubicación se da con su ruta absoluta "
              "(EFormatoBascula)");
}

}  // namespace
}  // namespace velmora
