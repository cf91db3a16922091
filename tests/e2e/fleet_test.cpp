// Fleet publishing with real parts: the program headless with a scale on a
// pseudo-terminal, Debian's Mosquitto started here on free loopback ports,
// and an MQTT subscriber reading what the station publishes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/mqtt_broker.h"
#include "tests/e2e/running_program.h"
#include "tests/web/tls_test_client.h"

#include "journal/journal_crypto.h"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Settings = std::map<std::string, std::string>;

constexpr int kAnd = 1;
constexpr int kWeighTronix = 2;
constexpr int kTest = 6;
const std::string kRoot = "velmora/bascula/linea-1";

std::string andFrame(const std::string& status, int weight) {
    char text[32];
    std::snprintf(text, sizeof text, "%s,GS,%+08dkg\r\n", status.c_str(), weight);
    return text;
}

// One station: its installation, its settings, its scale, and the program,
// which may be stopped, killed and started again on the same installation.
class Station : public RunningProgram {
  public:
    explicit Station(const Settings& mqtt, int format = kAnd)
        : RunningProgram(optionsFor(mqtt, format)) {}

    Json call(const std::string& target) const {
        // No answer (the program restarting) reads as null, as no value. A
        // weighing needs an operador; the reads take no notice of it.
        const std::string body = get(target, kOperadorBasic).body;
        return body.empty() ? Json() : Json::parse(body, nullptr, false);
    }
    Json estadoMqtt() const {
        return call("/datasnap/rest/TLecturaBascula/DameEstadoMqtt")["result"][0];
    }
    bool connected() const { return estadoMqtt()["estado"] == "conectado"; }

    // One frame, once the program has read the one before.
    void send(const std::string& frame) {
        scale().send(frame);
        eventually([&] { return scale().unreadBySlave() == 0; }, 5s);
        std::this_thread::sleep_for(15ms);
    }
    // A load put on and settled: motion, then stable.
    void putLoad(int weight) {
        send(andFrame("US", weight));
        send(andFrame("ST", weight));
    }
    // Weighings taken so far: those delivered and those waiting.
    std::uint64_t taken() const {
        const Json estado = estadoMqtt();
        return estado["ultimaEntregada"].is_number()
                   ? estado["ultimaEntregada"].get<std::uint64_t>() +
                         estado["enCola"].get<std::uint64_t>()
                   : estado["enCola"].get<std::uint64_t>();
    }
    // A load put on and settled, once the station has taken it: on a busy
    // machine the next load's motion could otherwise come before the
    // station looked at this one's stable reading.
    void weighAndWait(int weight) {
        const std::uint64_t before = taken();
        putLoad(weight);
        EXPECT_TRUE(eventually([&] { return taken() > before; }, 20s)) << weight;
    }

  private:
    static ProgramOptions optionsFor(const Settings& mqtt, int format) {
        ProgramOptions options{
            .settings = {{"Formato Bascula", std::to_string(format)}, {"MQTT Estacion", "linea-1"}},
            .prepare = [](const std::filesystem::path& home) {
                writeTestUsers(home.parent_path() / "registry.json");
            }};
        for (const auto& [name, value] : mqtt) {
            options.settings[name] = value;
        }
        return options;
    }
};

Json payloadOf(const std::optional<MqttMessage>& message) {
    return message ? Json::parse(message->payload, nullptr, false) : Json();
}

// Reads weighings until `last` has come; the n of each first arrival, in the
// order they came (a QoS 1 copy is dropped by its n, as a consumer does).
std::vector<std::uint64_t> weighingsUpTo(MqttSubscriber& subscriber, std::uint64_t last,
                                         std::chrono::seconds limit = 60s) {
    std::vector<std::uint64_t> firsts;
    std::set<std::uint64_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.count(last) == 0 && std::chrono::steady_clock::now() < deadline) {
        const auto message = subscriber.nextOn(kRoot + "/pesadas", 5s);
        if (!message) {
            continue;
        }
        const auto n = payloadOf(message)["n"].get<std::uint64_t>();
        if (seen.insert(n).second) {
            firsts.push_back(n);
        }
    }
    return firsts;
}

