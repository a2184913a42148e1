// The published Codex program started in a task home that the daemon prepared: its
// app-server must complete the handshake and read back the daemon's managed settings
// without a configuration warning. The program is installed by the test itself, at a
// pinned version, and runs in a private network namespace so nothing it tries leaves
// the machine (codex_interop_kit.h); the test is skipped with the reason when that
// cannot be done here. No configuration warning of any kind may come (the machine has
// the program's sandbox helper, bubblewrap, on PATH, which it warns about otherwise);
// a deliberately broken configuration shows that a warning would be seen.
#include <gtest/gtest.h>

#include "agent/codex_interop_kit.h"
#include "agent/codex_mcp_config.h"
#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/execenv/codex_config.h"
#include "daemon/execenv/codex_fixture.h"
#include "daemon/execenv/codex_home.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

struct AppServerRun {
  Json initialize;              // the reply's result
  Json config;                  // config/read's result
  std::vector<Json> warnings;   // configWarning notifications before config/read answered
  std::string failure;
};

// One app-server session: initialize, then config/read, which also bounds the
// notifications the start-up sends.
AppServerRun talkToAppServer(const std::string& program, const std::string& codexHome, const std::string& taskHome) {
  AppServerRun run;
  std::vector<std::string> env = {"CODEX_HOME=" + codexHome, "HOME=" + taskHome, "PATH=" + Getenv("PATH")};
  SubprocessSpec spec{.program = program,
                      .args = {"app-server", "--listen", "stdio://"},
                      .env = env,
                      .stdinMode = Stdio::Pipe(),
                      .stdoutMode = Stdio::Pipe(),
                      .stderrMode = Stdio::Null()};
  auto child = Subprocess::Start(spec);
  if (!child) {
    run.failure = child.error().Message();
    return run;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 25s);
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tavix","version":"0.0.1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"config/read","params":{}})"
      "\n";
  if (Error err = child->WriteStdin(ctx, requests)) {
    run.failure = "write: " + err.Message();
    cancel();
    return run;
  }
  std::string buf;
  char chunk[65536];
  while (run.config.is_null() && run.failure.empty()) {
    auto n = child->ReadStdout(ctx, chunk, sizeof chunk);
    if (!n || *n == 0) {
      run.failure = n ? "app-server closed its output" : n.error().Message();
      break;
    }
    buf.append(chunk, *n);
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      auto msg = ParseJSON(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (!msg) continue;
      if (msg->value("method", "") == "configWarning") run.warnings.push_back((*msg)["params"]);
      if (msg->contains("error")) run.failure = msg->dump();
      if (msg->value("id", 0) == 1 && msg->contains("result")) run.initialize = (*msg)["result"];
      if (msg->value("id", 0) == 2 && msg->contains("result")) run.config = (*msg)["result"]["config"];
    }
  }
  child->CloseStdin();
  (void)child->Wait(ctx);
  cancel();
  return run;
}

void innerRun(const std::string& program) {
  testsupport::TempHome tmp;
  const std::string user = tmp.Join("user"), shared = tmp.Join("user/.codex");
  const std::string root = tmp.Join("env"), home = tmp.Join("env/codex-home");
  execenv::testing::ScopedEnv homeVar("HOME", user);
  execenv::testing::ScopedEnv codexVar("CODEX_HOME", shared);
  ASSERT_FALSE(MkdirAll(shared, 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(shared, "config.toml"),
                               "model = \"gpt-5\"\n"
                               "model_provider = \"openai\"\n"
                               "sandbox_mode = \"read-only\"\n"
                               "\n"
                               "[[skills.config]]\n"
                               "path = \"/nowhere/SKILL.md\"\n"
                               "enabled = false\n"
                               "\n"
                               "[shell_environment_policy]\n"
                               "inherit = \"core\"\n"
                               "\n"
                               "[mcp_servers.users_own]\n"
                               "command = \"users-own-server\"\n"
                               "\n"
                               "[tui]\n"
                               "notifications = false\n",
                               0644));

  auto taskHome = execenv::prepareCodexSandboxHome(root, "linux", "0.177.3", Logger());
  ASSERT_TRUE(taskHome) << taskHome.error().Message();
  execenv::CodexHomeOptions opts;
  opts.GOOS = "linux";
  opts.CodexVersion = "0.177.3";
  opts.WritableRoots = taskHome->writableRoots;
  opts.GatewayProvider = execenv::CodexGatewayProvider{"http://127.0.0.1:9"};
  ASSERT_FALSE(execenv::prepareCodexHomeWithOpts(home, Logger(), opts));
  auto allow = execenv::configureCodexTaskShellEnvironment("codex", home, {"PATH=/usr/bin", "LANG=C.UTF-8"},
                                                           {{"TAVIX_TASK_ID", "t1"}}, nullptr);
  ASSERT_TRUE(allow) << allow.error().Message();
  const std::string config = JoinPath(home, "config.toml");
  ASSERT_FALSE(ensureCodexMcpConfig(
      config, R"({"mcpServers":{"tavix":{"command":"tavix","args":["mcp"],"env":{"TAVIX_TASK_ID":"t1"}}}})", nullptr));

  AppServerRun run = talkToAppServer(program, home, taskHome->taskHome);
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_EQ(run.initialize.value("codexHome", ""), home);
  // Any warning at all: a deprecated key of ours reads "`[features].multi_agent` is
  // deprecated", which names neither a file nor a path.
  EXPECT_TRUE(run.warnings.empty()) << Json(run.warnings).dump() << "\n" << execenv::testing::Text(config);
  const Json& c = run.config;
  EXPECT_EQ(c.value("model", ""), "gpt-5");
  EXPECT_EQ(c.value("sandbox_mode", ""), "workspace-write") << c.dump();
  EXPECT_EQ(c.value("model_provider", ""), "tavix_gateway");
  EXPECT_TRUE(c["model_providers"].contains("tavix_gateway")) << c["model_providers"].dump();
  EXPECT_TRUE(Contains(c.dump(), taskHome->taskHome)) << "writable root missing: " << c.dump();
  EXPECT_TRUE(Contains(c.dump(), "TAVIX_TASK_ID")) << "shell policy missing: " << c.dump();
  EXPECT_FALSE(Contains(c.dump(), "users-own-server")) << c.dump();

  // The same home with a value of the wrong type: the warning comes, so its absence
  // above means something.
  ASSERT_FALSE(WriteFileAtomic(config, ReplaceAll(execenv::testing::Text(config), "model = \"gpt-5\"", "model = 5"), 0600));
  AppServerRun broken = talkToAppServer(program, home, taskHome->taskHome);
  EXPECT_FALSE(broken.warnings.empty()) << Json(broken.warnings).dump() << broken.failure;
}

TEST(CodexHomeInterop, ThePublishedProgramAcceptsAPreparedHome) {
  if (const char* program = interop::codexInteropProgramInside()) return innerRun(program);
  interop::codexInteropRunInside("CodexHomeInterop.ThePublishedProgramAcceptsAPreparedHome");
}

}  // namespace
}  // namespace tavix::agent
