#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/error.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"
#include "web/https_listener.h"
#include "web/tls_context.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::elapsedDuring;
using test_support::eventually;
using test_support::HttpAnswer;
using test_support::parseAnswers;
using test_support::requestOverTls;
using test_support::TempDir;
using test_support::TlsClient;
using test_support::TlsClientOptions;

class ListenerTest;

// The web module the listener tests plug in: it records every request and
// answers as the test says.
class TestModule : public WebModule {
  public:
    explicit TestModule(ListenerTest& test) : test_(test) {}
    bool dispatch(WebRequest& request, WebResponse& response) override;
    bool answersAtOnce(const WebRequest& request) const override {
        return request.path == "/at-once";
    }

  private:
    ListenerTest& test_;
};

class ListenerTest : public ::testing::Test {
    friend class TestModule;

  protected:
    void SetUp() override {
        test_support::writeCertificateAndKey(home / kCertificateFileName,
                                             home / kPrivateKeyFileName);
        handler.setWebModuleClass([this] { return std::make_unique<TestModule>(*this); });
    }

    void TearDown() override {
        releaseHeldRequests();
        listener.reset();
    }

    // Fixed limits, so that no test depends on the open-file limit it runs
    // under.
    void start(ConnectionDeadlines deadlines = {}, ConnectionLimits limits = {4096, 1024}) {
        listener = std::make_unique<HttpsListener>(home.path(), handler, deadlines, limits);
        listener->StartServer(std::to_string(port));
    }

    void stop() {
        listener->setActive(false);
        listener->clearBindings();
    }

    std::vector<HttpAnswer> ask(std::string_view request, const TlsClientOptions& options = {},
                                std::uint16_t onPort = 0) {
        return parseAnswers(requestOverTls(onPort ? onPort : port, request, options));
    }

    HttpAnswer askOne(std::string_view request, const TlsClientOptions& options = {}) {
        const auto answers = ask(request, options);
        if (answers.size() != 1) {
            ADD_FAILURE() << answers.size() << " answers to " << request;
            return {};
        }
        return answers.front();
    }

    std::size_t seenCount() {
        std::lock_guard guard(lock);
        return seen.size();
    }

    WebRequest lastSeen() {
        std::lock_guard guard(lock);
        return seen.empty() ? WebRequest{} : seen.back();
    }

    // Requests for "/hold" stay in the module until released.
    void waitForHeldRequests(int count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return held == count; });
    }

    void releaseHeldRequests() {
        {
            std::lock_guard guard(lock);
            releaseHeld = true;
        }
        changed.notify_all();
    }

    bool serve(WebRequest& request, WebResponse& response) {
        {
            std::unique_lock guard(lock);
            seen.push_back(request);
            if (request.path == "/hold") {
                ++held;
                changed.notify_all();
                changed.wait(guard, [&] { return releaseHeld; });
            }
        }
        return behaviour(request, response);
    }

    TempDir home;
    WebRequestHandler handler;
    std::uint16_t port = test_support::freePort();
    std::unique_ptr<HttpsListener> listener;

    std::function<bool(WebRequest&, WebResponse&)> behaviour = [](WebRequest& request,
                                                                  WebResponse& response) {
        response.body = "hola " + request.path;
        return true;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<WebRequest> seen;
    int held = 0;
    bool releaseHeld = false;
};

bool TestModule::dispatch(WebRequest& request, WebResponse& response) {
    return test_.serve(request, response);
}

