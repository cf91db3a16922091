// The publisher in this process, against a real Mosquitto: the reading is
// written as the window thread writes it while REST calls register
// weighings on other threads, so ThreadSanitizer (scripts/tsan) sees every
// crossing of the publisher's thread, the library's and ours.
#include "fleet/fleet_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/number_text.h"
#include "service/json_envelope.h"
#include "service/lectura_bascula.h"
#include "tests/e2e/mqtt_broker.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::MosquittoBroker;
using test_support::MqttSubscriber;
using Json = nlohmann::json;

// The default prefix and the station "t1" from settings(), joined by a slash. The expected topics
// are built from it, so it has to change together with settings().
const std::string kRoot = "velmora/bascula/t1";

// Holds a publisher that is neither configured nor started, so each test chooses what to switch
// on. Tests write readings with frame() and watch the results through the broker, the status or
// the journal.
class InProcessFleet : public ::testing::Test {
  protected:
    InProcessFleet()
        : fleet_(
              reading_,
              [this](const ReadingSnapshot& snapshot, ReadingClock::time_point now) {
                  // Staleness is judged against the same reading_ that the publisher was given, so
                  // a test that calls setStaleAfter() changes the description too.
                  DescribedReading described{lecturaJson(snapshot, reading_.staleAfter(), now, '.'),
                                             {}};
                  appendJson(described.text, described.object);
                  return described;
              },
              [this](const std::string& line) {
                  // The lock keeps push_back sound whichever thread logs a line.
                  std::lock_guard guard(logLock_);
                  log_.push_back(line);
              },
              "9.9.9") {}

    FleetSettings settings() const {
        FleetSettings settings;
        settings.servers = {{false, "127.0.0.1", broker_.plainPort()}};
        settings.station = "t1";
        settings.prefix = kDefaultTopicPrefix;
        return settings;
    }

    // Stands in for a frame decoded from the scale. The weight is passed as text and the status is
    // what lets the detector tell motion from rest.
    void frame(WeighingStatus status, const std::string& weight) {
        reading_.record({weight, std::string("kg"), WeighingMode::Gross, status});
    }

    // Returns false if the condition has not held within 20 s, so callers wrap it in ASSERT_TRUE
    // rather than going on.
    bool eventually(const std::function<bool()>& condition) {
        return test_support::eventually(condition, 20s);
    }

    MosquittoBroker broker_;
    test_support::TempDir dir_;
    WeightReading reading_;
    std::mutex logLock_;
    std::vector<std::string> log_;
    // Declared last because it is built from reading_ and its callbacks use reading_, logLock_ and
    // log_. Members are destroyed in reverse order, so the publisher goes first, while all of
    // those still exist.
    FleetPublisher fleet_;
};

