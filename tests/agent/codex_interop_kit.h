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

#include <string>

#include "support/npm_interop.h"
#include "support/temp_home.h"

namespace tavix::agent::interop {

inline constexpr const char* kCodexPackage = "@openai/codex@0.177.3";
inline constexpr const char* kCodexInnerVar = "TAVIX_CODEX_INTEROP_PROGRAM";

// Inside the namespace: the installed program's path, with loopback up. Outside: null.
inline const char* codexInteropProgramInside() {
  return testsupport::interopProgramInside(kCodexInnerVar);
}

// Installs the package once for the whole test process, into a temporary directory.
inline const testsupport::NpmProgram& installCodexOnce() {
  static const testsupport::TempHome prefix;
  static const testsupport::NpmProgram installed =
      testsupport::installNpmProgram(kCodexPackage, "codex", prefix.Path());
  return installed;
}

// Runs the test `fullName` of this program again inside a private network namespace
// and expects it to pass there; skips when the program cannot be had.
inline void codexInteropRunInside(const std::string& fullName,
                                  Duration timeout = std::chrono::seconds(90)) {
  testsupport::interopRunInside(fullName, kCodexInnerVar, installCodexOnce(), timeout);
}

}  // namespace tavix::agent::interop