std::vector<std::uint64_t> numbersFrom(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = first; n <= last; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Fleet, ReadingsAndStateAreRetainedAndTheWillSaysOfflineOnSigkill) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}});
    ASSERT_TRUE(eventually([&] { return station.connected(); })) << station.log();
    station.send(andFrame("ST", 1250));
    // The program has read the frame; its reading reaches the broker a
    // moment later (longer on a loaded machine), and only then is it the
    // one a later subscriber must be given.
    {
        MqttSubscriber first(broker.plainPort(), kRoot + "/lectura");
        ASSERT_TRUE(eventually(
            [&] {
                const auto message = first.next(1s);
                return message && payloadOf(message)["bruto"] == 1250;
            },
            20s))
            << "the frame's reading never reached the broker";
    }

    // A subscriber that comes later sees the state and the reading at once.
    MqttSubscriber late(broker.plainPort(), kRoot + "/#");
    const auto estado = late.nextOn(kRoot + "/estado");
    ASSERT_TRUE(estado);
    EXPECT_TRUE(estado->retained);
    const Json online = payloadOf(estado);
    EXPECT_EQ(online["enLinea"], true);
    EXPECT_EQ(online["version"], "0.1.0");
    EXPECT_TRUE(std::regex_match(online["inicio"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    MqttSubscriber readings(broker.plainPort(), kRoot + "/lectura");
    const auto lectura = readings.next();
    ASSERT_TRUE(lectura);
    EXPECT_TRUE(lectura->retained);
    const Json reading = payloadOf(lectura);
    EXPECT_EQ(reading["bruto"], 1250);
    EXPECT_EQ(reading["estado"], "estable");
    // The same object as DameLectura.
    const Json dame = station.call("/datasnap/rest/TLecturaBascula/DameLectura")["result"][0];
    for (const char* field : {"neto", "bruto", "tara", "unidad", "modo", "estado", "cuadros",
                              "enlaceAbierto", "vigenciaMs", "vigente"}) {
        EXPECT_EQ(reading[field], dame[field]) << field;
    }

    // Every change is sent; a frame that changes nothing is not.
    station.send(andFrame("US", 1300));
    const Json moving = payloadOf(readings.next());
    EXPECT_EQ(moving["bruto"], 1300);
    EXPECT_EQ(moving["estado"], "en movimiento");
    station.send(andFrame("US", 1300));
    station.send(andFrame("US", 1300));
    EXPECT_FALSE(readings.next(600ms)) << "a frame that changed nothing was sent";

    station.kill();
    const auto will = late.nextOn(kRoot + "/estado", 60s);
    ASSERT_TRUE(will);
    EXPECT_EQ(payloadOf(will), Json::parse(R"({"enLinea":false})"));
}

TEST(Fleet, AStopSaysOfflineItselfAndAStartOnlineAgain) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}});
    ASSERT_TRUE(eventually([&] { return station.connected(); }));
    MqttSubscriber subscriber(broker.plainPort(), kRoot + "/estado");
    EXPECT_EQ(payloadOf(subscriber.next())["enLinea"], true);
    EXPECT_EQ(station.stop(), 0);
    const auto offline = subscriber.next(5s);
    ASSERT_TRUE(offline);
    EXPECT_EQ(payloadOf(offline), Json::parse(R"({"enLinea":false})"));
    // Said by the station before a clean disconnect, so the broker had no
    // will to send.
    EXPECT_NE(broker.log().find("Received DISCONNECT from linea-1"), std::string::npos)
        << broker.log();
    station.start();
    EXPECT_EQ(payloadOf(subscriber.next())["enLinea"], true);
}

