// The reading with its context, the wait for a stable weight and the event
// stream, on the real executable with a pseudo-terminal scale.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/running_program.h"
#include "tests/web/tls_test_client.h"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kCondec = 0;
constexpr int kAnd = 1;
constexpr int kWeighTronix = 2;
constexpr int kOhaus = 3;

const std::string kDameLectura = "/datasnap/rest/TLecturaBascula/DameLectura";
const std::string kEspera = "/datasnap/rest/TLecturaBascula/EsperaPesoEstable/";
const std::string kEventos = "/eventos/lectura";

// An AND frame: status, mode, signed seven-digit weight, unit.
std::string andFrame(const std::string& status, const std::string& weight,
                     const std::string& mode = "GS") {
    return status + "," + mode + "," + weight + "kg\r\n";
}

// The program with a scale of `format`, the given staleness limit and
// subscriber bound.
class ScaleProgram : public RunningProgram {
  public:
    explicit ScaleProgram(int format, const std::string& staleMs = "",
                          const std::string& subscribers = "")
        : RunningProgram(optionsFor(format, staleMs, subscribers)) {}

    // The object a REST call answers, from its {"result":[object]} envelope.
    Json call(const std::string& target) const {
        const HttpAnswer answer = get(target);
        if (answer.status != 200) {
            return Json();
        }
        return Json::parse(answer.body, nullptr, false)["result"][0];
    }

    Json lectura() const { return call(kDameLectura); }

    // Sends a frame and waits until the service has counted it.
    Json readingAfter(const std::string& frame) {
        const auto before = lectura()["cuadros"].get<std::uint64_t>();
        scale().send(frame);
        Json now;
        const bool counted = eventually([&] {
            now = lectura();
            return now.is_object() && now["cuadros"].get<std::uint64_t>() > before;
        });
        EXPECT_TRUE(counted) << frame;
        return now;
    }

  private:
    static ProgramOptions optionsFor(int format, const std::string& staleMs,
                                     const std::string& subscribers) {
        ProgramOptions options{.settings = {{"Formato Bascula", std::to_string(format)}}};
        if (!staleMs.empty()) {
            options.settings["Vigencia Lectura"] = staleMs;
        }
        if (!subscribers.empty()) {
            options.settings["Suscriptores Lectura"] = subscribers;
        }
        return options;
    }
};

struct FrameCase {
    std::string frame;
    double bruto;
    std::string modo;
    std::string estado;
};

struct FormatCase {
    const char* name;
    int format;
    std::vector<FrameCase> frames;
};

TEST(ReadingContext, StatusAndModeOfEachFormatThatSendsThem) {
    const std::vector<FormatCase> table = {
        {"CONDEC",
         kCondec,
         {{"\x02   10345KG \r\n", 10345, "bruto", "estable"},
          {"\x02   10346KGM\r\n", 10346, "bruto", "en movimiento"},
          {"\x02   10347KNO\r\n", 10347, "neto", "sobrecarga"},
          {"\x02   10348KGU\r\n", 10348, "bruto", "bajo cero"},
          {"\x02   10349KGI\r\n", 10349, "bruto", "desconocido"}}},
        {"AND",
         kAnd,
         {{andFrame("ST", "+0000012"), 12, "bruto", "estable"},
          {andFrame("US", "+0000013"), 13, "bruto", "en movimiento"},
          {andFrame("OL", "+0000014", "NT"), 14, "neto", "sobrecarga"},
          {andFrame("ST", "-0000015"), -15, "bruto", "bajo cero"}}},
        {"OHAUS",
         kOhaus,
         {{"   10523 lb  G \r\n", 10523, "bruto", "estable"},
          {"   10524 lb  GM\r\n", 10524, "bruto", "en movimiento"},
          {"   10525 lb  NO\r\n", 10525, "neto", "sobrecarga"}}},
        // No status field: never reported stable, only below zero by its sign.
        {"WEIGH TRONIX",
         kWeighTronix,
         {{" G+045892 lb\r\n", 45892, "bruto", "desconocido"},
          {" N-045893 lb\r\n", -45893, "neto", "bajo cero"}}},
    };
    for (const auto& format : table) {
        SCOPED_TRACE(format.name);
        ScaleProgram program(format.format);
        const Json first = program.lectura();
        ASSERT_TRUE(first.is_object());
        EXPECT_EQ(first["cuadros"], 0);
        EXPECT_TRUE(first["edadMs"].is_null());
        EXPECT_EQ(first["vigente"], false);
        EXPECT_EQ(first["estado"], "desconocido");
        for (const auto& row : format.frames) {
            SCOPED_TRACE(row.frame);
            const Json got = program.readingAfter(row.frame);
            EXPECT_EQ(got["bruto"], row.bruto);
            EXPECT_EQ(got["neto"], row.bruto > 0 ? row.bruto : 0.0);
            EXPECT_EQ(got["modo"], row.modo);
            EXPECT_EQ(got["estado"], row.estado);
            EXPECT_EQ(got["enlaceAbierto"], true);
            EXPECT_EQ(got["vigente"], true);
        }
    }
}

