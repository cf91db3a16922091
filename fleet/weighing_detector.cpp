/*
 * Reports each settled load once, through one flag that movement or a low net sets and a weighing
 * clears.
 */
#include "fleet/weighing_detector.h"

namespace velmora {

bool WeighingDetector::reachesMinimum(double net) const {
    return minimumNet_ ? net >= *minimumNet_ : net > 0;
}

bool WeighingDetector::feed(const DetectorReading& reading) {
    // No return here: this same reading may already be the weighing.
    if (reading.movedMeanwhile) {
        armed_ = true;
    }
    const bool reaches = reachesMinimum(reading.net);
    if (reading.inMotion || !reaches) {
        armed_ = true;
        return false;
    }
    if (armed_ && reading.stable && reading.current) {
        armed_ = false;
        return true;
    }
    return false;
}

}  // namespace velmora
