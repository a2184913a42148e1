/*
 * Checks that preparing the environment sets the task id, writes the attachment ids as a JSON
 * array with quotes escaped, and replaces what an earlier task left.
 */
#include "daemon/runner/quick_create_env.h"

#include <gtest/gtest.h>

namespace tavix::daemon {
namespace {

TEST(QuickCreateEnvTest, SetsTaskAndAttachmentsAndDropsAStaleList) {
  Env env = Env::FromList({"TAVIX_QUICK_CREATE_ATTACHMENT_IDS=[\"stale\"]", "PATH=/bin"});
  setQuickCreateAgentEnv(env, "task-1", {"a1", "a\"2"});
  EXPECT_EQ(env.Get("TAVIX_QUICK_CREATE_TASK_ID"), "task-1");
  EXPECT_EQ(env.Get("TAVIX_QUICK_CREATE_ATTACHMENT_IDS"), R"(["a1","a\"2"])");

  // Reuses the same Env: an empty list must remove the variable, or task-2 would inherit task-1's
  // attachments.
  setQuickCreateAgentEnv(env, "task-2", {});
  EXPECT_EQ(env.Get("TAVIX_QUICK_CREATE_TASK_ID"), "task-2");
  EXPECT_FALSE(env.Lookup("TAVIX_QUICK_CREATE_ATTACHMENT_IDS").has_value());
  EXPECT_EQ(env.Get("PATH"), "/bin");
}

}  // namespace
}  // namespace tavix::daemon
