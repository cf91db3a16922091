// The reading's event stream: what it sends and when, and how the listener
// writes it (after the pool slot is given back, within the write deadline,
// and no longer than the listener runs).
#include "web/reading_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "service/rest_dispatcher.h"
#include "service/server_classes.h"
#include "service/session_registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/reading_stream_module.h"
#include "tests/web/tls_test_client.h"
#include "web/WebModuleUnit1.h"
#include "web/https_listener.h"
#include "web/tls_context.h"
#include "web/web_request_handler.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::elapsedDuring;
using test_support::eventually;
using test_support::parseAnswers;
using test_support::requestOverTls;
using test_support::TlsClient;
using test_support::TlsClientOptions;

nlohmann::json eventData(const std::string& piece) {
    EXPECT_EQ(piece.rfind("data: ", 0), 0u) << piece;
    EXPECT_TRUE(piece.ends_with("\n\n")) << piece;
    return nlohmann::json::parse(piece.substr(6), nullptr, false);
}

TEST(ReadingEventStream, SendsTheReadingThenOnlyItsChanges) {
    WeightReading reading;
    reading.record({"10", "kg", WeighingMode::Gross, WeighingStatus::InMotion});
    auto stream = ReadingEventStream::open(reading);
    ASSERT_TRUE(stream);
    int woken = 0;
    const auto listening = stream->changes().listen([&] { ++woken; });
    const auto start = ReadingClock::now();
    const auto first = stream->next(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(eventData(*first)["estado"], "en movimiento");
    EXPECT_EQ(stream->next(start), "");

    // The same reading again: counted, not sent.
    reading.record({"10", "kg", WeighingMode::Gross, WeighingStatus::InMotion});
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(stream->next(ReadingClock::now()), "");

    const ReadingUpdate changes[] = {
        {"11", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "lb", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, WeighingMode::Net, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, WeighingStatus::Stable},
    };
    std::uint64_t frames = 2;
    for (const auto& change : changes) {
        reading.record(change);
        ++frames;
        EXPECT_EQ(woken, static_cast<int>(frames) - 1);
        const auto piece = stream->next(ReadingClock::now());
        ASSERT_TRUE(piece);
        EXPECT_EQ(eventData(*piece)["cuadros"], frames);
    }
    reading.setLinkOpen(true);
    EXPECT_EQ(eventData(*stream->next(ReadingClock::now()))["enlaceAbierto"], true);
    reading.setTara("1");
    EXPECT_EQ(eventData(*stream->next(ReadingClock::now()))["neto"], 10.0);
}

TEST(ReadingEventStream, KeepsAliveAndTellsWhenTheReadingTurnsStale) {
    WeightReading reading;
    reading.setStaleAfter(1000ms);
    reading.record({"5", "kg", WeighingMode::Gross, WeighingStatus::Stable});
    const auto arrived = *reading.snapshot().arrivedAt;
    auto stream = ReadingEventStream::open(reading);
    ASSERT_TRUE(stream);
    EXPECT_EQ(eventData(*stream->next(arrived))["vigente"], true);
    // Woken just after the reading's limit, with no frame to say so.
    EXPECT_EQ(stream->askAgainBy(), arrived + 1001ms);
    EXPECT_EQ(stream->next(arrived + 1000ms), "");
    EXPECT_EQ(eventData(*stream->next(arrived + 1001ms))["vigente"], false);
    // Stale now: nothing more to look out for but the keep-alive.
    EXPECT_EQ(stream->askAgainBy(), arrived + 1001ms + ReadingEventStream::kKeepAlive);
    EXPECT_EQ(stream->next(arrived + 1001ms + 14999ms), "");
    EXPECT_EQ(stream->next(arrived + 1001ms + ReadingEventStream::kKeepAlive), ": keep-alive\n\n");
}

class StreamListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::writeCertificateAndKey(home / kCertificateFileName,
                                             home / kPrivateKeyFileName);
        handler.setWebModuleClass(
            [this] { return std::make_unique<test_support::ReadingStreamModule>(reading); });
    }
    void TearDown() override {
        stopWriter();
        listener.reset();
    }

    void start(ConnectionDeadlines deadlines = {}) {
        listener = std::make_unique<HttpsListener>(home.path(), handler, deadlines,
                                                   ConnectionLimits{4096, 1024});
        listener->StartServer(std::to_string(port));
    }

    std::unique_ptr<TlsClient> subscribe(const TlsClientOptions& options = {}) {
        auto client = std::make_unique<TlsClient>(port, options);
        EXPECT_TRUE(client->handshake()) << client->error();
        client->write("GET /eventos HTTP/1.1\r\nHost: bascula\r\n\r\n");
        return client;
    }

    // A scale that never stops changing. A long unit text makes every event
    // big, so that a client that does not read fills the socket's buffers
    // soon.
    void startWriter(std::size_t unitLength = 2) {
        writer = std::thread([this, unit = std::string(unitLength, 'k')] {
            for (int i = 0; !stopping; ++i) {
                reading.record({std::to_string(i), unit, WeighingMode::Gross,
                                i % 2 ? WeighingStatus::Stable : WeighingStatus::InMotion});
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stopWriter() {
        stopping = true;
        if (writer.joinable()) {
            writer.join();
        }
    }

    test_support::TempDir home;
    WeightReading reading;
    WebRequestHandler handler;
    std::uint16_t port = test_support::freePort();
    std::unique_ptr<HttpsListener> listener;
    std::atomic<bool> stopping = false;
    std::thread writer;
};

TEST_F(StreamListenerTest, StreamsHoldNoSlotOfThePool) {
    start();
    auto client = subscribe();
    const std::string first = client->readSome();
    EXPECT_NE(first.find("200"), std::string::npos) << first;
    ASSERT_TRUE(eventually([&] { return reading.subscriberCount() == 1; }));
    EXPECT_EQ(handler.instancesInUse(), 0u);
    EXPECT_EQ(listener->connectionCount(), 1u);
}

TEST_F(StreamListenerTest, ASubscriberThatStopsReadingIsDroppedAtTheWriteDeadline) {
    ConnectionDeadlines deadlines;
    deadlines.write = 300ms;
    start(deadlines);
    TlsClientOptions slowReader;
    slowReader.receiveBuffer = 4096;
    auto client = subscribe(slowReader);
    ASSERT_TRUE(eventually([&] { return reading.subscriberCount() == 1; }));
    startWriter(16 * 1024);
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }, 30s));
    EXPECT_EQ(reading.subscriberCount(), 0u);
}

