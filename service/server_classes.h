#pragma once

#include "common/weight_reading.h"
#include "service/method_description.h"

namespace velmora {

// The server method registry that the REST method server of every web module
// instance builds when it starts: TServerMethods1 and TLecturaBascula over
// `reading`, which must outlive the registry, then the built-in classes DSAdmin and DSMetadata.
ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading);

}  // namespace velmora
