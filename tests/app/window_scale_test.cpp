// The window and a scale on a real pseudo-terminal: what the operator sees
// and does with the port, end to end inside the process.
#include <gtest/gtest.h>
#include <termios.h>

#include <QTest>
#include <clocale>

#include "app/UnitBascula.h"
#include "common/generales.h"
#include "common/settings_store.h"
#include "scale/com_port.h"
#include "scale/scale_formats.h"
#include "tests/app/recording_reporter.h"
#include "tests/scale/pty.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Pty;
using testing::RecordingReporter;
using testing::TempDir;

class WindowWithScale : public ::testing::Test {
protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C");
        RutaRegistro = "\\SOFTWARE\\Velmora\\VelmoraSyncBascula\\";
        setProcessPaths({dir_.path(), dir_ / "registry.json"});
        SettingsStore store(dir_ / "registry.json");
        store.write(RutaRegistro, "Puerto Lectura Bascula", scale_.slavePath());
        store.write(RutaRegistro, "Formato Bascula", std::to_string(kFormatAND));
        form_ = std::make_unique<TFormBascula>(reporter_, dir_.path(), reading_);
        form_->FormCreate();
    }

    // Whether a second opening of the scale's device is refused as busy:
    // the window's port holds it exclusively while open.
    bool portHeldByWindow() {
        TComPort other;
        other.setPort(scale_.slavePath());
        try {
            other.Open();
        } catch (const Error&) {
            return true;
        }
        other.Close();
        return false;
    }

    Pty scale_;
    TempDir dir_;
    RecordingReporter reporter_;
    WeightReading reading_;
    std::unique_ptr<TFormBascula> form_;
};

TEST_F(WindowWithScale, AFrameReachesTheDisplayAndTheReading) {
    scale_.send("ST,GS,+0001250kg\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return reading_.snapshot().peso == "0001250"; }, 5000))
        << reading_.snapshot().peso;
    EXPECT_EQ(reading_.snapshot().unidades, "kg");
    EXPECT_EQ(form_->caption(LabelId::lblDisplay), "0001250");

    // The tare is what the display shows.
    form_->Button3Click();
    EXPECT_EQ(reading_.snapshot().tara, "0001250");
    EXPECT_TRUE(reporter_.reports.empty());
}

TEST_F(WindowWithScale, MaintenanceSendWritesTheTextAfterStoppingThePoll) {
    form_->setEditText(EditId::Edit1, "P");
    form_->Button4Click();
    EXPECT_FALSE(form_->Timer1->isActive());
    // Whatever the poll wrote before, the text comes last.
    std::string written;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            written += scale_.receiveWaiting();
            return written.ends_with("P");
        },
        5000))
        << written;
}

TEST_F(WindowWithScale, SaveReopensThePortWithTheNewLineSettings) {
    const auto outputSpeed = [&] {
        const termios settings = scale_.settings();
        return cfgetospeed(&settings);
    };
    ASSERT_EQ(outputSpeed(), B9600);
    form_->setSelectedIndex(ListId::ComboBoxBaudRate, 8);  // 19200 baud
    form_->Button2Click();
    EXPECT_EQ(outputSpeed(), B19200);
    EXPECT_TRUE(portHeldByWindow());
    EXPECT_TRUE(reporter_.reports.empty());
}

TEST_F(WindowWithScale, ClosingTheWindowClosesThePort) {
    form_->show();
    EXPECT_TRUE(portHeldByWindow());
    form_->close();
    EXPECT_FALSE(portHeldByWindow());
}

}  // namespace
}  // namespace velmora
