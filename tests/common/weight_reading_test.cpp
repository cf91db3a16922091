#include "common/weight_reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"

namespace velmora {
namespace {

// The writer sets the weight, then the tare, to the same growing number. A
// snapshot taken under one hold of the lock sees the tare equal to the weight
// or one behind it; copies taken at different moments could see the tare
// ahead of the weight.
TEST(WeightReading, SnapshotNeverMixesTwoMoments) {
    WeightReading reading;
    reading.setPeso("0");
    reading.setTara("0");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i < 200000; ++i) {
            const auto text = std::to_string(i);
            reading.setPeso(text);
            reading.setTara(text);
        }
        done = true;
    });
    long checked = 0;
    while (!done) {
        const auto snap = reading.snapshot();
        const long peso = std::stol(snap.peso);
        const long tara = std::stol(snap.tara);
        // The tare is set after the weight, so it is the same or one behind.
        ASSERT_TRUE(tara == peso || tara == peso - 1) << peso << " " << tara;
        ++checked;
    }
    writer.join();
    EXPECT_GT(checked, 0);
}

using namespace std::chrono_literals;

TEST(WeightReading, RecordKeepsWhatAFrameLeavesOutAndCountsEveryFrame) {
    WeightReading reading;
    EXPECT_FALSE(reading.snapshot().arrivedAt);
    EXPECT_EQ(reading.snapshot().frames, 0u);

    const auto before = ReadingClock::now();
    reading.record({"12.5", "kg", WeighingMode::Net, WeighingStatus::Stable});
    reading.record({"13", std::nullopt, std::nullopt, WeighingStatus::InMotion});
    const ReadingSnapshot snap = reading.snapshot();
    EXPECT_EQ(snap.peso, "13");
    EXPECT_EQ(snap.unidades, "kg");
    EXPECT_EQ(snap.modo, WeighingMode::Net);
    EXPECT_EQ(snap.estado, WeighingStatus::InMotion);
    EXPECT_EQ(snap.frames, 2u);
    EXPECT_EQ(snap.framesInMotion, 1u);
    ASSERT_TRUE(snap.arrivedAt);
    EXPECT_GE(*snap.arrivedAt, before);
    // A frame without a status says nothing of motion.
    reading.record({"14", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(reading.snapshot().framesInMotion, 1u);

    // The window's own writes are no frames.
    reading.setPeso("0.00");
    reading.setTara("1");
    EXPECT_EQ(reading.snapshot().frames, 3u);
}

TEST(WeightReading, TheChangeHookHearsEveryChangeUntilRemoved) {
    WeightReading reading;
    std::atomic<int> heard = 0;
    reading.setChangeHook([&] { ++heard; });
    reading.record({"1", "kg", std::nullopt, WeighingStatus::Stable});
    reading.setTara("0.5");
    reading.setLinkOpen(true);
    reading.setLinkOpen(true);  // no change
    EXPECT_EQ(heard, 3);
    reading.setChangeHook({});
    reading.record({"2", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(heard, 3);
}

TEST(WeightReading, FreshnessFollowsTheLimit) {
    ReadingSnapshot snap;
    const auto now = ReadingClock::now();
    EXPECT_FALSE(readingIsFresh(snap, 1000ms, now));
    EXPECT_FALSE(readingAge(snap, now));
    snap.arrivedAt = now - 1000ms;
    EXPECT_EQ(readingAge(snap, now), 1000ms);
    EXPECT_TRUE(readingIsFresh(snap, 1000ms, now));
    EXPECT_FALSE(readingIsFresh(snap, 999ms, now));
}

TEST(WeightReading, ListenersAreToldOfEachChangeUntilTheyStop) {
    WeightReading reading;
    int told = 0;
    auto listening = reading.changes().listen([&] { ++told; });
    reading.setLinkOpen(true);
    EXPECT_EQ(told, 1);
    // Telling what the reading already holds is no change.
    reading.setLinkOpen(true);
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(reading.snapshot().linkOpen);
    reading.record({"2", std::nullopt, std::nullopt, std::nullopt});
    reading.setTara("1");
    EXPECT_EQ(told, 3);

    listening.reset();
    reading.setPeso("3");
    EXPECT_EQ(told, 3);
}

TEST(WeightReading, SubscribersAreCappedAndALeavingOneFreesItsPlace) {
    struct Case {
        std::size_t set;  // 0: the default
        std::size_t bound;
    };
    for (const Case& c : {Case{0, WeightReading::kDefaultMaxSubscribers}, Case{3, 3}, Case{1, 1}}) {
        WeightReading reading;
        if (c.set != 0) {
            reading.setMaxSubscribers(c.set);
        }
        std::vector<std::unique_ptr<ReadingSubscription>> held;
        for (std::size_t i = 0; i < c.bound; ++i) {
            held.push_back(reading.subscribe());
            ASSERT_TRUE(held.back()) << i;
        }
        EXPECT_FALSE(reading.subscribe()) << c.bound;
        EXPECT_EQ(reading.subscriberCount(), c.bound);
        held.pop_back();
        EXPECT_EQ(reading.subscriberCount(), c.bound - 1);
        EXPECT_TRUE(reading.subscribe()) << c.bound;
    }
}

}  // namespace
}  // namespace velmora
