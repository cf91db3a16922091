/*
 * Checks how a weight reading is turned into the texts and the JSON object that clients get, and
 * when a wait for a stable weight is due. The object is computed from one snapshot and a given
 * time. The wait holds no thread: a fixture records frames in a reading and asks again whether an
 * answer is due, moving the start of the wait back in place of sleeping up to its deadline. The
 * last test checks the registration, where a poll function is what tells a waiting call from a
 * plain one.
 */
#include "service/lectura_bascula.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/server_classes.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(TLecturaBascula, ModeAndStatusTexts) {
    const std::pair<WeighingMode, const char*> modes[] = {
        {WeighingMode::Gross, "bruto"},
        {WeighingMode::Net, "neto"},
        {WeighingMode::Unknown, "desconocido"},
    };
    for (const auto& [mode, text] : modes) {
        EXPECT_STREQ(modoText(mode), text);
    }
    const std::pair<WeighingStatus, const char*> statuses[] = {
        {WeighingStatus::Stable, "estable"},      {WeighingStatus::InMotion, "en movimiento"},
        {WeighingStatus::Overload, "sobrecarga"}, {WeighingStatus::BelowZero, "bajo cero"},
        {WeighingStatus::Unknown, "desconocido"},
    };
    for (const auto& [status, text] : statuses) {
        EXPECT_STREQ(estadoText(status), text);
    }
}

