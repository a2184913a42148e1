// The repositories a workspace allows agents to check out: the workspace's own list,
// those that tasks brought, each task's refs, and the readiness of a repository in the
// cache before a worktree is made from it.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "daemon/control/control_routes.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/workspaces/workspaces.h"
#include "net/url.h"

namespace tavix::daemon {


namespace {

constexpr Duration kRepoListTimeout = std::chrono::seconds(30);

// What registerTaskRepos carries out of the locked section: the trimmed URL, and whether it was
// allowed before this task named it.
struct repoCandidate {
  std::string url;
  bool tracked = false;
};

// The caller must hold mu_. URLs are compared exactly, so callers trim them first where needed.
bool allowedLocked(const workspaceState& ws, const std::string& url) {
  return ws.allowedRepoURLs.count(url) > 0 || ws.taskRepoURLs.count(url) > 0;
}

}  // namespace

// Allows the task's repositories in the workspace, remembers the ref each was brought with, and
// fetches in the background those that are new or not yet cached. The URLs are allowed before this
// returns; the cache may fill later. An untracked workspace is left alone.
void Workspaces::registerTaskRepos(const std::string& workspaceID, const std::string& taskID,
                               const std::vector<RepoData>& repos) {
  if (repos.empty()) return;
  std::vector<repoCandidate> candidates;
  {
    std::lock_guard lock(mu_);
    auto it = workspaces_.find(workspaceID);
    if (it == workspaces_.end()) return;
    workspaceState& ws = *it->second;
    for (const RepoData& repo : repos) {
      std::string url = TrimSpace(repo.URL);
      if (url.empty()) continue;
      // Must come before the insert below, after which every URL would count as tracked.
      const bool tracked = allowedLocked(ws, url);
      ws.taskRepoURLs.insert(url);
      if (!taskID.empty()) {
        // The first entry for a URL decides its ref.
        ws.taskRepoRefs[taskID].try_emplace(url, TrimSpace(repo.Ref));
      }
      candidates.push_back({std::move(url), tracked});
    }
  }
  const std::shared_ptr<repoCacheBackend> cache = repoCache();
  std::vector<RepoData> toSync;
  for (const repoCandidate& c : candidates) {
    // Only a URL that was both allowed before and is in the cache is skipped; a newly brought one
    // is synced even if cached. The lookups run after mu_ is released, so the cache does not hold
    // up other users of the state.
    if (c.tracked && cache && !cache->Lookup(workspaceID, c.url).empty()) continue;
    RepoData r;
    r.URL = c.url;
    toSync.push_back(std::move(r));
  }
  if (!cache || toSync.empty()) return;
  // Counted before the job is handed over, so whoever waits on bgSyncs_ cannot miss one that has
  // not started yet.
  bgSyncs_.Add();
  deps_.services->goAsync("task repo sync " + workspaceID, [this, workspaceID, toSync = std::move(toSync)] {
    syncWorkspaceRepos(workspaceID, toSync);
    bgSyncs_.Done();
  });
}

// Forgets only the refs. The URLs stay in taskRepoURLs, so the workspace goes on allowing them
// after the task's refs are gone.
void Workspaces::clearTaskRepoRefs(const std::string& workspaceID, const std::string& taskID) {
  const std::string id = TrimSpace(taskID);
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(workspaceID);
  if (it != workspaces_.end()) it->second->taskRepoRefs.erase(id);
}

// Returns an empty string when the task, the URL or the workspace is unknown, as well as when the
// repository was brought without a ref, so callers cannot tell these apart.
std::string Workspaces::taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                       const std::string& url) const {
  const std::string id = TrimSpace(taskID);
  const std::string u = TrimSpace(url);
  if (id.empty() || u.empty()) return "";
  std::lock_guard lock(mu_);
  auto ws = workspaces_.find(workspaceID);
  if (ws == workspaces_.end()) return "";
  auto task = ws->second->taskRepoRefs.find(id);
  if (task == ws->second->taskRepoRefs.end()) return "";
  auto ref = task->second.find(u);
  return ref == task->second.end() ? "" : TrimSpace(ref->second);
}

