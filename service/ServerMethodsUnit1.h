#pragma once

#include <string>

#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The weight service that clients call over REST. The REST layer makes one
// instance per call, so nothing is kept between calls; every method reads the
// reading through one snapshot, so the weight and the tare it combines were
// current at the same moment.
class TServerMethods1 {
  public:
    explicit TServerMethods1(const WeightReading& reading) : reading_(reading) {}

    // The net weight (weight minus tare), or 0 when it is not above zero.
    // Throws Error("EOverflow", ...) when the difference is beyond a double.
    double DamePeso() const;
    // The net weight in the general number format with the locale's decimal
    // separator, or exactly "0.00" when it is not above zero.
    std::string DamePesoS() const;
    // The unit text of the reading, unchanged.
    std::string DameUnidad() const;

  private:
    const WeightReading& reading_;
};

// The net weight of one snapshot, reading both texts with `separator` (and
// "."): a text that is not a number counts as 0; a difference that is not
// above zero gives 0.
double netWeight(const ReadingSnapshot& snapshot, char separator);

// The methods of TServerMethods1 as clients reach them. Each call makes its own
// instance over `reading`, which must outlive the description.
ClassDescription describeTServerMethods1(const WeightReading& reading);

}  // namespace velmora
