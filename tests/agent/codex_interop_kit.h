// The frame of the tests that run the published Codex program: it is installed once
// per test process, at a pinned version, from the npm registry into a temporary
// directory, and every test that uses it runs again, alone, in a private network
// namespace (unshare -n) whose only interface is loopback, so nothing the program
// tries leaves the machine. A test is skipped, with the reason, when npm, unshare or
// the package is not to be had here.
//
//   TEST(X, Y) {
//     if (const char* program = codexInteropProgramInside()) return innerRun(program);
//     codexInteropRunInside("X.Y");
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/private_net.h"
#include "support/temp_home.h"

namespace tavix::agent::interop {

inline constexpr const char* kCodexPackage = "@openai/codex@0.177.3";
inline constexpr const char* kCodexInnerVar = "TAVIX_CODEX_INTEROP_PROGRAM";

// Inside the namespace: the installed program's path, with loopback up. Outside: null.
inline const char* codexInteropProgramInside() {
  const char* program = std::getenv(kCodexInnerVar);
  if (!program) return nullptr;
  tavix::Error failure = testsupport::LoopbackUp();
  EXPECT_FALSE(failure) << failure.Message();
  return program;
}

struct installedCodex {
  std::unique_ptr<testsupport::TempHome> prefix;
  std::string program;
  std::string skip;  // why the program is not to be had; empty when it is
};

// Installs the package once for the whole test process.
inline const installedCodex& installCodexOnce() {
  using namespace std::chrono_literals;
  static const installedCodex installed = [] {
    installedCodex out;
    if (!LookPath("npm") || !LookPath("unshare")) {
      out.skip = "npm or unshare is not installed; interop not run";
      return out;
    }
    auto probe =
        RunProcess(Context::Background(), ProcessSpec{.program = "unshare", .args = {"-n", "true"}, .timeout = 30s});
    if (!probe || probe->exitCode != 0) {
      out.skip = "no private network namespace can be made here (unshare -n): " +
                 (probe ? TrimSpace(probe->err) : probe.error().Message());
      return out;
    }
    out.prefix = std::make_unique<testsupport::TempHome>();
    ProcessSpec install{.program = "npm",
                        .args = {"install", "--no-audit", "--no-fund", "--no-save", "--prefer-offline", "--prefix",
                                 out.prefix->Path(), kCodexPackage},
                        .timeout = 120s};
    auto ran = RunProcess(Context::Background(), install);
    out.program = out.prefix->Join("node_modules/.bin/codex");
    if (!ran || ran->exitCode != 0 || !PathExists(out.program)) {
      out.skip = std::string(kCodexPackage) +
                 " could not be installed: " + (ran ? TrimSpace(ran->err) : ran.error().Message());
    }
    return out;
  }();
  return installed;
}

// Runs the test `fullName` of this program again inside a private network namespace
// and expects it to pass there; skips when the program cannot be had.
inline void codexInteropRunInside(const std::string& fullName, Duration timeout = std::chrono::seconds(90)) {
  const installedCodex& codex = installCodexOnce();
  if (!codex.skip.empty()) GTEST_SKIP() << codex.skip;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env = Environ();
  env.push_back(std::string(kCodexInnerVar) + "=" + codex.program);
  ProcessSpec inner{.program = "unshare",
                    .args = {"-n", "--", self, "--gtest_filter=" + fullName},
                    .env = env,
                    .timeout = timeout};
  auto ran = RunProcess(Context::Background(), inner);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->out << ran->err;
  EXPECT_TRUE(Contains(ran->out, "[  PASSED  ] 1 test")) << ran->out;
}

}  // namespace tavix::agent::interop