Error startFailure(HttpsListener& listener, const std::string& portText) {
    try {
        listener.StartServer(portText);
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "StartServer succeeded";
    return Error("", "");
}

bool listensOn(const std::string& address, std::uint16_t port) {
    const int socket = test_support::connectTcp(address, port);
    if (socket < 0) {
        return false;
    }
    ::close(socket);
    return true;
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: bascula\r\n\r\n";

// --- Start and Stop -------------------------------------------------------

TEST_F(ListenerTest, CreationOpensNothingAndStartServes) {
    listener = std::make_unique<HttpsListener>(home.path(), handler);
    EXPECT_FALSE(listener->active());
    EXPECT_TRUE(listener->bindings().empty());
    EXPECT_FALSE(listensOn("127.0.0.1", port));

    listener->StartServer(std::to_string(port));
    EXPECT_TRUE(listener->active());
    ASSERT_EQ(listener->bindings().size(), 2u);
    EXPECT_EQ(listener->bindings()[0].address, "0.0.0.0");
    EXPECT_EQ(listener->bindings()[1].address, "::");
    EXPECT_EQ(listener->bindings()[1].port, port);
    const HttpAnswer answer = askOne(kGet);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hola /");
}

TEST_F(ListenerTest, StartWhileActiveChangesNothingAndReadsNoPortText) {
    start();
    EXPECT_NO_THROW(listener->StartServer("not a number"));
    EXPECT_TRUE(listener->active());
    EXPECT_EQ(listener->defaultPort(), port);
    EXPECT_EQ(askOne(kGet).status, 200);
}

TEST_F(ListenerTest, AnInvalidPortTextLeavesItInactiveUntilCorrected) {
    listener = std::make_unique<HttpsListener>(home.path(), handler);
    const Error error = startFailure(*listener, "58o80");
    EXPECT_EQ(error.typeName(), "EConvertError");
    EXPECT_EQ(error.message(), "'58o80' is not a valid integer value");
    EXPECT_FALSE(listener->active());

    const Error outOfRange = startFailure(*listener, "70000");
    EXPECT_EQ(outOfRange.message(), "'70000' is not a valid port number (1 to 65535)");
    EXPECT_FALSE(listener->active());

    listener->StartServer(std::to_string(port));
    EXPECT_TRUE(listener->active());
    EXPECT_EQ(askOne(kGet).status, 200);
}

TEST_F(ListenerTest, AMissingCertificateOrKeyFailsTheStartAndBindsNothing) {
    struct Case {
        const char* missing;
        const char* kind;
        const char* textStart;
    };
    const Case cases[] = {
        {kCertificateFileName, "EIdOSSLLoadingRootCertError",
         "Could not load root certificate.\r\n"},
        {kPrivateKeyFileName, "EIdOSSLLoadingKeyError", "Could not load key, check password.\r\n"},
    };
    for (const auto& c : cases) {
        test_support::writeCertificateAndKey(home / kCertificateFileName,
                                             home / kPrivateKeyFileName);
        std::filesystem::remove(home / c.missing);
        listener = std::make_unique<HttpsListener>(home.path(), handler);
        const Error error = startFailure(*listener, std::to_string(port));
        EXPECT_EQ(error.typeName(), c.kind);
        EXPECT_EQ(error.message().rfind(c.textStart, 0), 0u) << error.message();
        EXPECT_FALSE(listener->active());
        EXPECT_FALSE(listensOn("127.0.0.1", port));
        EXPECT_FALSE(listensOn("::1", port));
    }
    // Files are read at every Start: putting them back is enough.
    test_support::writeCertificateAndKey(home / kCertificateFileName, home / kPrivateKeyFileName);
    listener->StartServer(std::to_string(port));
    EXPECT_EQ(askOne(kGet).status, 200);
}

TEST_F(ListenerTest, APortThatAnotherProgramListensOnFailsOnBothFamilies) {
    for (const bool occupantOnIpv6 : {false, true}) {
        const int occupant = ::socket(occupantOnIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        // Even an occupant that allows reuse itself keeps us out.
        ::setsockopt(occupant, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (occupantOnIpv6) {
            ::setsockopt(occupant, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        ASSERT_EQ(::listen(occupant, 1), 0);

        listener = std::make_unique<HttpsListener>(home.path(), handler);
        const Error error = startFailure(*listener, std::to_string(port));
        EXPECT_EQ(error.typeName(), "EIdCouldNotBindSocket");
        EXPECT_EQ(error.message(), "Could not bind socket. Address and port are already in use.");
        EXPECT_FALSE(listener->active());
        ::close(occupant);
        EXPECT_FALSE(listensOn("127.0.0.1", port)) << "occupant on IPv6: " << occupantOnIpv6;
        EXPECT_FALSE(listensOn("::1", port)) << "occupant on IPv6: " << occupantOnIpv6;
    }
}

TEST_F(ListenerTest, StopWhileInactiveIsQuiet) {
    listener = std::make_unique<HttpsListener>(home.path(), handler);
    EXPECT_NO_THROW(stop());
    EXPECT_FALSE(listener->active());
}

TEST_F(ListenerTest, StopThenStartOnANewPortMovesTheListener) {
    start();
    EXPECT_EQ(askOne(kGet).status, 200);
    stop();
    EXPECT_FALSE(listener->active());
    EXPECT_TRUE(listener->bindings().empty());

    const std::uint16_t newPort = test_support::freePort();
    listener->StartServer(std::to_string(newPort));
    EXPECT_FALSE(listensOn("127.0.0.1", port));
    EXPECT_FALSE(listensOn("::1", port));
    const auto answers = ask(kGet, {}, newPort);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
}

TEST_F(ListenerTest, StopThenStartOnTheSamePortRightAfterTraffic) {
    start();
    for (int i = 0; i < 3; ++i) {
        TlsClient client(port);
        ASSERT_TRUE(client.handshake()) << client.error();
        client.write(kGet);
        EXPECT_FALSE(client.readToEnd().empty());
        // Answering the closing notice lets the listener close first, so
        // its side of the connection is the one left in TIME_WAIT.
        client.closeNicely();
    }
    EXPECT_GT(test_support::timeWaitCount(port), 0u);
    stop();
    EXPECT_NO_THROW(listener->StartServer(std::to_string(port)));
    EXPECT_EQ(askOne(kGet).status, 200);
}

TEST_F(ListenerTest, TwoHundredConnectionsYetToAskHoldNoThreadAndStopClosesThemAll) {
    const std::size_t threadsBefore = test_support::processThreadCount();
    start();
    const std::size_t threadsIdle = test_support::processThreadCount();
    EXPECT_EQ(threadsIdle, threadsBefore + listener->threadCount());
    // Waits until the listener has taken every connection so far, so that
    // the burst never outgrows its listen queue.
    auto waitForConnections = [&](std::size_t count) {
        eventually([&] { return listener->connectionCount() >= count; }, 1s);
        return listener->connectionCount();
    };
    std::vector<int> idle;
    std::vector<int> midHandshake;
    const std::string hello = test_support::clientHello(0x0303, {0xC02F});
    for (std::size_t i = 0; i < 100; ++i) {
        idle.push_back(test_support::connectTcp(i % 2 ? "::1" : "127.0.0.1", port));
        const int partial = test_support::connectTcp("127.0.0.1", port);
        ::send(partial, hello.data(), hello.size() / 2, MSG_NOSIGNAL);
        midHandshake.push_back(partial);
        if (i % 4 == 3) {
            waitForConnections(2 * (i + 1));
        }
    }
    std::vector<std::unique_ptr<TlsClient>> waitingToAsk;
    for (int i = 0; i < 5; ++i) {
        waitingToAsk.push_back(std::make_unique<TlsClient>(port));
        ASSERT_TRUE(waitingToAsk.back()->handshake());
    }
    ASSERT_EQ(waitForConnections(205), 205u);
    // Connections in their handshake or yet to ask hold no thread: the I/O
    // threads wait for all of them, and the worker pool has nothing to do.
    EXPECT_EQ(test_support::processThreadCount(), threadsIdle);

    stop();
    EXPECT_EQ(listener->threadCount(), 0u);
    EXPECT_EQ(test_support::processThreadCount(), threadsBefore);
    for (const int socket : idle) {
        EXPECT_TRUE(test_support::closedByPeer(socket));
        ::close(socket);
    }
    for (const int socket : midHandshake) {
        EXPECT_TRUE(test_support::closedByPeer(socket));
        ::close(socket);
    }
    for (auto& client : waitingToAsk) {
        EXPECT_TRUE(client->serverCloses());
    }
}

TEST_F(ListenerTest, RequestsOneAfterAnotherNeedOneWorker) {
    start();
    const std::size_t idle = listener->threadCount();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(askOne(kGet).status, 200);
    }
    // One worker serves them all (the client sees its answer a moment
    // before that worker is free again, so allow for one more).
    EXPECT_LE(listener->threadCount(), idle + 2);
}

// An answer the web module makes at once is made on the connection's own
// I/O thread: with an idle instance there, no worker starts for it.
TEST_F(ListenerTest, AnswersMadeAtOnceNeedNoWorker) {
    WebRequest first;
    WebResponse firstResponse([](const WebResponse&) {});
    ASSERT_TRUE(handler.handleRequest(first, firstResponse));  // the idle instance
    start();
    const std::size_t ioThreads = listener->threadCount();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(askOne("GET /at-once HTTP/1.1\r\nHost: bascula\r\n\r\n").status, 200);
    }
    EXPECT_EQ(lastSeen().path, "/at-once");
    EXPECT_EQ(listener->threadCount(), ioThreads);
    // Any other request is the worker pool's.
    EXPECT_EQ(askOne(kGet).status, 200);
    EXPECT_EQ(listener->threadCount(), ioThreads + 1);
}

// --- Connections ----------------------------------------------------------

TEST_F(ListenerTest, PlainHttpGetsNoHttpAnswer) {
    start();
    const int socket = test_support::connectTcp("127.0.0.1", port);
    const std::string request(kGet);
    ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string reply = test_support::readUntilClosed(socket);
    ::close(socket);
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos);
    EXPECT_EQ(seenCount(), 0u);
}

TEST_F(ListenerTest, EachConnectionCarriesExactlyOneRequest) {
    start();
    const std::string two = std::string(kGet) + "GET /second HTTP/1.1\r\nHost: bascula\r\n\r\n";
    const auto answers = ask(two);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(seenCount(), 1u);
    EXPECT_EQ(lastSeen().path, "/");
    const HttpAnswer& answer = answers.front();
    EXPECT_EQ(answer.headers.value("Connection"), "close");
    EXPECT_FALSE(answer.headers.value("Date").empty());
    EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_FALSE(answer.headers.contains("Server"));
}

TEST_F(ListenerTest, RemoteAddressTextsForIpv4AndIpv6) {
    start();
    for (const auto& [address, text] :
         {std::pair{"127.0.0.1", "127.0.0.1"}, std::pair{"::1", "0:0:0:0:0:0:0:1"}}) {
        TlsClientOptions options;
        options.address = address;
        EXPECT_EQ(askOne(kGet, options).status, 200);
        EXPECT_EQ(lastSeen().remoteAddress, text);
    }
}

TEST_F(ListenerTest, ASilentClientIsDroppedAtTheHandshakeDeadline) {
    ConnectionDeadlines deadlines;
    deadlines.handshake = 200ms;
    start(deadlines);
    const int silent = test_support::connectTcp("127.0.0.1", port);
    EXPECT_TRUE(test_support::closedByPeer(silent));
    ::close(silent);
    EXPECT_EQ(seenCount(), 0u);
}

TEST_F(ListenerTest, AClientThatStopsMidRequestIsDroppedAtTheRequestDeadline) {
    ConnectionDeadlines deadlines;
    deadlines.request = 200ms;
    start(deadlines);
    for (const std::string_view partial :
         {std::string_view(), std::string_view("GET / HTTP/1.1\r\nHost: x\r\n"),
          std::string_view("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")}) {
        TlsClient client(port);
        ASSERT_TRUE(client.handshake());
        if (!partial.empty()) {
            client.write(partial);
        }
        const std::string reply = client.readToEnd();
        EXPECT_FALSE(client.readTimedOut()) << partial;
        EXPECT_EQ(reply, "") << partial;
    }
    EXPECT_EQ(seenCount(), 0u);
}

// Requests beyond the 32 that the web module serves at once wait their turn
// in the queue; one that finds every instance still busy when its wait ends
// gets the pool's 500.
TEST_F(ListenerTest, RequestsBeyondTheBusyPoolWaitTheirTurnUntilTheDispatchDeadline) {
    ConnectionDeadlines deadlines;
    deadlines.dispatch = 300ms;
    start(deadlines);
    auto holdThirtyTwo = [&](std::vector<std::thread>& clients, std::vector<int>& statuses) {
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            clients.emplace_back([&, i] {
                const auto answers = ask("GET /hold HTTP/1.1\r\nHost: bascula\r\n\r\n");
                statuses[i] = answers.size() == 1 ? answers[0].status : -1;
            });
        }
    };
    std::vector<std::thread> clients;
    std::vector<int> statuses(32, 0);
    holdThirtyTwo(clients, statuses);
    waitForHeldRequests(32);
    const HttpAnswer refused = askOne(kGet);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body,
              "Maximum number of concurrent connections exceeded.  Please try again later");
    EXPECT_EQ(refused.headers.value("Content-Type"), "text/html; charset=ISO-8859-1");

    // Released within the wait: those that queued behind are served.
    std::vector<int> queued(8, 0);
    std::vector<std::thread> later;
    for (std::size_t i = 0; i < queued.size(); ++i) {
        later.emplace_back([&, i] {
            const auto answers = ask(kGet);
            queued[i] = answers.size() == 1 ? answers[0].status : -1;
        });
    }
    std::this_thread::sleep_for(100ms);
    releaseHeldRequests();
    for (auto& client : clients) {
        client.join();
    }
    for (auto& client : later) {
        client.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(32, 200));
    EXPECT_EQ(queued, std::vector<int>(8, 200));
    EXPECT_EQ(askOne(kGet).status, 200);
}

TEST(ConnectionLimits, FollowTheOpenFileLimitWithinSaneBounds) {
    struct Case {
        std::size_t openFiles;
        ConnectionLimits expected;
    };
    const Case cases[] = {
        {300, {118, 29}},         {1024, {480, 120}}, {20000, {4096, 1024}},
        {1u << 20, {4096, 1024}}, {64, {1, 1}},       {10, {1, 1}},
    };
    for (const Case& c : cases) {
        const ConnectionLimits limits = connectionLimitsFor(c.openFiles);
        EXPECT_EQ(limits.total, c.expected.total) << c.openFiles;
        EXPECT_EQ(limits.perAddress, c.expected.perAddress) << c.openFiles;
    }
}

TlsClientOptions from(const std::string& address) {
    TlsClientOptions options;
    options.from = address;
    return options;
}

std::string postOf(const std::string& path, std::size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + std::string(length, 'b');
}

// Request bodies in flight share one budget, of which an address holds a
// quarter: a body that does not fit in what is left of either is refused
// with 503 on its header, before it is read, and one that fits is served;
// what a request held is given back once the web module is done with it.
TEST_F(ListenerTest, BodiesBeyondTheBudgetGet503BeforeTheyAreRead) {
    ConnectionLimits limits{4096, 1024};
    limits.bodyBudget = 4000;  // 1000 an address
    start({}, limits);
    TlsClient beyond(port);
    ASSERT_TRUE(beyond.handshake());
    beyond.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n");
    const auto refused = parseAnswers(beyond.readToEnd());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].headers.value("Retry-After"), "5");

    std::vector<int> heldStatuses(4, 0);
    std::vector<std::thread> holders;
    for (std::size_t i = 0; i < heldStatuses.size(); ++i) {
        holders.emplace_back([&, i] {
            heldStatuses[i] =
                askOne(postOf("/hold", 900), from("127.0.0." + std::to_string(i + 2))).status;
        });
    }
    waitForHeldRequests(4);
    EXPECT_EQ(askOne(postOf("/", 300), from("127.0.0.2")).status, 503);  // its quarter
    EXPECT_EQ(askOne(postOf("/", 600), from("127.0.0.6")).status, 503);  // the whole
    EXPECT_EQ(askOne(postOf("/", 300), from("127.0.0.6")).status, 200);
    // A chunked body takes its share chunk by chunk.
    EXPECT_EQ(askOne("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "1f4\r\n" +
                         std::string(500, 'c') + "\r\n0\r\n\r\n",
                     from("127.0.0.6"))
                  .status,
              503);
    EXPECT_EQ(seenCount(), 5u);
    releaseHeldRequests();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_EQ(heldStatuses, std::vector<int>(4, 200));
    // The held bodies' shares come back once the web module has let go of
    // their requests, which may be a moment after their answers went out.
    EXPECT_TRUE(eventually([&] { return listener->bodyBytesHeld() == 0; }));
    EXPECT_EQ(askOne(postOf("/", 900), from("127.0.0.2")).status, 200);
}

