// A provider plugin of protocol v2 in a discussion: its input is a pipe the controller
// writes, the user's frame-start bytes never reach it, and its hand-off request is
// answered with a decision frame after the Issue was created (or not).
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/strings.h"
#include "discuss_fixture.h"
#include "localrun/providers/plugin.h"
#include "support/temp_home.h"

namespace tavix::discuss {
namespace {

// Reads the typed line, asks for the hand-off, then records the decision line and one
// more typed line. It ignores SIGTERM, so a refused hand-off's stop must end it with
// the SIGKILL that follows.
constexpr const char* kPlugin = R"SH(#!/bin/sh
trap '' TERM
IFS= read -r typed; printf '%s\n' "$typed" > "$OUT/typed"
echo '{"event":"message","type":"text","content":"plan ready","session_id":"ps-1"}'
printf '{"event":"handoff_ready","request_id":" r1 ","mode":"%s"}\n' "$MODE"
IFS= read -r frame; printf '%s\n' "$frame" > "$OUT/frame"
IFS= read -r last; printf '%s\n' "$last" > "$OUT/last"
)SH";

std::string waitFile(const std::string& path) {
  for (int i = 0; i < 4000; ++i) {
    auto r = ReadFile(path);
    if (r && HasSuffix(*r, "\n")) return *r;
    ::usleep(5000);
  }
  return "";
}

TEST(PluginDiscussion, MediatedInputAndTheHandoffDecisionFrame) {
  struct Case {
    std::string protocol, mode;
    bool fail;
    std::string frame;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"pellumo-localrun-provider.v2", "current_context", false,
       "\x1ePELLUMO {\"accepted\":true,\"event\":\"handoff_decision\",\"issue_id\":\"i-1\",\"issue_key\":\"PEL-12\","
       "\"mode\":\"current_context\",\"request_id\":\"r1\",\"run_id\":\"run-9\"}\n",
       0},
      {"tavix-localrun-provider.v2", "native_clear", true,
       "\x1eTAVIX {\"accepted\":false,\"error\":\"no visible assistant plan is available yet\",\"event\":"
       "\"handoff_decision\",\"mode\":\"native_clear\",\"request_id\":\"r1\"}\n",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    testsupport::TempHome home;
    std::string script = home.Join("plugin.sh");
    ASSERT_FALSE(WriteFileAtomic(script, kPlugin, 0700));
    plugins::localRunPluginProvider plugin;
    plugin.manifest.Name = "fakeplug";
    plugin.manifest.Protocol = c.protocol;
    plugin.manifest.Capabilities = Json{{"native_plan_handoff", true}};
    plugin.manifestPath = home.Join("provider.json");
    plugin.dir = home.Path();
    plugin.commandPath = script;

    std::vector<std::string> sessions;
    localDiscussionControllerOptions opts = testing::handoffOptions(sessions);
    opts.finalize = [&](const std::string& mode) -> Result<localDiscussionFinalizeResult> {
      if (c.fail) return Fail(NewError("no visible assistant plan is available yet"));
      localDiscussionFinalizeResult r;
      r.Created = true;
      r.ExecutionMode = mode;
      r.IssueID = "i-1";
      r.IssueKey = "PEL-12";
      r.IssueTitle = "Plan";
      r.RunID = "run-9";
      return r;
    };
    testing::ControllerRig rig(std::move(opts));
    localrun::localCLIEnv env;
    env.DiscussionController = rig.controller.get();
    env.BaseEnv = {"PATH=" + Getenv("PATH"), "OUT=" + home.Path(), "MODE=" + c.mode};
    env.TerminalIn = rig.inputPipe[0];
    rig.type("a\x1e" "b\n");
    localrun::ProviderResult result;
    std::jthread run([&] {
      localrun::pluginLocalRunProvider provider(plugin);
      result = provider.Run({"fakeplug"}, home.Path(), env, localrun::localRunReporter(), localrun::localRunUsageReporter());
    });
    EXPECT_EQ(waitFile(home.Join("typed")), "ab\n");  // the frame-start byte was dropped
    EXPECT_EQ(waitFile(home.Join("frame")), c.frame);
    if (!c.fail) {
      rig.type("\x1e" "END\n");
      EXPECT_EQ(waitFile(home.Join("last")), "END\n");
    }
    run.join();
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(sessions, (std::vector<std::string>{"ps-1"}));
  }
}

}  // namespace
}  // namespace tavix::discuss
