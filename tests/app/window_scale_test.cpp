// The window and a scale on a real pseudo-terminal: what the operator sees
// and does with the port, end to end inside the process.
#include <gtest/gtest.h>
#include <termios.h>
#include <cerrno>

#include <QTest>
#include <future>
#include <nlohmann/json.hpp>

#include "scale/com_port.h"
#include "scale/scale_formats.h"
#include "service/rest_dispatcher.h"
#include "service/server_classes.h"
#include "tests/app/window_fixture.h"
#include "tests/scale/pty.h"
#include "tests/support/child_process.h"
#include "tests/web/tls_test_client.h"
#include "web/WebModuleUnit1.h"
#include "web/https_listener.h"
#include "web/web_request_handler.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::Pty;

// Starts each test with a window whose settings name the slave side of a pseudo-terminal as the
// scale's port and AND as its format. The test plays the scale through scale_, and the window
// polls on its timer, so a test that expects a frame to arrive must let the event loop turn, as
// QTest::qWaitFor does.
class WindowWithScale : public test_support::WindowTest {
  protected:
    void SetUp() override {
        // The base goes first because it points the process at the test's own settings file. The
        // two settings must then be stored before startForm, which reads them as the window
        // starts.
        WindowTest::SetUp();
        store("Puerto Lectura Bascula", scale_.slavePath());
        store("Formato Bascula", std::to_string(kFormatAND));
        form_ = startForm();
    }

    // Whether a second opening of the scale's device is refused as busy:
    // the window's port holds it exclusively while open. Any other refusal
    // (the device gone, say) is no proof of that and fails the test.
    bool portHeldByWindow() {
        TComPort other;
        other.setPort(scale_.slavePath());
        try {
            other.Open();
        } catch (const Error& error) {
            EXPECT_EQ(error.typeName(), "EComPort");
            EXPECT_EQ(error.message(),
                      "Unable to open com port (Error: " + std::to_string(EBUSY) + ")");
            return true;
        }
        // Reached only when the device was free; the probe lets go of it so that it does not
        // itself hold the port.
        other.Close();
        return false;
    }

    // Declared before form_, so the window is destroyed first and closes its port while the
    // terminal still exists.
    Pty scale_;
    std::unique_ptr<TFormBascula> form_;
};

TEST_F(WindowWithScale, AFrameReachesTheDisplayAndTheReading) {
    scale_.send("ST,GS,+0001250kg\r\n");
    // Waits on the reading rather than for a fixed time. From "+0001250kg" the weight keeps its
    // leading zeros but loses the sign, and the unit is split off.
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
            // The bytes may come in pieces and after earlier poll output, so each look adds to
            // what was already received and the end of the whole is tested.
            written += scale_.receiveWaiting();
            return written.ends_with("P");
        },
        5000))
        << written;
}

TEST_F(WindowWithScale, SaveReopensThePortWithTheNewLineSettings) {
    const auto outputSpeed = [&] {
        // Asks the terminal itself, not the window, so the test sees what was really applied to
        // the line.
        const termios settings = scale_.settings();
        return cfgetospeed(&settings);
    };
    ASSERT_EQ(outputSpeed(), B9600);
    form_->setSelectedIndex(ListId::ComboBoxBaudRate, 8);  // 19200 baud
    form_->Button2Click();
    EXPECT_EQ(outputSpeed(), B19200);
    // The speed alone would not show that the port is open again after the save; the refused
    // second opening does.
    EXPECT_TRUE(portHeldByWindow());
    EXPECT_TRUE(reporter_.reports.empty());
}

TEST_F(WindowWithScale, ClosingTheWindowClosesThePort) {
    form_->show();
    // Without this check, a port that was never opened would pass the one after close().
    EXPECT_TRUE(portHeldByWindow());
    form_->close();
    EXPECT_FALSE(portHeldByWindow());
}

