// The daemon's repository cache: one bare clone of every repository of a workspace,
// from which each task that asks for a repository gets a worktree on a branch of its
// own.
//
// Layout: <root>/<workspace id>/<bare name> (bareDirName), where root is the ".repos"
// directory of the workspaces root. A directory is a cached repository when an entry
// named HEAD exists in it; a clone that fails is removed whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "daemon/repocache/git.h"

namespace tavix::repocache {

// One repository of a workspace as the server lists it.
struct RepoInfo {
  std::string URL;
};

struct WorktreeParams {
  std::string WorkspaceID{};
  std::string RepoURL{};
  std::string WorkDir{};  // the agent's working directory; the worktree goes inside it
  std::string Ref{};      // branch, tag or commit; empty for the default branch
  std::string AgentName{};
  std::string TaskID{};
  bool CoAuthoredByEnabled = false;
};

struct WorktreeResult {
  std::string Path;
  std::string BranchName;

  friend bool operator==(const WorktreeResult&, const WorktreeResult&) = default;
};

// {"path":...,"branch_name":...}: the body of the repository-checkout reply.
void to_json(OrderedJson& j, const WorktreeResult& r);

// The trailer the co-author hook adds to every commit of an agent's worktree.
inline constexpr std::string_view kCoAuthorTrailer = "Co-authored-by: tavix-agent <agent@noreply.tavix.dev>";

// The files of an agent's work directory that git never shows in a worktree.
inline constexpr std::string_view kAgentGitExcludePatterns[] = {
    ".agent_context", "CLAUDE.md", "AGENTS.md", ".claude", ".opencode", ".deveco", "CODEBUDDY.md", ".codebuddy",
};

inline constexpr Duration kFetchReuse = std::chrono::seconds(30);

struct CacheOptions {
  // The environment git children inherit; the process environment when empty.
  std::optional<std::vector<std::string>> env;
  std::string gitProgram = "git";
  Duration gitTimeout = kGitTimeout;
  // The clock of the collision suffix of branch names and of the fetch reuse below.
  std::function<SysTime()> now;
  // A checkout reuses a fetch of its repository younger than this instead of fetching
  // again, so a batch of tasks of one repository costs one fetch; a checkout whose ref
  // the reused fetch cannot resolve fetches anyway. Zero (the default, for callers with
  // no clock of their own): every checkout fetches. The daemon uses kFetchReuse.
  Duration fetchReuse{};
};

// Safe for any number of callers at once. Each bare clone has its own state (created on
// first use, kept for the life of the cache): a mutex, held for a whole clone or fetch
// in Sync, a whole CreateWorktree and the callback of WithRepoLock, and the time of the
// clone's last good fetch, guarded by that mutex. `locksMu_` guards only the map of
// those states. Lookup takes no lock.
class Cache {
 public:
  Cache(std::string root, Logger logger, CacheOptions options = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& Root() const { return root_; }

  // Creates the workspace's directory, then fetches each cached repository and clones
  // each missing one, one after another; a repository that fails does not stop the
  // others. Returns the first failure.
  Error Sync(std::string_view workspaceID, const std::vector<RepoInfo>& repos);

  // The bare clone's path when the repository is cached, else "".
  std::string Lookup(std::string_view workspaceID, std::string_view url) const;

  // Runs `fn` holding the mutex of `barePath` (the exact text Lookup returned). The
  // mutex is not reentrant: `fn` must not call an operation that takes it again.
  Error WithRepoLock(const std::string& barePath, const std::function<Error()>& fn);

  // The fetch procedure of a cached repository, under its lock.
  Error Fetch(const std::string& barePath);

  // A worktree of the repository in params.WorkDir on a new task branch cut from a
  // freshly fetched base (a fetch within CacheOptions::fetchReuse counts as fresh); an
  // earlier worktree of this cache on an agent branch at the same place is cleaned and
  // moved to a new branch.
  Result<WorktreeResult> CreateWorktree(const WorktreeParams& params);

 private:
  struct RepoState {
    std::mutex mu;
    std::optional<SysTime> fetchedAt;  // the last fetch that succeeded; guarded by mu
  };
  RepoState& repoState(const std::string& barePath);
  bool fetchIsFresh(const RepoState& st) const;

  Error gitCloneBare(const std::string& url, const std::string& dest, RepoState& st);
  Error gitFetch(const std::string& bare, RepoState& st);
  Error ensureRemoteTrackingLayout(const std::string& bare);
  Error syncSnapshotHeads(const std::string& bare);
  Result<std::unordered_map<std::string, std::string>> listRefs(const std::string& bare,
                                                                const std::vector<std::string>& prefixes);
  Result<std::vector<std::string>> worktreeCheckedOutBranches(const std::string& bare);
  Result<bool> isAncestor(const std::string& bare, const std::string& ancestor, const std::string& tip);

  Result<std::string> resolveBaseRef(const std::string& bare, std::string_view requested);
  std::string getRemoteDefaultBranch(const std::string& bare);
  std::string bareHeadBranch(const std::string& bare);
  bool refExists(const std::string& bare, const std::string& ref);
  bool isOwnAgentWorktree(const std::string& bare, const std::string& path);
  Result<std::string> createWorktree(const std::string& bare, const std::string& path, const std::string& branch,
                                     const std::string& base);
  Result<std::string> updateExistingWorktree(const std::string& path, const std::string& branch,
                                             const std::string& base);
  bool isBranchCollision(const std::string& repoDir, const std::string& branch, const Error& err);
  std::string collisionBranch(const std::string& branch) const;
  struct WorktreeGitPaths {
    std::string excludeFile;
    std::string commonDir;
  };
  Result<WorktreeGitPaths> worktreeGitPaths(const std::string& path);
  Error excludeFromGit(const std::string& excludeFile, std::string_view pattern);
  Error installCoAuthoredByHook(const std::string& commonDir);
  Error removeCoAuthoredByHook(const std::string& commonDir);

  std::string root_;
  Logger logger_;
  GitRunner git_;
  std::function<SysTime()> now_;
  Duration fetchReuse_;

  std::mutex locksMu_;
  std::unordered_map<std::string, std::unique_ptr<RepoState>> repos_;
};

// True when the worktree hook file holds one of the daemon's signatures.
bool isDaemonInstalledHook(std::string_view content);

// The hook script the daemon writes to prepare-commit-msg.
std::string coAuthoredByHookScript();

// True when the text of a git failure says that the branch exists already.
bool isBranchCollisionError(const Error& err);

}  // namespace tavix::repocache
