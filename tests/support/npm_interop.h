// For the tests that run a published agent program from the npm registry: the pinned
// packages are installed by the test itself into a cache folder of the build (kept,
// so later runs of the suite find them there), and the test runs again, alone, in a
// private network namespace (unshare -n) whose only interface is loopback, so nothing
// the program tries leaves the machine. A test is skipped, with the reason, when npm,
// unshare or a package is not to be had here.
//
//   TEST(X, Y) {
//     if (const char* dir = InsidePrivateNetwork(kVar)) return inside(dir);
//     auto pkgs = InstallNpmPackages(TAVIX_NPM_CACHE, "x", {"pkg@1.2.3"});
//     if (!pkgs.skip.empty()) GTEST_SKIP() << pkgs.skip;
//     RunInsidePrivateNetwork("X.Y", {std::string(kVar) + "=" + pkgs.prefix}, 120s);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace tavix::testsupport {

// The published Claude Code program the interop tests run, pinned; local runs and
// discussions use the same one, so one install in the cache serves both.
inline constexpr const char* kClaudeCodePackage = "@anthropic-ai/claude-code@2.1.348";
inline constexpr const char* kClaudeCodeBanner = "Claude Code v2.1.348";

struct NpmPackages {
  std::string prefix;  // the folder that holds node_modules
  std::string skip;    // why the packages are not to be had; empty when they are
  std::string specs;   // the packages asked for, for messages
  // An installed program: node_modules/.bin/<name>.
  std::string Bin(std::string_view name) const;
  // The same, for a program the test cannot run without: when the packages installed
  // no such program, `skip` says so (unless it already holds a reason).
  std::string Require(std::string_view name);
};

// Installs `packages` (pinned "name@version" specs, in this order, one npm run each so
// that an earlier one can bring what a later one's install step needs) into
// <cacheRoot>/<name>, unless an earlier run installed exactly these there. `pathFront`
// goes in front of PATH for the npm runs. Test processes that install the same name at
// once take turns on a lock file. npm's own cache is kept under the cache root too.
NpmPackages InstallNpmPackages(const std::string& cacheRoot, const std::string& name,
                               const std::vector<std::string>& packages,
                               const std::vector<std::string>& pathFront = {});

// Whether a private network namespace can be made here; the reason when not.
std::string PrivateNetworkSkipReason();

// Inside the namespace (the run that RunInsidePrivateNetwork started, which sets `var`):
// the value of `var`, once the loopback device is up (a failure to raise it fails the
// test). Outside: null.
const char* InsidePrivateNetwork(const char* var);

// Runs the test `fullName` of this test program again inside `unshare -n` with `env`
// added to the environment, and expects it to pass there.
void RunInsidePrivateNetwork(const std::string& fullName, const std::vector<std::string>& env, Duration timeout);

}  // namespace tavix::testsupport
