#include "common/startup_number.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/generales.h"

namespace velmora {

namespace {

// The text as a whole number, if it is one: optional '+', then what
// std::from_chars takes, to the last character. A sign after the '+' is not
// a number.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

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
    const auto value = wholeNumber(text);
    if (value && *value >= setting.lowest && *value <= setting.highest) {
        return *value;
    }
    logUnusable(setting, text);
    return setting.fallback;
}

}  // namespace velmora
