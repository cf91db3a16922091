#pragma once

#include "common/fleet_link.h"
#include "common/format_trial.h"
#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The server method registry that the REST method server of every web module
// instance builds when it starts: TServerMethods1 and TLecturaBascula over
// `reading` (TLecturaBascula's fleet methods over `fleet`, when there is
// one), both of which must outlive the registry; TFormatos, which tries
// descriptions through `trier`, when there is one; then the built-in classes
// DSAdmin and DSMetadata.
ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading,
                                              FleetLink* fleet = nullptr, FormatTrier trier = {});

}  // namespace velmora
