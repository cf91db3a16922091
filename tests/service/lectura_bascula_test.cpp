#include "service/lectura_bascula.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "service/server_classes.h"
#include "tests/support/child_process.h"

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
    const auto now = ReadingClock::now();
    struct Case {
        ReadingSnapshot snapshot;
        nlohmann::json expected;
    };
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
          {"vigenciaMs", 5000},
          {"vigente", true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lecturaJson(c.snapshot, 5000ms, now, '.'), c.expected) << c.snapshot.peso;
    }
}

class EsperaPesoEstableTest : public ::testing::Test {
  protected:
    std::future<nlohmann::json> wait(std::int64_t timeoutMs) {
        return std::async(std::launch::async, [this, timeoutMs] {
            return TLecturaBascula(reading).EsperaPesoEstable(timeoutMs);
        });
    }
    void frame(const char* peso, WeighingStatus status) {
        reading.record({peso, "kg", WeighingMode::Gross, status});
    }

    WeightReading reading;
};

TEST_F(EsperaPesoEstableTest, AnswersAtTheFirstStableFrameAfterMotion) {
    frame("10", WeighingStatus::InMotion);
    auto answer = wait(20000);
    for (const char* peso : {"11", "12", "13"}) {
        frame(peso, WeighingStatus::InMotion);
        EXPECT_EQ(answer.wait_for(30ms), std::future_status::timeout) << peso;
    }
    frame("14", WeighingStatus::Stable);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto got = answer.get();
    EXPECT_EQ(got["estable"], true);
    EXPECT_EQ(got["bruto"], 14.0);
}

TEST_F(EsperaPesoEstableTest, AStableCurrentReadingAnswersAtOnce) {
    frame("20", WeighingStatus::Stable);
    auto answer = wait(20000);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get()["estable"], true);
}

TEST_F(EsperaPesoEstableTest, AtTheTimeoutTheLastReadingIsNotStable) {
    const std::pair<WeighingStatus, const char*> unstable[] = {
        {WeighingStatus::InMotion, "en movimiento"},
        {WeighingStatus::Unknown, "desconocido"},
        {WeighingStatus::Overload, "sobrecarga"},
    };
    for (const auto& [status, text] : unstable) {
        frame("30", status);
        const auto start = ReadingClock::now();
        const auto got = TLecturaBascula(reading).EsperaPesoEstable(150);
        EXPECT_GE(ReadingClock::now() - start, 150ms);
        EXPECT_EQ(got["estable"], false);
        EXPECT_EQ(got["estado"], text);
    }
    // No waiting at all for a wait of nothing or less.
    const auto got = TLecturaBascula(reading).EsperaPesoEstable(-5);
    EXPECT_EQ(got["estable"], false);
}

TEST_F(EsperaPesoEstableTest, AStaleStableReadingIsNotStable) {
    reading.setStaleAfter(50ms);
    frame("40", WeighingStatus::Stable);
    std::this_thread::sleep_for(80ms);
    const auto got = TLecturaBascula(reading).EsperaPesoEstable(100);
    EXPECT_EQ(got["estado"], "estable");
    EXPECT_EQ(got["estable"], false);
}

TEST_F(EsperaPesoEstableTest, ClosingWaitsAnswersEveryWaiterAtOnce) {
    frame("50", WeighingStatus::InMotion);
    // Far beyond the cap: the call waits no longer than 30 s in any case,
    // and here not at all once waits close.
    auto first = wait(1'000'000'000);
    auto second = wait(25000);
    ASSERT_TRUE(test_support::eventually([&] { return reading.waiterCount() == 2; }));
    reading.closeWaits();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get()["estable"], false);
    EXPECT_EQ(second.get()["estable"], false);
}

TEST(TLecturaBascula, IsRegisteredRightAfterTServerMethods1) {
    WeightReading reading;
    const ServerMethodRegistry registry = makeServerMethodRegistry(reading);
    ASSERT_GE(registry.classes().size(), 2u);
    EXPECT_EQ(registry.classes()[0].name, "TServerMethods1");
    EXPECT_EQ(registry.classes()[1].name, "TLecturaBascula");
    const auto dame = registry.find("TLecturaBascula.DameLectura");
    ASSERT_TRUE(dame);
    EXPECT_FALSE(dame->method.poll);
    const auto espera = registry.find("TLecturaBascula.EsperaPesoEstable");
    ASSERT_TRUE(espera);
    EXPECT_TRUE(espera->method.poll);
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
