// When a run of readings makes weighings: tables of readings, each with
// whether it is a weighing.
#include "fleet/weighing_detector.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmora {
namespace {

// Short names for the rows: stable, in motion and without status, current or stale.
DetectorReading stable(double net) {
    // The flags are, in order, stable, in motion and current, followed by the net weight. The
    // fifth field, motion not shown to the detector, is left at its default.
    return {true, false, true, net};
}
DetectorReading moving(double net) {
    return {false, true, true, net};
}
DetectorReading unknown(double net) {
    // Neither stable nor in motion, as when a format carries no status.
    return {false, false, true, net};
}
DetectorReading staleStable(double net) {
    return {true, false, false, net};
}
// Stable now, after readings in motion the detector was not shown.
DetectorReading stableAfterUnseenMotion(double net) {
    // The last flag stands for motion since the previous look, so a stable reading can begin a new
    // weighing by itself.
    return {true, false, true, net, true};
}

// One reading and what feed() must return for it, given all the steps before it in the run.
struct Step {
    DetectorReading reading;
    bool weighing;
};

struct RunCase {
    const char* name;
    // Without a value, any net above zero is enough: 0.01 weighs and 0 does not.
    std::optional<double> minimum;
    std::vector<Step> steps;
};

TEST(WeighingDetector, RunsOfReadings) {
    // The rows pin down one rule: motion or a net below the minimum arms the detector, and the
    // next stable, current reading at or above the minimum weighs and disarms it. With a minimum
    // of 20, stable 25 weighs, 30 does not because nothing re-armed it, 19 re-arms it, and 21
    // weighs. A new detector starts disarmed, and a stale reading leaves it armed.
    const std::vector<RunCase> table = {
        {"a load put on the empty scale, settling",
         std::nullopt,
         {{stable(0), false}, {moving(800), false}, {moving(1250), false}, {stable(1250), true}}},
        {"a load that sits still is one weighing",
         std::nullopt,
         {{stable(0), false},
          {moving(1250), false},
          {stable(1250), true},
          {stable(1250), false},
          {stable(1250), false},
          {stable(1251), false}}},
        {"motion on the same load makes another",
         std::nullopt,
         {{moving(1250), false},
          {stable(1250), true},
          {moving(1250), false},
          {stable(1250), true}}},
        {"the load taken off and another put on",
         std::nullopt,
         {{moving(500), false}, {stable(500), true}, {stable(0), false}, {stable(700), true}}},
        {"a load already on the scale at start is not weighed until it moves",
         std::nullopt,
         {{stable(1250), false},
          {stable(1250), false},
          {moving(1250), false},
          {stable(1250), true}}},
        {"a format without status never weighs",
         std::nullopt,
         {{unknown(0), false},
          {unknown(1250), false},
          {unknown(0), false},
          {unknown(1250), false}}},
        {"a stale stable reading is not a weighing, the next current one is",
         std::nullopt,
         {{moving(900), false}, {staleStable(900), false}, {stable(900), true}}},
        {"below the minimum arms but does not weigh",
         20.0,
         {{moving(5), false}, {stable(5), false}, {stable(19.99), false}, {stable(20), true}}},
        {"staying at or above the minimum without motion is one weighing",
         20.0,
         {{stable(0), false},
          {stable(25), true},
          {stable(30), false},
          {stable(19), false},
          {stable(21), true}}},
        {"motion that came and went between two looks still counts",
         std::nullopt,
         {{moving(500), false},
          {stable(500), true},
          {stableAfterUnseenMotion(700), true},
          {stable(700), false},
          {stableAfterUnseenMotion(700), true}}},
        {"without a minimum, zero is below it",
         std::nullopt,
         {{moving(0), false}, {stable(0), false}, {stable(0.01), true}}},
    };
    for (const auto& run : table) {
        SCOPED_TRACE(run.name);
        // A fresh detector for each run, since what it remembers from one would change the results
        // of the next.
        WeighingDetector detector(run.minimum);
        for (std::size_t i = 0; i < run.steps.size(); ++i) {
            // Every step must be fed, in order, even after a mismatch, because each result depends
            // on the earlier ones. EXPECT lets the run go on, and the index tells which step
            // differed.
            EXPECT_EQ(detector.feed(run.steps[i].reading), run.steps[i].weighing) << "step " << i;
        }
    }
}

}  // namespace
}  // namespace velmora
