// A Codex task home's sessions entry: a task-local directory or a link to the per-issue
// session store under the shared Codex home, resume rollouts exposed into the store,
// and the pruning of stores nobody touched within the retention.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "daemon/execenv/codex_home.h"

namespace tavix::execenv {

namespace fs = std::filesystem;

namespace {

// Directory under the shared home where new stores are made; the name below it is still used for
// stores that exist only there.
constexpr const char* kStoresRoot = "tavix-sessions";
constexpr const char* kLegacyStoresRoot = "pellumo-sessions";

// Looks at the entry itself, so a dangling link counts as present. Any lstat failure, not just a
// missing entry, counts as absent.
bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// No match and a failed glob both give an empty list. The extra sort gives plain byte order,
// whatever the locale.
std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// Builds namespace/agent/issue, the path of a store below its root. Without a usable issue there
// is no key, and so no store; a missing agent becomes "_" to keep the depth at three. An empty
// profile, agent "a1" and issue "T 7/x" give "default/a1/T7x".
std::string codexSessionStoreKeyOf(std::string_view profile, std::string_view agentID, std::string_view issueID) {
  const std::string issue = sanitizeCodexPathSegment(issueID);
  if (issue.empty()) return "";
  std::string agent = sanitizeCodexPathSegment(agentID);
  if (agent.empty()) agent = "_";
  return codexSessionStoreNamespace(profile) + "/" + agent + "/" + issue;
}

// Sets the store directory's modification time to now. codexStoreStat counts that time, so a store
// that is linked again stays out of pruning for another retention period even if no file in it
// changes. A failure is only logged.
void touchCodexSessionStore(const std::string& store, const Logger& logger) {
  if (::utime(store.c_str(), nullptr) != 0) {
    logger.Warn("execenv: refresh codex session store activity failed",
                {{"store", store}, {"error", PathErr("utime", store, errno)}});
  }
}

Error createTaskLocalSessions(const std::string& path) { return MkdirAll(path, 0755); }

}  // namespace

// Drops other characters instead of replacing them. With "/" and "." gone, a segment can neither
// add a directory level nor become "..". The result may be empty, which callers have to handle.
std::string sanitizeCodexPathSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_') out += static_cast<char>(c);
  }
  return out;
}

// The digest turns any profile text into one directory name, and the "p_" prefix keeps a named
// profile apart from "default".
std::string codexSessionStoreNamespace(std::string_view profile) {
  if (profile.empty()) return "default";
  return "p_" + Sha256Hex(profile);
}

std::string codexSessionStoreKey(std::string_view profile, std::string_view agentID, std::string_view issueID) {
  return codexSessionStoreKeyOf(profile, agentID, issueID);
}

// Prefers the current root and uses the older one only when the store exists there and not under
// the current root. The choice is made again on each call, and a store that exists in neither
// place gets the current root. An empty key gives an empty path, meaning no store.
std::string codexSessionStoreDir(const std::string& shared, std::string_view key) {
  if (key.empty()) return "";
  const std::string current = JoinPath(shared, kStoresRoot, key);
  const std::string legacy = JoinPath(shared, kLegacyStoresRoot, key);
  if (!lexists(current) && lexists(legacy)) return legacy;
  return current;
}

std::string CodexSessionStorePath(std::string_view profile, std::string_view agentID, std::string_view issueID) {
  return codexSessionStoreDir(resolveSharedCodexHome(), codexSessionStoreKeyOf(profile, agentID, issueID));
}

