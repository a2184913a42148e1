// Claimed tasks of the agents besides Claude Code (the stream-JSON ones: CodeBuddy,
// qoderclicn, Cursor's agent; the ones run once per prompt: agy, pi) run by the built executable's
// daemon, each with its replaying stand-in first on PATH under the agent's own command
// name.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "daemon_task_fixture.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

class AgentKindTaskTest : public DaemonTaskBinaryTest {
 protected:
  // The workspace's one runtime runs `provider`; its program answers "--version" with
  // a version every kind on PATH accepts.
  void offerRuntime(const std::string& provider) {
    ASSERT_FALSE(WriteFileAtomic(home.Join("claude-version"), "2.99.0\n", 0644));
    offerRuntimeOf(provider);
  }

  Json taskRunBy(const std::string& id, const testsupport::ReplayAgent& agent) const {
    Json task = taskFor(id);
    Json env = Json::object();
    for (const auto& [k, v] : agent.Env()) env[k] = v;
    task["agent"]["custom_env"] = env;
    return task;
  }

  // Runs one task and returns the completion the server got.
  DaemonCall completeOne(const std::string& provider, testsupport::ReplayAgent& agent, Json task) {
    // The runtime is set up and the task queued before the daemon starts, so both are there when
    // it first asks for work.
    offerRuntime(provider);
    // The id is copied out first because the task is moved into the queue on the next line.
    const std::string id = task.value("id", "");
    api.QueueTasks({std::move(task)});
    startForeground();
    // ASSERT macros need a function that returns void, so a timeout gives back a default
    // DaemonCall and leaves it to the caller's expectations to fail.
    if (!waitFor(kComplete)) return {};
    // The pid is noted before the daemon is stopped and is kept in the fixture's agentPIDs.
    pidOf(agent);
    EXPECT_TRUE(api.Calls(kFail).empty()) << (api.Calls(kFail).empty() ? "" : api.Calls(kFail)[0].Body().dump());
    DaemonCall done = onlyCall(kComplete, id);
    EXPECT_TRUE(stopForeground());
    return done;
  }

  // A failed assertion here leaves this function alone, not the test; completeOne goes on after
  // it.
  void pidOf(const testsupport::ReplayAgent& agent) {
    const std::string text = TrimSpace(agent.Record("pid"));
    ASSERT_FALSE(text.empty()) << "the agent recorded no pid\n" << daemonLog();
    // The text must be a number, since std::stol throws on anything else; the check above rules
    // out the empty case.
    agentPIDs.push_back(static_cast<pid_t>(std::stol(text)));
  }
};

TEST_F(AgentKindTaskTest, CodebuddyTaskCompletes) {
  testsupport::ReplayAgent agent{home, "codebuddy"};
  agent.Script("@read\n" + initLine("cb-sess") + "\n" + textLine("Working") + "\n" +
               successLine("cb-sess", "CodeBuddy finished") + "\n@eof\n");
  Json task = taskRunBy("t-cb", agent);
  DaemonCall done = completeOne("codebuddy", agent, task);
  EXPECT_EQ(done.Body().value("output", ""), "CodeBuddy finished") << done.Body().dump() << daemonLog();
  // Guards the index below. This kind gets its prompt on stdin, so the first line must already
  // name the issue.
  ASSERT_FALSE(agent.StdinLines().empty());
  EXPECT_TRUE(Contains(agent.StdinLines()[0], "issue-t-cb")) << agent.StdinLines()[0];
  EXPECT_EQ(agent.EnvValue("TAVIX_TASK_ID"), "t-cb");
  // The quotes make the search match m1 as a whole JSON string and not as part of a longer name.
  EXPECT_TRUE(Contains(api.Calls(kUsage).at(0).Body().dump(), "\"m1\""));
}

TEST_F(AgentKindTaskTest, QoderclicnTaskCompletes) {
  testsupport::ReplayAgent agent{home, "qoderclicn"};
  // The result line carries an empty result, so the completion's output has to come from the
  // assistant text before it.
  agent.Script(initLine("q-sess") + "\n" + textLine("qoderclicn finished") + "\n" +
               R"({"type":"result","session_id":"q-sess","result":"","is_error":false})" + "\n");
  Json task = taskRunBy("t-q", agent);
  DaemonCall done = completeOne("qoderclicn", agent, task);
  EXPECT_EQ(done.Body().value("output", ""), "qoderclicn finished") << done.Body().dump() << daemonLog();
  const std::vector<std::string> args = agent.Args();
  ASSERT_GE(args.size(), 2u);
  // The prompt is the last argument and follows "--", so that a prompt beginning with a dash isn't
  // read as an option.
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_TRUE(Contains(args.back(), "issue-t-q"));
}

