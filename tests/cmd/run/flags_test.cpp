// The flags of `run`, of the hidden Claude session hook and of `discuss` read into their
// options records, checked through the run seam without a server or a terminal.
#include <gtest/gtest.h>

#include "cmd/discuss/discuss.h"
#include "cmd/parse_verb.h"
#include "cmd/run/run.h"

namespace tavix::cmd {
namespace {

using testing::parseAdded;

// Words after "--" go into Command untouched, so "-p" reaches claude instead of being read as a
// flag of run. Flag values may follow a space or an equals sign.
TEST(RunFlagsTest, RunTakesTheIssueThenTheCommandWord) {
  auto run = parseAdded(&addRunCommand, "run", {"ISS-1", "--cwd", "/w", "--comments=off", "--", "claude", "-p"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->IssueRef, "ISS-1");
  EXPECT_EQ(run->Command, (std::vector<std::string>{"claude", "-p"}));
  EXPECT_EQ(run->Cwd, "/w");
  EXPECT_EQ(run->Comments, "off");
  EXPECT_FALSE(run->NoStatusUpdate);

  // Only the port is given, so the event shows its default.
  auto hook = parseAdded(&addClaudeSessionHookCommand, "__claude-session-hook", {"--port", "4000"});
  ASSERT_TRUE(hook) << hook.error().Message();
  EXPECT_EQ(hook->Port, 4000);
  EXPECT_EQ(hook->Event, "session-start");
}

// The Given marks separate a flag left out from one given with an empty value, which the value
// alone cannot show.
TEST(RunFlagsTest, DiscussMarksWhichPrefillsWereGiven) {
  auto none = parseAdded(&addDiscussCommand, "discuss", {"--", "codex"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Command, std::vector<std::string>{"codex"});
  EXPECT_EQ(none->Form.Comments, "thread");
  EXPECT_FALSE(none->Form.LabelsGiven);
  EXPECT_FALSE(none->Form.StatusGiven);

  // Each --label adds one entry and commas do not split it: "a,b" and "c" make two labels, not
  // three. "--status=" leaves Status empty but still sets StatusGiven.
  auto given = parseAdded(&addDiscussCommand, "discuss",
                          {"--title", "T", "--label", "a,b", "--label", "c", "--status=", "--due-date", "2025-01-02",
                           "--no-status-update", "--", "codex"});
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->Form.Title, "T");
  EXPECT_EQ(given->Form.Labels, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_TRUE(given->Form.LabelsGiven);
  EXPECT_TRUE(given->Form.StatusGiven);
  EXPECT_EQ(given->Form.Status, "");
  EXPECT_TRUE(given->Form.DueDateGiven);
  EXPECT_FALSE(given->Form.PriorityGiven);
  EXPECT_TRUE(given->Form.NoStatusUpdate);
}

}  // namespace
}  // namespace tavix::cmd