// Format 7 on the real executable: the shipped SMA description, copied into
// the installation's formatos/ as the build and the package do.
TEST(ReadingContext, AShippedDescriptionReadsItsScaleAndPollsIt) {
    RunningProgram program(ProgramOptions{
        .settings = {{"Formato Bascula", "7"}, {"Formato Personalizado", "sma.json"}},
        .prepare = [](const std::filesystem::path& home) {
            std::filesystem::copy(
                std::filesystem::path(VELMORA_EXECUTABLE).parent_path() / "formatos",
                home / "formatos");
        }});
    const auto lectura = [&] {
        return Json::parse(program.get(kDameLectura).body, nullptr, false)["result"][0];
    };
    // The description's poll, LF W CR, on the timer's ticks.
    EXPECT_EQ(program.scale().receive(3, 5s), "\nW\r");

    program.scale().send("\n 1N       5.025kg \r");
    ASSERT_TRUE(eventually([&] { return lectura()["cuadros"] == 1; }));
    Json got = lectura();
    EXPECT_EQ(got["bruto"], 5.025);
    EXPECT_EQ(got["unidad"], "kg");
    EXPECT_EQ(got["modo"], "neto");
    EXPECT_EQ(got["estado"], "estable");
    EXPECT_EQ(got["enlaceAbierto"], true);

    // A frame the description does not read is no reading; the next one is.
    program.scale().send("\n?\r\nO1G       9.000kg \r");
    ASSERT_TRUE(eventually([&] { return lectura()["cuadros"] == 2; }));
    got = lectura();
    EXPECT_EQ(got["bruto"], 9);
    EXPECT_EQ(got["estado"], "sobrecarga");
    EXPECT_EQ(program.get(kDamePeso).body, "{\"result\":[9]}");
}

TEST(ReadingContext, DamePesoAndDameLecturaAgreeOnTheNetWeight) {
    ScaleProgram program(kAnd);
    program.readingAfter(andFrame("ST", "+0001250"));
    const Json lectura = program.lectura();
    const HttpAnswer peso = program.get(kDamePeso);
    EXPECT_EQ(peso.body, "{\"result\":[1250]}");
    EXPECT_EQ(lectura["neto"], 1250);
    EXPECT_EQ(lectura["tara"], 0);
    EXPECT_EQ(lectura["unidad"], "kg");
}

TEST(ReadingContext, TheClassIsInTheClientProxyAfterTServerMethods1) {
    ScaleProgram program(kAnd);
    const HttpAnswer proxy = program.get("/js/serverfunctions.js");
    ASSERT_EQ(proxy.status, 200);
    // Listed after the specified class, with all of its methods.
    const auto served = proxy.body.find("\"TServerMethods1\": [\"DamePeso\"");
    const auto ours = proxy.body.find(
        "\"TLecturaBascula\": [\"DameLectura\", \"EsperaPesoEstable\", "
        "\"RegistraPesada\", \"DameEstadoMqtt\", \"FijaTara\", \"QuitaTara\", \"PoneCero\", "
        "\"DameTramas\"]");
    ASSERT_NE(served, std::string::npos) << proxy.body;
    ASSERT_NE(ours, std::string::npos) << proxy.body;
    EXPECT_LT(served, ours);
    EXPECT_NE(proxy.body.find("function TLecturaBascula(connectionInfo)"), std::string::npos);
}

TEST(ReadingContext, AgeGrowsWhenFramesStopAndTheLinkShowsClosedWhenTheScaleGoes) {
    ScaleProgram program(kAnd, "400");
    const Json fresh = program.readingAfter(andFrame("ST", "+0000020"));
    EXPECT_EQ(fresh["vigente"], true);
    EXPECT_EQ(fresh["vigenciaMs"], 400);
    const auto frames = fresh["cuadros"].get<std::uint64_t>();

    std::this_thread::sleep_for(600ms);
    const Json old = program.lectura();
    EXPECT_GE(old["edadMs"].get<std::int64_t>(), 600);
    EXPECT_GT(old["edadMs"].get<std::int64_t>(), fresh["edadMs"].get<std::int64_t>());
    EXPECT_EQ(old["vigente"], false);
    EXPECT_EQ(old["cuadros"], frames);
    EXPECT_EQ(old["enlaceAbierto"], true);
    // Still the weight last read: stale is said, not hidden.
    EXPECT_EQ(old["bruto"], 20);

    program.scale().hangUp();
    EXPECT_TRUE(eventually([&] { return program.lectura()["enlaceAbierto"] == false; }))
        << program.lectura().dump() << program.process().standardError() << program.log();
}

