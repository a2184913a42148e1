/*
 * Checks the display names built for agent kinds and how a device name is appended to them.
 */
#include "daemon/runtimes/agent_names.h"

#include <gtest/gtest.h>

namespace tavix::daemon {
namespace {

TEST(AgentNamesTest, DisplayNamesOfTheKinds) {
  struct Case {
    const char *provider, *want;
  };
  // A kind without its own spelling gets its first letter raised, also beyond ASCII, and keeps the
  // rest; an empty kind becomes "Runtime".
  const Case cases[] = {
      {"claude", "Claude"},       {"codex", "Codex"},         {"qoderclicn", "Qoderclicn"},
      {"DeepSeek-TUI", "DeepSeek-TUI"}, {"traecli", "Trae"},  {"grok", "Grok"},
      {"zcode", "ZCode"},         {"vazazodiv", "VazazOdiv"}, {"ziverer", "ZiverER"},
      {"", "Runtime"},            {"\u00e9clair", "\u00c9clair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(providerDisplayName(c.provider), c.want);
  }
}

// An empty device name adds no parentheses, for built-in and custom names alike.
TEST(AgentNamesTest, DeviceNameSuffix) {
  EXPECT_EQ(builtinRuntimeName("claude", "Build Box"), "Claude (Build Box)");
  EXPECT_EQ(builtinRuntimeName("ziverer", ""), "ZiverER");
  EXPECT_EQ(runtimeNameWithDevice("Team agent", "laptop"), "Team agent (laptop)");
  EXPECT_EQ(runtimeNameWithDevice("Team agent", ""), "Team agent");
}

}  // namespace
}  // namespace tavix::daemon
