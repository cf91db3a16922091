#pragma once

#include <cstdint>

namespace velmora {

// A whole-number setting read once at start-up, with the values it may
// take and the one that applies when it holds none of them.
struct StartupNumber {
    const char* key;
    std::int64_t lowest;
    std::int64_t highest;
    std::int64_t fallback;
    // How the log line says that the value cannot be used ("no válida",
    // "no válidas", ... to agree with the setting's name), and the unit it
    // names the default in ("" for none).
    const char* invalid;
    const char* unit;
};

// The setting's value, read at start-up: a whole number from `lowest` to
// `highest`, with an optional leading '+' and nothing else around it (no
// blanks, no exponent). A missing value gives `fallback`. So does an
// unusable one, and the log says so in one line, since a slip in the
// settings file must not pass unnoticed; a value of another type than text
// is logged as any error is. Start-up goes on whatever the value holds.
std::int64_t leeNumeroDeInicio(const StartupNumber& setting);

}  // namespace velmora