// Clients that announce their bodies and send nothing: from one address
// they hold a quarter of the budget at most, so another address's POST is
// served meanwhile; and each gives its share back once its body has paused
// too long.
TEST_F(ListenerTest, BodiesAnnouncedAndNeverSentHoldNoMoreThanAQuarterAndNotForLong) {
    ConnectionDeadlines deadlines;
    deadlines.bodyPause = 1s;
    start(deadlines);
    std::vector<std::unique_ptr<TlsClient>> announcers;
    for (int i = 0; i < 4; ++i) {
        announcers.push_back(std::make_unique<TlsClient>(port, from("127.0.0.2")));
        ASSERT_TRUE(announcers.back()->handshake());
        announcers.back()->write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n");
    }
    // The first one the listener reads holds its address's whole quarter.
    ASSERT_TRUE(eventually([&] { return listener->bodyBytesHeld() == 16u * 1024 * 1024; }));
    EXPECT_EQ(askOne(postOf("/", 2), from("127.0.0.3")).status, 200);
    // The others are refused; the one that held its share, and sent
    // nothing more, is closed unanswered.
    int refused = 0;
    int closedUnanswered = 0;
    for (auto& announcer : announcers) {
        const std::string reply = announcer->readToEnd();
        EXPECT_FALSE(announcer->readTimedOut());
        const auto answers = parseAnswers(reply);
        refused += answers.size() == 1 && answers[0].status == 503;
        closedUnanswered += reply.empty();
    }
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(closedUnanswered, 1);
    EXPECT_TRUE(eventually([&] { return listener->bodyBytesHeld() == 0; }));
    EXPECT_EQ(seenCount(), 1u);
}

