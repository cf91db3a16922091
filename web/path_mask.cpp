#include "web/path_mask.h"

#include <cstddef>

#include "common/ascii_case.h"

namespace velmora {
namespace {

// A bracketed set that starts at mask[start] (the "["). `end` receives the
// position after its "]"; false when the set is not closed.
bool setContains(std::string_view mask, std::size_t start, char c, std::size_t& end) {
    std::size_t i = start + 1;
    bool negated = false;
    if (i < mask.size() && mask[i] == '!') {
        negated = true;
        ++i;
    }
    const char folded = asciiLower(c);
    bool found = false;
    // A "]" right after the opening (or after "!") belongs to the set.
    bool first = true;
    for (; i < mask.size(); ++i) {
        if (mask[i] == ']' && !first) {
            end = i + 1;
            return found != negated;
        }
        first = false;
        const char low = asciiLower(mask[i]);
        if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
            const char high = asciiLower(mask[i + 2]);
            if (low <= folded && folded <= high) {
                found = true;
            }
            i += 2;
        } else if (low == folded) {
            found = true;
        }
    }
    end = std::string_view::npos;
    return false;
}

bool isClosedSet(std::string_view mask, std::size_t start) {
    std::size_t end = 0;
    setContains(mask, start, '\0', end);
    return end != std::string_view::npos;
}

}  // namespace

bool matchesMask(std::string_view mask, std::string_view text) {
    // Iterative matching with one backtrack point, the last "*": linear in
    // practice and never recursive, whatever a request path looks like.
    std::size_t m = 0;
    std::size_t t = 0;
    std::size_t starMask = std::string_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        bool advanced = false;
        if (m < mask.size()) {
            const char symbol = mask[m];
            if (symbol == '*') {
                starMask = m++;
                starText = t;
                continue;
            }
            if (symbol == '?') {
                ++m;
                ++t;
                advanced = true;
            } else if (symbol == '[' && isClosedSet(mask, m)) {
                std::size_t end = 0;
                if (setContains(mask, m, text[t], end)) {
                    m = end;
                    ++t;
                    advanced = true;
                }
            } else if (asciiLower(symbol) == asciiLower(text[t])) {
                ++m;
                ++t;
                advanced = true;
            }
        }
        if (advanced) {
            continue;
        }
        if (starMask == std::string_view::npos) {
            return false;
        }
        m = starMask + 1;
        t = ++starText;
    }
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    return m == mask.size();
}

}  // namespace velmora
