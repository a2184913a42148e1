// The ACP client against an agent built on the published ACP SDK (a small agent in
// the style of the SDK's examples, kept in the test kit), for one turn through the
// Kimi backend. The SDK is installed by the test itself, at a pinned version, into the
// build's package cache; the turn runs in a private network namespace. The test is
// skipped with the reason when either cannot be had here.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/acp/acp.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/npm_interop.h"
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
  if (const char* program = testsupport::InsidePrivateNetwork(kInnerVar)) return innerTurn(program);
  const testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "acp-sdk", {kPackage});
  if (!pkgs.skip.empty()) GTEST_SKIP() << pkgs.skip;
  if (!LookPath("node")) GTEST_SKIP() << "node is not installed; ACP interop not run";
  // The agent module next to the SDK's node_modules, started by a program named like
  // the agent's command.
  const std::string agentModule = JoinPath(pkgs.prefix, "agent.mjs");
  auto source = ReadFile(std::string(TAVIX_FAKE_AGENTS_DIR) + "/acp_sdk_agent.mjs");
  ASSERT_TRUE(source);
  ASSERT_FALSE(WriteFileAtomic(agentModule, *source, 0644));
  const std::string program = JoinPath(pkgs.prefix, "kimi");
  ASSERT_FALSE(WriteFileAtomic(program, "#!/bin/sh\nexec '" + *LookPath("node") + "' '" + agentModule + "'\n", 0755));
  testsupport::RunInsidePrivateNetwork("ACPInterop.OneTurnWithAnAgentOnThePublishedSDK", {std::string(kInnerVar) + "=" + program}, 60s);
}

}  // namespace
}  // namespace tavix::agent