// Stricter than the path segment filter: "_" is refused too, and the id is rejected, not trimmed.
// The empty id needs its own test because all_of is true for an empty range.
bool codexSessionIDSafe(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

bool sameCodexPath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

// Rollouts are looked for directly in the directory and exactly three levels below it. The last
// "*" also accepts names with something after ".jsonl". The id goes into the pattern as it stands,
// so it must have passed codexSessionIDSafe.
std::vector<std::string> codexRolloutGlobs(const std::string& sessionsDir, std::string_view sessionID) {
  const std::string name = "rollout-*-" + std::string(sessionID) + ".jsonl*";
  return {JoinPath(sessionsDir, name), JoinPath(sessionsDir, "*", "*", "*", name)};
}

std::vector<std::string> findCodexRollouts(const std::string& sessionsDir, std::string_view sessionID) {
  // An id outside the strict set never reaches a pattern: no metacharacter, no "/".
  if (sessionsDir.empty() || !codexSessionIDSafe(sessionID)) return {};
  std::vector<std::string> out;
  // Drops repeated paths while keeping the order: matches directly in the directory come before
  // the nested ones.
  std::set<std::string> seen;
  for (const std::string& pattern : codexRolloutGlobs(sessionsDir, sessionID)) {
    for (std::string& m : globSorted(pattern)) {
      if (seen.insert(m).second) out.push_back(std::move(m));
    }
  }
  return out;
}

// Works for both forms of the sessions entry, since glob follows a link in the directory part of
// the pattern.
bool CodexResumeRolloutPresent(const std::string& home, std::string_view sessionID) {
  if (home.empty()) return false;
  return !findCodexRollouts(JoinPath(home, "sessions"), sessionID).empty();
}

// A hard link keeps the file reachable under both names, so deleting one leaves the other intact,
// but it cannot cross file systems; the symbolic link covers that case. The symbolic link stores
// `src` as given, so a relative `src` would be read from the directory of `dst`.
Error linkCodexRollout(const std::string& src, const std::string& dst,
                       const std::function<int(const char*, const char*)>& hardLink) {
  const int rc = hardLink ? hardLink(src.c_str(), dst.c_str()) : ::link(src.c_str(), dst.c_str());
  if (rc == 0) return {};
  if (::symlink(src.c_str(), dst.c_str()) != 0) return MakeError<PathError>("symlink", dst, ErrnoErr(errno));
  return {};
}

// Gives every rollout of the session a second name in the store at the same relative place:
// a/b/c/rollout-x.jsonl under the shared sessions becomes a/b/c/rollout-x.jsonl in the store.
// Finding no rollout is an error, which the caller logs and survives.
Error exposeResumeRollout(const std::string& sharedSessions, const std::string& store, std::string_view sessionID,
                          const Logger& logger) {
  std::vector<std::string> rollouts = findCodexRollouts(sharedSessions, sessionID);
  if (rollouts.empty()) return Errorf("no rollout found for session {} under {}", sessionID, sharedSessions);
  int linked = 0;
  for (const std::string& src : rollouts) {
    std::error_code ec;
    std::string rel = fs::relative(src, sharedSessions, ec).string();
    // fs::relative resolves links, so a rollout that really lies outside the shared directory can
    // come back as "../..". The bare file name is used then, which keeps the destination inside
    // the store.
    if (ec || rel.empty() || HasPrefix(rel, "..")) rel = PathBase(src);
    const std::string dst = JoinPath(store, rel);
    if (Error err = MkdirAll(PathDir(dst), 0755)) return Wrapf(err, "create rollout dir {}", PathDir(dst));
    // An existing entry is left alone and counted as done. Linking over it would fail with EEXIST,
    // so a repeated call depends on this test.
    if (lexists(dst)) {
      ++linked;
      continue;
    }
    if (Error err = linkCodexRollout(src, dst)) return Wrapf(err, "link rollout {}", src);
    ++linked;
  }
  logger.Info("execenv: exposed resume rollout into task-local sessions",
              {{"session_id", std::string(sessionID)}, {"files", linked}});
  return {};
}

// Makes the store first, so a new link never dangles. A link that already names the store is left
// as it is; anything else at the path is removed, including a real directory with all it contains.
Error ensureCodexSessionsLink(const std::string& linkPath, const std::string& store) {
  if (Error err = MkdirAll(store, 0755)) return Wrapf(err, "create codex session store {}", store);
  struct stat st {};
  if (::lstat(linkPath.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(linkPath, ec);
      if (!ec && sameCodexPath(target.string(), store)) return {};
    }
    std::error_code ec;
    fs::remove_all(linkPath, ec);
    if (ec) return Wrapf(PathErr("unlinkat", linkPath, ec.value()), "remove stale sessions path {}", linkPath);
  }
  if (::symlink(store.c_str(), linkPath.c_str()) != 0) return MakeError<PathError>("symlink", linkPath, ErrnoErr(errno));
  return {};
}

// Fills the store before the link is made, so Codex finds the resumed rollout as soon as the
// sessions entry exists. Trouble with the resume id or its rollout is logged and the task goes on
// without it; a failure to make the store or the link is returned.
Error linkCodexSessionsToStore(const std::string& linkPath, const std::string& store,
                               const std::string& sharedSessions, std::string_view resumeSessionID,
                               const Logger& logger) {
  if (Error err = MkdirAll(store, 0755)) return Wrapf(err, "create codex session store {}", store);
  if (!resumeSessionID.empty()) {
    if (!codexSessionIDSafe(resumeSessionID)) {
      logger.Warn("execenv: resume session id has characters outside letters, digits and '-'; task will start a fresh "
                  "thread",
                  {{"session_id", std::string(resumeSessionID)}});
    } else if (findCodexRollouts(store, resumeSessionID).empty()) {
      // Reached only when the store has no rollout for this session; one that is already there is
      // used as it stands.
      if (Error err = exposeResumeRollout(sharedSessions, store, resumeSessionID, logger)) {
        logger.Warn("execenv: bootstrap resume rollout into session store failed; task will fall back to a fresh "
                    "thread",
                    {{"session_id", std::string(resumeSessionID)}, {"error", err}});
      }
    }
  }
  if (Error err = ensureCodexSessionsLink(linkPath, store)) return err;
  touchCodexSessionStore(store, logger);
  return {};
}

// Removes the state databases together with their SQLite side files, since a write-ahead log left
// behind belongs to a database that no longer exists. A file that vanished after the glob is not
// worth a warning, and other failures do not stop the loop.
void resetCodexSessionState(const std::string& home, const Logger& logger) {
  for (const char* pattern : {"state_*.sqlite", "state_*.sqlite-shm", "state_*.sqlite-wal"}) {
    for (const std::string& path : globSorted(JoinPath(home, pattern))) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger.Warn("execenv: codex-home reset session state failed",
                    {{"path", path}, {"error", PathErr("remove", path, errno)}});
      }
    }
  }
}