// A client that goes on sending a body we refused still reads our answer:
// we read and drop the rest until it closes instead of closing on it, which
// would answer its bytes with a reset.
TEST_F(ListenerTest, AClientUploadingPastTheBudgetReadsThe503NotAReset) {
    // A reset must fail the test, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ConnectionLimits limits{4096, 1024};
    limits.bodyBudget = 1024 * 1024;
    start({}, limits);
    const std::string body(16 * 1024 * 1024, 'u');
    for (int attempt = 0; attempt < 3; ++attempt) {
        TlsClient client(port);
        ASSERT_TRUE(client.handshake());
        client.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(client.error(), "") << attempt;
        const auto answers = parseAnswers(client.readToEnd());
        ASSERT_EQ(answers.size(), 1u) << attempt;
        EXPECT_EQ(answers[0].status, 503);
        EXPECT_EQ(answers[0].headers.value("Retry-After"), "5");
    }

    const TempDir files;
    const auto upload = files / "upload";
    {
        std::ofstream out(upload, std::ios::binary);
        out << body;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Without "Expect", curl sends the body at once instead of waiting
        // for a go-ahead.
        test_support::ChildProcess curl(
            "/usr/bin/curl",
            {"-sSk", "--http1.1", "-H", "Expect:", "--data-binary", "@" + upload.string(), "-D",
             "-", "-o", "/dev/null", "https://127.0.0.1:" + std::to_string(port) + "/"});
        EXPECT_EQ(curl.waitFor(30s), 0) << curl.standardError();
        const std::string head = curl.standardOutput();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
        EXPECT_NE(head.find("Retry-After: 5"), std::string::npos) << head;
    }
    EXPECT_EQ(seenCount(), 0u);
}

// Out of descriptors, accepting pauses and takes up again: it neither spins
// on the ready listening socket nor stops for good.
TEST_F(ListenerTest, OutOfDescriptorsAcceptingPausesWithoutSpinningAndResumes) {
    start();
    ASSERT_EQ(askOne(kGet).status, 200);
    ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
    // The clients' sockets are made first: once the limit is down to what is
    // open, only the listener's accepts lack a descriptor.
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(::dup(0));
    ::close(static_cast<int>(lowered.rlim_cur));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const int client : clients) {
        ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    auto cpuTime = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto cpuBefore = cpuTime();
    std::this_thread::sleep_for(1s);
    const auto spent = cpuTime() - cpuBefore;
    const std::size_t acceptedMeanwhile = listener->connectionCount();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(acceptedMeanwhile, 0u);
    // A thread that kept trying would have used the better part of a core.
    EXPECT_LT(spent, 100ms);
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == clients.size(); }));
    EXPECT_EQ(askOne(kGet).status, 200);
    for (const int client : clients) {
        ::close(client);
    }
}

