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

}  // namespace velmora
