/*
 * Checks the version and commit derived from a git checkout, and how the path the program was
 * started with becomes absolute. The git tests build real repositories in a temporary home through
 * sh(), then compare the derived strings with what git itself reports.
 */
#include "cmd/build_stamps.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "platform/sysinfo.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;

// Runs a script in dir and returns its trimmed output; a failure is recorded against the test.
// HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out, and the author and
// committer variables let commits work without them.
std::string sh(const std::string& dir, const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.dir = dir;
  spec.env = std::vector<std::string>{"HOME=" + dir, "PATH=/usr/bin:/bin",
                                      "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
                                      "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                                      "GIT_COMMITTER_EMAIL=t@t"};
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r && r->Success()) << script << (r ? r->err : r.error().Message());
  return r ? TrimSpace(r->out) : "";
}

class GitDirTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::string dir = home.Path();
};

TEST_F(GitDirTest, OutsideACheckoutNothingIsDerived) {
  EXPECT_EQ(deriveDevVersionFromDir(dir), std::nullopt);
  EXPECT_EQ(deriveDevCommitFromDir(dir), std::nullopt);
}

TEST_F(GitDirTest, UntaggedCheckoutSynthesisesVersionAndMarksDirtyTree) {
  sh(dir, "git init -q . && echo a > f && git add f && git commit -qm one");
  std::string commit = sh(dir, "git rev-parse --short HEAD");
  EXPECT_EQ(deriveDevCommitFromDir(dir), commit);
  // With no tag to describe from, the version is v0.0.0-0-g plus the short hash.
  EXPECT_EQ(deriveDevVersionFromDir(dir), "v0.0.0-0-g" + commit);
  sh(dir, "echo b > f");
  EXPECT_EQ(deriveDevVersionFromDir(dir), "v0.0.0-0-g" + commit + "-dirty");
  sh(dir, "git add f");  // staged changes count too
  EXPECT_EQ(deriveDevVersionFromDir(dir), "v0.0.0-0-g" + commit + "-dirty");
}

TEST_F(GitDirTest, TaggedCheckoutUsesTheDescribeForm) {
  // "other" sits on the same commit as v1.2.3 and must not be picked. One commit follows the tag,
  // hence "-1-" in the version.
  sh(dir, "git init -q . && echo a > f && git add f && git commit -qm one && git tag v1.2.3 && "
          "git tag other && echo b > f && git commit -qam two");
  std::string commit = sh(dir, "git rev-parse --short HEAD");
  EXPECT_EQ(deriveDevVersionFromDir(dir), "v1.2.3-1-g" + commit);
  sh(dir, "echo c > f");
  EXPECT_EQ(deriveDevVersionFromDir(dir), "v1.2.3-1-g" + commit + "-dirty");
}

TEST_F(GitDirTest, ExecutablePathIsAbsoluteAndKeepsLinks) {
  EXPECT_EQ(executablePathFrom("/opt/bin/tavix", "/home/u"), "/opt/bin/tavix");
  EXPECT_EQ(executablePathFrom("./bin/tavix", "/home/u"), "/home/u/bin/tavix");
  // The path is joined to the working directory and ".." is folded away, giving /home/u/tavix.
  EXPECT_EQ(executablePathFrom("bin/../tavix", "/home/u"), "/home/u/tavix");
  // A relative path cannot be resolved without a working directory, so the result is empty.
  EXPECT_EQ(executablePathFrom("bin/tavix", ""), "");
  EXPECT_EQ(executablePathFrom("", "/home/u"), "");
  // A bare name was found through PATH, so it is looked up there.
  EXPECT_EQ(executablePathFrom("sh", "/home/u"), LookPath("sh").value());
  EXPECT_EQ(executablePathFrom("no-such-program-xyz", "/home/u"), "");
}

}  // namespace
}  // namespace tavix::cmd