TEST_F(AgentKindTaskTest, CursorTaskCompletesWithItsManagedMcpServers) {
  testsupport::ReplayAgent agent{home, "cursor-agent"};
  agent.Script(std::string(R"({"type":"system","subtype":"init","session_id":"c-sess"})") + "\n" +
               R"({"type":"assistant","message":{"content":[{"type":"text","text":"Cursor finished"}]}})" + "\n" +
               R"({"type":"result","result":"Cursor finished","inputTokens":4,"outputTokens":2})" + "\n@hang\n");
  Json task = taskRunBy("t-cur", agent);
  // Added after taskRunBy, this sits beside custom_env in the same agent object, so both apply to
  // the run.
  task["agent"]["mcp_config"] = Json::parse(R"({"mcpServers":{"notes":{"command":"notes-mcp"}}})");
  DaemonCall done = completeOne("cursor", agent, task);
  EXPECT_EQ(done.Body().value("output", ""), "Cursor finished") << done.Body().dump() << daemonLog();

  // The agent ran in the work directory with the task's own data directory, in which
  // the managed server is approved.
  const std::string workDir = done.Body().value("work_dir", "");
  ASSERT_FALSE(workDir.empty());
  const std::vector<std::string> args = agent.Args();
  auto ws = std::find(args.begin(), args.end(), "--workspace");
  ASSERT_NE(ws, args.end()) << ::testing::PrintToString(args);
  // The iterator is at the flag itself, so ws[1] is the argument after it, which must be the
  // directory reported in the completion.
  EXPECT_EQ(ws[1], workDir);
  const std::string dataDir = agent.EnvValue("CURSOR_DATA_DIR");
  ASSERT_NE(dataDir, "<unset>") << daemonLog();
  EXPECT_EQ(PathBase(dataDir), "cursor-data");
  std::string approvals;
  // The name of the project directory isn't fixed by the test, so the loop looks through whatever
  // is there. If there were several, the last one visited would decide the value.
  for (const auto& project : std::filesystem::directory_iterator(JoinPath(dataDir, "projects"))) {
    approvals = ReadFile(JoinPath(project.path().string(), "mcp-approvals.json")).value_or("");
  }
  // The approval entry starts with the server's name and a dash. What follows the dash is left
  // open, so the check is on the prefix only.
  EXPECT_TRUE(HasPrefix(approvals, "[\n  \"notes-")) << approvals;
  // The approval alone isn't enough: the server's definition must also be in the work directory's
  // own configuration.
  EXPECT_TRUE(Contains(ReadFile(JoinPath(workDir, ".cursor/mcp.json")).value_or(""), "notes-mcp"));
}

TEST_F(AgentKindTaskTest, AntigravityTaskCompletes) {
  testsupport::ReplayAgent agent{home, "agy"};
  agent.Script("@to-arg-file --log-file conversation=11111111-2222-3333-4444-555555555555\n"
               "agy finished\nin two lines\n");
  Json task = taskRunBy("t-agy", agent);
  DaemonCall done = completeOne("antigravity", agent, task);
  // This agent writes plain text, not JSON events. Both lines are kept with the break between
  // them, and the newline at the end is dropped.
  EXPECT_EQ(done.Body().value("output", ""), "agy finished\nin two lines") << done.Body().dump() << daemonLog();
  const std::vector<std::string> args = agent.Args();
  ASSERT_GE(args.size(), 2u);
  // Here the prompt is the value of -p, so it is expected directly after the flag at the front.
  EXPECT_EQ(args[0], "-p");
  EXPECT_TRUE(Contains(args[1], "issue-t-agy"));
}

