// Real git repositories in a temporary home: an environment that keeps git away from
// the developer's own configuration, "remote" repositories to clone from, and a
// runner for the git commands a test makes itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/temp_home.h"

namespace tavix::repocache::testing {

class GitWorld {
 public:
  GitWorld() {
    home.env.Set("GIT_CONFIG_GLOBAL", home.Join(".gitconfig"));
    home.env.Set("GIT_CONFIG_NOSYSTEM", "1");
    home.env.Set("GIT_AUTHOR_NAME", "Test Author");
    home.env.Set("GIT_AUTHOR_EMAIL", "author@example.test");
    home.env.Set("GIT_COMMITTER_NAME", "Test Author");
    home.env.Set("GIT_COMMITTER_EMAIL", "author@example.test");
    home.env.Set("LC_ALL", "C");
  }

  std::vector<std::string> Env() const { return home.env.List(); }
  std::string Path(std::string_view rel) const { return home.Join(rel); }

  // Runs git with the world's environment; the result's exit code and output are the
  // caller's to check. `dir` empty runs in the home directory.
  ProcessResult Git(const std::vector<std::string>& args, const std::string& dir = "") const {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = args;
    spec.env = Env();
    spec.dir = dir.empty() ? home.Path() : dir;
    auto r = RunProcess(Context::Background(), spec);
    if (!r) return ProcessResult{.exitCode = -1, .err = r.error().Message()};
    return *r;
  }

  // `git ...` that must succeed; its trimmed standard output.
  std::string MustGit(const std::vector<std::string>& args, const std::string& dir = "") const {
    ProcessResult r = Git(args, dir);
    if (r.exitCode != 0) {
      ADD_FAILURE() << "git " << JoinStrings(args, " ") << " in " << dir << ": " << r.err << r.out;
    }
    return TrimSpace(r.out);
  }

  // A new non-bare repository at `rel` whose branch `branch` has one commit.
  std::string NewRemote(std::string_view rel, const std::string& branch = "main") const {
    std::string dir = Path(rel);
    MustGit({"init", "-q", "-b", branch, dir});
    Commit(dir, "README.md", "hello\n", "initial");
    return dir;
  }

  // Writes `file` in `repo` and commits it on the checked-out branch; the new commit id.
  std::string Commit(const std::string& repo, const std::string& file, const std::string& content,
                     const std::string& message) const {
    std::string path = JoinPath(repo, file);
    (void)MkdirAll(PathDir(path), 0755);
    (void)WriteFileAtomic(path, content, 0644);
    MustGit({"add", "--", file}, repo);
    MustGit({"commit", "-q", "-m", message}, repo);
    return MustGit({"rev-parse", "HEAD"}, repo);
  }

  testsupport::TempHome home;
};

}  // namespace tavix::repocache::testing
