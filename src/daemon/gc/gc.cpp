/*
 * Deletes or thins out task directories that are finished or stale, then prunes bare clones,
 * traces and Codex session stores. gcLoop paces the passes and runGC performs one. Within a
 * workspace, issue directories are gathered for batched server checks, while the rest go through
 * shouldCleanTaskDir to a rule per kind. The rules return a gcAction and leave the disk alone;
 * applyGCAction carries it out under a reservation and updates the gcStats shared by the whole
 * pass. Doubt, such as a request that fails for a reason other than not-found, resolves to keeping
 * the directory.
 */
#include "daemon/gc/gc.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/execenv/execenv.h"
#include "daemon/execenv/goal_root.h"
#include "daemon/execenv/markers.h"
#include "daemon/gc/gc_fs.h"
#include "daemon/gc/repo_prune.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon::gc {
namespace {

std::string timeText(std::optional<SysTime> t) { return t ? FormatRFC3339(*t) : std::string(); }

// Blank and malformed text both come back as no time. The callers treat that as an unknown age, so
// a damaged CompletedAt cannot by itself make a directory look old.
std::optional<SysTime> parseTime(const std::string& text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto t = ParseRFC3339(TrimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

// Whether a directory under a workspace is one of its caches rather than a task.
bool isWorkspaceCacheName(std::string_view name) { return name.empty() || name.front() == '.'; }

// Whether the daemon made this directory: it carries the task-root marker, or (a root
// that an earlier version made before the marker existed) its name is a whole task id
// in the canonical UUID form the server gives. Nothing else is ever a candidate, so a
// workspaces root pointed at a user's own folders removes nothing there.
bool madeByDaemon(const std::string& taskDir, std::string_view name) {
  return execenv::HasTaskRootMarker(taskDir) || execenv::isCanonicalGoalUUID(name);
}

}  // namespace

// A full clean becomes an artifact clean, and an orphan is left untouched. Both decision paths
// must pass through here, the batched one in gcWorkspaceIssues and the single one in
// shouldCleanTaskDir, since the rules per kind do not look at LocalDirectory.
gcAction applyLocalDirectoryRule(gcAction action, bool localDirectory) {
  if (!localDirectory) return action;
  if (action == gcAction::gcActionClean) return gcAction::gcActionCleanArtifacts;
  if (action == gcAction::gcActionOrphan) return gcAction::gcActionSkip;
  return action;
}

// cfg_ is a reference into deps_.settings, so it relies on deps_ being declared before it in the
// class. It must not be bound to the parameter, which is moved from and gone after construction.
GarbageCollector::GarbageCollector(GarbageCollectorDeps deps) : deps_(std::move(deps)), cfg_(deps_.settings) {
  if (!deps_.clock) deps_.clock = SystemClock();
}

SysTime GarbageCollector::now() const { return deps_.clock->Now(); }

// The answer is a snapshot: a task may take the root right afterwards, which is why applyGCAction
// still reserves it before deleting.
bool GarbageCollector::isActive(const std::string& root) const {
  return deps_.pins && deps_.pins->isActiveEnvRoot(root);
}

// The patterns are tested after buildPatternSet has filtered them, so a list holding just blanks
// or names with slashes counts as switched off.
bool GarbageCollector::artifactCleanupEnabled() const {
  return cfg_.GCArtifactTTL > Duration::zero() && !buildPatternSet(cfg_.GCArtifactPatterns).empty();
}

void GarbageCollector::gcLoop(const Context& ctx) {
  const Logger& log = deps_.logger;
  if (!cfg_.GCEnabled) {
    log.Info("gc: disabled");
    return;
  }
  // An interval shorter than a pass would run passes back to back, each walking every
  // task directory and asking the server about it: one below the floor is raised to it.
  Duration interval = cfg_.GCInterval;
  if (interval < kGCMinInterval) {
    log.Warn("gc: interval below the minimum; using the minimum",
             {{"interval", cfg_.GCInterval}, {"minimum", kGCMinInterval}});
    interval = kGCMinInterval;
  }
  log.Info("gc: started", {{"interval", interval},
                           {"ttl", cfg_.GCTTL},
                           {"orphan_ttl", cfg_.GCOrphanTTL},
                           {"artifact_ttl", cfg_.GCArtifactTTL},
                           {"artifact_patterns", JoinStrings(cfg_.GCArtifactPatterns, ",")},
                           {"trace_ttl", cfg_.GCTraceTTL}});
  // The loop takes a true result from Sleep as the signal to stop, so a cancelled context does not
  // have to wait out an interval.
  if (deps_.clock->Sleep(ctx, kGCFirstPassDelay)) return;
  for (;;) {
    // The pass's length on the steady reading: a wall clock stepped during a pass
    // neither skips the next one nor puts it off by the step.
    SteadyTime started = deps_.clock->Steady();
    runGC(ctx);
    if (ctx.Err()) return;
    // A ticker: the next pass is due one interval after this one began, but never
    // sooner than the minimum after this one ended, so passes are never back to back.
    Duration wait = interval - std::chrono::duration_cast<Duration>(deps_.clock->Steady() - started);
    if (wait < kGCMinInterval) wait = kGCMinInterval;
    if (deps_.clock->Sleep(ctx, wait)) return;
  }
}

// Task directories come first, then worktree pruning, traces and session stores, so the clones are
// pruned against the root as the walk left it. An empty or unreadable root ends the pass before
// the later steps, with all counters zero.
gcStats GarbageCollector::runGC(const Context& ctx) {
  gcStats stats;
  const Logger& log = deps_.logger;
  const std::string& root = cfg_.WorkspacesRoot;
  if (root.empty()) return stats;
  auto entries = listDir(root);
  if (!entries) {
    // A missing root just means there is nothing to collect, so ENOENT stays silent. An error
    // without an errno yields 0 here and is logged.
    if (listDirErrno(entries.error()) != ENOENT) {
      log.Warn("gc: read workspaces root failed", {{"error", entries.error()}});
    }
    return stats;
  }
  for (const DirEntry& e : *entries) {
    if (ctx.Err()) break;
    // Only real directories with id-like names are workspaces: the daemon's own
    // dot-directories and links are never entered.
    if (!e.isDir() || !isIDLikeName(e.name)) continue;
    gcWorkspace(ctx, JoinPath(root, e.name), stats);
  }

  RepoPruneDeps prune;
  prune.logger = log;
  prune.withRepoLock = deps_.withRepoLock;
  prune.gitProgram = deps_.gitProgram;
  prune.gitEnv = deps_.gitEnv;
  RepoPruneResult pruned = pruneRepoWorktrees(root, prune);
  stats.branchesDeleted = pruned.deleted;
  stats.branchesBackedUp = pruned.backedUp;

  gcTraces();

  // Needs the pins as well as the pruner, because a store has to be reserved before it is deleted.
  if (deps_.pruneCodexSessionStores && deps_.pins) {
    auto [removed, bytes] = deps_.pruneCodexSessionStores(
        cfg_.Profile, cfg_.GCCodexSessionTTL, now(),
        [pins = deps_.pins](const std::string& store) { return pins->reserveCodexStoreForDeletion(store); });
    if (removed > 0) {
      stats.storesReclaimed += removed;
      stats.bytesReclaimed += bytes;
    }
  }

  // A pass that reclaimed nothing logs no summary, which keeps an idle daemon quiet. Skipped
  // directories, expired traces and pruned branches are not reason enough for the line.
  if (stats.cleaned == 0 && stats.orphaned == 0 && stats.artifactDirs == 0 && stats.storesReclaimed == 0) {
    return stats;
  }
  std::vector<std::string> patterns;
  // byPattern is an ordered map, so the text has a stable order, for example
  // .next=1,node_modules=3.
  for (const auto& [name, n] : stats.byPattern) patterns.push_back(name + "=" + std::to_string(n));
  log.Info("gc: cycle complete", {{"cleaned", stats.cleaned},
                                  {"orphaned", stats.orphaned},
                                  {"skipped", stats.skipped},
                                  {"artifact_dirs", stats.artifactDirs},
                                  {"artifact_removed", stats.artifactRemoved},
                                  {"codex_session_stores_reclaimed", stats.storesReclaimed},
                                  {"bytes_reclaimed", stats.bytesReclaimed},
                                  {"by_pattern", JoinStrings(patterns, ",")}});
  return stats;
}

// A zero or negative TTL turns trace expiry off. The cast gives null for a missing store as well
// as for one of another type, so both end here. The totals are logged but not added to gcStats.
void GarbageCollector::gcTraces() {
  if (cfg_.GCTraceTTL <= Duration::zero()) return;
  auto store = std::dynamic_pointer_cast<trace::JSONLStore>(deps_.traceStore);
  if (!store) return;
  auto [stats, warnings] = store->GC(now() - cfg_.GCTraceTTL);
  for (const std::string& w : warnings) deps_.logger.Warn("gc: trace", {{"warning", w}});
  if (stats.TaskDirsRemoved > 0) {
    deps_.logger.Info("gc: trace cleanup", {{"task_dirs_removed", stats.TaskDirsRemoved},
                                            {"files_removed", stats.FilesRemoved},
                                            {"bytes_reclaimed", stats.BytesReclaimed}});
  }
}

// Sends one workspace's task directories down two routes: issues with an id wait in candidates for
// the batch check, and the rest are decided and acted on at once. An unreadable workspace is
// logged and left alone.
void GarbageCollector::gcWorkspace(const Context& ctx, const std::string& wsDir, gcStats& stats) {
  auto entries = listDir(wsDir);
  if (!entries) {
    deps_.logger.Warn("gc: read workspace dir failed", {{"dir", wsDir}, {"error", entries.error()}});
    return;
  }
  std::vector<issueGCCandidate> candidates;
  int removed = 0;
  for (const DirEntry& e : *entries) {
    // Leaving here drops the candidates gathered so far undecided: they stay on disk and are not
    // counted as skipped.
    if (ctx.Err()) return;
    if (!e.isDir() || isWorkspaceCacheName(e.name)) continue;
    std::string taskDir = JoinPath(wsDir, e.name);
    if (!madeByDaemon(taskDir, e.name)) continue;
    // Tested before the metadata is read or the server asked, so held and protected roots cost no
    // request.
    if (isActive(taskDir) || execenv::IsGoalProtectedRoot(taskDir)) {
      ++stats.skipped;
      continue;
    }
    auto meta = execenv::ReadGCMeta(taskDir);
    // An empty Kind also means issue, but that is resolved in shouldCleanTaskDirForKind, which
    // asks about it singly. A blank id takes the same route and ends at the orphan rule.
    if (meta && meta->Kind == "issue" && !TrimSpace(meta->IssueID).empty()) {
      candidates.push_back({taskDir, *meta});
      continue;
    }
    removed += applyGCAction(taskDir, shouldCleanTaskDir(ctx, taskDir), stats);
  }
  removed += gcWorkspaceIssues(ctx, PathBase(wsDir), candidates, stats);
  // A workspace that was already empty is left, since this pass removed nothing from it. listDir
  // reports dot entries too, so a remaining cache directory keeps the workspace. rmdir itself
  // refuses a directory that is not empty, which covers a task created after the listing.
  if (removed > 0) {
    auto left = listDir(wsDir);
    if (left && left->empty()) (void)::rmdir(wsDir.c_str());
  }
}

// All batches are asked before the first directory is removed. Returns how many directories were
// removed whole, which gcWorkspace needs to decide about the workspace directory.
int GarbageCollector::gcWorkspaceIssues(const Context& ctx, const std::string& workspaceID,
                                        const std::vector<issueGCCandidate>& candidates, gcStats& stats) {
  if (candidates.empty()) return 0;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    std::string id = TrimSpace(c.meta.IssueID);
    // Several directories can belong to one issue; the id is sent once, in the order first met.
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::map<std::string, IssueGCCheckResult> answers;
  if (deps_.client) {
    // With 1200 ids the slices hold 500, 500 and 200; min keeps the last slice's end within the
    // vector.
    for (std::size_t i = 0; i < ids.size(); i += issueGCBatchSize) {
      if (ctx.Err()) break;
      std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + issueGCBatchSize)));
      auto got = deps_.client->GetIssueGCChecks(ctx, workspaceID, slice);
      if (!got) {
        deps_.logger.Warn("gc: batch issue check failed",
                          {{"workspace", workspaceID}, {"count", slice.size()}, {"error", got.error()}});
        // A failed batch does not stop the others. Its ids get no entry in answers, so their
        // directories are kept below.
        continue;
      }
      for (auto& [id, r] : *got) answers[id] = r;
    }
  }
  int removed = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (ctx.Err()) {
      // Counts the current candidate and everything after it: stopping at index 4 of 10 adds 6.
      stats.skipped += static_cast<int>(candidates.size() - i);
      break;
    }
    const issueGCCandidate& c = candidates[i];
    // Looks up the trimmed id because that is the form that was sent.
    auto it = answers.find(TrimSpace(c.meta.IssueID));
    // No answer is not the same as not found. An id without a reply, or with an error of its own,
    // keeps its directory; a clean reply with Found unset goes on to the orphan rule.
    if (it == answers.end() || it->second.Err) {
      ++stats.skipped;
      continue;
    }
    const IssueGCCheckResult& r = it->second;
    gcAction action = gcDecisionIssueResult(c.taskDir, c.meta, r.ID, r.Found, r.Status, r.UpdatedAt);
    removed += applyGCAction(c.taskDir, applyLocalDirectoryRule(action, c.meta.LocalDirectory), stats);
  }
  return removed;
}