TEST_F(AgentKindTaskTest, PiTaskCompletesWithASessionFileInTheDaemonUsersHome) {
  testsupport::ReplayAgent agent{home, "pi"};
  // The answer text arrives in a message_update delta, while the model and token counts come later
  // in turn_end, so the daemon has to gather the completion and the usage report from different
  // events.
  agent.Script(std::string(R"({"type":"agent_start"})") + "\n" + R"({"type":"turn_start"})" + "\n" +
               R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"pi finished"}})" +
               "\n" + R"({"type":"turn_end","message":{"model":"m1","usage":{"input":5,"output":2}}})" + "\n");
  Json task = taskRunBy("t-pi", agent);
  DaemonCall done = completeOne("pi", agent, task);
  EXPECT_EQ(done.Body().value("output", ""), "pi finished") << done.Body().dump() << daemonLog();
  const std::vector<std::string> args = agent.Args();
  auto session = std::find(args.begin(), args.end(), "--session");
  ASSERT_NE(session, args.end()) << ::testing::PrintToString(args);
  EXPECT_EQ(PathDir(session[1]), home.Join(".tavix/pi-sessions"));
  // completeOne has already stopped the daemon by now, so the session file has to outlive the run.
  EXPECT_TRUE(PathExists(session[1]));
  EXPECT_TRUE(Contains(api.Calls(kUsage).at(0).Body().dump(), "\"m1\""));
}

// The agents that speak the Agent Client Protocol, each with the scenario-driven
// stand-in under its command name.
struct acpKind {
  // The provider is the daemon's name for the kind and the command is the program looked up on
  // PATH. They can differ, as with kiro, which runs kiro-cli.
  const char* provider;
  const char* command;
  const char* initialize = R"({"protocolVersion":1})";  // the agent's answer
  // Copilot reads usage from its own members and keys it by its name without a model.
  const char* usage = R"({"input_tokens":6,"output_tokens":3})";
  // The usage update in the script names no model, so the tokens are filed under this placeholder
  // unless a kind sets its own key.
  const char* usageKey = "unknown";
};

// AgentKindTaskTest already brings in the test base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class ACPKindTaskTest : public AgentKindTaskTest, public ::testing::WithParamInterface<acpKind> {};

TEST_P(ACPKindTaskTest, TaskCompletes) {
  testsupport::ReplayAgent agent{home, GetParam().command, "fake-acp-agent"};
  agent.Script(std::string("reply initialize ") + GetParam().initialize + "\n" +
               (std::string_view(GetParam().provider) == "grok" ? "reply authenticate {}\n" : "") +
               R"(reply session/new {"sessionId":"acp-sess"}
await session/prompt
update {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ACP agent finished"}}
update {"sessionUpdate":"usage_update","usage":)" + GetParam().usage + R"(}
send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn"}}
)");
  const std::string id = std::string("t-") + GetParam().provider;
  Json task = taskRunBy(id, agent);
  DaemonCall done = completeOne(GetParam().provider, agent, task);
  EXPECT_EQ(done.Body().value("output", ""), "ACP agent finished") << done.Body().dump() << daemonLog();
  EXPECT_EQ(done.Body().value("session_id", ""), "acp-sess") << done.Body().dump();
  bool promptHasIssue = false;
  for (const std::string& line : agent.StdinLines()) {
    // Both texts must be on the same line: the issue has to be in the prompt request itself, not
    // in some other message of the session.
    if (Contains(line, "session/prompt") && Contains(line, "issue-" + id)) promptHasIssue = true;
  }
  EXPECT_TRUE(promptHasIssue) << ::testing::PrintToString(agent.StdinLines());
  // Stops the test here if no usage was reported, before at(0) below could throw.
  ASSERT_FALSE(api.Calls(kUsage).empty()) << daemonLog();
  EXPECT_TRUE(Contains(api.Calls(kUsage).at(0).Body().dump(), "\"" + std::string(GetParam().usageKey) + "\""))
      << api.Calls(kUsage).at(0).Body().dump();
}

// Fields left out take the defaults of acpKind. Copilot repeats the default initialize answer
// because the usage after it is given by position. The provider also becomes the test's name, so
// it must be unique in this list and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ACPKindTaskTest,
                         ::testing::Values(acpKind{"hermes", "hermes"}, acpKind{"kimi", "kimi"},
                                           acpKind{"zcode", "zcode-acp-server"}, acpKind{"kiro", "kiro-cli"},
                                           acpKind{"qoder", "qodercli"}, acpKind{"traecli", "traecli"},
                                           acpKind{"grok", "grok", R"({"authMethods":[{"id":"cached_token"}]})"},
                                           acpKind{"copilot", "copilot", R"({"protocolVersion":1})",
                                                   R"({"inputTokens":6,"outputTokens":3})", "copilot"}),
                         [](const auto& info) { return std::string(info.param.provider); });

}  // namespace
}  // namespace tavix
