// The frame of the tests that run a published agent program from the npm registry:
// the package is installed at a pinned version into a folder of the test's choosing,
// and a test that uses it runs again, alone, in a private network namespace
// (unshare -n) whose only interface is loopback, so nothing the program tries leaves
// the machine. A test is skipped, with the reason, when npm, unshare or the package
// is not to be had here.
//
//   TEST(X, Y) {
//     if (const char* program = interopProgramInside(kVar)) return innerRun(program);
//     interopRunInside("X.Y", kVar, installed);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/private_net.h"

namespace tavix::testsupport {

// Inside the namespace (the variable `innerVar` is set): the installed program's
// path, with loopback up. Outside: null.
inline const char* interopProgramInside(const char* innerVar) {
  const char* program = std::getenv(innerVar);
  if (!program) return nullptr;
  tavix::Error failure = LoopbackUp();
  EXPECT_FALSE(failure) << failure.Message();
  return program;
}

struct NpmProgram {
  std::string program;
  std::string skip;  // why the program is not to be had; empty when it is
};

// Why a private network namespace cannot be had here; empty when it can.
inline std::string privateNetUnavailable() {
  using namespace std::chrono_literals;
  if (!LookPath("npm") || !LookPath("unshare"))
    return "npm or unshare is not installed; interop not run";
  auto probe =
      RunProcess(Context::Background(),
                 ProcessSpec{.program = "unshare", .args = {"-n", "true"}, .timeout = 30s});
  if (!probe || probe->exitCode != 0) {
    return "no private network namespace can be made here (unshare -n): " +
           (probe ? TrimSpace(probe->err) : probe.error().Message());
  }
  return {};
}

// Installs `package` ("name@version") under `prefix` and finds its program `bin`.
inline NpmProgram installNpmProgram(const std::string& package, const std::string& bin,
                                    const std::string& prefix,
                                    Duration timeout = std::chrono::seconds(120)) {
  NpmProgram out;
  out.skip = privateNetUnavailable();
  if (!out.skip.empty()) return out;
  ProcessSpec install{.program = "npm",
                      .args = {"install", "--no-audit", "--no-fund", "--no-save",
                               "--prefer-offline", "--prefix", prefix, package},
                      .timeout = timeout};
  auto ran = RunProcess(Context::Background(), install);
  out.program = JoinPath(prefix, "node_modules/.bin/" + bin);
  if (!ran || ran->exitCode != 0 || !PathExists(out.program)) {
    out.skip =
        package + " could not be installed: " + (ran ? TrimSpace(ran->err) : ran.error().Message());
  }
  return out;
}

// Runs the test `fullName` of this program again inside a private network namespace,
// with `innerVar` naming the installed program, and expects it to pass there; skips
// when the program cannot be had.
inline void interopRunInside(const std::string& fullName, const char* innerVar,
                             const NpmProgram& installed,
                             Duration timeout = std::chrono::seconds(90)) {
  if (!installed.skip.empty()) GTEST_SKIP() << installed.skip;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env = Environ();
  env.push_back(std::string(innerVar) + "=" + installed.program);
  ProcessSpec inner{.program = "unshare",
                    .args = {"-n", "--", self, "--gtest_filter=" + fullName},
                    .env = env,
                    .timeout = timeout};
  auto ran = RunProcess(Context::Background(), inner);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->exitCode, 0) << ran->out << ran->err;
  EXPECT_TRUE(Contains(ran->out, "[  PASSED  ] 1 test")) << ran->out;
}

}  // namespace tavix::testsupport
