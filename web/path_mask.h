#pragma once

#include <string_view>

namespace velmora {

// Whether `mask` matches the whole of `text`, letters compared without regard
// to case. In a mask "*" stands for any run of characters (none included),
// "?" for exactly one character and "[...]" for one character of a set:
// single characters and ranges such as "a-z", the whole set negated when it
// begins with "!". A "[" without its closing "]" stands for itself. Action
// paths and the file dispatcher's directory table are written in this form.
bool matchesMask(std::string_view mask, std::string_view text);

}  // namespace velmora