TEST_F(ListenerTest, AtTheLimitNewConnectionsWaitAndOneAddressCannotTakeEverySlot) {
    start({}, ConnectionLimits{4, 2});
    std::vector<int> idle;
    auto connectFrom = [&](const char* from) {
        return test_support::connectTcp("127.0.0.1", port, 20s, from);
    };
    idle.push_back(connectFrom("127.0.0.1"));
    idle.push_back(connectFrom("127.0.0.1"));
    ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 2; }));
    // One more from the same address is beyond its share: closed at once.
    const int third = connectFrom("127.0.0.1");
    EXPECT_TRUE(test_support::closedByPeer(third));
    ::close(third);

    idle.push_back(connectFrom("127.0.0.2"));
    idle.push_back(connectFrom("127.0.0.2"));
    ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 4; }));
    // Every slot is taken: a new client waits in the listen queue, and is
    // served once a slot is free.
    int status = 0;
    std::thread waiting([&] {
        TlsClientOptions options;
        options.from = "127.0.0.3";
        const auto answers = ask(kGet, options);
        status = answers.size() == 1 ? answers[0].status : -1;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seenCount(), 0u);
    EXPECT_EQ(listener->connectionCount(), 4u);
    ::close(idle[0]);
    waiting.join();
    EXPECT_EQ(status, 200);
    for (std::size_t i = 1; i < idle.size(); ++i) {
        ::close(idle[i]);
    }
}

// Clients that come at once, five times the total, while every I/O thread
// accepts: together the threads never hold more than the total, and the
// clients left in the listen queue are taken as places come free (here at
// the handshake deadline), though no new client comes to wake anyone.
TEST_F(ListenerTest, ABurstBeyondTheTotalNeverGoesPastItAndTheQueueDrains) {
    constexpr std::size_t kTotal = 8;
    ConnectionDeadlines deadlines;
    deadlines.handshake = 300ms;
    start(deadlines, ConnectionLimits{kTotal, 64});
    std::atomic<bool> watching{true};
    std::size_t most = 0;
    std::thread watcher([&] {
        while (watching) {
            most = std::max(most, listener->connectionCount());
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<int> clients;
    for (std::size_t i = 0; i < 5 * kTotal; ++i) {
        clients.push_back(test_support::connectTcp("127.0.0.1", port));
    }
    for (const int client : clients) {
        EXPECT_TRUE(test_support::closedByPeer(client));
        ::close(client);
    }
    watching = false;
    watcher.join();
    EXPECT_EQ(most, kTotal);
    EXPECT_EQ(seenCount(), 0u);
}

// A body larger than the socket buffers on both sides can hold, so that a
// client that does not read keeps the answer from being written.
std::string largeBody() {
    return std::string(6 * 1024 * 1024, 'x');
}

// A job the dispatch deadline refuses leaves the queue at once, with the
// body it held: the budget has it back before any worker is free.
TEST_F(ListenerTest, ARequestRefusedAtTheDispatchDeadlineGivesItsBodyBackAtOnce) {
    ConnectionDeadlines deadlines;
    deadlines.dispatch = 200ms;
    start(deadlines);
    std::vector<std::thread> holders;
    for (int i = 0; i < 32; ++i) {
        holders.emplace_back([&, i] {
            askOne("GET /hold HTTP/1.1\r\nHost: bascula\r\n\r\n",
                   from("127.0.0." + std::to_string(2 + i % 8)));
        });
    }
    waitForHeldRequests(32);
    const HttpAnswer refused = askOne(postOf("/", 5000));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, WebRequestHandler::kPoolExhausted);
    EXPECT_EQ(listener->bodyBytesHeld(), 0u);
    releaseHeldRequests();
    for (auto& holder : holders) {
        holder.join();
    }
    EXPECT_EQ(seenCount(), 32u);
}

// A handler that hangs: its client is answered once the request deadline
// has passed beyond the dispatch one, and Stop ends within its bound,
// leaving the hung worker to end on its own.
TEST_F(ListenerTest, AHandlerThatHangsIsAnsweredAtTheDeadlineAndStopStaysBounded) {
    ConnectionDeadlines deadlines;
    deadlines.dispatch = 100ms;
    deadlines.request = 300ms;
    start(deadlines);
    const auto elapsed = elapsedDuring([&] {
        const HttpAnswer late = askOne("GET /hold HTTP/1.1\r\nHost: bascula\r\n\r\n");
        EXPECT_EQ(late.status, 503);
        EXPECT_EQ(late.headers.value("Retry-After"), "5");
        EXPECT_EQ(late.body, "{\"error\":\"The request was not answered in time\"}");
    });
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
    // A second one is still in the web module when Stop comes.
    std::thread second([&] { ask("GET /hold HTTP/1.1\r\nHost: bascula\r\n\r\n"); });
    waitForHeldRequests(2);
    EXPECT_LT(elapsedDuring([&] { stop(); }), 5s);
    EXPECT_EQ(listener->threadCount(), 0u);
    second.join();
    // The listener serves again on the same port while the hung ones hang.
    listener->StartServer(std::to_string(port));
    EXPECT_EQ(askOne(kGet).status, 200);
    releaseHeldRequests();
    EXPECT_TRUE(eventually([&] { return handler.instancesInUse() == 0; }));
}

// An answer made at once borrows an idle instance for a moment; a worker
// that finds the 32 busy meanwhile waits for it as a queued request would,
// rather than answering 500 before the dispatch deadline.
TEST_F(ListenerTest, AnswersMadeAtOnceNeverCostAWorkerItsInstance) {
    std::mutex gateLock;
    std::condition_variable gateChanged;
    int parked = 0;
    bool open = false;
    std::atomic<bool> atOnceInside = false;
    behaviour = [&](WebRequest& request, WebResponse& response) {
        if (request.path == "/park") {
            std::unique_lock guard(gateLock);
            ++parked;
            gateChanged.notify_all();
            gateChanged.wait(guard, [&] { return open; });
        } else if (request.path == "/at-once") {
            atOnceInside = true;
            std::this_thread::sleep_for(300ms);
        }
        response.body = "hola";
        return true;
    };
    ConnectionDeadlines deadlines;
    deadlines.dispatch = 2s;
    start(deadlines);
    auto park = [&](int count) {
        std::vector<std::thread> clients;
        for (int i = 0; i < count; ++i) {
            clients.emplace_back([&, i] {
                askOne("GET /park HTTP/1.1\r\nHost: x\r\n\r\n",
                       from("127.0.0." + std::to_string(2 + i % 8)));
            });
        }
        std::unique_lock guard(gateLock);
        gateChanged.wait(guard, [&] { return parked == count; });
        return clients;
    };
    auto unpark = [&](std::vector<std::thread>& clients) {
        {
            std::lock_guard guard(gateLock);
            open = true;
        }
        gateChanged.notify_all();
        for (auto& client : clients) {
            client.join();
        }
        std::lock_guard guard(gateLock);
        open = false;
        parked = 0;
    };
    // 32 instances made, then 31 of them busy: one is idle.
    auto all = park(32);
    unpark(all);
    ASSERT_TRUE(eventually([&] { return handler.instancesInUse() == 0; }));
    auto busy = park(31);
    std::thread atOnce(
        [&] { EXPECT_EQ(askOne("GET /at-once HTTP/1.1\r\nHost: x\r\n\r\n").status, 200); });
    ASSERT_TRUE(eventually([&] { return atOnceInside.load(); }));
    EXPECT_EQ(handler.instancesInUse(), 32u);
    const HttpAnswer pooled = askOne(kGet);
    EXPECT_EQ(pooled.status, 200) << pooled.body;
    atOnce.join();
    unpark(busy);
}

// Stop gives an answer that is being written the grace that one made a
// moment later gets: a client reading it steadily gets all of it.
TEST_F(ListenerTest, StopLetsAnAnswerBeingWrittenGoOutWithinTheGrace) {
    const std::string big = largeBody();
    behaviour = [&big](WebRequest&, WebResponse& response) {
        response.body = big;
        return true;
    };
    start();
    TlsClientOptions slowReader;
    slowReader.receiveBuffer = 4096;
    TlsClient client(port, slowReader);
    ASSERT_TRUE(client.handshake());
    client.write(kGet);
    ASSERT_TRUE(eventually([&] { return seenCount() == 1; }));
    std::this_thread::sleep_for(100ms);  // the answer is under way, and stuck
    std::thread stopping([&] { stop(); });
    std::this_thread::sleep_for(100ms);
    const auto answers = parseAnswers(client.readToEnd());
    stopping.join();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body.size(), big.size());
}

TEST_F(ListenerTest, ClientsThatStopReadingHoldNeitherThePoolNorOthersNorStop) {
    // The body lives in the behaviour, which the fixture keeps until the
    // listener has stopped, even when an assertion ends the test early.
    behaviour = [big = largeBody()](WebRequest& request, WebResponse& response) {
        response.body = request.path == "/big" ? big : "hola";
        return true;
    };
    start();
    TlsClientOptions slowReader;
    slowReader.receiveBuffer = 4096;
    std::vector<std::unique_ptr<TlsClient>> slow;
    for (int i = 0; i < 33; ++i) {
        slow.push_back(std::make_unique<TlsClient>(port, slowReader));
        ASSERT_TRUE(slow.back()->handshake());
        slow.back()->write("GET /big HTTP/1.1\r\nHost: bascula\r\n\r\n");
    }
    // All 33 answers are built and stuck on the way out, and the pool has
    // every instance back.
    ASSERT_TRUE(eventually([&] { return seenCount() == 33; }));
    ASSERT_TRUE(eventually([&] { return handler.instancesInUse() == 0; }));
    EXPECT_EQ(listener->connectionCount(), 33u);
    for (int i = 0; i < 3; ++i) {
        const HttpAnswer answer = askOne(kGet);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "hola");
    }
    // Theirs end (the client may see its answer before the server is done
    // closing); the slow ones are still there.
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 33; }));

    // Well within the write deadline of 30 seconds: Stop ends the writes.
    EXPECT_LT(elapsedDuring([&] { stop(); }), 10s);
    EXPECT_EQ(listener->threadCount(), 0u);
}