// A call to EsperaPesoEstable on a thread of its own, timed from its start.
struct Waiter {
    std::future<Json> answer;
    std::chrono::steady_clock::time_point started;
};

Waiter startWaiting(const ScaleProgram& program, int timeoutMs) {
    Waiter waiter;
    waiter.started = std::chrono::steady_clock::now();
    waiter.answer = std::async(std::launch::async, [&program, timeoutMs] {
        return program.call(kEspera + std::to_string(timeoutMs));
    });
    return waiter;
}

TEST(ReadingContext, EsperaPesoEstableAnswersWhenAStableFrameFollowsMotion) {
    ScaleProgram program(kAnd);
    program.readingAfter(andFrame("US", "+0000100"));
    Waiter waiter = startWaiting(program, 20000);
    for (int weight = 101; weight < 105; ++weight) {
        program.readingAfter(andFrame("US", "+0000" + std::to_string(weight)));
    }
    ASSERT_EQ(waiter.answer.wait_for(200ms), std::future_status::timeout)
        << "answered while the scale was still in motion";
    program.scale().send(andFrame("ST", "+0000105"));
    ASSERT_EQ(waiter.answer.wait_for(10s), std::future_status::ready);
    const Json got = waiter.answer.get();
    EXPECT_EQ(got["estable"], true);
    EXPECT_EQ(got["estado"], "estable");
    EXPECT_EQ(got["bruto"], 105);
    // Well before its 20 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - waiter.started, 15s);
}

TEST(ReadingContext, EsperaPesoEstableAnswersAtItsTimeoutWithoutAStableFrame) {
    ScaleProgram program(kAnd);
    program.readingAfter(andFrame("US", "+0000200"));
    Waiter waiter = startWaiting(program, 700);
    std::atomic<bool> done = false;
    std::thread motion([&] {
        for (int i = 0; !done && i < 100; ++i) {
            program.scale().send(andFrame("US", "+0000" + std::to_string(201 + i % 50)));
            std::this_thread::sleep_for(50ms);
        }
    });
    const Json got = waiter.answer.get();
    const auto took = std::chrono::steady_clock::now() - waiter.started;
    done = true;
    motion.join();
    EXPECT_EQ(got["estable"], false);
    EXPECT_EQ(got["estado"], "en movimiento");
    EXPECT_GE(took, 700ms);
}

TEST(ReadingContext, EsperaPesoEstableAnswersAStaleStableReadingAsNotStable) {
    ScaleProgram program(kAnd, "200");
    program.readingAfter(andFrame("ST", "+0000300"));
    std::this_thread::sleep_for(300ms);
    const Json got = program.call(kEspera + "300");
    EXPECT_EQ(got["estado"], "estable");
    EXPECT_EQ(got["vigente"], false);
    EXPECT_EQ(got["estable"], false);
}

TEST(ReadingContext, FortyWaitersDoNotStopDamePeso) {
    ScaleProgram program(kAnd);
    const std::size_t idle = program.openDescriptors();
    program.readingAfter(andFrame("US", "+0000400"));
    // The connections of the calls above are closed first: what is open
    // beyond that below is the waiters'.
    ASSERT_TRUE(eventually([&] { return program.openDescriptors() <= idle; }, 20s));
    std::vector<Waiter> waiters;
    for (int i = 0; i < 40; ++i) {
        waiters.push_back(startWaiting(program, 25000));
    }
    // More waiters than the web module pool has instances: if they held one
    // each, these calls would be refused.
    // Every one connected, and a moment for their requests to reach the web
    // module: the program offers no count of its waiters from outside; the
    // tests in process wait on the reading's.
    ASSERT_TRUE(eventually([&] { return program.openDescriptors() >= idle + 40; }, 30s))
        << program.openDescriptors() - idle << " of 40";
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer peso = program.get(kDamePeso);
        EXPECT_EQ(peso.status, 200) << peso.body;
        EXPECT_EQ(peso.body, "{\"result\":[400]}");
    }
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.answer.wait_for(0ms), std::future_status::timeout);
    }
    program.scale().send(andFrame("ST", "+0000401"));
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.answer.wait_for(15s), std::future_status::ready);
        const Json got = waiter.answer.get();
        EXPECT_EQ(got["estable"], true);
        EXPECT_EQ(got["bruto"], 401);
    }
}