// Noticed at once, not at the next write: with the reading still, that
// would be the keep-alive, 15 s away.
TEST_F(StreamListenerTest, AClientThatLeavesEndsItsStreamAtOnce) {
    reading.setMaxSubscribers(1);
    start();
    auto client = subscribe();
    ASSERT_TRUE(eventually([&] { return reading.subscriberCount() == 1; }));
    client.reset();
    EXPECT_TRUE(eventually([&] { return reading.subscriberCount() == 0; }, 3s));
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }, 3s));
    // Its place is free for the next one.
    auto next = subscribe();
    EXPECT_NE(next->readSome().find(" 200 "), std::string::npos);
}

// One address holds a quarter of the subscriber places at most, however
// many streams it asks for; another address still gets one.
TEST_F(StreamListenerTest, OneAddressOpeningThousandsOfStreamsLeavesRoomForAnother) {
    reading.setMaxSubscribers(40);
    start();
    TlsClientOptions fromOne;
    fromOne.from = "127.0.0.2";
    std::vector<std::unique_ptr<TlsClient>> held;
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        auto client = subscribe(fromOne);
        const std::string first = client->readSome();
        if (first.find(" 200 ") != std::string::npos) {
            held.push_back(std::move(client));
        } else if (first.find(" 503 ") != std::string::npos) {
            ++refused;
        }
    }
    EXPECT_EQ(held.size(), 10u);
    EXPECT_EQ(refused, 1990);
    TlsClientOptions fromAnother;
    fromAnother.from = "127.0.0.3";
    auto other = subscribe(fromAnother);
    EXPECT_NE(other->readSome().find(" 200 "), std::string::npos);
    EXPECT_TRUE(eventually([&] { return reading.subscriberCount() == 11; }));
}