TEST_F(ListenerTest, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
    const std::string big = largeBody();
    behaviour = [big](WebRequest&, WebResponse& response) {
        response.body = big;
        return true;
    };
    ConnectionDeadlines deadlines;
    deadlines.write = 300ms;
    start(deadlines);
    TlsClientOptions slowReader;
    slowReader.receiveBuffer = 4096;
    TlsClient client(port, slowReader);
    ASSERT_TRUE(client.handshake());
    client.write(kGet);
    ASSERT_TRUE(eventually([&] { return seenCount() == 1; }));
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
    // What was on its way before the deadline arrives; the rest never does.
    const std::string received = client.readToEnd();
    EXPECT_FALSE(client.readTimedOut());
    EXPECT_LT(received.size(), big.size());
}

TEST_F(ListenerTest, ClientsThatNeverCloseHoldNoThreadAndAreClosedAtTheClosingDeadline) {
    ConnectionDeadlines deadlines;
    deadlines.closing = 5s;
    start(deadlines);
    // One after another, each reads the answer and our closing notice and
    // answers neither.
    std::vector<std::unique_ptr<TlsClient>> lingering;
    for (int i = 0; i < 5; ++i) {
        lingering.push_back(std::make_unique<TlsClient>(port));
        TlsClient& client = *lingering.back();
        ASSERT_TRUE(client.handshake()) << client.error();
        client.write(kGet);
        EXPECT_NE(client.readToEnd().find(" 200 "), std::string::npos);
        EXPECT_FALSE(client.readTimedOut());
    }
    // Their connections still count, but they hold no thread: no more
    // workers than one request after another needs.
    EXPECT_EQ(listener->connectionCount(), 5u);
    EXPECT_LE(listener->threadCount(), std::max(1u, std::thread::hardware_concurrency()) + 2);
    for (auto& client : lingering) {
        EXPECT_TRUE(client->serverCloses());
    }
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
}

TEST_F(ListenerTest, StopClosesConnectionsWaitingForTheirClientToClose) {
    ConnectionDeadlines deadlines;
    deadlines.closing = 60s;
    start(deadlines);
    TlsClient lingering(port);
    ASSERT_TRUE(lingering.handshake()) << lingering.error();
    lingering.write(kGet);
    EXPECT_NE(lingering.readToEnd().find(" 200 "), std::string::npos);
    EXPECT_EQ(listener->connectionCount(), 1u);
    EXPECT_LT(elapsedDuring([&] { stop(); }), 10s);
    EXPECT_TRUE(lingering.serverCloses());
}