// One subscriber to the event stream, reading it as EventSource would.
class Subscriber {
  public:
    // `from`: the loopback address to connect from; empty: the system's.
    Subscriber(std::uint16_t port, std::chrono::milliseconds readLimit = 3s,
               const std::string& from = {})
        : client_(port, optionsWith(readLimit, from)) {
        if (!client_.handshake()) {
            throw std::runtime_error("handshake: " + client_.error());
        }
        client_.write("GET " + kEventos + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    // The answer's header block; the rest stays for the events.
    std::string header() {
        while (pending_.find("\r\n\r\n") == std::string::npos) {
            if (!readMore()) {
                return pending_;
            }
        }
        const auto end = pending_.find("\r\n\r\n") + 4;
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end);
        return head;
    }

    // The next block up to a blank line; empty when none comes in time.
    std::string next() {
        while (pending_.find("\n\n") == std::string::npos) {
            if (!readMore()) {
                return {};
            }
        }
        const auto end = pending_.find("\n\n") + 2;
        std::string block = pending_.substr(0, end);
        pending_.erase(0, end);
        return block;
    }

    // The reading an event carries.
    static Json dataOf(const std::string& block) {
        if (block.rfind("data: ", 0) != 0) {
            return Json();
        }
        return Json::parse(block.substr(6), nullptr, false);
    }

    // Reads until the server closes; true when it closed before the limit.
    bool closedByServer() {
        pending_ += client_.readToEnd();
        return !client_.readTimedOut();
    }

  private:
    static TlsClientOptions optionsWith(std::chrono::milliseconds readLimit,
                                        const std::string& from) {
        TlsClientOptions options;
        options.timeout = readLimit;
        options.from = from;
        return options;
    }

    bool readMore() {
        const std::string got = client_.readSome();
        pending_ += got;
        return !got.empty();
    }

    TlsClient client_;
    std::string pending_;
};

TEST(ReadingEvents, DeliversEachChangeAndNothingWhileTheWeightStaysTheSame) {
    ScaleProgram program(kAnd);
    program.readingAfter(andFrame("ST", "+0000500"));
    Subscriber subscriber(program.port(), 1s);
    const std::string head = subscriber.header();
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    const Json start = Subscriber::dataOf(subscriber.next());
    EXPECT_EQ(start["bruto"], 500);

    // The same weight again and again: frames are counted, nothing is sent.
    for (int i = 0; i < 5; ++i) {
        program.readingAfter(andFrame("ST", "+0000500"));
    }
    EXPECT_EQ(subscriber.next(), "");

    const std::vector<std::pair<std::string, std::string>> changes = {
        {andFrame("ST", "+0000501"), "estable"},
        {andFrame("US", "+0000501"), "en movimiento"},
        {andFrame("OL", "+0000501"), "sobrecarga"},
    };
    for (const auto& [frame, estado] : changes) {
        program.scale().send(frame);
        const Json event = Subscriber::dataOf(subscriber.next());
        EXPECT_EQ(event["bruto"], 501) << frame;
        EXPECT_EQ(event["estado"], estado) << frame;
    }
}

// Each from an address of its own: one address holds a quarter of the
// places (here one).
TEST(ReadingEvents, SubscribersBeyondTheSettingAreRefusedUntilOneLeaves) {
    ScaleProgram program(kAnd, "", "5");
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < 5; ++i) {
        subscribers.push_back(
            std::make_unique<Subscriber>(program.port(), 3s, "127.0.0." + std::to_string(2 + i)));
        const std::string head = subscribers.back()->header();
        ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << i << ": " << head;
    }
    const HttpAnswer refused = program.get(kEventos);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers.value("Retry-After"), "5");
    // Other requests go on as usual meanwhile.
    EXPECT_EQ(program.get(kDamePeso).status, 200);

    subscribers.pop_back();
    EXPECT_TRUE(eventually([&] {
        Subscriber again(program.port(), 3s, "127.0.0.6");
        return again.header().find("HTTP/1.1 200") != std::string::npos;
    }));
}

TEST(ReadingEvents, StoppingTheProgramEndsEveryStream) {
    ScaleProgram program(kAnd);
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < 3; ++i) {
        subscribers.push_back(std::make_unique<Subscriber>(program.port(), 10s));
        ASSERT_NE(subscribers.back()->header().find("200"), std::string::npos);
    }
    const std::size_t before = program.openDescriptors();
    Waiter waiter = startWaiting(program, 25000);
    ASSERT_TRUE(eventually([&] { return program.openDescriptors() > before; }));
    std::this_thread::sleep_for(300ms);
    program.process().signal(SIGTERM);
    for (auto& subscriber : subscribers) {
        EXPECT_TRUE(subscriber->closedByServer());
    }
    // The wait is answered, as one that found no stable weight, not cut off.
    ASSERT_EQ(waiter.answer.wait_for(10s), std::future_status::ready);
    const Json got = waiter.answer.get();
    EXPECT_EQ(got["estable"], false) << got.dump();
    EXPECT_EQ(program.process().waitFor(10s), 0);
}

}  // namespace
}  // namespace velmora::test_support
