#include "service/session_limit.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/generales.h"
#include "service/session_registry.h"

namespace velmora {

namespace {

constexpr const char* kSesionesMaximasKey = "Sesiones Maximas";

std::optional<std::size_t> maxSessionsFromText(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < kFewestMaxSessions ||
        value > kMostMaxSessions) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::size_t leeSesionesMaximas() {
    std::string text;
    try {
        text = LeeDatoRegestry(kSesionesMaximasKey);
    } catch (const Error& error) {
        // A value of another type than text: reported as any error is, and
        // the default applies.
        Bitacora(errorReport(error));
        return kDefaultMaxSessions;
    }
    if (text.empty()) {
        return kDefaultMaxSessions;
    }
    if (const auto limit = maxSessionsFromText(text)) {
        return *limit;
    }
    Bitacora("Sesiones Maximas no válidas: \"" + text + "\"; se usan " +
             std::to_string(kDefaultMaxSessions));
    return kDefaultMaxSessions;
}

}  // namespace velmora
