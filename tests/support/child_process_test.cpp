// The test support's own promises that tests elsewhere rely on.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::test_support {
namespace {

// Tests start the program with LC_ALL=C so that numbers read the same on any
// runner; a runner's own LC_ALL must not win over it.
TEST(ChildProcessTest, AnOverrideWinsOverTheInheritedVariableOfTheSameName) {
    ::setenv("LC_ALL", "es_ES.UTF-8", 1);
    ::setenv("VELMORA_KEPT", "kept", 1);
    ChildProcess child("/usr/bin/env", {}, ChildProcess::Options{.environment = {"LC_ALL=C"}});
    ASSERT_EQ(child.waitFor(std::chrono::seconds(10)), 0);
    const std::string seen = "\n" + child.standardOutput();
    EXPECT_NE(seen.find("\nLC_ALL=C\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\nLC_ALL=es_ES"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nVELMORA_KEPT=kept\n"), std::string::npos) << seen;
    ::unsetenv("LC_ALL");
    ::unsetenv("VELMORA_KEPT");
}

}  // namespace
}  // namespace velmora::test_support
