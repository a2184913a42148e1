/*
 * Deletes the agent branches that no worktree of a cached bare clone still uses, then compacts the
 * clones that lost some. pruneRepoWorktrees finds the clones and hands each to
 * pruneWorktreeLocked, under the clone's lock when the deps supply one. Within a clone the order
 * matters: records of vanished worktrees go first, then the branches in use are compared with
 * those that exist, and each leftover is checked, backed up if needed and deleted. Failures are
 * logged rather than returned, and a failed scan or check leaves the branches in place.
 */
#include "daemon/gc/repo_prune.h"

#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "daemon/gc/gc_fs.h"
#include "daemon/repocache/git.h"

namespace tavix::daemon::gc {
namespace {

struct gitCommands {
  repocache::GitRunner quick;
  repocache::GitRunner maintenance;
};

gitCommands gitFor(const RepoPruneDeps& deps) {
  std::vector<std::string> env = deps.gitEnv.empty() ? Environ() : deps.gitEnv;
  return {repocache::GitRunner(env, deps.gitProgram, gitCmdTimeout),
          repocache::GitRunner(env, deps.gitProgram, gitMaintenanceTimeout)};
}

// git -C <bare> <args>: the output trimmed and the run's failure.
repocache::GitRun runGitCommand(const repocache::GitRunner& git, const std::string& bare,
                                std::vector<std::string> args) {
  // The -C pair has to stand before the subcommand, so it goes in at the front: {"worktree",
  // "prune"} on /r runs as git -C /r worktree prune.
  args.insert(args.begin(), {"-C", bare});
  repocache::GitRun r = git.Combined(args);
  // holdsUniqueCommits compares the output with "0" exactly, which a trailing newline would
  // defeat.
  r.output = TrimSpace(r.output);
  return r;
}

// Reads the branches in use from the porcelain listing: the line "branch refs/heads/agent/x"
// yields "agent/x", the form listAgentBranches returns, so the two can be compared. A worktree on
// a detached HEAD has no branch line and adds nothing.
Result<std::set<std::string>> agentWorktreeBranches(const repocache::GitRunner& git, const std::string& bare) {
  auto r = runGitCommand(git, bare, {"worktree", "list", "--porcelain"});
  if (r.err) return tl::unexpected(r.err);
  std::set<std::string> out;
  constexpr std::string_view kBranch = "branch refs/heads/";
  for (const std::string& raw : Split(r.output, "\n")) {
    std::string line = TrimSpace(raw);
    if (!HasPrefix(line, kBranch)) continue;
    std::string name = line.substr(kBranch.size());
    if (HasPrefix(name, "agent/")) out.insert(name);
  }
  return out;
}

Result<std::vector<std::string>> listAgentBranches(const repocache::GitRunner& git, const std::string& bare) {
  auto r = runGitCommand(git, bare, {"for-each-ref", "--format=%(refname:short)", "refs/heads/agent/"});
  if (r.err) return tl::unexpected(r.err);
  std::vector<std::string> out;
  if (r.output.empty()) return out;
  for (const std::string& raw : Split(r.output, "\n")) {
    std::string line = TrimSpace(raw);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Whether the branch's tip holds commits that no other ref reaches; an error when that
// cannot be told (the branch is then kept).
Result<bool> holdsUniqueCommits(const repocache::GitRunner& git, const std::string& bare, const std::string& branch) {
  // Counts the commits reachable from the tip but from no other ref. --exclude acts on the --all
  // that follows it, so it has to come first; without it the branch would itself be among the
  // other refs and the count would be 0.
  auto r = runGitCommand(git, bare, {"rev-list", "--count", "refs/heads/" + branch, "--not",
                                     "--exclude=refs/heads/" + branch, "--all"});
  if (r.err) return tl::unexpected(r.err);
  // Anything but a plain "0" counts as unique, so unexpected output leads to a backup, not to a
  // bare delete.
  return r.output != "0";
}

}  // namespace

bool isBareRepo(const std::string& path) {
  return PathExists(JoinPath(path, "HEAD")) && PathExists(JoinPath(path, "objects"));
}

RepoPruneResult pruneWorktreeLocked(const std::string& bare, const RepoPruneDeps& deps) {
  const Logger& log = deps.logger;
  gitCommands git = gitFor(deps);
  RepoPruneResult out;
  // Runs before the scan because a record of a vanished directory still names its branch as in
  // use. If it fails, such branches are merely kept for a later run.
  if (auto r = runGitCommand(git.quick, bare, {"worktree", "prune"}); r.err) {
    log.Warn("gc: worktree prune failed", {{"repo", bare}, {"output", r.output}, {"error", r.err}});
  }
  auto live = agentWorktreeBranches(git.quick, bare);
  if (!live) {
    log.Warn("gc: worktree branch scan failed", {{"repo", bare}, {"error", live.error()}});
    // Without the set of branches in use, every agent branch would look stale, so nothing is
    // deleted.
    return out;
  }
  auto branches = listAgentBranches(git.quick, bare);
  if (!branches) {
    log.Warn("gc: agent branch scan failed", {{"repo", bare}, {"error", branches.error()}});
    return out;
  }
  for (const std::string& branch : *branches) {
    if (live->count(branch)) continue;
    // A branch is a name for commits; the commits only it reaches would be lost with
    // it, so they are kept under a backup ref before the branch goes.
    auto unique = holdsUniqueCommits(git.quick, bare, branch);
    if (!unique) {
      log.Warn("gc: agent branch kept: reachability check failed", {{"repo", bare}, {"branch", branch},
                                                                    {"error", unique.error()}});
      continue;
    }
    bool backedUp = false;
    if (*unique) {
      // The branch agent/x is kept as refs/tavix-gc-backup/agent/x. That lies outside refs/heads/,
      // so later runs do not list it as a branch, while --all still reaches its commits.
      std::string backup = std::string(kBackupRefPrefix) + branch;
      auto r = runGitCommand(git.quick, bare, {"update-ref", backup, "refs/heads/" + branch});
      if (r.err) {
        log.Warn("gc: agent branch kept: backup ref failed",
                 {{"repo", bare}, {"branch", branch}, {"output", r.output}, {"error", r.err}});
        continue;
      }
      log.Info("gc: agent branch backed up", {{"repo", bare}, {"branch", branch}, {"ref", backup}});
      backedUp = true;
    }
    auto r = runGitCommand(git.quick, bare, {"branch", "-D", "--", branch});
    if (r.err) {
      log.Warn("gc: agent branch delete failed",
               {{"repo", bare}, {"branch", branch}, {"output", r.output}, {"error", r.err}});
      continue;
    }
    // Counted only once the delete succeeded, so backedUp cannot exceed deleted. After a failed
    // delete the backup ref stays, and a later run that finds the tip unmoved sees it reachable
    // there and needs no second backup.
    ++out.deleted;
    if (backedUp) ++out.backedUp;
  }
  if (out.deleted == 0) return out;
  log.Info("gc: deleted stale agent branches", {{"repo", bare}, {"count", out.deleted}});
  const std::vector<std::vector<std::string>> maintenance{{"reflog", "expire", "--expire=30.days", "--all"},
                                                          {"gc", "--prune=30.days"}};
  for (std::size_t i = 0; i < maintenance.size(); ++i) {
    // Reflog expiry comes first because reflog entries keep objects reachable for git gc. Only the
    // gc step gets the long time limit.
    const auto& runner = i == 0 ? git.quick : git.maintenance;
    auto m = runGitCommand(runner, bare, maintenance[i]);
    if (m.err) {
      log.Warn("gc: git maintenance failed", {{"repo", bare},
                                              {"command", JoinStrings(maintenance[i], " ")},
                                              {"output", m.output},
                                              {"error", m.err}});
    }
  }
  return out;
}

RepoPruneResult pruneRepoWorktrees(const std::string& workspacesRoot, const RepoPruneDeps& deps) {
  RepoPruneResult total;
  if (workspacesRoot.empty()) return total;
  std::string cacheRoot = JoinPath(workspacesRoot, ".repos");
  auto workspaces = listDir(cacheRoot);
  if (!workspaces) return total;
  for (const DirEntry& ws : *workspaces) {
    if (!ws.isDir()) continue;
    std::string wsDir = JoinPath(cacheRoot, ws.name);
    auto clones = listDir(wsDir);
    if (!clones) continue;
    for (const DirEntry& c : *clones) {
      std::string bare = JoinPath(wsDir, c.name);
      if (!c.isDir() || !isBareRepo(bare)) continue;
      // Starts at zero for each clone, so a lock that fails before running the callback adds
      // nothing to the totals.
      RepoPruneResult got;
      if (!deps.withRepoLock) {
        got = pruneWorktreeLocked(bare, deps);
      } else if (Error err = deps.withRepoLock(bare, [&] {
                   got = pruneWorktreeLocked(bare, deps);
                   return Error{};
                 })) {
        deps.logger.Warn("gc: repo lock failed", {{"repo", bare}, {"error", err}});
      }
      total.deleted += got.deleted;
      total.backedUp += got.backedUp;
    }
  }
  return total;
}

}  // namespace tavix::daemon::gc