TEST_F(StreamListenerTest, StopEndsEveryStream) {
    start();
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(subscribe());
    }
    ASSERT_TRUE(eventually([&] { return reading.subscriberCount() == 5; }));
    startWriter();
    // Streams wait on their sockets, not on the write deadline of 30 s.
    EXPECT_LT(elapsedDuring([&] { listener->setActive(false); }), 10s);
    EXPECT_EQ(listener->threadCount(), 0u);
    EXPECT_EQ(reading.subscriberCount(), 0u);
    for (auto& client : clients) {
        client->readToEnd();
        EXPECT_FALSE(client->readTimedOut());
    }
}

// The reading served as the program serves it: the web module, the REST
// layer and its waiting call, and the event stream.
class ReadingServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::writeCertificateAndKey(home / kCertificateFileName,
                                             home / kPrivateKeyFileName);
        handler.setWebModuleClass([this] { return std::make_unique<TWebModule1>(settings); });
        reading.record({"5", "kg", WeighingMode::Gross, WeighingStatus::InMotion});
        listener = std::make_unique<HttpsListener>(home.path(), handler, ConnectionDeadlines{},
                                                   ConnectionLimits{4096, 1024});
        listener->StartServer(std::to_string(port));
    }
    void TearDown() override { listener.reset(); }

    // Connected, its request sent, from one of eight loopback addresses.
    std::unique_ptr<TlsClient> ask(const std::string& target, int from) {
        TlsClientOptions options;
        options.from = "127.0.0." + std::to_string(1 + from % 8);
        auto client = std::make_unique<TlsClient>(port, options);
        EXPECT_TRUE(client->handshake()) << client->error();
        client->write("GET " + target + " HTTP/1.1\r\nHost: bascula\r\n\r\n");
        return client;
    }

    static constexpr const char* kEspera = "/datasnap/rest/TLecturaBascula/EsperaPesoEstable/25000";

    test_support::TempDir home;
    WeightReading reading;
    const ServerMethodRegistry methods = makeServerMethodRegistry(reading);
    SessionRegistry sessions;
    const RestDispatcher rest{methods, sessions};
    const WebModuleSettings settings{home.path(), home / "no-executable", rest, methods, &reading};
    WebRequestHandler handler;
    std::uint16_t port = test_support::freePort();
    std::unique_ptr<HttpsListener> listener;
};

// Subscribers, calls that wait and clients yet to ask hold no thread: the
// process has no more threads with them than idle plus the worker pool, and
// every one of them is served when the reading changes.
TEST_F(ReadingServiceTest, ManyStreamsWaitsAndIdleClientsHoldNoThread) {
    const std::size_t idleThreads = test_support::processThreadCount();
    constexpr int kEach = 100;
    std::vector<std::unique_ptr<TlsClient>> subscribers;
    std::vector<std::unique_ptr<TlsClient>> waiters;
    std::vector<int> idle;
    for (int i = 0; i < kEach; ++i) {
        subscribers.push_back(ask("/eventos/lectura", i));
        waiters.push_back(ask(kEspera, i));
        idle.push_back(test_support::connectTcp("127.0.0.1", port));
    }
    ASSERT_TRUE(eventually([&] { return reading.subscriberCount() == kEach; }, 30s));
    ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 3 * kEach; }, 30s));
    EXPECT_LE(test_support::processThreadCount(), idleThreads + WebRequestHandler::kMaxConnections);
    const auto peso = parseAnswers(requestOverTls(port,
                                                  "GET /datasnap/rest/TServerMethods1/"
                                                  "DamePeso HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(peso.size(), 1u);
    EXPECT_EQ(peso[0].body, "{\"result\":[5]}");

    reading.record({"6", "kg", WeighingMode::Gross, WeighingStatus::Stable});
    for (auto& waiter : waiters) {
        const auto answers = parseAnswers(waiter->readToEnd());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(answers[0].body)["result"][0]["estable"], true);
    }
    for (auto& subscriber : subscribers) {
        std::string seen;
        while (seen.find("\"bruto\":6") == std::string::npos) {
            const std::string more = subscriber->readSome();
            ASSERT_FALSE(more.empty()) << seen;
            seen += more;
        }
    }
    for (const int socket : idle) {
        ::close(socket);
    }
}