// Decides on one directory without changing it. The holds are tested again because a task may have
// claimed the root since the caller looked. Without metadata there is no server object to ask
// about, so age alone decides.
gcAction GarbageCollector::shouldCleanTaskDir(const Context& ctx, const std::string& taskDir) {
  if (isActive(taskDir) || execenv::IsGoalProtectedRoot(taskDir)) return gcAction::gcActionSkip;
  auto meta = execenv::ReadGCMeta(taskDir);
  if (!meta) return orphanByMTime(taskDir, "no meta");
  return applyLocalDirectoryRule(shouldCleanTaskDirForKind(ctx, taskDir, *meta), meta->LocalDirectory);
}

// An empty Kind is taken as issue. A kind not listed here falls back to the age rule, so such a
// directory does not stay forever.
gcAction GarbageCollector::shouldCleanTaskDirForKind(const Context& ctx, const std::string& taskDir,
                                                     const execenv::GCMeta& meta) {
  const std::string kind = meta.Kind.empty() ? std::string("issue") : meta.Kind;
  if (kind == "issue") return gcDecisionIssue(ctx, taskDir, meta);
  if (kind == "chat") return gcDecisionChat(ctx, taskDir, meta);
  if (kind == "autopilot_run") return gcDecisionAutopilotRun(ctx, taskDir, meta);
  if (kind == "quick_create") return gcDecisionQuickCreate(ctx, taskDir, meta);
  if (kind == "channel") return gcDecisionChannel(ctx, taskDir, meta);
  return orphanByMTime(taskDir, "unknown kind");
}

