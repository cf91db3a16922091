#pragma once

#include <optional>

namespace velmora {

// What the detector needs of one reading.
struct DetectorReading {
    bool stable = false;    // the scale said stable (formats without a status never do)
    bool inMotion = false;  // the scale said in motion
    bool current = false;   // no older than the staleness limit
    double net = 0;         // the net weight, 0 when not above zero
    // Readings in motion came since the last one fed, unseen (frames
    // faster than the reader looks): the load moved all the same.
    bool movedMeanwhile = false;
};

// Decides when a reading is a weighing: when it becomes stable and current
// with a net weight of at least the minimum, after having been in motion or
// below the minimum since the last weighing. A load that sits still is one
// weighing; a status the scale does not send is never guessed. It starts
// as if just after a weighing, so a load already on the scale when the
// program starts (a restart with the same load) is not weighed again until
// it moves.
class WeighingDetector {
  public:
    // None: any net weight above zero counts.
    explicit WeighingDetector(std::optional<double> minimumNet) : minimumNet_(minimumNet) {}

    // True when `reading` is a weighing.
    bool feed(const DetectorReading& reading);

  private:
    bool reachesMinimum(double net) const;

    std::optional<double> minimumNet_;
    bool armed_ = false;
};

}  // namespace velmora
