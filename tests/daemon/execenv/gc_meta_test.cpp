/*
 * Writes the two small JSON records of an environment root into a temporary home, then compares
 * the raw text and reads them back. The raw comparison pins key order and which empty fields are
 * dropped, while the read-back covers defaults and bad input. Both writers return an error object
 * that is false on success, so ASSERT_FALSE means the write went well.
 */
#include "daemon/execenv/gc_meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::MatchesRegex;
using testing::Put;
using testing::Text;

TEST(GCMeta, WrittenCompactWithEmptyFieldsLeftOut) {
  testsupport::TempHome home;
  std::string root = home.Path();
  struct Case {
    GCMeta meta;
    // Stops right after the opening quote of completed_at, because the time that follows differs
    // from run to run.
    std::string wantPrefix;
  } cases[] = {
      {{.Kind = "channel", .TaskID = "t", .AgentID = "a", .ChannelID = "c", .ChannelThreadID = "th",
        .WorkspaceID = "w", .CompletedAt = "caller's value is ignored"},
       R"({"kind":"channel","task_id":"t","agent_id":"a","channel_id":"c","channel_thread_id":"th","workspace_id":"w","completed_at":")"},
      {{.Kind = "chat", .IssueID = "i", .ChatSessionID = "s", .LocalDirectory = true},
       R"({"kind":"chat","issue_id":"i","chat_session_id":"s","workspace_id":"","completed_at":")"},
  };
  // Both cases share one root, so the second pass also shows that a write replaces the earlier
  // file.
  for (const auto& c : cases) {
    ASSERT_FALSE(WriteGCMeta(root, c.meta, Logger()));
    std::string text = Text(root + "/.gc_meta.json");
    EXPECT_EQ(text.substr(0, c.wantPrefix.size()), c.wantPrefix);
    auto back = ReadGCMeta(root);
    ASSERT_TRUE(back);
    EXPECT_TRUE(ParseRFC3339(back->CompletedAt)) << back->CompletedAt;
    EXPECT_THAT(back->CompletedAt, MatchesRegex(".*Z"));
    EXPECT_EQ(back->LocalDirectory, c.meta.LocalDirectory);
    // The key comes after completed_at, outside the compared prefix, so it is searched for
    // separately; false leaves it out.
    EXPECT_EQ(text.find("local_directory") != std::string::npos, c.meta.LocalDirectory);
  }
}

TEST(GCMeta, EmptyKindWritesNothingAndMissingKindReadsAsIssue) {
  testsupport::TempHome home;
  std::string root = home.Path();
  Put(root + "/.gc_meta.json", R"({"workspace_id":"w","unknown":1})");
  // An empty Kind counts as success, yet the file put there beforehand must stay byte for byte.
  ASSERT_FALSE(WriteGCMeta(root, {.WorkspaceID = "other"}, Logger()));
  EXPECT_EQ(Text(root + "/.gc_meta.json"), R"({"workspace_id":"w","unknown":1})");
  auto m = ReadGCMeta(root);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, "issue");
  EXPECT_EQ(m->WorkspaceID, "w");

  Put(root + "/.gc_meta.json", "not json");
  EXPECT_FALSE(ReadGCMeta(root));
  EXPECT_FALSE(ReadGCMeta(home.Join("missing")));
  EXPECT_FALSE(WriteGCMeta("", {.Kind = "chat"}, Logger()));
}

TEST(ManagedEnvProvenance, AlwaysCarriesTheDaemonsMark) {
  testsupport::TempHome home;
  ASSERT_FALSE(WriteManagedEnvProvenance(home.Path(), {"someone-else", "w", "i", "a"}));
  EXPECT_EQ(Text(home.Join(".managed_env.json")),
            R"({"managed_by":"tavix-daemon-managed-env","workspace_id":"w","issue_id":"i","agent_id":"a"})");
  auto p = ReadManagedEnvProvenance(home.Path());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (ManagedEnvProvenance{"tavix-daemon-managed-env", "w", "i", "a"}));
}

}  // namespace
}  // namespace tavix::execenv
