#pragma once

#include <functional>

namespace velmora {

// Calls `stop` on the window thread when SIGINT or SIGTERM arrives, so a
// service manager can stop the program as if its window were closed.
void onTerminationSignal(std::function<void()> stop);

}  // namespace velmora