// --- TLS ------------------------------------------------------------------

TEST_F(ListenerTest, RefusesOldVersionsAndWeakSuitesThatAClientOffers) {
    start();
    struct Case {
        const char* offer;
        std::uint16_t version;
        std::vector<std::uint16_t> suites;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.2 ECDHE-RSA-AES128-GCM (control)", 0x0303, {0xC02F}, true},
        {"TLS 1.2 ECDHE-RSA-CHACHA20-POLY1305 (control)", 0x0303, {0xCCA8}, true},
        {"TLS 1.0", 0x0301, {0xC013, 0xC014, 0x002F}, false},
        {"TLS 1.1", 0x0302, {0xC013, 0xC014, 0x002F}, false},
        {"CBC", 0x0303, {0xC013, 0xC014, 0xC027, 0xC028}, false},
        {"RC4", 0x0303, {0xC011, 0x0005, 0x0004}, false},
        {"static RSA", 0x0303, {0x009C, 0x009D, 0x003C, 0x002F}, false},
        {"3DES", 0x0303, {0xC012, 0x000A}, false},
    };
    for (const auto& c : cases) {
        const int socket = test_support::connectTcp("127.0.0.1", port);
        const std::string hello = test_support::clientHello(c.version, c.suites);
        ::send(socket, hello.data(), hello.size(), MSG_NOSIGNAL);
        char first = 0;
        ASSERT_EQ(::recv(socket, &first, 1, 0), 1) << c.offer;
        ::close(socket);
        // 0x16 starts a handshake record (the server's hello), 0x15 an alert.
        EXPECT_EQ(first, c.accepted ? 0x16 : 0x15) << c.offer;
    }
}

TEST_F(ListenerTest, ALibraryClientLimitedToTls10Or11IsRefusedByTheServer) {
    start();
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        TlsClientOptions options;
        options.minVersion = version;
        options.maxVersion = version;
        options.cipherList = "DEFAULT:@SECLEVEL=0";
        TlsClient client(port, options);
        EXPECT_FALSE(client.handshake());
        // The refusal is the server's alert, not our client giving up.
        EXPECT_NE(client.error().find("alert"), std::string::npos) << client.error();
    }
}

TEST_F(ListenerTest, ServesTls12And13AndResumesSessions) {
    start();
    struct Case {
        int version;
        const char* expectedProtocol;
    };
    for (const auto& c : {Case{TLS1_2_VERSION, "TLSv1.2"}, Case{TLS1_3_VERSION, "TLSv1.3"}}) {
        TlsClientOptions options;
        options.minVersion = c.version;
        options.maxVersion = c.version;
        TlsClient first(port, options);
        ASSERT_TRUE(first.handshake()) << first.error();
        EXPECT_EQ(first.protocol(), c.expectedProtocol);
        EXPECT_FALSE(first.sessionReused());
        first.write(kGet);
        EXPECT_EQ(parseAnswers(first.readToEnd()).size(), 1u);
        const test_support::SessionPtr saved = first.session();
        ASSERT_NE(saved, nullptr);

        options.session = saved.get();
        TlsClient second(port, options);
        ASSERT_TRUE(second.handshake()) << second.error();
        EXPECT_TRUE(second.sessionReused()) << c.expectedProtocol;
        second.write(kGet);
        EXPECT_EQ(parseAnswers(second.readToEnd()).size(), 1u);
    }
}

TEST_F(ListenerTest, OurOrderPicksAes128UnlessTheClientPutsChaChaFirst) {
    start();
    struct Case {
        int version;
        const char* offer;
        const char* expected;
    };
    for (const auto& c : {
             Case{TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
                  "TLS_AES_128_GCM_SHA256"},
             Case{TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
                  "TLS_CHACHA20_POLY1305_SHA256"},
             Case{TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
                  "ECDHE-RSA-AES128-GCM-SHA256"},
         }) {
        TlsClientOptions options;
        options.minVersion = c.version;
        options.maxVersion = c.version;
        (c.version == TLS1_3_VERSION ? options.cipherSuites : options.cipherList) = c.offer;
        TlsClient client(port, options);
        ASSERT_TRUE(client.handshake()) << client.error();
        EXPECT_EQ(client.cipher(), c.expected) << c.offer;
    }
}

// --- Reading the request --------------------------------------------------

TEST_F(ListenerTest, Http11WithoutHostGets400AndHttp10UsesTheLocalPort) {
    start();
    EXPECT_EQ(askOne("GET / HTTP/1.1\r\n\r\n").status, 400);
    EXPECT_EQ(seenCount(), 0u);

    EXPECT_EQ(askOne("GET /viejo HTTP/1.0\r\n\r\n").status, 200);
    const WebRequest request = lastSeen();
    EXPECT_EQ(request.protocolVersion, "HTTP/1.0");
    EXPECT_EQ(request.host, "");
    EXPECT_EQ(request.serverPort, port);
}

// A GET whose header holds `lines` lines, Host included.
std::string requestWithHeaderLines(int lines) {
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < lines; ++i) {
        request += "X-" + std::to_string(i) + ": v\r\n";
    }
    return request + "\r\n";
}

TEST_F(ListenerTest, MalformedRequestsAreClosedWithoutAnAnswer) {
    start();
    const std::string tooManyLines = requestWithHeaderLines(1025);
    const std::string unsupportedScheme =
        "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Digest abc\r\n\r\n";
    for (const std::string& request :
         {std::string("GET\r\nHost: x\r\n\r\n"), std::string("HOLA\r\n\r\n"), tooManyLines,
          unsupportedScheme}) {
        EXPECT_EQ(requestOverTls(port, request), "") << request.substr(0, 40);
    }
    EXPECT_EQ(seenCount(), 0u);
}

TEST_F(ListenerTest, ExactlyTheHeaderLineLimitIsServed) {
    start();
    const std::string request = requestWithHeaderLines(1024);
    EXPECT_EQ(askOne(request).status, 200);
    EXPECT_EQ(lastSeen().headers.size(), 1024u);
}

