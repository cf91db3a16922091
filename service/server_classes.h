#pragma once

#include "common/fleet_link.h"
#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The server method registry that the REST method server of every web module
// instance builds when it starts: TServerMethods1 and TLecturaBascula over
// `reading` (TLecturaBascula's fleet methods over `fleet`, when there is
// one), both of which must outlive the registry, then the built-in classes
// DSAdmin and DSMetadata.
ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading,
                                              FleetLink* fleet = nullptr);

}  // namespace velmora
