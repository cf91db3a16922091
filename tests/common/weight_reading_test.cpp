#include "common/weight_reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace velmora
