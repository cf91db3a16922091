#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Texts inside the program are UTF-8. Bytes from the serial line are one
// character per byte (0 to 255), which is Latin-1; they are converted when
// they leave the framer for the window, the reading or the log.
std::string latin1ToUtf8(std::string_view bytes);

// Each character of a UTF-8 text becomes one byte, the low 8 bits of its code
// point, as the serial line expects. Invalid sequences pass byte by byte.
std::string utf8ToLowBytes(std::string_view text);

// UTF-16 code units of a UTF-8 text; invalid bytes become U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Decodes %XX escapes (either letter case). A "%" not followed by two
// hexadecimal digits stays as it is: a client's stray "%" is part of its
// text, not a reason to refuse the request. With `plusAsSpace`, "+" becomes a
// blank, as in query strings and form fields.
std::string percentDecode(std::string_view text, bool plusAsSpace = false);

}  // namespace velmora