// The operator's tare, as a client of the REST service sees it: the window,
// the listener, the web module and the weight service of one process.
TEST_F(WindowWithScale, TheTareCommandChangesWhatClientsAreServed) {
    const ServerMethodRegistry methods = makeServerMethodRegistry(reading_);
    const RestDispatcher rest(methods, processSessionRegistry());
    const WebModuleSettings settings{dir_.path(), dir_ / "no-executable", rest, methods};
    // The factory is kept by the process-wide handler and refers to this test's locals, so it has
    // to be cleared before they go out of scope.
    webRequestHandler().setWebModuleClass(
        [&settings] { return std::make_unique<TWebModule1>(settings); });
    // Written before Start is pressed, because the listener it starts serves TLS and needs its
    // certificate and key.
    test_support::writeCertificateAndKey(dir_ / kCertificateFileName, dir_ / kPrivateKeyFileName);
    const std::uint16_t port = test_support::freePort();
    form_->setEditText(EditId::EditPort, std::to_string(port));
    form_->ButtonStartClick();
    ASSERT_TRUE(form_->listener()->active()) << ::testing::PrintToString(reporter_.reports);

    const auto netWeight = [port] {
        const auto answers = test_support::parseAnswers(test_support::requestOverTls(
            port, "GET /datasnap/rest/TServerMethods1/DamePeso HTTP/1.1\r\nHost: x\r\n\r\n"));
        // No answer gives an empty body, so a failed request shows up as a mismatch instead of
        // reading the front of an empty list.
        return answers.empty() ? std::string() : answers.front().body;
    };
    const auto weigh = [&](const std::string& frame, const std::string& peso) {
        scale_.send(frame);
        // The wait also turns the event loop, without which the window's timer could not fetch the
        // frame.
        return QTest::qWaitFor([&] { return reading_.snapshot().peso == peso; }, 5000);
    };

    ASSERT_TRUE(weigh("ST,GS,+0001250kg\r\n", "0001250"));
    EXPECT_EQ(netWeight(), R"({"result":[1250]})");
    // A real click goes through the button's signal, so it also checks that the button is
    // connected to its handler. The tare becomes 1250: the same load then nets 1250 - 1250 = 0,
    // and the next one 1500 - 1250 = 250.
    QTest::mouseClick(form_->Button3, Qt::LeftButton);
    EXPECT_EQ(netWeight(), R"({"result":[0]})");
    ASSERT_TRUE(weigh("ST,GS,+0001500kg\r\n", "0001500"));
    EXPECT_EQ(netWeight(), R"({"result":[250]})");

    // Stop comes before the factory is cleared, so that no request arrives in between and finds no
    // web module.
    form_->ButtonStopClick();
    webRequestHandler().setWebModuleClass({});
    EXPECT_TRUE(reporter_.reports.empty()) << ::testing::PrintToString(reporter_.reports);
}

TEST_F(WindowWithScale, TheReadingsLimitsComeFromTheSettingsAtStartUp) {
    struct Case {
        const char* key;
        std::string text;
        std::int64_t value;
        bool logged;  // an unusable value is logged; an absent one is not
    };
    const char* staleness = "Vigencia Lectura";
    const char* subscribers = "Suscriptores Lectura";
    // The cases sit on both sides of each limit: 3600000 ms and 20000 subscribers are taken, one
    // more falls back to the default of 5000 or 1024, and so does zero. An empty text counts as
    // absent: it gives the default without a log line.
    const Case cases[] = {
        {staleness, "250", 250, false},       {staleness, "3600000", 3600000, false},
        {staleness, "", 5000, false},         {staleness, "0", 5000, true},
        {staleness, "-5", 5000, true},        {staleness, "3600001", 5000, true},
        {staleness, "abc", 5000, true},       {subscribers, "3", 3, false},
        {subscribers, "20000", 20000, false}, {subscribers, "", 1024, false},
        {subscribers, "0", 1024, true},       {subscribers, "20001", 1024, true},
        {subscribers, "muchos", 1024, true},
    };
    for (const auto& [key, text, value, logged] : cases) {
        // The old window must go before the new one is built. Plain assignment would construct the
        // new one first, while the old one still held the port exclusively.
        form_.reset();
        // Neither 1 ms nor 1 subscriber is an expected result, so a pass proves that start-up set
        // the value, also when it is the default.
        reading_.setStaleAfter(1ms);
        reading_.setMaxSubscribers(1);
        SettingsStore(dir_ / "registry.json").write(RutaRegistro, key, text);
        form_ = std::make_unique<TFormBascula>(reporter_, dir_.path(), reading_);
        form_->FormCreate();
        const bool isStaleness = std::string_view(key) == staleness;
        EXPECT_EQ(isStaleness ? reading_.staleAfter().count()
                              : static_cast<std::int64_t>(reading_.maxSubscribers()),
                  value)
            << key << " " << text;
        // The adjective agrees with the setting's name, hence "válida" or "válido". Key and
        // rejected text are both in the line, so a line left by another case cannot be taken for
        // this one.
        const std::string line = std::string(key) +
                                 (isStaleness ? " no válida: \"" : " no válido: \"") + text +
                                 "\"; se usan " + (isStaleness ? "5000 ms" : "1024");
        const std::string log = test_support::readFile(dir_ / "BitacoraSync.txt");
        EXPECT_EQ(log.find(line) != std::string::npos, logged) << key << " " << text;
    }
}

