// The frame of the tests that run the published Codex program: it is installed at a
// pinned version from the npm registry into the build's package cache, and every test
// that uses it runs again, alone, in a private network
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
#include "support/npm_interop.h"
#include "test_paths.h"

namespace tavix::agent::interop {

inline constexpr const char* kCodexPackage = "@openai/codex@0.177.3";
inline constexpr const char* kCodexInnerVar = "TAVIX_CODEX_INTEROP_PROGRAM";

// Inside the namespace: the installed program's path, with loopback up. Outside: null.
inline const char* codexInteropProgramInside() { return testsupport::InsidePrivateNetwork(kCodexInnerVar); }

// The program's path once installed (into the build's package cache, see
// support/npm_interop.h), or why it is not to be had.
struct installedCodex {
  std::string program;
  std::string skip;  // empty when the program is there
};

inline const installedCodex& installCodexOnce() {
  static const installedCodex installed = [] {
    testsupport::NpmPackages pkgs = testsupport::InstallNpmPackages(TAVIX_NPM_CACHE, "codex", {kCodexPackage});
    installedCodex out{pkgs.Bin("codex"), pkgs.skip};
    if (out.skip.empty() && !PathExists(out.program)) out.skip = std::string(kCodexPackage) + " installed no codex program";
    return out;
  }();
  return installed;
}

// Runs the test `fullName` of this program again inside a private network namespace
// and expects it to pass there; skips when the program cannot be had.
inline void codexInteropRunInside(const std::string& fullName, Duration timeout = std::chrono::seconds(90)) {
  const installedCodex& codex = installCodexOnce();
  if (!codex.skip.empty()) GTEST_SKIP() << codex.skip;
  testsupport::RunInsidePrivateNetwork(fullName, {std::string(kCodexInnerVar) + "=" + codex.program}, timeout);
}

}  // namespace tavix::agent::interop
