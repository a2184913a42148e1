// The published OpenCode program run through this backend for one turn, against a
// loopback stand-in of its model API, in a private network namespace so that nothing
// it tries can leave the machine. The program is installed by the test itself, at a
// pinned version, into the build's package cache; the test is skipped with the reason
// when that cannot be done here. Its time bounds add up to less than the per-test
// limit of the test runner, with room for a slow start of the program on a busy machine.
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/opencode/family_harness.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/fake_server.h"
#include "support/npm_interop.h"
#include "test_paths.h"
#include "support/sse_events.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackage = "opencode-ai@1.18.33";
constexpr const char* kInnerVar = "TAVIX_OPENCODE_INTEROP_PROGRAM";

// Runs inside the namespace: the stand-in, the program's configuration in a work
// directory of its own, and one turn through the backend.
void innerTurn(const std::string& program) {
  testsupport::TempHome home;
  testsupport::FakeServer model;
  model.On("POST", "/v1/chat/completions",
           testsupport::Reply::Text(200, testsupport::ChatCompletionStream("Hello from the stand-in")).WithHeader("Content-Type", "text/event-stream"));
  const std::string work = home.Join("work");
  ASSERT_FALSE(MkdirAll(work, 0755));
  const Json projectConfig = {
      {"provider",
       {{"stub",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Stub"},
          {"options", {{"baseURL", model.URL() + "/v1"}, {"apiKey", "test-key"}}},
          {"models", {{"m1", {{"name", "m1"}}}}}}}}}};
  ASSERT_FALSE(WriteFileAtomic(JoinPath(work, "opencode.json"), projectConfig.dump(), 0644));

  Config cfg;
  cfg.ExecutablePath = program;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    cfg.Env[var] = home.Join(std::string(var));
  }
  cfg.Env["HOME"] = home.Path();
  ExecOptions opts;
  opts.Cwd = work;
  opts.Model = "stub/m1";
  opts.Timeout = 60s;
  // The configuration this backend hands over must be one OpenCode accepts: a
  // server it is told to keep switched off.
  opts.McpConfig = R"({"mcpServers":{"idle":{"command":"true","enabled":false}}})";
  opencodeBackend backend(cfg);
  FamilyRun r = drainFamilyRun(backend, "Say hello", opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
  EXPECT_EQ(r.result.Output, "Hello from the stand-in");
  EXPECT_TRUE(HasPrefix(r.result.SessionID, "ses")) << r.result.SessionID;
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"stub/m1", {11, 5, 0, 0}}}));
  EXPECT_FALSE(model.RequestsTo("POST", "/v1/chat/completions").empty());
}

TEST(OpencodeInterop, OneTurnOfThePublishedProgramAgainstALoopbackModelAPI) {
  if (const char* program = testsupport::InsidePrivateNetwork(kInnerVar)) return innerTurn(program);
  testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "opencode", {kPackage});
  const std::string program = pkgs.Require("opencode");
  if (!pkgs.skip.empty()) GTEST_SKIP() << pkgs.skip;
  testsupport::RunInsidePrivateNetwork("OpencodeInterop.OneTurnOfThePublishedProgramAgainstALoopbackModelAPI", {std::string(kInnerVar) + "=" + program}, 70s);
}

}  // namespace
}  // namespace tavix::agent