// A client that half-closes once its request is out still reads its
// answer when the wait is over.
TEST_F(ReadingServiceTest, AHalfClosedWaitingClientGetsItsAnswer) {
    auto waiter = ask("/datasnap/rest/TLecturaBascula/EsperaPesoEstable/800", 0);
    ASSERT_TRUE(eventually([&] { return reading.waiterCount() == 1; }));
    waiter->halfClose();
    const auto answers = parseAnswers(waiter->readToEnd());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(nlohmann::json::parse(answers[0].body)["result"][0]["estable"], false);
}

// Calls that wait have a bound of their own, of which an address gets a
// quarter; one beyond is told to come back, and the others still wait.
TEST_F(ReadingServiceTest, WaitingCallsBeyondTheirBoundOrAnAddressShareGet503) {
    listener = std::make_unique<HttpsListener>(home.path(), handler, ConnectionDeadlines{},
                                               ConnectionLimits{4096, 1024, 64 << 20, 8});
    listener->StartServer(std::to_string(port));
    std::vector<std::unique_ptr<TlsClient>> waiting;
    waiting.push_back(ask(kEspera, 1));
    waiting.push_back(ask(kEspera, 1));
    ASSERT_TRUE(eventually([&] { return listener->waitingCallCount() == 2; }));
    const auto refused = parseAnswers(ask(kEspera, 1)->readToEnd());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].headers.value("Retry-After"), "5");
    for (int from = 2; from < 5; ++from) {
        waiting.push_back(ask(kEspera, from));
    }
    EXPECT_TRUE(eventually([&] { return listener->waitingCallCount() == 5; }));
    EXPECT_EQ(reading.waiterCount(), 5u);
    reading.record({"6", "kg", WeighingMode::Gross, WeighingStatus::Stable});
    for (auto& waiter : waiting) {
        const auto answers = parseAnswers(waiter->readToEnd());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 200);
    }
    EXPECT_EQ(listener->waitingCallCount(), 0u);
}

// Stop on its own, without the reading's waits closed first: the calls that
// wait get their answer (not stable) at once and the streams end, within a
// moment however long the calls meant to wait.
TEST_F(ReadingServiceTest, StopAloneAnswersWaitingCallsAndEndsStreamsAtOnce) {
    std::vector<std::unique_ptr<TlsClient>> subscribers;
    std::vector<std::unique_ptr<TlsClient>> waiters;
    for (int i = 0; i < 5; ++i) {
        subscribers.push_back(ask("/eventos/lectura", i));
        waiters.push_back(ask(kEspera, i));
    }
    ASSERT_TRUE(eventually([&] { return reading.subscriberCount() == 5; }));
    ASSERT_TRUE(eventually([&] { return reading.waiterCount() == 5; }));

    EXPECT_LT(elapsedDuring([&] { listener->setActive(false); }), 5s);
    EXPECT_EQ(listener->threadCount(), 0u);
    EXPECT_EQ(reading.subscriberCount(), 0u);
    for (auto& waiter : waiters) {
        const auto answers = parseAnswers(waiter->readToEnd());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(nlohmann::json::parse(answers[0].body)["result"][0]["estable"], false);
    }
    for (auto& subscriber : subscribers) {
        subscriber->readToEnd();
        EXPECT_FALSE(subscriber->readTimedOut());
    }
}

}  // namespace
}  // namespace velmora
