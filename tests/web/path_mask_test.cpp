/*
 * Runs matchesMask over a table of masks and texts. The rows fix its rules: the whole text must
 * match, letter case is ignored, * takes any run including an empty one, ? takes exactly one
 * character, and brackets hold a set or range, negated by a leading !.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/path_mask.h"

namespace velmora {
namespace {

TEST(PathMask, MatchesTheWholeTextWithWildcardsAndSets) {
    struct Case {
        std::string mask;
        std::string text;
        bool matches;
    };
    // "a*c" on "abcbc" needs a second try: stopping at the first c leaves "bc" over, so * must
    // stretch to "bcb". A ] right after [ is a member of the set, and a [ never closed stands for
    // itself.
    const std::vector<Case> cases = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "\\any\\thing\\", true},
        {"/ReverseString", "/reversestring", true},
        {"/ReverseString", "/ReverseString/", false},
        {"/ReverseString", "/Reverse", false},
        {"/Reverse?tring", "/ReverseXtring", true},
        {"/Reverse?tring", "/Reversetring", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"a*c", "abcbc", true},
        {"*.CSS", "site.css", true},
        {"[a-c]x", "Bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[xyz]", "Y", true},
        {"[]]", "]", true},
        {"[a", "[a", true},
        {"[a", "a", false},
        {"\\templates\\*", "\\templates\\", true},
        {"\\templates\\*", "\\TEMPLATES\\sub\\", true},
        {"\\templates\\*", "\\templates", false},
        {"\\templates\\*", "\\js\\templates\\", false},
        {"\\templates\\*", "\\templatesx\\", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesMask(c.mask, c.text), c.matches) << c.mask << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace velmora
