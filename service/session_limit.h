#pragma once

#include <cstddef>

namespace velmora {

// Reads the bound on live REST sessions, "Sesiones Maximas", at start-up: a
// whole number from kFewestMaxSessions to kMostMaxSessions. A missing value
// gives kDefaultMaxSessions; so does an unusable one, and the log says so,
// since a slip in the settings file must not pass unnoticed.
std::size_t leeSesionesMaximas();

}  // namespace velmora