// Decides between a task-local directory and a link to the store. Local-directory tasks use the
// store whenever there is a key. For other tasks a missing or real directory stays task-local;
// only an existing link is examined, and is kept, moved to the store or replaced by a directory.
Error prepareCodexSessionsDir(const std::string& home, const std::string& shared, const CodexHomeOptions& opts,
                              const Logger& logger) {
  const std::string sessions = JoinPath(home, "sessions");
  const std::string store = codexSessionStoreDir(shared, opts.SessionStoreKey);
  const std::string sharedSessions = JoinPath(shared, "sessions");
  if (opts.IsLocalDirectory) {
    if (!store.empty()) return linkCodexSessionsToStore(sessions, store, sharedSessions, opts.ResumeSessionID, logger);
    return createTaskLocalSessions(sessions);
  }
  struct stat st {};
  if (::lstat(sessions.c_str(), &st) != 0) {
    if (errno == ENOENT) return createTaskLocalSessions(sessions);
    return Wrapf(PathErr("lstat", sessions, errno), "stat sessions dir {}", sessions);
  }
  // A store key does not change a home that already has its own directory, so the sessions in it
  // are kept.
  if (!S_ISLNK(st.st_mode)) return createTaskLocalSessions(sessions);
  std::error_code ec;
  fs::path target = fs::read_symlink(sessions, ec);
  // The link already leads to this task's store. It still goes through the full linking step,
  // which may bring in a rollout to resume and refreshes the store's activity time.
  if (!store.empty() && !ec && sameCodexPath(target.string(), store)) {
    return linkCodexSessionsToStore(sessions, store, sharedSessions, opts.ResumeSessionID, logger);
  }
  // unlink removes only the link; the sessions it led to stay where they are.
  if (::unlink(sessions.c_str()) != 0) {
    return Wrapf(PathErr("remove", sessions, errno), "remove legacy sessions symlink {}", sessions);
  }
  resetCodexSessionState(home, logger);
  // The store is used here only when there is also a session to resume. A key without a resume id
  // ends in a new local directory.
  if (!opts.ResumeSessionID.empty() && !store.empty()) {
    logger.Info("execenv: migrated codex-home sessions from shared symlink to per-issue store",
                {{"codex_home", home}, {"resume_session", true}});
    return linkCodexSessionsToStore(sessions, store, sharedSessions, opts.ResumeSessionID, logger);
  }
  logger.Info("execenv: migrated codex-home sessions from shared symlink to task-local dir",
              {{"codex_home", home}, {"resume_session", false}});
  return createTaskLocalSessions(sessions);
}