// Finds the allowed URL whose form without credentials equals the given one. It is used only if
// exactly one fits: two allowed URLs that differ only in their credentials redact to the same
// text, and the input then comes back unchanged. Collecting into a set makes a URL found in both
// lists count once.
std::string Workspaces::unmaskRepoURL(const std::string& workspaceID, const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(workspaceID);
  if (it == workspaces_.end() || allowedLocked(*it->second, url)) return url;
  std::set<std::string> matches;
  for (const std::set<std::string>* urls : {&it->second->allowedRepoURLs, &it->second->taskRepoURLs}) {
    for (const std::string& allowed : *urls) {
      if (net::RedactUserInfo(allowed) == url) matches.insert(allowed);
    }
  }
  return matches.size() == 1 ? *matches.begin() : url;
}

// Takes mu_ itself, unlike allowedLocked, for callers that do not hold it.
bool Workspaces::workspaceRepoAllowed(const std::string& workspaceID, const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(workspaceID);
  return it != workspaces_.end() && allowedLocked(*it->second, url);
}

// On unless the settings clearly turn it off: missing, blank or unparsable settings give true. A
// false github_enabled wins over the other key, so github_enabled false with
// co_authored_by_enabled true gives false.
bool Workspaces::workspaceCoAuthoredByEnabled(const std::string& workspaceID) const {
  std::string settings;
  {
    std::lock_guard lock(mu_);
    auto it = workspaces_.find(workspaceID);
    if (it == workspaces_.end()) return true;
    settings = it->second->settings;
  }
  if (TrimSpace(settings).empty()) return true;
  Result<Json> parsed = ParseJSON(settings);
  if (!parsed || !parsed->is_object()) return true;
  const Json* github = FindKey(*parsed, "github_enabled");
  const Json* coAuthor = FindKey(*parsed, "co_authored_by_enabled");
  // Both types are checked before either value is used, so one key of the wrong type makes the
  // result true even if the other is false. Null counts as not set.
  if ((github && !github->is_null() && !github->is_boolean()) ||
      (coAuthor && !coAuthor->is_null() && !coAuthor->is_boolean())) {
    return true;
  }
  if (github && github->is_boolean() && !github->get<bool>()) return false;
  if (coAuthor && coAuthor->is_boolean()) return coAuthor->get<bool>();
  return true;
}

// Hands the repositories to the cache and records the outcome for the workspace: the error text on
// failure, an empty text on success, so ensureRepoReady does not report an old error. Runs without
// mu_ held.
void Workspaces::syncWorkspaceRepos(const std::string& workspaceID, const std::vector<RepoData>& repos) {
  const std::shared_ptr<repoCacheBackend> cache = repoCache();
  if (!cache) return;
  std::vector<repocache::RepoInfo> infos;
  for (const RepoData& r : repos) infos.push_back({r.URL});
  if (Error err = cache->Sync(workspaceID, infos)) {
    setWorkspaceRepoSyncError(workspaceID, err.Message());
    logger_.Warn("repo cache sync failed", {{"workspace_id", workspaceID}, {"error", err}});
    return;
  }
  setWorkspaceRepoSyncError(workspaceID, "");
}

void Workspaces::setWorkspaceRepoSyncError(const std::string& workspaceID, const std::string& text) {
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(workspaceID);
  if (it != workspaces_.end()) it->second->lastRepoSyncErr = text;
}

std::string Workspaces::workspaceLastRepoSyncErr(const std::string& workspaceID) const {
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(workspaceID);
  return it == workspaces_.end() ? "" : it->second->lastRepoSyncErr;
}