TEST(Fleet, AWeighingOnEachSettledLoadAndNoneWhileItSitsStill) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}, {"Peso Minimo Pesada", "20"}});
    ASSERT_TRUE(eventually([&] { return station.connected(); }));
    MqttSubscriber subscriber(broker.plainPort(), kRoot + "/pesadas");

    // A load already on the scale when the program starts (a restart) is
    // not weighed again.
    station.send(andFrame("ST", 900));
    station.send(andFrame("ST", 0));
    station.weighAndWait(1250);
    const Json first = payloadOf(subscriber.next());
    EXPECT_EQ(first["n"], 1);
    EXPECT_EQ(first["neto"], 1250);
    EXPECT_EQ(first["bruto"], 1250);
    EXPECT_EQ(first["tara"], 0);
    EXPECT_EQ(first["unidad"], "kg");
    EXPECT_EQ(first["estacion"], "linea-1");
    EXPECT_TRUE(std::regex_match(first["hora"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    // A collector can verify it: the journal record's text, its hash and
    // its signature by the key the station serves.
    const std::string registro = first["registro"].get<std::string>();
    const Json record = Json::parse(registro);
    EXPECT_EQ(record["n"], 1);
    EXPECT_EQ(record["neto"], 1250);
    EXPECT_EQ(record["origen"], "detector");
    EXPECT_EQ(first["hash"], hexOf(sha256Of(registro)));
    Ed25519PublicKey key{};
    Sha256Digest hash{};
    Ed25519Signature firma{};
    ASSERT_TRUE(parseHex(station.call("/datasnap/rest/TDiarioPesadas/DameClavePublica")["result"][0]
                             .get<std::string>(),
                         key));
    ASSERT_TRUE(parseHex(first["hash"].get<std::string>(), hash));
    ASSERT_TRUE(parseHex(first["firma"].get<std::string>(), firma));
    EXPECT_TRUE(verifyEd25519(
        key, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()), firma));

    // The load sits still: frames keep coming, no weighing.
    for (int i = 0; i < 10; ++i) {
        station.send(andFrame("ST", 1250));
    }
    // Below the minimum: no weighing either.
    station.putLoad(15);
    EXPECT_FALSE(subscriber.next(800ms));

    station.weighAndWait(1250);
    EXPECT_EQ(payloadOf(subscriber.next())["n"], 2);

    // On request, from the current reading, whatever its status.
    const Json registered = station.call("/datasnap/rest/TLecturaBascula/RegistraPesada");
    EXPECT_EQ(registered, Json::parse(R"({"result":[3]})"));
    EXPECT_EQ(payloadOf(subscriber.next())["n"], 3);
    EXPECT_TRUE(eventually([&] { return station.estadoMqtt()["ultimaEntregada"] == 3; }));
    const Json estado = station.estadoMqtt();
    EXPECT_EQ(estado["servidor"], broker.plainUrl());
    EXPECT_EQ(estado["enCola"], 0);

    // The journal's head, retained, as DameEstadoDiario gives it.
    MqttSubscriber diario(broker.plainPort(), kRoot + "/diario");
    const Json journalState =
        station.call("/datasnap/rest/TDiarioPesadas/DameEstadoDiario")["result"][0];
    EXPECT_EQ(journalState["ultimo"], 3);
    EXPECT_TRUE(eventually(
        [&] {
            const Json head = payloadOf(diario.next(200ms));
            return head["n"] == 3 && head["hash"] == journalState["hashCabeza"];
        },
        10s));
}

TEST(Fleet, AFormatWithoutStatusSendsNoWeighingOnItsOwnAndAStaleReadingIsNotRegistered) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}, {"Vigencia Lectura", "300"}},
                    kWeighTronix);
    ASSERT_TRUE(eventually([&] { return station.connected(); }));
    MqttSubscriber subscriber(broker.plainPort(), kRoot + "/pesadas");
    for (const char* weight :
         {"000000", "000500", "000800", "000800", "000800", "000000", "000900", "000900"}) {
        // WEIGH TRONIX: gross, a sign, six digits, the unit; no status.
        station.send(std::string(" G+") + weight + " lb\r\n");
    }
    EXPECT_FALSE(subscriber.next(800ms));
    // The frames were read: the reading carries the last weight, without a status.
    const Json lectura = station.call("/datasnap/rest/TLecturaBascula/DameLectura")["result"][0];
    EXPECT_EQ(lectura["bruto"], 900);
    EXPECT_EQ(lectura["estado"], "desconocido");
    std::this_thread::sleep_for(400ms);
    const Json refused = station.call("/datasnap/rest/TLecturaBascula/RegistraPesada");
    EXPECT_NE(refused.value("error", "").find("no está vigente"), std::string::npos)
        << refused.dump();
}

