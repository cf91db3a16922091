// TLecturaBascula's fleet methods as the REST layer calls them.
#include "service/registro_pesadas.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "service/server_classes.h"

namespace velmora {
namespace {

// A publisher that answers from what the test sets and keeps what it was asked.
class RecordingFleet : public FleetLink {
  public:
    // Records first and numbers after, so the first call returns 41 + 1 = 42 and a second would
    // return 43. The caller's 42 therefore shows both that the number came from here and that one
    // call was made.
    std::uint64_t RegistraPesada(const ReadingSnapshot& snapshot, const std::string&) override {
        asked.push_back(snapshot.peso);
        return 41 + asked.size();
    }
    FleetState DameEstadoMqtt() const override { return state; }

    std::vector<std::string> asked;
    FleetState state;
};

Value call(const ServerMethodRegistry& registry, const char* name) {
    const auto entry = registry.find(name);
    EXPECT_TRUE(entry) << name;
    std::vector<Value> slots;
    return entry->method.invoke(slots);
}

TEST(FleetMethods, WithoutAPublisherRegistraPesadaIsRefusedAndTheStateSaysOff) {
    WeightReading reading;
    // Left without a fleet link, the methods are registered all the same. One refuses with an
    // error; the other still answers, with null for the last delivered record.
    const ServerMethodRegistry registry = makeServerMethodRegistry(reading);
    try {
        call(registry, "TLecturaBascula.RegistraPesada");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.typeName(), "EMqtt");
        EXPECT_EQ(error.message(), "La publicación MQTT está desactivada");
    }
    const auto estado = call(registry, "TLecturaBascula.DameEstadoMqtt").asJson();
    EXPECT_EQ(estado["estado"], "desactivado");
    EXPECT_TRUE(estado["ultimaEntregada"].is_null());
}

TEST(FleetMethods, TheyReachThePublisherWithTheReadingAndShowItsState) {
    WeightReading reading;
    reading.setPeso("1250");
    RecordingFleet fleet;
    // The values follow the order of FleetState's members; distinct numbers (3 queued, 17
    // delivered, 1 dropped) make a swapped pair show in the JSON below.
    fleet.state = {"conectado", "mqtts://broker:8883", 3, 17, 1, ""};
    // fleet is passed by address, so it is declared before the registry and outlives it.
    const ServerMethodRegistry registry = makeServerMethodRegistry(reading, &fleet);
    EXPECT_EQ(call(registry, "TLecturaBascula.RegistraPesada").asInteger(), 42);
    EXPECT_EQ(fleet.asked, std::vector<std::string>{"1250"});
    EXPECT_EQ(call(registry, "TLecturaBascula.DameEstadoMqtt").asJson(),
              nlohmann::json::parse(R"({"estado":"conectado","servidor":"mqtts://broker:8883",
                                        "enCola":3,"ultimaEntregada":17,"descartadas":1,
                                        "motivo":""})"));
}

}  // namespace
}  // namespace velmora
