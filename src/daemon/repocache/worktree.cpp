// Task worktrees cut from the bare clones, the co-author commit hook shared by every
// worktree of a clone, and the exclude entries that keep the agent's files out of git.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/quote.h"
#include "base/strings.h"
#include "net/url.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/names.h"

namespace tavix::repocache {

namespace {

constexpr std::string_view kHookSignature = "# tavix:prepare-commit-msg:co-authored-by";
constexpr std::string_view kHookSignatureInstalled = "# Installed by the Tavix daemon.";
constexpr std::string_view kAgentBranchPrefix = "refs/heads/agent/";

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `.git` inside the directory exists and is not a directory: the mark of a worktree
// (a full clone has a `.git` directory instead).
bool isGitWorktree(const std::string& path) {
  struct stat st {};
  return ::lstat(JoinPath(path, ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string realPathOr(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return CleanPath(path);
  return buf;
}

}  // namespace

bool isDaemonInstalledHook(std::string_view content) {
  return Contains(content, kHookSignature) || Contains(content, kHookSignatureInstalled);
}

std::string coAuthoredByHookScript() {
  return fmt::format(R"(#!/bin/sh
{}
# Tavix: add Co-authored-by trailer for the Tavix Agent.
{} Do not edit — it will be overwritten.

COMMIT_MSG_FILE="$1"
COMMIT_SOURCE="$2"

# Skip merge and squash commits.
case "$COMMIT_SOURCE" in
  merge|squash) exit 0 ;;
esac

TRAILER="{}"

# Don't add if already present.
if grep -qF "$TRAILER" "$COMMIT_MSG_FILE"; then
  exit 0
fi

# Use git interpret-trailers for proper formatting.
git interpret-trailers --in-place --trailer "$TRAILER" "$COMMIT_MSG_FILE"
)",
                     kHookSignature, kHookSignatureInstalled, kCoAuthorTrailer);
}

bool isBranchCollisionError(const Error& err) { return err && Contains(ToLower(err.Message()), "a branch named"); }

Result<WorktreeResult> Cache::CreateWorktree(const WorktreeParams& p) {
  std::string url = TrimSpace(p.RepoURL);
  std::string ref = TrimSpace(p.Ref);
  if (Error err = checkPathSegment("workspace id", p.WorkspaceID)) return Fail(err);
  if (url.empty()) return Fail(NewError("repository URL is required"));
  if (Error err = refuseOptionLike("repository URL", url)) return Fail(err);
  if (Error err = refuseOptionLike("requested ref", ref)) return Fail(err);
  if (!HasPrefix(p.WorkDir, "/")) return Fail(Errorf("work directory must be absolute: {}", Quote(p.WorkDir)));
  std::string name = repoNameFromURL(url);
  if (Error err = checkPathSegment("repository name", name)) return Fail(err);

  std::string bare = Lookup(p.WorkspaceID, url);
  if (bare.empty()) {
    return Fail(Errorf("repo not found in cache: {} (workspace: {})", net::RedactUserInfo(url), p.WorkspaceID));
  }

  RepoState& st = repoState(bare);
  std::lock_guard lk(st.mu);
  // Tasks of one repository that arrive together share one fetch: a young fetch is
  // reused, unless what this task asks for cannot be resolved from it.
  bool fetched = false;
  auto fetch = [&] {
    fetched = true;
    if (Error err = gitFetch(bare, st)) {
      logger_.Warn("repo checkout: fetch failed, agent will see possibly stale code",
                   {{"url", net::RedactUserInfo(url)}, {"error", net::RedactUserInfoIn(err.Message())}});
    }
  };
  if (!fetchIsFresh(st)) fetch();
  auto base = resolveBaseRef(bare, ref);
  if ((!base || base->empty()) && !fetched) {
    fetch();
    base = resolveBaseRef(bare, ref);
  }
  if (!base) return Fail(base.error());
  if (base->empty()) {
    return Fail(Errorf(
        "cannot resolve default branch for {}: bare cache at {} has no usable refs (origin/* is empty or ambiguous "
        "and bare HEAD has no match). The cache may be corrupted; delete it and retry",
        net::RedactUserInfo(url), bare));
  }

  std::string branch = "agent/" + sanitizeName(p.AgentName) + "/" + shortID(p.TaskID);
  std::string path = JoinPath(p.WorkDir, name);
  // Anything but one of this clone's own worktrees is refused as a plain directory is.
  bool existing = isGitWorktree(path) && isOwnAgentWorktree(bare, path);
  Result<std::string> used;
  if (existing) {
    used = updateExistingWorktree(path, branch, *base);
    if (!used) return Fail(Wrap(used.error(), "update existing worktree"));
  } else {
    used = createWorktree(bare, path, branch, *base);
    if (!used) return Fail(Wrap(used.error(), "create worktree"));
  }

  // A worktree just added from the clone has the clone as its common directory, and git
  // reads info/exclude from there; an older one is asked (one git call names both).
  auto dirs = !existing && HasPrefix(bare, "/")
                  ? Result<WorktreeGitPaths>(WorktreeGitPaths{JoinPath(bare, "info", "exclude"), bare})
                  : worktreeGitPaths(path);
  if (dirs) {
    for (std::string_view pattern : kAgentGitExcludePatterns) (void)excludeFromGit(dirs->excludeFile, pattern);
  }
  Error hookErr = dirs ? Error() : Wrap(dirs.error(), "resolve git common dir");
  if (p.CoAuthoredByEnabled) {
    if (!hookErr) hookErr = installCoAuthoredByHook(dirs->commonDir);
    if (hookErr) logger_.Warn("repo checkout: install co-authored-by hook failed (non-fatal)", {{"error", hookErr}});
  } else {
    if (!hookErr) hookErr = removeCoAuthoredByHook(dirs->commonDir);
    if (hookErr) logger_.Warn("repo checkout: remove co-authored-by hook failed (non-fatal)", {{"error", hookErr}});
  }
  logger_.Info(existing ? "repo checkout: existing worktree updated" : "repo checkout: worktree created",
               {{"url", net::RedactUserInfo(url)}, {"path", path}, {"branch", *used}, {"base", *base}});
  return WorktreeResult{path, *used};
}

bool Cache::refExists(const std::string& bare, const std::string& ref) {
  return !git_.Run({"-C", bare, "rev-parse", "--verify", "--quiet", "--end-of-options", ref});
}

Result<std::string> Cache::resolveBaseRef(const std::string& bare, std::string_view requested) {
  std::string ref = TrimSpace(requested);
  if (ref.empty()) return getRemoteDefaultBranch(bare);
  for (std::string candidate : {"refs/remotes/origin/" + ref, "refs/tags/" + ref, ref}) {
    if (refExists(bare, candidate + "^{commit}")) return candidate;
  }
  return Fail(Errorf("cannot resolve requested ref {} in repo cache at {}", Quote(ref), bare));
}

std::string Cache::bareHeadBranch(const std::string& bare) {
  GitRun r = git_.Output({"-C", bare, "symbolic-ref", "HEAD"});
  std::string ref = TrimSpace(r.output);
  if (r.err || ref.empty() || !refExists(bare, ref)) return "";
  return ref;
}

std::string Cache::getRemoteDefaultBranch(const std::string& bare) {
  // One call both follows origin/HEAD and checks that its target exists; a plain
  // (not symbolic) origin/HEAD names itself and does not count.
  constexpr std::string_view kOriginHead = "refs/remotes/origin/HEAD";
  GitRun head = git_.Output({"-C", bare, "rev-parse", "--verify", "--quiet", "--symbolic-full-name",
                             std::string(kOriginHead)});
  if (std::string target = TrimSpace(head.output); !head.err && !target.empty() && target != kOriginHead) {
    return target;
  }
  for (const char* known : {"refs/remotes/origin/main", "refs/remotes/origin/master"}) {
    if (refExists(bare, known)) return known;
  }
  std::string local = bareHeadBranch(bare);
  if (!local.empty()) {
    std::string tracking = "refs/remotes/origin/" + TrimPrefix(local, "refs/heads/");
    if (refExists(bare, tracking)) return tracking;
  }
  GitRun list = git_.Output({"-C", bare, "for-each-ref", "--format=%(refname)", "refs/remotes/origin/"});
  std::vector<std::string> remotes;
  if (!list.err) {
    for (const std::string& raw : Split(TrimSpace(list.output), "\n")) {
      std::string line = TrimSpace(raw);
      if (!line.empty() && line != "refs/remotes/origin/HEAD") remotes.push_back(line);
    }
  }
  if (remotes.size() == 1) return remotes[0];
  if (remotes.empty() && !local.empty()) return local;
  return "";
}

// A directory that looks like a worktree is refreshed only when it is one of this
// bare clone's worktrees on an agent branch, so a user's own worktree or submodule is
// never reset.
bool Cache::isOwnAgentWorktree(const std::string& bare, const std::string& path) {
  auto dirs = worktreeGitPaths(path);
  if (!dirs || realPathOr(dirs->commonDir) != realPathOr(bare)) return false;
  GitRun head = git_.Output({"-C", path, "symbolic-ref", "--quiet", "HEAD"});
  return !head.err && HasPrefix(TrimSpace(head.output), kAgentBranchPrefix);
}

Result<std::string> Cache::createWorktree(const std::string& bare, const std::string& path,
                                          const std::string& branch, const std::string& base) {
  if (lexists(path)) return Fail(Errorf("worktree path already exists and is not a valid git worktree: {}", path));
  auto add = [&](const std::string& b) -> Error {
    GitRun r = git_.Combined({"-C", bare, "worktree", "add", "-b", b, "--", path, base});
    return r.err ? GitFailure("git worktree add", r.output, r.err) : Error();
  };
  Error err = add(branch);
  if (!err) return branch;
  if (!isBranchCollision(bare, branch, err)) return Fail(err);
  std::string retry = collisionBranch(branch);
  if (Error again = add(retry)) return Fail(again);
  return retry;
}

Result<std::string> Cache::updateExistingWorktree(const std::string& path, const std::string& branch,
                                                  const std::string& base) {
  GitRun reset = git_.Combined({"-C", path, "reset", "--hard"});
  if (reset.err) return Fail(GitFailure("git reset --hard", reset.output, reset.err));
  GitRun clean = git_.Combined({"-C", path, "clean", "-fd"});
  if (clean.err) return Fail(GitFailure("git clean -fd", clean.output, clean.err));
  GitRun co = git_.Combined({"-C", path, "checkout", "-b", branch, base, "--"});
  if (!co.err) return branch;
  Error err = GitFailure("git checkout -b", co.output, co.err);
  if (!isBranchCollision(path, branch, err)) return Fail(err);
  std::string retry = collisionBranch(branch);
  GitRun again = git_.Combined({"-C", path, "checkout", "-b", retry, base, "--"});
  if (again.err) return Fail(GitFailure("git checkout -b (retry)", again.output, again.err));
  return retry;
}

// git words its messages in the user's language, so an existing branch is also
// recognised by the ref itself.
bool Cache::isBranchCollision(const std::string& repoDir, const std::string& branch, const Error& err) {
  return isBranchCollisionError(err) || refExists(repoDir, "refs/heads/" + branch);
}

std::string Cache::collisionBranch(const std::string& branch) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  return fmt::format("{}-{}", branch, secs);
}

// The exclude file git reads for the worktree at `path` and the worktree's common git
// directory, absolute. git reads info/exclude from the clone's common directory, not
// from a worktree's own git directory, so the file is the one `--git-path` names.
Result<Cache::WorktreeGitPaths> Cache::worktreeGitPaths(const std::string& path) {
  GitRun r = git_.Output({"-C", path, "rev-parse", "--git-path", "info/exclude", "--git-common-dir"});
  if (r.err) return Fail(r.err);
  std::vector<std::string> lines = Split(TrimSpace(r.output), "\n");
  if (lines.size() != 2) return Fail(Errorf("unexpected git rev-parse output: {}", Quote(r.output)));
  auto absolute = [&](std::string dir) {
    dir = TrimSpace(dir);
    return HasPrefix(dir, "/") ? dir : JoinPath(path, dir);
  };
  return WorktreeGitPaths{absolute(lines[0]), absolute(lines[1])};
}

Error Cache::excludeFromGit(const std::string& excludeFile, std::string_view pattern) {
  if (Error err = MkdirAll(PathDir(excludeFile), 0755)) return Wrap(err, "create info dir");
  auto current = ReadRegularFile(excludeFile);
  if (current && Contains(*current, pattern)) return {};
  int fd = ::open(excludeFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Wrap(PathErr("open", excludeFile, errno), "open exclude file");
  std::string line = "\n" + std::string(pattern) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int werr = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    return Wrap(PathErr("write", excludeFile, n < 0 ? werr : EIO), "write exclude pattern");
  }
  return {};
}

Error Cache::installCoAuthoredByHook(const std::string& commonDir) {
  std::string hooks = JoinPath(commonDir, "hooks");
  if (Error err = MkdirAll(hooks, 0755)) return Wrap(err, "create hooks dir");
  // Replaced by rename, so a commit in another worktree of the clone never runs half a
  // script.
  return Wrap(WriteFileAtomic(JoinPath(hooks, "prepare-commit-msg"), coAuthoredByHookScript(), 0755),
              "write prepare-commit-msg hook");
}

Error Cache::removeCoAuthoredByHook(const std::string& commonDir) {
  std::string hook = JoinPath(commonDir, "hooks", "prepare-commit-msg");
  auto content = ReadRegularFile(hook);
  if (!content) {
    if (Is(content.error(), ErrNotExist)) return {};
    return Wrap(content.error(), "read prepare-commit-msg hook");
  }
  if (!isDaemonInstalledHook(*content)) return {};
  if (::unlink(hook.c_str()) != 0 && errno != ENOENT) {
    return Wrap(PathErr("remove", hook, errno), "remove prepare-commit-msg hook");
  }
  return {};
}

}  // namespace tavix::repocache