// The demo's simulated scale behaves as a scale that sends continuously: its
// reading never goes stale between the weight's steps (every 7.5 s, five
// ticks of 1.5 s), so it is registered whenever asked. A limit of 2.5 s
// stands in for the default 5 s with a tick shortened in proportion: the
// stepping alone left the reading stale for 5 s of every 7.5 s here.
TEST(Fleet, TheSimulatedScaleIsAlwaysCurrentAndItsWeighingsAreRegistered) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}, {"Vigencia Lectura", "2500"}}, kTest);
    ASSERT_TRUE(eventually([&] { return station.connected(); }));
    const auto lectura = [&] {
        return station.call("/datasnap/rest/TLecturaBascula/DameLectura")["result"][0];
    };
    ASSERT_TRUE(eventually([&] { return lectura()["vigente"] == true; }));
    std::set<std::string> weights;
    std::uint64_t registered = 0;
    const auto until = std::chrono::steady_clock::now() + 9s;
    for (int poll = 0; std::chrono::steady_clock::now() < until; ++poll) {
        const Json got = lectura();
        EXPECT_EQ(got["vigente"], true) << got.dump();
        EXPECT_EQ(got["enlaceAbierto"], true) << got.dump();
        EXPECT_EQ(got["enlace"], "simulada") << got.dump();
        weights.insert(got["bruto"].dump());
        if (poll % 5 == 0) {
            const Json pesada = station.call("/datasnap/rest/TLecturaBascula/RegistraPesada");
            EXPECT_TRUE(pesada["result"][0].is_number()) << pesada.dump();
            registered += pesada["result"][0].is_number() ? 1 : 0;
        }
        std::this_thread::sleep_for(200ms);
    }
    // The weight went on rising meanwhile, and every call was registered.
    EXPECT_GE(weights.size(), 2u);
    EXPECT_GE(registered, 4u);
}

TEST(Fleet, TwoHundredWeighingsDuringATwentySecondOutageAllArriveInOrder) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}});
    ASSERT_TRUE(eventually([&] { return station.connected(); }));
    MqttSubscriber subscriber(broker.plainPort(), kRoot + "/pesadas", true);

    station.send(andFrame("ST", 0));
    station.weighAndWait(100);
    ASSERT_EQ(weighingsUpTo(subscriber, 1), numbersFrom(1, 1));

    broker.stop();
    const auto stoppedAt = std::chrono::steady_clock::now();
    for (int i = 2; i <= 201; ++i) {
        station.weighAndWait(100 + i);
        if (i == 100) {
            // HTTPS clients see no difference meanwhile.
            EXPECT_EQ(station.call(kDamePeso), Json::parse(R"({"result":[200]})"));
        }
    }
    ASSERT_TRUE(eventually([&] { return station.estadoMqtt()["enCola"] == 200; }))
        << station.estadoMqtt().dump();
    EXPECT_EQ(station.estadoMqtt()["estado"], "desconectado");
    std::this_thread::sleep_until(stoppedAt + 20s);
    broker.start();

    EXPECT_EQ(weighingsUpTo(subscriber, 201), numbersFrom(2, 201));
    EXPECT_TRUE(eventually([&] { return station.estadoMqtt()["enCola"] == 0; }));
    EXPECT_EQ(station.estadoMqtt()["ultimaEntregada"], 201);
}

