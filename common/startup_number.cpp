/*
 * Reads one numeric setting through the shared helpers and falls back to its default when the text
 * is missing or unusable, so the settings key path and process paths must be set first.
 */
#include "common/startup_number.h"

#include <string>

#include "common/error.h"
#include "common/generales.h"
#include "common/number_text.h"

namespace velmora {

namespace {

// The unit follows the number directly, so it must bring its own blank: 30 with " s" gives "se
// usan 30 s".
void logUnusable(const StartupNumber& setting, const std::string& text) {
    Bitacora(std::string(setting.key) + " " + setting.invalid + ": \"" + text + "\"; se usan " +
             std::to_string(setting.fallback) + setting.unit);
}

}  // namespace

std::int64_t leeNumeroDeInicio(const StartupNumber& setting) {
    std::string text;
    try {
        text = LeeDatoRegestry(setting.key);
    } catch (const Error& error) {
        // A value of another type than text: reported as any error is, and
        // the default applies.
        Bitacora(errorReport(error));
        return setting.fallback;
    }
    if (text.empty()) {
        return setting.fallback;
    }
    // Digits too large for 64 bits give no value and are logged like any other bad text.
    const auto value = parseWholeWithPlus<std::int64_t>(text);
    if (value && *value >= setting.lowest && *value <= setting.highest) {
        return *value;
    }
    logUnusable(setting, text);
    return setting.fallback;
}

}  // namespace velmora
