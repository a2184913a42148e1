// The ACP client against an agent built on the published ACP SDK (a small agent in
// the style of the SDK's examples, kept in the test kit), for one turn through the
// Kimi backend. The SDK is installed by the test itself, at a pinned version, into a
// temporary directory; the turn runs in a private network namespace. The test is
// skipped with the reason when either cannot be had here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/acp/acp.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackage = "@agentclientprotocol/sdk@2.12.1";
constexpr const char* kInnerVar = "TAVIX_ACP_INTEROP_AGENT";

void innerTurn(const std::string& program) {
  Config cfg;
  cfg.ExecutablePath = program;
  kimiBackend backend(cfg);
  ExecOptions opts;
  opts.Timeout = 40s;
  auto s = backend.Execute(Context::Background(), "hello", opts);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<Message> messages;
  for (;;) {
    auto m = (*s)->Messages->Recv(Context::Background());
    if (!m) break;
    messages.push_back(*m);
  }
  auto r = (*s)->Result->Recv(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "completed") << r->Error;
  EXPECT_EQ(r->Output, "echo: hello (allow)") << "the SDK agent saw the prompt and the granted option";
  EXPECT_EQ(r->SessionID, "sdk-session-1");
}

TEST(ACPInterop, OneTurnWithAnAgentOnThePublishedSDK) {
  if (const char* program = std::getenv(kInnerVar)) {
    innerTurn(program);
    return;
  }
  if (!LookPath("npm") || !LookPath("node") || !LookPath("unshare")) {
    GTEST_SKIP() << "npm, node or unshare is not installed; ACP interop not run";
  }
  auto probe = RunProcess(Context::Background(), ProcessSpec{.program = "unshare", .args = {"-n", "true"}, .timeout = 30s});
  if (!probe || probe->exitCode != 0) {
    GTEST_SKIP() << "no private network namespace can be made here (unshare -n): "
                 << (probe ? probe->err : probe.error().Message());
  }
  testsupport::TempHome prefix;
  ProcessSpec install{.program = "npm",
                      .args = {"install", "--no-audit", "--no-fund", "--no-save", "--prefer-offline", "--prefix",
                               prefix.Path(), kPackage},
                      .timeout = 45s};
  auto installed = RunProcess(Context::Background(), install);
  if (!installed || installed->exitCode != 0 || !PathExists(prefix.Join("node_modules/@agentclientprotocol/sdk"))) {
    GTEST_SKIP() << kPackage << " could not be installed: "
                 << (installed ? TrimSpace(installed->err) : installed.error().Message());
  }
  // The agent module next to its node_modules, started by a program named like the
  // agent's command.
  const std::string agentModule = prefix.Join("agent.mjs");
  auto source = ReadFile(std::string(TAVIX_FAKE_AGENTS_DIR) + "/acp_sdk_agent.mjs");
  ASSERT_TRUE(source);
  ASSERT_FALSE(WriteFileAtomic(agentModule, *source, 0644));
  const std::string node = *LookPath("node");
  const std::string program = prefix.Join("kimi");
  ASSERT_FALSE(WriteFileAtomic(program, "#!/bin/sh\nexec '" + node + "' '" + agentModule + "'\n", 0755));

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env = Environ();
  env.push_back(std::string(kInnerVar) + "=" + program);
  ProcessSpec inner{.program = "unshare",
                    .args = {"-n", "--", self, "--gtest_filter=ACPInterop.*"},
                    .env = env,
                    .timeout = 60s};
  auto ran = RunProcess(Context::Background(), inner);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->out << ran->err;
  EXPECT_TRUE(Contains(ran->out, "[  PASSED  ] 1 test")) << ran->out;
}

}  // namespace
}  // namespace tavix::agent