// Shared by the batched and single issue checks. The full clean is tried first; failing that, a
// task completed longer ago than GCArtifactTTL loses its artifacts, whatever the issue's status.
// With limits of 24 h and 12 h, a done issue updated 5 h ago whose task ended 13 h ago gets the
// artifact clean; had it been updated 25 h ago, it would get the full clean.
gcAction GarbageCollector::gcDecisionIssueResult(const std::string& taskDir, const execenv::GCMeta& meta,
                                                 const std::string& id, bool found, const std::string& status,
                                                 std::optional<SysTime> updatedAt) {
  if (!found) return orphanByMTime(taskDir, "issue not accessible");
  SysTime t = now();
  // Without updatedAt the age is unknown and the test fails. The comparison is strict, so an age
  // of exactly GCTTL still keeps the directory.
  if ((status == "done" || status == "cancelled") && updatedAt && t - *updatedAt > cfg_.GCTTL) {
    deps_.logger.Info("gc: eligible for cleanup", {{"dir", PathBase(taskDir)},
                                                   {"kind", "issue"},
                                                   {"issue", id},
                                                   {"status", status},
                                                   {"updated_at", timeText(updatedAt)}});
    return gcAction::gcActionClean;
  }
  // This time comes from the directory's own metadata, so later edits to the issue on the server
  // do not postpone the artifact clean.
  std::optional<SysTime> completed = parseTime(meta.CompletedAt);
  if (artifactCleanupEnabled() && completed && t - *completed > cfg_.GCArtifactTTL) {
    deps_.logger.Info("gc: eligible for artifact cleanup", {{"dir", PathBase(taskDir)},
                                                            {"kind", "issue"},
                                                            {"issue", id},
                                                            {"status", status},
                                                            {"completed_at", timeText(completed)}});
    return gcAction::gcActionCleanArtifacts;
  }
  return gcAction::gcActionSkip;
}

