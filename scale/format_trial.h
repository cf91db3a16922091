#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/format_trial.h"

namespace velmora {

// The FormatTrier of the running program: reads the description (bounded
// as any description, samples not required to pass), runs it on its samples
// and on the chunks cut by its framing.
FormatTrial tryFormat(std::string_view description, const std::vector<std::string>& chunks);

}  // namespace velmora