TEST_F(ListenerTest, FramingsUsedForSmugglingGet400) {
    start();
    const char* requests[] = {
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled "
        "HTTP/1.1\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
        "chunked\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
        "5\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    };
    for (const char* request : requests) {
        EXPECT_EQ(askOne(request).status, 400) << request;
    }
    EXPECT_EQ(seenCount(), 0u);
}

TEST_F(ListenerTest, ReadsBodiesByLengthOrChunksAndDecodesForms) {
    start();
    EXPECT_EQ(
        askOne("POST /a HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
               "; charset=UTF-8\r\nContent-Length: 13\r\n\r\npeso=1%2C5&u=")
            .status,
        200);
    WebRequest form = lastSeen();
    EXPECT_EQ(form.body, "peso=1%2C5&u=");
    EXPECT_EQ(form.contentFields.value("peso"), "1,5");
    EXPECT_TRUE(form.contentFields.contains("u"));

    EXPECT_EQ(askOne("PUT /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n")
                  .status,
              200);
    WebRequest chunked = lastSeen();
    EXPECT_EQ(chunked.body, "{\"a\":1}");
    EXPECT_TRUE(chunked.contentFields.empty());
}

TEST_F(ListenerTest, ExpectContinueGetsTheInterimAnswerOnlyBeforeTheBody) {
    start();
    {
        TlsClient client(port);
        ASSERT_TRUE(client.handshake());
        client.write(
            "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
        const std::string interim = client.readSome();
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
        client.write("peso");
        const auto answers = parseAnswers(interim + client.readToEnd());
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, 100);
        EXPECT_EQ(answers[1].status, 200);
        EXPECT_EQ(lastSeen().body, "peso");
    }
    const auto together =
        ask("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ntara");
    ASSERT_EQ(together.size(), 1u);
    EXPECT_EQ(together[0].status, 200);
    EXPECT_EQ(lastSeen().body, "tara");

    const std::size_t before = seenCount();
    EXPECT_EQ(
        askOne("POST / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\nContent-Length: 4\r\n\r\nabcd")
            .status,
        417);
    EXPECT_EQ(seenCount(), before);
}

TEST_F(ListenerTest, TheRequestViewCarriesWhatTheWebModuleAndRestLayerRead) {
    start();
    TlsClientOptions options;
    options.address = "::1";
    EXPECT_EQ(askOne("post /datasnap/rest/%54Server/M%C3%A9todo/?sid=a%2Fb&x=1+2 HTTP/1.1\r\n"
                     "Host: bascula.local:8443\r\n"
                     "X-HTTP-Method: put\r\n"
                     "Authorization: Basic b3BlcmFkb3I6c2VjcmV0bzox\r\n"
                     "Pragma: dssession=1.2.3\r\n"
                     "Content-Length: 2\r\n\r\n{}",
                     options)
                  .status,
              200);
    const WebRequest request = lastSeen();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.rawTarget, "/datasnap/rest/%54Server/M%C3%A9todo/?sid=a%2Fb&x=1+2");
    EXPECT_EQ(request.path, "/datasnap/rest/TServer/M\xC3\xA9todo/");
    EXPECT_EQ(request.query, "sid=a%2Fb&x=1+2");
    EXPECT_EQ(request.queryFields.value("sid"), "a/b");
    EXPECT_EQ(request.queryFields.value("x"), "1 2");
    EXPECT_EQ(request.host, "bascula.local");
    EXPECT_EQ(request.serverPort, 8443);
    EXPECT_EQ(request.remoteAddress, "0:0:0:0:0:0:0:1");
    EXPECT_EQ(request.protocolVersion, "HTTP/1.1");
    EXPECT_EQ(request.header("pragma"), "dssession=1.2.3");
    EXPECT_TRUE(request.hasBasicCredentials);
    EXPECT_EQ(request.authUserName, "operador");
    EXPECT_EQ(request.authPassword, "secreto:1");
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.scriptName(), "");
}

// --- Writing the answer ---------------------------------------------------

TEST_F(ListenerTest, AnswersCarryWhatTheModuleSetAndTheListenerDefaults) {
    behaviour = [](WebRequest& request, WebResponse& response) {
        if (request.path == "/reason") {
            response.reason = "{\"result\":[true]}";
        } else if (request.path == "/typed") {
            response.contentType = "application/json";
            response.body = "{\"result\":[12.5]}";
        } else if (request.path == "/headers") {
            response.statusCode = 302;
            response.reason = "Moved Temporarily";
            response.customHeaders.add("Location", "/");
            response.customHeaders.add("Access-Control-Allow-Origin", "*");
            response.customHeaders.add("Connection", "keep-alive");
        } else if (request.path == "/unhandled") {
            response.body = "sin tipo";
            return false;
        } else if (request.path == "/throws") {
            throw Error("EInOutError", "Cannot open file \"x\". No such file or directory");
        } else if (request.path == "/sends-itself") {
            response.body = "first";
            response.send();
            response.body = "changed after sending";
        } else {
            response.body = "ñandú";
        }
        return true;
    };
    start();

    const HttpAnswer reason = askOne("GET /reason HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reason.status, 200);
    EXPECT_EQ(reason.reason, "{\"result\":[true]}");
    EXPECT_EQ(reason.headers.value("Content-Length"), "0");
    EXPECT_FALSE(reason.headers.contains("Content-Type"));

    const HttpAnswer typed = askOne("GET /typed HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(typed.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(typed.body, "{\"result\":[12.5]}");

    const HttpAnswer redirect = askOne("GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.reason, "Moved Temporarily");
    EXPECT_EQ(redirect.headers.value("Location"), "/");
    EXPECT_EQ(redirect.headers.value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(redirect.headers.value("Connection"), "close");

    const HttpAnswer handled = askOne(kGet);
    EXPECT_EQ(handled.reason, "OK");
    EXPECT_EQ(handled.headers.value("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(handled.body, "ñandú");

    const HttpAnswer unhandled = askOne("GET /unhandled HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(unhandled.status, 200);
    EXPECT_EQ(unhandled.headers.value("Content-Type"), "text/html; charset=ISO-8859-1");

    const HttpAnswer failed = askOne("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Cannot open file \"x\". No such file or directory");

    const HttpAnswer early = askOne("GET /sends-itself HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(early.body, "first");
}

TEST_F(ListenerTest, AnAnswerToHeadHasTheLengthButNoBody) {
    start();
    const std::string raw = requestOverTls(port, "HEAD /peso HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto answers = parseAnswers(raw, true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].headers.value("Content-Length"), "10");  // "hola /peso"
    EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace velmora
