// A channel task run by the built executable's daemon: the agent may check out a
// repository only once it has read its channel's context with `tavix channel
// context`, and it answers with a final `tavix channel message send`.
#include <gtest/gtest.h>

#include "cmd/daemon_task_fixture.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace cmd::testing;
using testsupport::Reply;

constexpr const char* kChannel = "cccccccc-1111-2222-3333-444444444444";

class ChannelTaskBinaryTest : public DaemonTaskBinaryTest {
 protected:
  // A claim answer for a channel task: the agent was mentioned on the main timeline
  // by message m-1.
  Json channelTask(const std::string& id) const {
    Json task = taskFor(id);
    task.erase("issue_id");
    task["channel_id"] = kChannel;
    task["channel_name"] = "general";
    task["channel_message_id"] = "m-1";
    task["channel_trigger_content"] = "please look at the app";
    return task;
  }

  std::string tavixLine(const std::string& args) const { return "@run " + std::string(TAVIX_BINARY) + " " + args; }
};

TEST_F(ChannelTaskBinaryTest, TheAgentReadsTheContextThenChecksOutAndDelivers) {
  const std::string channelRoute = std::string("/api/channels/") + kChannel;
  api.Server().On("GET", channelRoute + "/context",
                  Reply::JSON(200, {{"channel", {{"id", kChannel}, {"name", "general"}}},
                                    {"trigger_message", {{"id", "m-1"}, {"content", "please look at the app"}}}}));
  api.Server().On("POST", channelRoute + "/messages", Reply::JSON(201, {{"id", "m-2"}}));
  const std::string context = std::string("channel context ") + kChannel +
                              " --message m-1 --include-replies --recent 20 --output json";
  claude.Script("@read\n" + initLine("sess-c") + "\n" +
                // Before the context was read the daemon refuses the checkout.
                tavixLine("repo checkout " + remote) + "\n" + tavixLine(context) + "\n" +
                tavixLine("repo checkout " + remote) + "\n" +
                tavixLine(std::string("channel message send ") + kChannel + " --content Done --final") + "\n" +
                textLine("Done") + "\n" + successLine("sess-c", "Done") + "\n@eof\n");
  api.QueueTasks({channelTask("t-chan")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();

  const std::string out = claude.Record("run.out");
  EXPECT_EQ(claude.Record("run.status"), "exit 1\nexit 0\nexit 0\nexit 0\n") << out << daemonLog();
  EXPECT_TRUE(Contains(out, "无法确认 Channel 任务的上下文")) << out;

  // The context the agent read, and the record of it in the task's work directory.
  EXPECT_EQ(claude.EnvValue("TAVIX_CHANNEL_ID"), kChannel);
  const auto reads = api.Server().RequestsTo("GET", channelRoute + "/context");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].raw_query, "include-replies=true&message=m-1&recent=20");
  EXPECT_EQ(reads[0].Header("Authorization"), "Bearer tvt_task-secret");
  EXPECT_TRUE(Contains(out, "\"trigger_message\"")) << out;

  const DaemonCall done = onlyCall(kComplete, "t-chan");
  const std::string workDir = done.Body().value("work_dir", "");
  ASSERT_FALSE(workDir.empty()) << done.Body().dump();
  auto marker = ReadFile(JoinPath(workDir, ".tavix/channel-context-read.json"));
  ASSERT_TRUE(marker) << "no context-read record in " << workDir;
  Json m = Json::parse(*marker);
  EXPECT_EQ(m.value("task_id", ""), "t-chan");
  EXPECT_EQ(m.value("workspace_id", ""), "ws-1");
  EXPECT_EQ(m.value("channel_id", ""), kChannel);
  EXPECT_EQ(m.value("read_message_id", ""), "m-1");

  // The worktree the second checkout made, on the agent's branch.
  const std::string worktree = JoinPath(workDir, "app");
  EXPECT_TRUE(Contains(out, worktree + "\n")) << out;
  EXPECT_TRUE(HasPrefix(world.MustGit({"rev-parse", "--abbrev-ref", "HEAD"}, worktree), "agent/ada/"));
  EXPECT_TRUE(PathExists(JoinPath(worktree, "README.md")));

  // The final delivery names the task.
  const auto sent = api.Server().RequestsTo("POST", channelRoute + "/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"content":"Done","final":true,"client_message_id":"t-chan"})");
  EXPECT_EQ(sent[0].Header("X-Task-ID"), "t-chan");

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

}  // namespace
}  // namespace tavix
