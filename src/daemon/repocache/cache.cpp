/*
 * Creates and refreshes bare clones by running git, and records when each was last fetched. Sync
 * and Fetch go through repoState to a clone's mutex and hold it while gitCloneBare or gitFetch
 * runs; the private git helpers take no lock themselves and rely on their caller for it. On both
 * paths ensureRemoteTrackingLayout makes fetches write to refs/remotes/origin. gitFetch then moves
 * local heads forward where that loses no commit, skipping branches that a worktree has checked
 * out.
 */
#include "daemon/repocache/cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "daemon/repocache/names.h"
#include "net/url.h"

namespace tavix::repocache {

namespace {

// The leading + lets a fetch overwrite a tracking ref after a forced push. Either form stores main
// as refs/remotes/origin/main, so a plain fetch leaves refs/heads alone.
constexpr std::string_view kFetchRefspec = "+refs/heads/*:refs/remotes/origin/*";
constexpr std::string_view kFetchRefspecNoForce = "refs/heads/*:refs/remotes/origin/*";

bool isBareRepo(const std::string& dir) {
  struct stat st {};
  return ::lstat(JoinPath(dir, "HEAD").c_str(), &st) == 0;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

void to_json(OrderedJson& j, const WorktreeResult& r) {
  j = OrderedJson::object();
  j["path"] = r.Path;
  j["branch_name"] = r.BranchName;
}

Cache::Cache(std::string root, Logger logger, CacheOptions options)
    : root_(std::move(root)),
      logger_(std::move(logger)),
      git_(options.env ? *options.env : Environ(), options.gitProgram, options.gitTimeout),
      now_(options.now ? options.now : [] { return std::chrono::system_clock::now(); }),
      fetchReuse_(options.fetchReuse) {}

// The map holds pointers, so a RepoState keeps its address when the map rehashes and the returned
// reference stays valid after locksMu_ is released. The text of barePath is the key: two spellings
// of one path would get two mutexes.
Cache::RepoState& Cache::repoState(const std::string& barePath) {
  std::lock_guard lk(locksMu_);
  auto& slot = repos_[barePath];
  if (!slot) slot = std::make_unique<RepoState>();
  return *slot;
}

// Under st.mu. A clock that went back makes the fetch stale rather than young.
bool Cache::fetchIsFresh(const RepoState& st) const {
  if (!st.fetchedAt || fetchReuse_ <= Duration::zero()) return false;
  const SysTime now = now_();
  // With a reuse window of 30 s, a fetch begun at 12:00:00 still counts at 12:00:29 and no longer
  // at 12:00:30.
  return now >= *st.fetchedAt && now - *st.fetchedAt < fetchReuse_;
}

Error Cache::WithRepoLock(const std::string& barePath, const std::function<Error()>& fn) {
  // repoState has released locksMu_ by the time mu is locked, so a long fn holds up only callers
  // that need this clone.
  std::lock_guard lk(repoState(barePath).mu);
  return fn();
}

Error Cache::Fetch(const std::string& barePath) {
  RepoState& st = repoState(barePath);
  std::lock_guard lk(st.mu);
  return gitFetch(barePath, st);
}

std::string Cache::Lookup(std::string_view workspaceID, std::string_view url) const {
  if (checkPathSegment("workspace id", workspaceID) || url.empty()) return "";
  std::string bare = JoinPath(root_, workspaceID, bareDirName(url));
  return isBareRepo(bare) ? bare : "";
}

Error Cache::Sync(std::string_view workspaceID, const std::vector<RepoInfo>& repos) {
  if (Error err = checkPathSegment("workspace id", workspaceID)) return Wrap(err, "create workspace cache dir");
  std::string wsDir = JoinPath(root_, workspaceID);
  if (Error err = MkdirAll(wsDir, 0755)) return Wrap(err, "create workspace cache dir");
  Error first;
  for (const RepoInfo& repo : repos) {
    if (repo.URL.empty()) continue;
    Error err = refuseOptionLike("repository URL", repo.URL);
    if (err) {
      logger_.Error("repo cache: clone failed", {{"url", net::RedactUserInfo(repo.URL)}, {"error", net::RedactUserInfoIn(err.Message())}});
    } else {
      std::string bare = JoinPath(wsDir, bareDirName(repo.URL));
      RepoState& st = repoState(bare);
      // The lock comes before the check for an existing clone: a second Sync waiting here then
      // finds the finished clone and fetches, instead of cloning into the same directory.
      std::lock_guard lk(st.mu);
      if (isBareRepo(bare)) {
        logger_.Info("repo cache: fetching", {{"url", net::RedactUserInfo(repo.URL)}, {"path", bare}});
        err = gitFetch(bare, st);
        if (err) logger_.Warn("repo cache: fetch failed", {{"url", net::RedactUserInfo(repo.URL)}, {"error", net::RedactUserInfoIn(err.Message())}});
      } else {
        logger_.Info("repo cache: cloning", {{"url", net::RedactUserInfo(repo.URL)}, {"path", bare}});
        err = gitCloneBare(repo.URL, bare, st);
        if (err) logger_.Error("repo cache: clone failed", {{"url", net::RedactUserInfo(repo.URL)}, {"error", net::RedactUserInfoIn(err.Message())}});
      }
    }
    if (err && !first) first = err;
  }
  return first;
}

Error Cache::gitCloneBare(const std::string& url, const std::string& dest, RepoState& st) {
  const SysTime started = now_();
  GitRun r = git_.Combined({"clone", "--bare", "--", url, dest});
  if (r.err) {
    // A leftover HEAD would make isBareRepo take the partial clone for a cached one, and the next
    // Sync would fetch instead of cloning again.
    removeAll(dest);
    return GitFailure("git clone --bare", r.output, r.err);
  }
  // git clone --bare sets no fetch refspec, so the tracking refs exist only after this step.
  if (Error err = ensureRemoteTrackingLayout(dest)) {
    removeAll(dest);
    return Wrap(err, "configure fetch refspec");
  }
  // A clone is as fresh as a fetch.
  st.fetchedAt = started;
  return {};
}

Error Cache::gitFetch(const std::string& bare, RepoState& st) {
  // Taken before git starts: commits pushed while the fetch runs may be missing from it, so its
  // age counts from the start.
  const SysTime started = now_();
  if (Error err = ensureRemoteTrackingLayout(bare)) return Wrap(err, "ensure refspec");
  GitRun r = git_.Combined({"-C", bare, "fetch", "origin"});
  if (r.err) return GitFailure("git fetch", r.output, r.err);
  st.fetchedAt = started;
  (void)git_.Run({"-C", bare, "remote", "set-head", "origin", "--auto"});
  // The tracking refs are already up to date here, so a failure to move the local heads is logged
  // and the fetch still succeeds.
  if (Error err = syncSnapshotHeads(bare)) {
    DefaultLogger().Warn("repo cache: sync refs/heads snapshot failed (non-fatal)", {{"path", bare}, {"error", err}});
  }
  return {};
}

Error Cache::ensureRemoteTrackingLayout(const std::string& bare) {
  GitRun read = git_.Output({"-C", bare, "config", "--get", "remote.origin.fetch"});
  std::string current;
  if (read.err) {
    // git config --get exits with 1 when the key is missing; that leaves current empty and leads
    // to the write below.
    if (GitExitCode(read.err) != 1) return Wrap(read.err, "read remote.origin.fetch");
  } else {
    current = TrimSpace(read.output);
  }
  if (current == kFetchRefspec || current == kFetchRefspecNoForce) return {};

  GitRun set = git_.Combined({"-C", bare, "config", "remote.origin.fetch", std::string(kFetchRefspec)});
  if (set.err) return GitFailure("set remote.origin.fetch", set.output, set.err);
  // The new refspec has to be stored first, since this fetch uses it to fill refs/remotes/origin.
  // When gitFetch is the caller, its own fetch still follows.
  GitRun fetch = git_.Combined({"-C", bare, "fetch", "origin"});
  if (fetch.err) return Wrap(GitFailure("git fetch", fetch.output, fetch.err), "backfill fetch after refspec migration");
  (void)git_.Run({"-C", bare, "remote", "set-head", "origin", "--auto"});
  return {};
}

Result<std::unordered_map<std::string, std::string>> Cache::listRefs(const std::string& bare,
                                                                     const std::vector<std::string>& prefixes) {
  std::vector<std::string> args{"-C", bare, "for-each-ref", "--format=%(refname) %(objectname)"};
  args.insert(args.end(), prefixes.begin(), prefixes.end());
  GitRun r = git_.Output(args);
  if (r.err) return Fail(Wrapf(r.err, "git for-each-ref {}", JoinStrings(prefixes, " ")));
  std::unordered_map<std::string, std::string> refs;
  for (const std::string& line : Split(TrimSpace(r.output), "\n")) {
    std::vector<std::string> f = Fields(line);
    if (f.size() == 2) refs[f[0]] = f[1];
  }
  return refs;
}

Result<std::vector<std::string>> Cache::worktreeCheckedOutBranches(const std::string& bare) {
  GitRun r = git_.Output({"-C", bare, "worktree", "list", "--porcelain"});
  if (r.err) return Fail(Wrap(r.err, "git worktree list"));
  std::vector<std::string> branches;
  for (const std::string& raw : Split(r.output, "\n")) {
    std::string line = TrimSpace(raw);
    if (!HasPrefix(line, "branch ")) continue;
    // A line such as "branch refs/heads/main" gives refs/heads/main, the same full form as the
    // keys of listRefs; a detached worktree has no such line.
    std::string ref = line.substr(7);
    if (!ref.empty()) branches.push_back(std::move(ref));
  }
  return branches;
}

Result<bool> Cache::isAncestor(const std::string& bare, const std::string& ancestor, const std::string& tip) {
  Error err = git_.Run({"-C", bare, "merge-base", "--is-ancestor", ancestor, tip});
  if (!err) return true;
  // Exit code 1 is git's answer "no"; other failures, such as an unknown object, stay errors.
  if (GitExitCode(err) == 1) return false;
  return Fail(Wrapf(err, "git merge-base --is-ancestor {} {}", ancestor, tip));
}

Error Cache::syncSnapshotHeads(const std::string& bare) {
  // One listing of both namespaces, split here.
  auto all = listRefs(bare, {"refs/heads/", "refs/remotes/origin/"});
  if (!all) return all.error();
  std::unordered_map<std::string, std::string> heads, origin;
  for (auto& [ref, id] : *all) (HasPrefix(ref, "refs/heads/") ? heads : origin).emplace(ref, std::move(id));
  if (heads.empty()) return {};
  auto checkedOut = worktreeCheckedOutBranches(bare);
  if (!checkedOut) return checkedOut.error();

  std::string batch;
  int lines = 0;
  for (const auto& [ref, have] : heads) {
    // Moving a checked-out branch would leave that worktree's index and files behind its HEAD.
    if (std::find(checkedOut->begin(), checkedOut->end(), ref) != checkedOut->end()) continue;
    auto it = origin.find("refs/remotes/origin/" + TrimPrefix(ref, "refs/heads/"));
    if (it == origin.end() || it->second == have) continue;
    auto ff = isAncestor(bare, have, it->second);
    if (!ff) return ff.error();
    if (!*ff) {
      DefaultLogger().Debug("repo cache: refs/heads snapshot not fast-forwardable to origin, leaving as is",
                            {{"path", bare}, {"ref", ref}, {"have", have}, {"origin", it->second}});
      continue;
    }
    // The old id at the end makes git refuse the update if the ref has moved since the listing.
    // update-ref applies the batch as one transaction, so one refusal cancels all the updates.
    batch += "update " + ref + " " + it->second + " " + have + "\n";
    ++lines;
  }
  if (lines == 0) return {};
  GitRun r = git_.Combined({"-C", bare, "update-ref", "--stdin"}, batch);
  if (r.err) return GitFailure(fmt::format("git update-ref --stdin ({} heads)", lines), r.output, r.err);
  return {};
}

}  // namespace tavix::repocache
