#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// HTTP dates (IMF-fixdate, RFC 850 and asctime forms) as seconds since the
// epoch; nothing for a text that is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT", the same whatever the locale: the form of
// the Date and Last-Modified headers we send.
std::string formatHttpDate(std::int64_t secondsSinceEpoch);

}  // namespace velmora
