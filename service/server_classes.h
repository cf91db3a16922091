#pragma once

#include "common/fleet_link.h"
#include "common/scale_control.h"
#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The server method registry that the REST method server of every web module
// instance builds when it starts: TServerMethods1 and TLecturaBascula over
// `reading` (TLecturaBascula's fleet methods over `fleet`, when there is
// one, and its tare and zero methods over `control`), all of which must
// outlive the registry, then the built-in classes DSAdmin and DSMetadata.
// `anonymousReads` is the station's "Lectura Anonima": without it, reads need
// the lector role and the built-in administration the administrador role.
ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading,
                                              FleetLink* fleet = nullptr,
                                              ScaleControl* control = nullptr,
                                              bool anonymousReads = true);

}  // namespace velmora