TEST(Fleet, ASigkillDuringAnOutageLosesNothingAndNumbersGoOn) {
    MosquittoBroker broker;
    Station station({{"MQTT Servidores", broker.plainUrl()}});
    ASSERT_TRUE(eventually([&] { return station.connected(); }));
    MqttSubscriber subscriber(broker.plainPort(), kRoot + "/pesadas", true);
    broker.stop();

    // Weighings keep coming while the program is killed: the kill may fall
    // anywhere, between two of them or in the middle of one.
    station.send(andFrame("ST", 0));
    std::atomic<bool> scaleOn = true;
    std::thread scale([&] {
        for (int i = 0; scaleOn; ++i) {
            station.scale().send(andFrame("US", 300 + i % 50));
            std::this_thread::sleep_for(12ms);
            station.scale().send(andFrame("ST", 300 + i % 50));
            std::this_thread::sleep_for(12ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return station.estadoMqtt()["enCola"] >= 30; }, 30s));
    station.kill();
    scaleOn = false;
    scale.join();

    broker.start();
    station.start();
    ASSERT_TRUE(eventually([&] { return station.estadoMqtt()["enCola"] == 0; }, 30s))
        << station.estadoMqtt().dump();
    const auto last = station.estadoMqtt()["ultimaEntregada"].get<std::uint64_t>();
    EXPECT_GE(last, 30u);
    EXPECT_EQ(weighingsUpTo(subscriber, last), numbersFrom(1, last));
    // A number is never given twice, across the kill included.
    station.send(andFrame("ST", 0));
    station.weighAndWait(777);
    const auto next = weighingsUpTo(subscriber, last + 1, 20s);
    EXPECT_EQ(next, std::vector<std::uint64_t>{last + 1});
}

TEST(Fleet, FailsOverToTheNextBrokerAndStartsWithTheFirstThatAnswers) {
    MosquittoBroker first;
    MosquittoBroker second;
    first.stop();
    Station station({{"MQTT Servidores", first.plainUrl() + ", " + second.plainUrl()}});
    ASSERT_TRUE(eventually([&] { return station.connected(); }, 20s)) << station.log();
    EXPECT_EQ(station.estadoMqtt()["servidor"], second.plainUrl());

    first.start();
    station.stop();
    station.start();
    ASSERT_TRUE(eventually([&] { return station.connected(); }, 20s));
    EXPECT_EQ(station.estadoMqtt()["servidor"], first.plainUrl());
    MqttSubscriber onSecond(second.plainPort(), kRoot + "/pesadas");

    first.kill();
    station.send(andFrame("ST", 0));
    for (int i = 1; i <= 5; ++i) {
        station.weighAndWait(400 + i);
    }
    EXPECT_EQ(weighingsUpTo(onSecond, 5, 60s), numbersFrom(1, 5));
    EXPECT_EQ(station.estadoMqtt()["servidor"], second.plainUrl());
    EXPECT_NE(station.log().find("MQTT: conectado a " + second.plainUrl()), std::string::npos);
}

TEST(Fleet, AWrongPasswordIsLoggedOnceRetriedAndNeverShown) {
    MosquittoBroker broker(true);
    const std::string url = "mqtts://localhost:" + std::to_string(broker.tlsPort());
    const std::string wrong = "no-es-la-clave-9Zk";
    Station station({{"MQTT Servidores", url},
                     {"MQTT Usuario", kBrokerUser},
                     {"MQTT Clave", wrong},
                     {"MQTT CA", broker.certificates().caFile.string()}});
    // Tries at about 1, 2 and 4 seconds after the first.
    ASSERT_TRUE(eventually([&] { return occurrences(broker.log(), "not authorised") >= 3; }, 20s))
        << broker.log();
    // Mosquitto answers a wrong password with "not authorised".
    const std::string log = station.log();
    EXPECT_EQ(occurrences(log, "no autoriza la conexión"), 1u) << log;
    const Json estado = station.estadoMqtt();
    EXPECT_NE(estado["estado"], "conectado");
    EXPECT_NE(estado["motivo"].get<std::string>().find("no autoriza la conexión"),
              std::string::npos);
    EXPECT_EQ(log.find(wrong), std::string::npos);
    EXPECT_EQ(estado.dump().find(wrong), std::string::npos);
}

TEST(Fleet, TlsIsCheckedAndNeverFallsBackToPlainText) {
    MosquittoBroker broker(true);
    const auto& certificates = broker.certificates();
    struct Case {
        const char* name;
        std::string host;
        std::string ca;
        std::string said;
    };
    const std::vector<Case> table = {
        {"a CA that signed nothing of the broker's", "localhost", certificates.otherCaFile,
         "sin conexión TLS verificada"},
        {"the right CA but another name than the certificate's", "127.0.0.1", certificates.caFile,
         "sin conexión TLS verificada"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Station station(
            {{"MQTT Servidores", "mqtts://" + row.host + ":" + std::to_string(broker.tlsPort())},
             {"MQTT Usuario", kBrokerUser},
             {"MQTT Clave", kBrokerPassword},
             {"MQTT CA", row.ca}});
        const auto tries = [&] { return occurrences(broker.log(), "New connection from"); };
        const std::size_t before = tries();
        ASSERT_TRUE(eventually([&] { return tries() >= before + 3; }, 20s)) << broker.log();
        EXPECT_EQ(occurrences(station.log(), row.said), 1u) << station.log();
        EXPECT_EQ(occurrences(station.log(), "conectado a"), 0u);
        EXPECT_NE(station.estadoMqtt()["estado"], "conectado");
        EXPECT_EQ(station.log().find(kBrokerPassword), std::string::npos);
    }

    // A listener that is no TLS server: every connection starts with a TLS
    // handshake record, none with an MQTT CONNECT packet.
    RecordingListener listener;
    Station station({{"MQTT Servidores", "mqtts://localhost:" + std::to_string(listener.port())},
                     {"MQTT Usuario", kBrokerUser},
                     {"MQTT Clave", kBrokerPassword},
                     {"MQTT CA", certificates.caFile.string()}});
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen = listener.firstBytes();
            return seen.size() >= 2;
        },
        20s));
    for (const auto& bytes : seen) {
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], '\x16') << "not a TLS handshake";
        EXPECT_EQ(bytes.find(kBrokerPassword), std::string::npos);
    }

    // And with everything right, it connects.
    Station good({{"MQTT Servidores", "mqtts://localhost:" + std::to_string(broker.tlsPort())},
                  {"MQTT Usuario", kBrokerUser},
                  {"MQTT Clave", kBrokerPassword},
                  {"MQTT CA", certificates.caFile.string()}});
    EXPECT_TRUE(eventually([&] { return good.connected(); }, 20s)) << good.log();
}

