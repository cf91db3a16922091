/*
 * Drives the main window as an operator does and checks the stored settings, the shared reading,
 * the log and the error reports. The first fixture starts and shows a form; the second adds a
 * certificate, a key and a free port, so that the listener can really be started and reached over
 * TLS. A client's tare is asked for on another thread while the test processes the window's
 * events. The state of the listener buttons is read only after the event loop has been idle,
 * because that is when it is brought up to date.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <future>
#include <thread>

#include "app/window_scale_control.h"
#include "common/error.h"

#include "service/session_registry.h"
#include "tests/app/window_fixture.h"
#include "tests/web/tls_test_client.h"
#include "web/https_listener.h"

namespace velmora {
namespace {

class OperatorCommands : public test_support::WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        form_ = startForm();
        form_->show();
    }

    std::string stored(const std::string& name) { return LeeDatoRegestry(name); }

    void chooseFormat(int index) {
        // As the operator does it: the list's own selection signal.
        form_->ComboBoxFormato->setCurrentIndex(index);
        // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the
        // signal has to be raised by hand.
        emit form_->ComboBoxFormato->activated(index);
    }

    // As a member of the derived fixture the form is destroyed before the base's reporter_ and
    // dir_, which it was started with.
    std::unique_ptr<TFormBascula> form_;
};

TEST_F(OperatorCommands, SaveStoresTheSixSettingsAsTheControlsHoldThem) {
    form_->setEditText(EditId::EditPort, "443");
    // An emptied field is stored empty; the default is not put in its place.
    form_->setEditText(EditId::EditPuertoBascula, "");
    form_->setSelectedIndex(ListId::ComboBoxBaudRate, 12);
    // No selection is stored as the text "-1", which start-up reads back as no selection.
    form_->setSelectedIndex(ListId::ComboBoxStopBits, -1);
    form_->setSelectedIndex(ListId::ComboBoxDataBits, 2);
    chooseFormat(1);
    QTest::mouseClick(form_->Button2, Qt::LeftButton);

    EXPECT_EQ(stored("Puerto"), "443");
    EXPECT_EQ(stored("Puerto Lectura Bascula"), "");
    EXPECT_EQ(stored("BaudRate Bascula"), "12");
    EXPECT_EQ(stored("StopBits Bascula"), "-1");
    EXPECT_EQ(stored("DataBits Bascula"), "2");
    EXPECT_EQ(stored("Formato Bascula"), "1");
    // The tare is not one of the six: it has its own button, which stores it at once.
    EXPECT_EQ(stored("Tara"), "");
    EXPECT_TRUE(reporter_.reports.empty());
}

TEST_F(OperatorCommands, TestFormatDisablesSaveAndSaveStoresNothingThen) {
    EXPECT_TRUE(form_->Button2->isEnabled());
    chooseFormat(6);
    EXPECT_FALSE(form_->Button2->isEnabled());
    // A click on a disabled button does not reach the handler, so it is called directly to show
    // that it refuses by itself.
    form_->Button2Click();
    EXPECT_EQ(stored("Formato Bascula"), "");
    EXPECT_EQ(stored("Puerto"), "");
    chooseFormat(0);
    EXPECT_TRUE(form_->Button2->isEnabled());

    // Set from the settings at start-up, TEST raises no change event.
    store("Formato Bascula", "6");
    // The second form has its own reading and stands for the program after a restart, while the
    // first is still open.
    WeightReading restartedReading;
    TFormBascula restarted(reporter_, dir_.path(), restartedReading);
    restarted.FormCreate();
    EXPECT_TRUE(restarted.Button2->isEnabled());
}

TEST_F(OperatorCommands, ASaveThatCannotBeStoredStopsAtTheFirstValue) {
    // The file is spoiled only after the form has started, so start-up is not affected and the
    // save is what fails.
    test_support::writeFile(dir_ / "registry.json", "{broken");
    chooseFormat(2);
    QTest::mouseClick(form_->Button2, Qt::LeftButton);
    // A single report, for the first value: the other five are not tried after it.
    EXPECT_EQ(reporter_.reports, std::vector<std::string>{"Failed to set data for 'Puerto'"});
    // The text that could not be read is left as it was, not replaced by a new file.
    EXPECT_EQ(test_support::readFile(dir_ / "registry.json"), "{broken");
}

TEST_F(OperatorCommands, TareCopiesTheDisplayExactlyAndStoresIt) {
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    EXPECT_EQ(form_->reading().snapshot().tara, "0.00");
    EXPECT_EQ(stored("Tara"), "0.00");

    // A leading blank, extra zeros and a stray letter would not survive a conversion to a number,
    // so an equal text shows that none takes place.
    form_->setCaption(LabelId::lblDisplay, " -0012.5x");
    form_->Button3Click();
    EXPECT_EQ(form_->caption(LabelId::LabelTara), " -0012.5x");
    EXPECT_EQ(form_->reading().snapshot().tara, " -0012.5x");
    EXPECT_EQ(stored("Tara"), " -0012.5x");
}

TEST_F(OperatorCommands, ATareThatCannotBeStoredIsStillInEffect) {
    form_->setCaption(LabelId::lblDisplay, "15.5");
    test_support::writeFile(dir_ / "registry.json", "{broken");
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    // The tare reaches the reading and the label even though storing fails; the failure shows only
    // in the report.
    EXPECT_EQ(form_->reading().snapshot().tara, "15.5");
    EXPECT_EQ(form_->caption(LabelId::LabelTara), "15.5");
    EXPECT_EQ(reporter_.reports, std::vector<std::string>{"Failed to set data for 'Tara'"});
}

// A client's tare comes on another thread; it reaches the window only
// through the window thread's queue, which the test turns as the event loop
// would.
TEST_F(OperatorCommands, TareFromAClientIsTheButtonsTareWithWhoAskedLogged) {
    WindowScaleControl control;
    control.attach(form_.get());
    auto asked = std::async(std::launch::async, [&control] {
        return control.FijaTara("2.75", {"opera", "192.0.2.9"});
    });
    // The request can finish only when this thread processes events, so a plain wait on the future
    // would never end. Each round waits up to 5 ms and then lets the queued work run.
    while (asked.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(asked.get(), "2.75");
    EXPECT_EQ(form_->caption(LabelId::LabelTara), "2.75");
    EXPECT_EQ(form_->reading().snapshot().tara, "2.75");
    EXPECT_EQ(stored("Tara"), "2.75");
    const std::string log = test_support::readFile(dir_ / "BitacoraSync.txt");
    EXPECT_NE(log.find("Tara 2.75 fijada por el usuario opera desde 192.0.2.9"), std::string::npos)
        << log;

    // A zero the format cannot give is refused, and said so to the caller.
    auto zero = std::async(std::launch::async, [&control] {
        control.PoneCero({"opera", "192.0.2.9"});
    });
    while (zero.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        QCoreApplication::processEvents();
    }
    // The exception is thrown on the other thread, kept in the future and thrown again here by
    // get().
    EXPECT_THROW(zero.get(), Error);

    // Once the window is gone, a request is refused, not posted.
    control.attach(nullptr);
    // This runs on the window's own thread with no event loop turning, so a request that was
    // posted and waited for would hang the test here.
    EXPECT_THROW(control.QuitaTara({"opera", "192.0.2.9"}), Error);
    EXPECT_EQ(form_->caption(LabelId::LabelTara), "2.75");
}

TEST_F(OperatorCommands, MaintenanceButtonsStopAndStartThePollTimer) {
    const int timerId = form_->Timer1->timerId();
    form_->Button5Click();
    // Restarting a QTimer gives it a new id, so the same id shows that the running timer was left
    // alone and its interval did not begin again.
    EXPECT_EQ(form_->Timer1->timerId(), timerId) << "a running timer was restarted";
    form_->Button4Click();
    EXPECT_FALSE(form_->Timer1->isActive());
    form_->Button5Click();
    EXPECT_TRUE(form_->Timer1->isActive());
}

class ListenerCommands : public OperatorCommands {
  protected:
    void SetUp() override {
        OperatorCommands::SetUp();
        // Both files must be in the form's folder before Start, because the listener cannot serve
        // TLS without them.
        test_support::writeCertificateAndKey(dir_ / kCertificateFileName,
                                             dir_ / kPrivateKeyFileName);
        port_ = test_support::freePort();
        // Only the control is changed, not the stored setting, since Start takes the port from the
        // control.
        form_->setEditText(EditId::EditPort, std::to_string(port_));
    }

    // The three controls as the idle rule leaves them once the queue is empty.
    struct Controls {
        bool start, stop, port;
        // Lets a test compare the three states in one check.
        bool operator==(const Controls&) const = default;
    };
    // Right after a click the buttons still have their former state; the loop runs for 20 ms so
    // that the idle rule can act first.
    Controls controlsAfterIdle() {
        // A real event loop that blocks for a moment: that is when the idle
        // event comes (QTest::qWait never lets the dispatcher block).
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        return {form_->ButtonStart->isEnabled(), form_->ButtonStop->isEnabled(),
                form_->EditPort->isEnabled()};
    }
    // An open port is not enough: the handshake must also succeed, which needs the listener to
    // present its certificate.
    bool answersTls() {
        test_support::TlsClient client(port_);
        return client.connected() && client.handshake();
    }

    std::uint16_t port_ = 0;
};

TEST_F(ListenerCommands, StartAndStopDriveTheListenerAndTheIdleRuleFollows) {
    EXPECT_EQ(controlsAfterIdle(), (Controls{true, false, true}));

    QTest::mouseClick(form_->ButtonStart, Qt::LeftButton);
    ASSERT_TRUE(form_->listener()->active()) << ::testing::PrintToString(reporter_.reports);
    EXPECT_EQ(controlsAfterIdle(), (Controls{false, true, false}));
    EXPECT_TRUE(answersTls());

    // While active, Start changes nothing and does not even read the port.
    form_->setEditText(EditId::EditPort, "abc");
    // Reading "abc" as a port would have given an error report, so the empty list shows that Start
    // returned before that.
    form_->ButtonStartClick();
    EXPECT_TRUE(reporter_.reports.empty());
    EXPECT_TRUE(answersTls());

    // Stop ends every REST session, then closes the listener.
    const auto session = processSessionRegistry().create(NewSession{});
    QTest::mouseClick(form_->ButtonStop, Qt::LeftButton);
    EXPECT_FALSE(form_->listener()->active());
    EXPECT_TRUE(form_->listener()->bindings().empty());
    // The registry no longer finds the session, but the handle held here can still tell how it
    // ended.
    EXPECT_EQ(processSessionRegistry().find(session->id()), nullptr);
    EXPECT_EQ(session->status(), SessionStatus::Terminated);
    // A negative result means no connection, so the port itself is closed and not merely marked
    // inactive.
    EXPECT_LT(test_support::connectTcp("127.0.0.1", port_, std::chrono::seconds(2)), 0);
    EXPECT_EQ(controlsAfterIdle(), (Controls{true, false, true}));

    // Stop while inactive is harmless; Start comes back on the same port.
    form_->ButtonStopClick();
    // The control still holds "abc" from above, and Start now reads it again, so the port has to
    // be put back first.
    form_->setEditText(EditId::EditPort, std::to_string(port_));
    form_->ButtonStartClick();
    EXPECT_TRUE(answersTls());
    EXPECT_TRUE(reporter_.reports.empty()) << ::testing::PrintToString(reporter_.reports);
}

// The program's own listener holds the handshake, the request and every
// write of the answer to 30 seconds each, as the README promises.
TEST_F(ListenerCommands, TheListenerStartedFromTheWindowHasThirtySecondDeadlines) {
    form_->ButtonStartClick();
    ASSERT_TRUE(form_->listener()->active()) << ::testing::PrintToString(reporter_.reports);
    // These are read from the listener the window made for itself, with no deadline set by the
    // test.
    const ConnectionDeadlines& deadlines = form_->listener()->deadlines();
    EXPECT_EQ(deadlines.handshake, std::chrono::seconds(30));
    EXPECT_EQ(deadlines.request, std::chrono::seconds(30));
    EXPECT_EQ(deadlines.write, std::chrono::seconds(30));
    form_->ButtonStopClick();
}

TEST_F(ListenerCommands, APortTextThatIsNotAPortGivesTheErrorBoxAndNothingStarts) {
    // "abc" and the empty text fail as numbers. 70000 is a number but above 65535, so it gets the
    // other message.
    const struct {
        std::string text, report;
    } cases[] = {
        {"abc", "'abc' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
        {"70000", "'70000' is not a valid port number (1 to 65535)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The reporter keeps gathering over the loop, so it is emptied for each case to be
        // compared alone.
        reporter_.reports.clear();
        form_->setEditText(EditId::EditPort, c.text);
        QTest::mouseClick(form_->ButtonStart, Qt::LeftButton);
        EXPECT_EQ(reporter_.reports, std::vector<std::string>{c.report});
        EXPECT_FALSE(form_->listener()->active());
        // Start is enabled again after each refusal, which is also what lets the next case click
        // it.
        EXPECT_EQ(controlsAfterIdle(), (Controls{true, false, true}));
    }
}

}  // namespace
}  // namespace velmora
