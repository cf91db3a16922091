#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora {

// The bound on live REST sessions as the setting "Sesiones Maximas" writes
// it: a whole number from kFewestMaxSessions to kMostMaxSessions, or none.
std::optional<std::size_t> maxSessionsFromText(std::string_view text);

// Reads "Sesiones Maximas" at start-up. A missing value gives
// kDefaultMaxSessions; so does an unusable one, and the log says so, since a
// slip in the settings file must not pass unnoticed.
std::size_t leeSesionesMaximas();

}  // namespace velmora