// Finds the latest modification time in the tree, the store directory included, and adds up the
// sizes of everything but directories. Links are measured themselves and not followed. If nothing
// can be read, `newest` stays at the epoch, which pruning takes as unknown.
CodexStoreStat codexStoreStat(const std::string& store) {
  CodexStoreStat out;
  auto account = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (t > out.newest) out.newest = t;
    if (!S_ISDIR(st.st_mode)) out.size += st.st_size;
  };
  account(store);
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(store, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    account(it->path().string());
  }
  return out;
}

// Walks agent directories and their stores in name order and deletes the stores whose newest entry
// is older than the retention. Only the given profile's namespace is looked at. Problems with one
// agent or store do not stop the others, and only deletions that succeeded are counted.
CodexPruneResult PruneCodexSessionStores(std::string_view profile, std::chrono::nanoseconds retention,
                                         std::chrono::system_clock::time_point now, const CodexStoreReserve& reserve,
                                         const Logger& logger) {
  CodexPruneResult result;
  // Zero or a negative retention turns pruning off; without this test nearly every store would
  // count as expired.
  if (retention <= std::chrono::nanoseconds::zero()) return result;
  const std::string shared = resolveSharedCodexHome();
  const std::string ns = codexSessionStoreNamespace(profile);
  std::string nsDir = JoinPath(shared, kStoresRoot, ns);
  if (!lexists(nsDir) && lexists(JoinPath(shared, kLegacyStoresRoot, ns))) nsDir = JoinPath(shared, kLegacyStoresRoot, ns);
  std::error_code ec;
  auto agents = fs::directory_iterator(nsDir, ec);
  if (ec) return result;
  std::vector<fs::path> agentDirs;
  for (; agents != fs::directory_iterator(); agents.increment(ec)) {
    if (ec) break;
    // is_directory follows links, so the second test is what keeps linked directories out of the
    // deletion. Paths are collected before any are deleted, so the tree does not change under the
    // iterator.
    if (agents->is_directory(ec) && !agents->is_symlink(ec)) agentDirs.push_back(agents->path());
  }
  std::sort(agentDirs.begin(), agentDirs.end());
  for (const fs::path& agent : agentDirs) {
    std::error_code lec;
    auto stores = fs::directory_iterator(agent, lec);
    if (lec) continue;
    std::vector<fs::path> storeDirs;
    for (; stores != fs::directory_iterator(); stores.increment(lec)) {
      if (lec) break;
      if (stores->is_directory(lec) && !stores->is_symlink(lec)) storeDirs.push_back(stores->path());
    }
    std::sort(storeDirs.begin(), storeDirs.end());
    bool keptAny = false;
    for (const fs::path& storePath : storeDirs) {
      const std::string store = storePath.string();
      CodexStoreStat st = codexStoreStat(store);
      // An unknown age keeps the store, and so does an age equal to the retention. With 24 hours,
      // a store last changed exactly 24 hours ago stays and one changed 30 hours ago goes on to
      // the reservation.
      if (st.newest == std::chrono::system_clock::time_point{} || now - st.newest <= retention) {
        keptAny = true;
        continue;
      }
      std::function<void()> release;
      if (reserve) {
        // The callback may refuse, and the store then stays. Its second value has to run once the
        // deletion has been tried.
        auto [ok, rel] = reserve(store);
        if (!ok) {
          keptAny = true;
          continue;
        }
        release = std::move(rel);
      }
      std::error_code rec;
      fs::remove_all(storePath, rec);
      // Runs before the error is looked at, so a failed deletion gives up the reservation too.
      if (release) release();
      if (rec) {
        logger.Warn("execenv: prune codex session store failed",
                    {{"store", store}, {"error", PathErr("unlinkat", store, rec.value())}});
        keptAny = true;
        continue;
      }
      ++result.removed;
      result.bytesFreed += st.size;
    }
    // The agent directory goes only when no store was kept. rmdir refuses a directory that still
    // has entries, so stray files or a store made meanwhile keep it, and that failure is ignored.
    if (!keptAny) (void)::rmdir(agent.c_str());
  }
  return result;
}

}  // namespace tavix::execenv