gcAction GarbageCollector::gcDecisionIssue(const Context& ctx, const std::string& taskDir,
                                           const execenv::GCMeta& meta) {
  if (TrimSpace(meta.IssueID).empty()) return orphanByMTime(taskDir, "empty issue id");
  if (!deps_.client) return gcAction::gcActionSkip;
  auto got = deps_.client->GetIssueGCCheck(ctx, meta.IssueID);
  // Not found hands over to the age rule. Another failure, such as a network error, says nothing
  // about the issue and keeps the directory.
  if (!got) return isAPINotFound(got.error()) ? orphanByMTime(taskDir, "issue not accessible") : gcAction::gcActionSkip;
  return gcDecisionIssueResult(taskDir, meta, meta.IssueID, true, got->Status, got->UpdatedAt);
}

// A session reported as not found gets a full clean at once, without the age wait that a missing
// issue gets from orphanByMTime. A session that still exists must be archived and last updated
// more than GCTTL ago.
gcAction GarbageCollector::gcDecisionChat(const Context& ctx, const std::string& taskDir,
                                          const execenv::GCMeta& meta) {
  if (TrimSpace(meta.ChatSessionID).empty()) return orphanByMTime(taskDir, "empty chat session id");
  if (!deps_.client) return gcAction::gcActionSkip;
  auto got = deps_.client->GetChatSessionGCCheck(ctx, meta.ChatSessionID);
  if (!got) {
    if (!isAPINotFound(got.error())) return gcAction::gcActionSkip;
    deps_.logger.Info("gc: eligible for cleanup", {{"dir", PathBase(taskDir)},
                                                   {"kind", "chat"},
                                                   {"chat_session", meta.ChatSessionID},
                                                   {"reason", "session not accessible (hard-deleted)"}});
    return gcAction::gcActionClean;
  }
  if (got->Status == "archived" && got->UpdatedAt && now() - *got->UpdatedAt > cfg_.GCTTL) {
    deps_.logger.Info("gc: eligible for cleanup", {{"dir", PathBase(taskDir)},
                                                   {"kind", "chat"},
                                                   {"chat_session", meta.ChatSessionID},
                                                   {"status", got->Status},
                                                   {"updated_at", timeText(got->UpdatedAt)}});
    return gcAction::gcActionClean;
  }
  return gcAction::gcActionSkip;
}