TEST_F(InProcessFleet, WeighingsFromTheReadingAndFromRestCallsArriveOnceEachInOrder) {
    fleet_.configure(settings(), dir_.path());
    // Subscribed before start(), so that the first online status and weighing number 1 cannot be
    // missed. The "/#" takes in every topic below the root.
    MqttSubscriber subscriber(broker_.plainPort(), kRoot + "/#");
    fleet_.start();
    ASSERT_TRUE(eventually([&] { return fleet_.DameEstadoMqtt().estado == "conectado"; }));

    constexpr int kLoads = 40;
    constexpr int kCalls = 40;
    // Written before the window thread exists, so the first load, 101, follows an empty scale.
    frame(WeighingStatus::Stable, "0");
    // The window thread: loads put on and settling, and the status asked
    // meanwhile as a REST call would.
    std::thread window([&] {
        for (int i = 1; i <= kLoads; ++i) {
            // Loads run from 101 to 140, each in motion and then stable. With only 3 ms between
            // frames the detector may not see every one, so the test fixes no number of detected
            // weighings.
            frame(WeighingStatus::InMotion, std::to_string(100 + i));
            std::this_thread::sleep_for(3ms);
            frame(WeighingStatus::Stable, std::to_string(100 + i));
            std::this_thread::sleep_for(3ms);
            (void)fleet_.DameEstadoMqtt();
        }
    });
    // REST calls registering weighings meanwhile.
    std::vector<std::uint64_t> answered;
    std::thread rest([&] {
        for (int i = 0; i < kCalls; ++i) {
            // Only this thread touches the vector until it is joined, so it needs no lock. The
            // snapshot, in contrast, is taken while the window thread is recording.
            answered.push_back(fleet_.RegistraPesada(reading_.snapshot(), ""));
        }
    });
    window.join();
    // After both joins no more frames or calls are made, and the numbers in answered may be read
    // from this thread.
    rest.join();

    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> order;
    bool sawOnline = false;
    while (auto message = subscriber.next(10s)) {
        if (message->topic == kRoot + "/estado") {
            sawOnline = sawOnline || Json::parse(message->payload)["enLinea"] == true;
        } else if (message->topic == kRoot + "/pesadas") {
            const auto n = Json::parse(message->payload)["n"].get<std::uint64_t>();
            // A message delivered twice is counted once, and order keeps the numbers as they first
            // arrived.
            if (seen.insert(n).second) {
                order.push_back(n);
            }
        }
        // Numbers start at 1 without gaps, so everything has arrived when the count seen equals
        // the last number delivered. With 40 calls and 35 detected weighings, that is 75 seen and
        // 75 delivered. An absent last number becomes 0, which cannot match a count of at least
        // 40.
        if (seen.size() >= static_cast<std::size_t>(kCalls) &&
            fleet_.DameEstadoMqtt().enCola == 0 &&
            seen.size() == fleet_.DameEstadoMqtt().ultimaEntregada.value_or(0)) {
            break;
        }
    }
    EXPECT_TRUE(sawOnline);
    // Every number once, in order, with none missing; the REST calls got theirs.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 1u);
    // With no duplicates, a first number of 1 and ascending order, a last number equal to the
    // count rules out gaps: 1, 2, 4 would end in 4 with a count of 3.
    EXPECT_EQ(order.back(), order.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // A lower bound only, since the detector's weighings come on top of the 40 calls.
    EXPECT_GE(order.size(), static_cast<std::size_t>(kCalls));
    for (const auto n : answered) {
        EXPECT_EQ(seen.count(n), 1u) << n;
    }

    fleet_.stop();
    const auto offline = subscriber.nextOn(kRoot + "/estado", 5s);
    ASSERT_TRUE(offline);
    // Both sides are parsed, so spacing in the payload does not matter.
    EXPECT_EQ(Json::parse(offline->payload), Json::parse(R"({"enLinea":false})"));
    EXPECT_EQ(fleet_.DameEstadoMqtt().estado, "detenido");
}

TEST_F(InProcessFleet, AStaleReadingIsNotRegisteredAndOffPublishingSaysWhy) {
    EXPECT_EQ(fleet_.DameEstadoMqtt().estado, "desactivado");
    // FAIL() returns from the test when nothing is thrown, so a missing refusal cannot pass
    // unnoticed.
    try {
        fleet_.RegistraPesada(reading_.snapshot(), "");
        FAIL() << "registered with publishing off";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "La publicación MQTT está desactivada");
    }
    fleet_.refuse("MQTT Prefijo no válido");
    EXPECT_EQ(fleet_.DameEstadoMqtt().motivo, "MQTT Prefijo no válido");

    // Publishing is now configured, so the refusal below comes from the age of the reading and not
    // from publishing being off. The publisher is not started, as registering is refused before
    // any broker matters.
    fleet_.configure(settings(), dir_.path());
    reading_.setStaleAfter(50ms);
    frame(WeighingStatus::Stable, "10");
    // Twice the 50 ms limit, so the reading is stale by the time of the call.
    std::this_thread::sleep_for(100ms);
    try {
        fleet_.RegistraPesada(reading_.snapshot(), "");
        FAIL() << "registered a stale reading";
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "EMqtt");
    }
    // The refused weighing must not have been left waiting in the queue.
    EXPECT_EQ(fleet_.DameEstadoMqtt().enCola, 0u);
}

// Without any broker, the detector's weighings and RegistraPesada's go to
// the journal all the same, numbered on from one another.
TEST_F(InProcessFleet, WithAJournalAndNoBrokerWeighingsAreStillTakenAndJournaled) {
    JournalOptions options;
    options.folder = dir_ / kJournalFolderName;
    options.keyFile = dir_ / kJournalKeyFileName;
    options.software = "velmora-bascula 9.9.9 sha256:prueba";
    Journal journal(options);
    // Given before start(), so that the very first detected weighing can be journaled. configure()
    // is not called, which is why the status stays "desactivado".
    fleet_.setJournal(&journal);
    fleet_.start();
    EXPECT_EQ(fleet_.DameEstadoMqtt().estado, "desactivado");

    frame(WeighingStatus::Stable, "0");
    frame(WeighingStatus::InMotion, "700");
    frame(WeighingStatus::Stable, "700");
    // Waits until the detector's weighing holds number 1. Calling RegistraPesada earlier could let
    // it take that number and swap the two records checked below.
    ASSERT_TRUE(eventually([&] { return journal.state().ultimo == 1; }));
    EXPECT_EQ(fleet_.RegistraPesada(reading_.snapshot(), "192.0.2.9"), 2u);
    // Stopped while the journal still exists: it is local to the test and is destroyed before the
    // fixture's publisher.
    fleet_.stop();

    const auto detected = journal.record(1);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->fields["origen"], "detector");
    EXPECT_EQ(detected->fields["neto"], 700);
    const auto asked = journal.record(2);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->fields["origen"], "RegistraPesada");
    // The second argument of RegistraPesada ends up as the client of the record.
    EXPECT_EQ(asked->fields["cliente"], "192.0.2.9");
}

}  // namespace
}  // namespace velmora