TEST(Fleet, ASixtyFourLevelPrefixIsUsedAndBadSettingsKeepPublishingOff) {
    MosquittoBroker broker;
    std::string prefix = "l1";
    for (int i = 2; i <= 64; ++i) {
        prefix += "/l" + std::to_string(i);
    }
    {
        MqttSubscriber subscriber(broker.plainPort(), prefix + "/linea-1/estado");
        Station station({{"MQTT Servidores", broker.plainUrl()}, {"MQTT Prefijo", prefix}});
        EXPECT_EQ(payloadOf(subscriber.next())["enLinea"], true);
    }

    const std::vector<std::pair<Settings, std::string>> table = {
        {{{"MQTT Prefijo", prefix + "/l65"}}, "MQTT Prefijo no válido"},
        {{{"MQTT Prefijo", "planta/+"}}, "MQTT Prefijo no válido"},
        {{{"MQTT Estacion", "línea 1"}}, "MQTT Estacion no válido"},
        {{{"Peso Minimo Pesada", "0"}}, "Peso Minimo Pesada no válido"},
        {{{"MQTT Cola Maxima", "-1"}}, "MQTT Cola Maxima no válido"},
    };
    // A broker of their own, with no retained message of the station above.
    MosquittoBroker another;
    MqttSubscriber anything(another.plainPort(), "#");
    for (const auto& [bad, said] : table) {
        SCOPED_TRACE(said);
        Settings settings = bad;
        settings["MQTT Servidores"] = another.plainUrl();
        Station station(settings);
        EXPECT_NE(station.log().find("MQTT desactivado: " + said), std::string::npos)
            << station.log();
        const Json estado = station.estadoMqtt();
        EXPECT_EQ(estado["estado"], "desactivado");
        EXPECT_NE(estado["motivo"].get<std::string>().find(said), std::string::npos);
        // The station serves HTTPS as ever.
        EXPECT_EQ(station.call(kDamePeso).dump(), R"({"result":[0]})");
    }
    EXPECT_FALSE(anything.next(500ms)) << "a station with bad settings published";
}

}  // namespace
}  // namespace velmora::test_support