// Stop reaches what waits on the reading rather than on a socket: a call
// waiting for a stable weight is answered and every event stream ends at
// once; Start lets new ones in again.
TEST_F(WindowWithScale, StopAnswersWaitingCallsAndEndsStreams) {
    const ServerMethodRegistry methods = makeServerMethodRegistry(reading_);
    const RestDispatcher rest(methods, processSessionRegistry());
    const WebModuleSettings settings{dir_.path(), dir_ / "no-executable", rest, methods, &reading_};
    webRequestHandler().setWebModuleClass(
        [&settings] { return std::make_unique<TWebModule1>(settings); });
    test_support::writeCertificateAndKey(dir_ / kCertificateFileName, dir_ / kPrivateKeyFileName);
    const std::uint16_t port = test_support::freePort();
    form_->setEditText(EditId::EditPort, std::to_string(port));
    form_->ButtonStartClick();
    ASSERT_TRUE(form_->listener()->active()) << ::testing::PrintToString(reporter_.reports);

    test_support::TlsClient subscriber(port);
    ASSERT_TRUE(subscriber.handshake());
    subscriber.write("GET /eventos/lectura HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(subscriber.readSome().find("200"), std::string::npos);
    // Needs a thread of its own, as the call may block for 25 s while this thread turns the loop
    // and presses Stop. Without std::launch::async it could be deferred until get() and not be
    // waiting at all.
    auto waiting = std::async(std::launch::async, [port] {
        return test_support::requestOverTls(
            port,
            "GET /datasnap/rest/TLecturaBascula/EsperaPesoEstable/25000 HTTP/1.1\r\n"
            "Host: x\r\n\r\n");
    });
    // Both must have reached the reading before Stop is pressed, or the test could pass without
    // anything having waited.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return reading_.subscriberCount() == 1 && reading_.waiterCount() == 1; }, 5000));

    // A limit well below 25 s shows that Stop does not sit out the waiting call.
    EXPECT_LT(test_support::elapsedDuring([&] { form_->ButtonStopClick(); }), 10s);
    // Answered now, not after its 25 s, as a wait that found no stable weight.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const auto waited = test_support::parseAnswers(waiting.get());
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0].status, 200);
    EXPECT_EQ(nlohmann::json::parse(waited[0].body)["result"][0]["estable"], false)
        << waited[0].body;
    subscriber.readToEnd();
    // readToEnd can also return by running out of time; this tells that the server ended the
    // stream.
    EXPECT_FALSE(subscriber.readTimedOut());
    EXPECT_EQ(reading_.subscriberCount(), 0u);

    form_->ButtonStartClick();
    ASSERT_TRUE(form_->listener()->active());
    // A wait of 0 needs no second thread. Its 200 shows that calls on the reading are accepted
    // again after the restart.
    const auto answers = test_support::parseAnswers(test_support::requestOverTls(
        port,
        "GET /datasnap/rest/TLecturaBascula/EsperaPesoEstable/0 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().status, 200);
    form_->ButtonStopClick();
    webRequestHandler().setWebModuleClass({});
}

}  // namespace
}  // namespace velmora
