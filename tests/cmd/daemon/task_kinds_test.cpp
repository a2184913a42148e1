// Claimed tasks of agent kinds other than Claude run by the built executable's
// daemon: the replaying stand-in, installed under the kind's command name first on
// PATH, writes what that program writes for one turn and the daemon completes the
// task from it.
#include <cctype>

#include <gtest/gtest.h>

#include "cmd/daemon_task_fixture.h"

namespace tavix {
namespace {

using namespace cmd::testing;
using testsupport::Reply;

struct KindCase {
  const char* kind;     // the runtime's provider
  const char* command;  // the program the daemon finds and starts
  std::string script;   // one turn of that program's output
  std::vector<std::string> argsAfterCwd;  // the subcommand and flags
  bool promptIsLastArg = true;  // else it travels in a file
};

// Test names and messages show the kind, not the record's bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind; }

// The test body has no expectations per kind for the result, so each row must yield the answer
// "Patched the app" and an input count of 12, whatever shape its output takes. The shapes differ
// on purpose: one JSON object per line, or one object spread over several lines after some stderr
// noise.
const KindCase kKindCases[] = {
    {"opencode", "opencode",
     R"({"type":"step_start","sessionID":"ses_task"})" "\n"
     R"({"type":"text","sessionID":"ses_task","part":{"text":"Patched the app"}})" "\n"
     R"({"type":"step_finish","sessionID":"ses_task","part":{"reason":"stop","tokens":{"input":12,"output":3}}})" "\n",
     {"run", "--format", "json"}},
    {"deveco", "deveco",
     R"({"type":"text","sessionID":"ses_task","part":{"text":"Patched the app"}})" "\n"
     R"({"type":"step_finish","part":{"tokens":{"input":12,"output":3}}})" "\n",
     {"run", "--format", "json"}},
    {"DeepSeek-TUI", "deepseek-tui",
     "@stderr loading\n{\n  \"model\": \"ds\",\n  \"output\": \"Patched the app\",\n  \"status\": \"success\",\n"
     "  \"usage\": {\"input_tokens\": 12, \"output_tokens\": 3}\n}\n",
     {"exec", "--json", "--auto"}},
    {"mmx", "mmx",
     R"({"model":"mx","usage":{"input_tokens":12,"output_tokens":3},"content":[{"type":"text","text":"Patched the app"}]})" "\n",
     {"text", "chat", "--messages-file"}, false},
};

// The fixture already brings the gtest base class, so only the parameter interface is mixed in.
class AgentKindTaskTest : public DaemonTaskBinaryTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(AgentKindTaskTest, AClaimedTaskCompletesFromTheProgramsOutput) {
  const KindCase& c = GetParam();
  testsupport::ReplayAgent agent(home, c.command);
  ASSERT_EQ(PathDir(agent.Path()), PathDir(claude.Path())) << "the stand-in must be on the daemon's PATH";
  // Scripted before the daemon starts, because its registration is what tells it that runtime rt-1
  // belongs to this kind.
  api.Script(kRegister, Reply::JSON(200, {{"runtimes", Json::array({Json{{"id", "rt-1"},
                                                                          {"name", c.kind},
                                                                          {"provider", c.kind},
                                                                          {"status", "online"}}})},
                                          {"repos", Json::array({Json{{"url", remote}}})},
                                          {"repos_version", "v1"}}));
  agent.Script(c.script);
  Json task = taskFor("t-kind");
  Json env = Json::object();
  for (const auto& [k, v] : agent.Env()) env[k] = v;
  task["agent"]["custom_env"] = env;
  api.QueueTasks({task});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  const std::string pid = TrimSpace(agent.Record("pid"));
  ASSERT_FALSE(pid.empty()) << daemonLog();
  agentPIDs.push_back(static_cast<pid_t>(std::stol(pid)));

  const testsupport::DaemonCall done = onlyCall(kComplete, "t-kind");
  EXPECT_EQ(done.Body().value("output", ""), "Patched the app") << done.Body().dump();
  EXPECT_TRUE(api.Calls(kFail).empty());
  std::vector<std::string> args = agent.Args();
  // A leading "--workspace" and its value are dropped, so {"--workspace", dir, "exec", "--json",
  // ...} is compared from "exec" on.
  if (args.size() >= 2 && (args[0] == "--workspace")) args.erase(args.begin(), args.begin() + 2);
  // Strictly greater: something must follow the fixed arguments, the prompt or the file that
  // carries it. With three expected, at least four are needed, which also keeps the range below
  // within bounds.
  ASSERT_GT(args.size(), c.argsAfterCwd.size()) << daemonLog();
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + c.argsAfterCwd.size()), c.argsAfterCwd);
  if (c.promptIsLastArg) {
    EXPECT_TRUE(Contains(args.back(), "issue-t-kind")) << "the prompt is the last argument: " << args.back();
  }
  EXPECT_EQ(agent.EnvValue("TAVIX_TASK_ID"), "t-kind");
  // Fatal when empty, since the next line indexes the first call.
  ASSERT_FALSE(api.Calls(kUsage).empty());
  EXPECT_TRUE(Contains(api.Calls(kUsage)[0].Body().dump(), "12")) << api.Calls(kUsage)[0].Body().dump();

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentKindTaskTest, ::testing::ValuesIn(kKindCases),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // "DeepSeek-TUI" becomes "DeepSeekTUI". Names must also be unique, so
                           // two kinds may not differ in punctuation alone.
                           std::string name;
                           for (char ch : std::string(info.param.kind)) {
                             // The cast matters because std::isalnum is undefined for negative
                             // char values.
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tavix