// Fetches the list without holding mu_, then replaces version, list and settings as sent, even
// when empty, unlike a registration answer. Task URLs are not touched. The response is returned
// even if the workspace is no longer tracked.
Result<WorkspaceReposResponse> Workspaces::refreshWorkspaceRepos(const Context& ctx, const std::string& workspaceID) {
  auto [listCtx, cancel] = WithTimeout(ctx, kRepoListTimeout);
  Result<WorkspaceReposResponse> resp = client_->GetWorkspaceRepos(listCtx, workspaceID);
  cancel();
  if (!resp) return resp;
  std::lock_guard lock(mu_);
  auto it = workspaces_.find(workspaceID);
  if (it != workspaces_.end()) {
    workspaceState& ws = *it->second;
    ws.reposVersion = resp->ReposVersion;
    ws.allowedRepoURLs.clear();
    for (const RepoData& r : resp->Repos) {
      if (!r.URL.empty()) ws.allowedRepoURLs.insert(r.URL);
    }
    ws.settings = resp->Settings;
  }
  return resp;
}

// Returns no error only when the URL is allowed and the cache holds it. Refreshes are serialised
// per workspace, so callers arriving together for an uncached repository share one fetch.
Error Workspaces::ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& rawURL) {
  const std::shared_ptr<repoCacheBackend> cache = repoCache();
  if (!cache) return NewError("repo cache not initialized");
  const std::string url = TrimSpace(rawURL);
  std::shared_ptr<std::mutex> refreshLock;
  {
    std::lock_guard lock(mu_);
    if (workspaces_.find(workspaceID) == workspaces_.end()) {
      return Errorf("workspace is not watched by this daemon: {}", workspaceID);
    }
    // The lock is made on first use. The shared_ptr is copied so that it can be locked after mu_
    // is released; waiting on it with mu_ held would block the refresh, which needs mu_ itself.
    std::shared_ptr<std::mutex>& slot = repoRefreshLocks_[workspaceID];
    if (!slot) slot = std::make_shared<std::mutex>();
    refreshLock = slot;
  }
  auto ready = [&] {
    return workspaceRepoAllowed(workspaceID, url) && !cache->Lookup(workspaceID, url).empty();
  };
  // Taken before the wait, to tell a repository that became ready while waiting from one that was
  // ready all along.
  const bool readyOnEntry = ready();

  std::lock_guard serial(*refreshLock);
  // A caller that waited here finds the work of the one before it done.
  if (!readyOnEntry && ready()) return {};

  // Also a repository that was ready is confirmed against a fresh list, so one the
  // workspace has dropped is no longer handed out.
  Result<WorkspaceReposResponse> fresh = refreshWorkspaceRepos(ctx, workspaceID);
  if (!fresh) {
    // The server briefly away is no reason to refuse a repository the last list
    // allowed and the cache holds; one the server has not allowed stays refused.
    if (!ctx.Err() && isTransientError(fresh.error()) && ready()) {
      logger_.Warn("workspace repos not refreshed; using the last list for a cached repository",
                   {{"workspace_id", workspaceID}, {"error", fresh.error()}});
      return {};
    }
    return Wrap(fresh.error(), "refresh workspace repos");
  }
  // A repository brought by a task passes even if the fresh list lacks it, since the refresh
  // leaves task URLs in place.
  if (!workspaceRepoAllowed(workspaceID, url)) return ErrRepoNotConfigured;
  if (!cache->Lookup(workspaceID, url).empty()) return {};

  syncWorkspaceRepos(workspaceID, fresh->Repos);
  // The cache decides, not the sync's outcome: an error over another repository in the list does
  // not matter if this one is there.
  if (!cache->Lookup(workspaceID, url).empty()) return {};
  const std::string syncErr = workspaceLastRepoSyncErr(workspaceID);
  if (!syncErr.empty()) return Errorf("repo is configured but not synced: {}", syncErr);
  return NewError("repo is configured but not synced");
}

}  // namespace tavix::daemon
