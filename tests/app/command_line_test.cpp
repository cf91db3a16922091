/*
 * Checks how an argument list becomes options, defaults or an error text.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CommandLine, Options) {
    // A value may be the next argument, as for --home, or follow an equals sign, as for
    // --settings.
    auto parsed = parseCommandLine({"--headless", "--home", "/srv/b", "--settings=/tmp/r.json"});
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.options.headless);
    EXPECT_EQ(parsed.options.home, std::filesystem::path("/srv/b"));
    EXPECT_EQ(parsed.options.settings, "/tmp/r.json");

    parsed = parseCommandLine({});
    EXPECT_FALSE(parsed.options.headless);
    // An absent home stays unset, so a caller can tell it was not given; settings has a fixed
    // default instead.
    EXPECT_FALSE(parsed.options.home.has_value());
    EXPECT_EQ(parsed.options.settings, "/etc/velmora-bascula/registry.json");

    EXPECT_TRUE(parseCommandLine({"--help"}).options.help);
    EXPECT_TRUE(parseCommandLine({"--version"}).options.version);
}

TEST(CommandLine, WrongArgumentsAreNamed) {
    // A stray word such as extra is reported like an unknown option, since no positional argument
    // is taken.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--home"}, "--home needs a value"},
        {{"--headless", "extra"}, "unknown option 'extra'"},
        {{"--settings"}, "--settings needs a value"},
    };
    for (const auto& [arguments, error] : cases) {
        EXPECT_EQ(parseCommandLine(arguments).error, error);
    }
}

}  // namespace
}  // namespace velmora