// A run in one of the listed end states is cleaned at once, with no TTL, while a missing run still
// has to pass the age rule. A status outside the list keeps the directory.
gcAction GarbageCollector::gcDecisionAutopilotRun(const Context& ctx, const std::string& taskDir,
                                                  const execenv::GCMeta& meta) {
  if (TrimSpace(meta.AutopilotRunID).empty()) return orphanByMTime(taskDir, "empty autopilot run id");
  if (!deps_.client) return gcAction::gcActionSkip;
  auto got = deps_.client->GetAutopilotRunGCCheck(ctx, meta.AutopilotRunID);
  if (!got) {
    return isAPINotFound(got.error()) ? orphanByMTime(taskDir, "autopilot run not accessible") : gcAction::gcActionSkip;
  }
  static const std::set<std::string> done{"completed", "failed", "skipped", "issue_created"};
  if (!done.count(got->Status)) return gcAction::gcActionSkip;
  deps_.logger.Info("gc: eligible for cleanup", {{"dir", PathBase(taskDir)},
                                                 {"kind", "autopilot_run"},
                                                 {"autopilot_run", meta.AutopilotRunID},
                                                 {"status", got->Status}});
  return gcAction::gcActionClean;
}

// Same shape as the autopilot rule, but keyed on the task: an ended task frees its directory at
// once, and a missing one waits for the orphan age.
gcAction GarbageCollector::gcDecisionQuickCreate(const Context& ctx, const std::string& taskDir,
                                                 const execenv::GCMeta& meta) {
  if (TrimSpace(meta.TaskID).empty()) return orphanByMTime(taskDir, "empty task id");
  if (!deps_.client) return gcAction::gcActionSkip;
  auto got = deps_.client->GetTaskGCCheck(ctx, meta.TaskID);
  if (!got) return isAPINotFound(got.error()) ? orphanByMTime(taskDir, "task not accessible") : gcAction::gcActionSkip;
  static const std::set<std::string> done{"completed", "failed", "cancelled"};
  if (!done.count(got->Status)) return gcAction::gcActionSkip;
  deps_.logger.Info("gc: eligible for cleanup", {{"dir", PathBase(taskDir)},
                                                 {"kind", "quick_create"},
                                                 {"task", meta.TaskID},
                                                 {"status", got->Status}});
  return gcAction::gcActionClean;
}

