#pragma once

#include <chrono>
#include <functional>

namespace velmora::test_support {

// Runs the window thread's event loop (the test's QCoreApplication) until
// `done` holds or `limit` has passed; returns whether `done` held.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Runs the event loop for `duration`.
void pumpFor(std::chrono::milliseconds duration);

}  // namespace velmora::test_support