TEST(TLecturaBascula, TheObjectComesFromOneSnapshot) {
    // Taken once and passed in below, so the ages are exact: a frame at now - 120ms must give
    // edadMs 120, with no tolerance for the time the test itself takes.
    const auto now = ReadingClock::now();
    struct Case {
        ReadingSnapshot snapshot;
        nlohmann::json expected;
    };
    // With a limit of 5000 ms, a frame 5001 ms old is not current. In gross mode the tare is taken
    // off for the net: 10345 - 345 = 10000. A gross of -15 still gives a net of 0, while bruto
    // keeps its sign.
    const Case cases[] = {
        // Before the first frame: no age, not current, nothing guessed.
        {{"0.00", "", "0.00", WeighingMode::Unknown, WeighingStatus::Unknown, 0, std::nullopt,
          false},
         {{"neto", 0.0},
          {"bruto", 0.0},
          {"tara", 0.0},
          {"unidad", ""},
          {"modo", "desconocido"},
          {"estado", "desconocido"},
          {"edadMs", nullptr},
          {"cuadros", 0},
          {"enlaceAbierto", false},
          {"enlace", "serie"},
          {"vigenciaMs", 5000},
          {"vigente", false}}},
        {{"   10345", "K", "345", WeighingMode::Gross, WeighingStatus::Stable, 7, now - 120ms,
          true},
         {{"neto", 10000.0},
          {"bruto", 10345.0},
          {"tara", 345.0},
          {"unidad", "K"},
          {"modo", "bruto"},
          {"estado", "estable"},
          {"edadMs", 120},
          {"cuadros", 7},
          {"enlaceAbierto", true},
          {"enlace", "serie"},
          {"vigenciaMs", 5000},
          {"vigente", true}}},
        // A weight that is no number: no gross weight, and a net of 0 as
        // DamePeso gives. Older than the limit: not current.
        {{"12.5 K", "lb", "A", WeighingMode::Net, WeighingStatus::InMotion, 9, now - 5001ms, false},
         {{"neto", 0.0},
          {"bruto", nullptr},
          {"tara", nullptr},
          {"unidad", "lb"},
          {"modo", "neto"},
          {"estado", "en movimiento"},
          {"edadMs", 5001},
          {"cuadros", 9},
          {"enlaceAbierto", false},
          {"enlace", "serie"},
          {"vigenciaMs", 5000},
          {"vigente", false}}},
        {{"-0000015", "kg", "0", WeighingMode::Gross, WeighingStatus::BelowZero, 1, now, true},
         {{"neto", 0.0},
          {"bruto", -15.0},
          {"tara", 0.0},
          {"unidad", "kg"},
          {"modo", "bruto"},
          {"estado", "bajo cero"},
          {"edadMs", 0},
          {"cuadros", 1},
          {"enlaceAbierto", true},
          {"enlace", "serie"},
          {"vigenciaMs", 5000},
          {"vigente", true}}},
        // The simulated scale (TEST) sends whatever its port, closed here.
        {{"0.001", "Kg", "0.00", WeighingMode::Unknown, WeighingStatus::Unknown, 3, now - 10ms,
          false, LinkKind::Simulated},
         {{"neto", 0.001},
          {"bruto", 0.001},
          {"tara", 0.0},
          {"unidad", "Kg"},
          {"modo", "desconocido"},
          {"estado", "desconocido"},
          {"edadMs", 10},
          {"cuadros", 3},
          {"enlaceAbierto", true},
          {"enlace", "simulada"},
          {"vigenciaMs", 5000},
          {"vigente", true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lecturaJson(c.snapshot, 5000ms, now, '.'), c.expected) << c.snapshot.peso;
    }
}

// The wait for a stable weight as whoever serves it asks it: again at every
// change of the reading and at its deadline, with nothing due before.
class EsperaPesoEstableTest : public ::testing::Test {
  protected:
    // Builds a new TLecturaBascula for each question, so what carries over between two calls is
    // the reading and the begun time the caller passes. An empty result means not due yet; final
    // asks for an answer now, as when the server stops.
    std::optional<nlohmann::json> due(std::int64_t timeoutMs, ReadingClock::time_point begun,
                                      bool final = false) {
        return TLecturaBascula(reading).EsperaPesoEstableDue(timeoutMs, begun, final);
    }
    void frame(const char* peso, WeighingStatus status) {
        reading.record({peso, "kg", WeighingMode::Gross, status});
    }

    WeightReading reading;
};

TEST_F(EsperaPesoEstableTest, IsDueAtTheFirstStableFrameAfterMotion) {
    const auto begun = ReadingClock::now();
    for (const char* peso : {"10", "11", "12"}) {
        frame(peso, WeighingStatus::InMotion);
        EXPECT_FALSE(due(20000, begun)) << peso;
    }
    // The 20 s limit is far off, so what makes the answer due is the stable frame alone; bruto 14
    // shows that it comes from that frame and not from the earlier ones.
    frame("14", WeighingStatus::Stable);
    const auto got = due(20000, begun);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["estable"], true);
    EXPECT_EQ((*got)["bruto"], 14.0);
}

TEST_F(EsperaPesoEstableTest, AtItsDeadlineOrWhenTheServerStopsTheLastReadingIsNotStable) {
    const std::pair<WeighingStatus, const char*> unstable[] = {
        {WeighingStatus::InMotion, "en movimiento"},
        {WeighingStatus::Unknown, "desconocido"},
        {WeighingStatus::Overload, "sobrecarga"},
    };
    for (const auto& [status, text] : unstable) {
        frame("30", status);
        // Starting the wait 150 ms in the past puts a 150 ms limit already behind and leaves a
        // 20000 ms one ahead, so both sides of the deadline are seen without sleeping.
        const auto begun = ReadingClock::now() - 150ms;
        EXPECT_FALSE(due(20000, begun)) << text;
        for (const auto& got : {due(150, begun), due(20000, begun, true)}) {
            ASSERT_TRUE(got) << text;
            EXPECT_EQ((*got)["estable"], false);
            EXPECT_EQ((*got)["estado"], text);
        }
    }
    // A wait of nothing or less is due at once; one beyond the cap, at the cap.
    const auto now = ReadingClock::now();
    EXPECT_TRUE(due(-5, now));
    EXPECT_EQ(TLecturaBascula::waitEnds(-5, now), now);
    EXPECT_EQ(TLecturaBascula::waitEnds(1'000'000'000, now), now + TLecturaBascula::kLongestWait);
}

TEST_F(EsperaPesoEstableTest, AStaleStableReadingIsNotStable) {
    // A limit of 50 ms and a pause of 80 ms make the frame stale. Its status still reads estable,
    // but the wait does not end on it, and the answer at the deadline says estable false.
    reading.setStaleAfter(50ms);
    frame("40", WeighingStatus::Stable);
    std::this_thread::sleep_for(80ms);
    const auto begun = ReadingClock::now();
    EXPECT_FALSE(due(100, begun));
    const auto got = due(100, begun - 100ms);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["estado"], "estable");
    EXPECT_EQ((*got)["estable"], false);
}

TEST(TLecturaBascula, IsRegisteredRightAfterTServerMethods1) {
    WeightReading reading;
    const ServerMethodRegistry registry = makeServerMethodRegistry(reading);
    // This assertion stops the test when it fails, since the next lines index the first two
    // classes.
    ASSERT_GE(registry.classes().size(), 2u);
    EXPECT_EQ(registry.classes()[0].name, "TServerMethods1");
    EXPECT_EQ(registry.classes()[1].name, "TLecturaBascula");
    const auto dame = registry.find("TLecturaBascula.DameLectura");
    ASSERT_TRUE(dame);
    EXPECT_FALSE(dame->method.poll);
    const auto espera = registry.find("TLecturaBascula.EsperaPesoEstable");
    ASSERT_TRUE(espera);
    EXPECT_TRUE(espera->method.poll);
    // Compared by address: the wait must hang on the changes of this very reading, or whoever
    // serves the call would not be woken by its frames.
    EXPECT_EQ(espera->method.waitsOn, &reading.changes());
    // The specified methods keep being served where they were.
    for (const char* name :
         {"TServerMethods1.DamePeso", "TServerMethods1.DamePesoS", "TServerMethods1.DameUnidad"}) {
        const auto entry = registry.find(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_FALSE(entry->method.poll) << name;
    }
}

}  // namespace
}  // namespace velmora
