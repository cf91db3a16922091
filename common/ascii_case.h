#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Letter case for protocol texts, names and scale frames: only the ASCII
// letters fold; every other byte, UTF-8 included, stays as it is, whatever
// the process's locale.
char asciiLower(char c);
char asciiUpper(char c);
std::string asciiLowerCase(std::string_view text);
std::string asciiUpperCase(std::string_view text);

bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

}  // namespace velmora
