#pragma once

#include <string>

namespace velmora {

// Logs `line` (Bitacora) on the window thread, where every log call runs,
// from whichever thread it comes: the fleet publisher's thread or a REST
// call. Without an application (before it starts or after it ends) it logs
// at once.
void logOnWindowThread(const std::string& line);

}  // namespace velmora
