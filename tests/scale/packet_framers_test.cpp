/*
 * Feeds bytes straight into the packet framers, with no port attached, and looks at what reaches
 * the recording window. Decoding has run to its end when feed returns, so each test checks the
 * reading, the captions and the log right after it. An error armed on a caption strikes once,
 * after the reading has been stored, which shows the order in which a packet takes effect.
 */
#include "scale/packet_framers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/generales.h"
#include "scale/scale_formats.h"
#include "tests/scale/recording_window.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using test_support::LogCapture;
using test_support::RecordingWindow;

// A framed packet's reading is stored, then drawn; a failure while the window
// draws is logged, and what was stored and drawn before it stays.
TEST(DecoderCatchAll, ErrorIsLoggedAndWhatWasSetStays) {
    LogCapture log;
    RecordingWindow window;
    window.failOnCaption.emplace(LabelId::Label4,
                                 Error("EInvalidOperation", "Canvas does not allow drawing"));
    PacketFramers framers(window, nullptr, nullptr);
    framers.ComDataAND.feed(kSampleAND);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "Ocurrió un error: Canvas does not allow drawing (EInvalidOperation)"}));
    EXPECT_EQ(window.reading().peso(), "0025022");
    EXPECT_EQ(window.reading().unidades(), "lb");
    EXPECT_EQ(window.caption(LabelId::Label4), "");
}

TEST(DecoderCatchAll, ALogFailureInTheReportGoesToStandardErrorAndFramesKeepFlowing) {
    setProcessPaths({"/nonexistent/velmora-log-folder", "/nonexistent/velmora-log-folder/r.json"});
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    window.failOnCaption.emplace(LabelId::lblDisplay,
                                 Error("EOutOfResources", "Out of system resources"));
    ::testing::internal::CaptureStderr();
    // Both frames come in one feed. The first uses up the armed error, which setCaption clears
    // before it throws, so the second reaches lblDisplay and leaves 000123 there.
    framers.ComDataWT.feed(std::string(kSampleWeighTronix) + " G+000123 kg\r\n");
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    setProcessPaths({});
    EXPECT_NE(stderrText.find("Ocurrió un error: I/O error 2 (EInOutError)"), std::string::npos)
        << stderrText;
    EXPECT_EQ(window.reading().peso(), "000123");
    EXPECT_EQ(window.caption(LabelId::lblDisplay), "000123");
}

// The free-form framers hand their decoder the unit the reading holds when
// the packet arrives.
TEST(FreeFormFraming, TheUnitBeforeThePacketComesFromTheReading) {
    RecordingWindow window;
    PacketFramers framers(window, nullptr, nullptr);
    framers.ComDataTorrey.setStartString("\r");
    framers.ComDataTorrey.setStopString("\r");
    window.reading().setUnidades("23");
    // Taking the unit 23 out of "1234 23" wherever it stands leaves 14, the weight expected below.
    framers.ComDataTorrey.feed("\r1234 23\r");
    EXPECT_EQ(window.reading().peso(), "14");
    EXPECT_EQ(window.caption(LabelId::Label4), "23");
}

}  // namespace
}  // namespace velmora