// Needs two things: the task ended more than GCTTL ago, and the server reports the lane of this
// workspace, channel, agent and thread as not live. The finished task alone is not enough, since
// the lane may still be in use.
gcAction GarbageCollector::gcDecisionChannel(const Context& ctx, const std::string& taskDir,
                                             const execenv::GCMeta& meta) {
  if (TrimSpace(meta.TaskID).empty()) return orphanByMTime(taskDir, "empty channel task id");
  if (!deps_.client) return gcAction::gcActionSkip;
  auto got = deps_.client->GetTaskGCCheck(ctx, meta.TaskID);
  if (!got) {
    return isAPINotFound(got.error()) ? orphanByMTime(taskDir, "channel task not accessible") : gcAction::gcActionSkip;
  }
  static const std::set<std::string> done{"completed", "failed", "cancelled"};
  if (!done.count(got->Status)) return gcAction::gcActionSkip;
  // The server's completion time wins; the local record fills in when the server gives none. With
  // neither, the directory stays.
  std::optional<SysTime> anchor = got->CompletedAt ? got->CompletedAt : parseTime(meta.CompletedAt);
  if (!anchor) return gcAction::gcActionSkip;
  SysTime t = now();
  // A gap in these three ids keeps the directory, as the lane could not be named. An empty
  // ChannelThreadID is accepted and passed on. Recent tasks stop here and cost no lane request.
  if (!(t - *anchor > cfg_.GCTTL) || meta.WorkspaceID.empty() || meta.ChannelID.empty() || meta.AgentID.empty()) {
    return gcAction::gcActionSkip;
  }
  auto lane = deps_.client->GetChannelLaneGCCheck(ctx, meta.WorkspaceID, meta.ChannelID, meta.AgentID,
                                                  meta.ChannelThreadID, t - cfg_.GCTTL);
  // Not-found gets no special treatment here, unlike in the task check above: without a lane
  // answer the directory stays.
  if (!lane || lane->Live) return gcAction::gcActionSkip;
  deps_.logger.Info("gc: eligible for cleanup", {{"dir", PathBase(taskDir)},
                                                 {"kind", "channel"},
                                                 {"task", meta.TaskID},
                                                 {"channel", meta.ChannelID},
                                                 {"thread", meta.ChannelThreadID},
                                                 {"status", got->Status},
                                                 {"completed_at", timeText(anchor)},
                                                 {"last_activity", timeText(lane->LastActivity)}});
  return gcAction::gcActionClean;
}

// Judges by the directory's own mtime, which on POSIX systems moves when an entry directly inside
// is created, removed or renamed, not when a deeper file is edited. With a GCOrphanTTL of 72 h, an
// age of 71 h is kept and 73 h makes an orphan.
gcAction GarbageCollector::orphanByMTime(const std::string& taskDir, std::string_view reason) {
  struct stat st {};
  if (::lstat(taskDir.c_str(), &st) != 0) return gcAction::gcActionSkip;
  SysTime mtime{std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  Duration age = std::chrono::duration_cast<Duration>(now() - mtime);
  // An mtime in the future gives a negative age, which is kept here as well.
  if (age <= cfg_.GCOrphanTTL) return gcAction::gcActionSkip;
  // Rounded to whole hours for the log alone: 73.6 h is shown as 74. The decision used the
  // unrounded age.
  auto hours = std::chrono::hours(static_cast<std::int64_t>(std::llround(static_cast<double>(age.count()) / 3.6e12)));
  deps_.logger.Info("gc: orphan directory", {{"dir", taskDir}, {"reason", std::string(reason)}, {"age", hours}});
  return gcAction::gcActionOrphan;
}

// Each call adds one to exactly one of cleaned, orphaned and skipped. It returns 1 when the whole
// directory went and 0 otherwise, so an artifact clean returns 0.
int GarbageCollector::applyGCAction(const std::string& taskDir, gcAction action, gcStats& stats) {
  if (execenv::IsGoalProtectedRoot(taskDir) || action == gcAction::gcActionSkip) {
    ++stats.skipped;
    return 0;
  }
  // The pair holds a release function and whether the hold was granted. The default covers a
  // collector without pins: nothing to release, go ahead.
  Reservation reservation{nullptr, true};
  if (deps_.pins) reservation = deps_.pins->reserveEnvRootForGC(taskDir);
  if (!reservation.second) {
    ++stats.skipped;
    return 0;
  }
  // Runs on every return below, so the hold spans both the size count and the removal and ends
  // even when the removal fails.
  ScopeExit release([&fn = reservation.first] {
    if (fn) fn();
  });

  if (action == gcAction::gcActionClean || action == gcAction::gcActionOrphan) {
    // Measured first, as nothing is left to measure afterwards; it is added to the total only once
    // the removal has succeeded.
    std::int64_t size = dirSize(taskDir);
    if (!cleanTaskDir(taskDir)) {
      ++stats.skipped;
      return 0;
    }
    if (action == gcAction::gcActionClean) ++stats.cleaned;
    else ++stats.orphaned;
    stats.bytesReclaimed += size;
    return 1;
  }
  if (action == gcAction::gcActionCleanArtifacts) {
    ArtifactCleanup got = cleanTaskArtifacts(taskDir, cfg_.GCArtifactPatterns, deps_.logger);
    if (got.removed > 0) {
      ++stats.artifactDirs;
      stats.artifactRemoved += got.removed;
      stats.bytesReclaimed += got.bytes;
      for (const auto& [name, n] : got.perPattern) stats.byPattern[name] += n;
    }
  }
  // The directory itself stays, so it counts as skipped even when artifacts were taken from it.
  ++stats.skipped;
  return 0;
}

// Repeats the goal check right before deleting, in case protection was set since applyGCAction
// looked. On false the caller counts the directory as skipped.
bool GarbageCollector::cleanTaskDir(const std::string& taskDir) {
  if (execenv::IsGoalProtectedRoot(taskDir)) return false;
  if (Error err = removeTreeInside(cfg_.WorkspacesRoot, taskDir)) {
    deps_.logger.Warn("gc: remove task dir failed", {{"dir", taskDir}, {"error", err}});
    return false;
  }
  deps_.logger.Info("gc: removed", {{"dir", taskDir}});
  return true;
}

}  // namespace tavix::daemon::gc
