// The per-task Codex home: the directory Codex runs in as CODEX_HOME, built from the
// user's shared Codex home by links (credentials, plugin cache), fresh copies
// (configuration) and the daemon's managed blocks; its sessions entry (a task-local
// directory or a link to a per-issue session store under the shared home); the model
// catalogue and models cache; and, on Linux, the task's own HOME.
//
// Everything here runs on the worker of one task and takes no lock; the shared home is
// only read, apart from its plugin cache directory and the session stores. The
// entry points with their final shape are declared in provider_steps.h
// (prepareCodexHomeWithOpts, prepareCodexSandboxHome, codexSessionStoreKey, the user
// skills); this header holds their parts so they can be tested on their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/provider_steps.h"

namespace tavix::execenv {

// The user's shared Codex home: $CODEX_HOME made absolute, else ~/.codex, else
// $TMPDIR/.codex (or /tmp/.codex). Resolved again on every call.
std::string resolveSharedCodexHome();

// The operating system an empty name stands for: the one the daemon runs on.
std::string codexHostGOOS();

// File helpers shared by the Codex, task-home and skill steps.
Error ensureSymlink(const std::string& src, const std::string& dst);
// Copies into a new file (mode 0644; refused when `dst` exists).
Error copyFile(const std::string& src, const std::string& dst);
// The same with the destination's mode given.
Error copyFileMode(const std::string& src, const std::string& dst, mode_t mode);
// Mirrors one file: a fresh copy replaces the destination whole (temporary file and
// rename, with `mode`), and the destination goes when the source is missing.
Error syncCopiedFile(const std::string& src, const std::string& dst, mode_t mode = 0644);
// Copies only into an empty place (an existing regular file stays).
Error seedCopiedFile(const std::string& src, const std::string& dst);

// `[[skills.config]]` tables removed from a configuration text.
std::string stripSkillsConfigEntries(std::string_view text);
Error sanitizeCopiedCodexConfig(const std::string& configPath);
Error exposeSharedCodexPluginCache(const std::string& home, const std::string& shared);
void logCodexAuthState(const std::string& authPath, const Logger& logger);

// Writes a file that an agent reads through a temporary file in the same directory and
// a rename, so a failed write never leaves it truncated. An existing file keeps its
// mode; a new one gets `newMode`.
Error writeFileKeepingMode(const std::string& path, std::string_view data, mode_t newMode);

// Sandbox policy.
struct codexSandboxPolicy {
  std::string Mode;
  bool NetworkAccess = false;
  std::vector<std::string> WritableRoots;
  std::string Reason;
};
codexSandboxPolicy codexSandboxPolicyFor(std::string_view goos, std::string_view codexVersion);
codexSandboxPolicy codexWorkspaceWritePromptPolicy(codexSandboxPolicy base, bool preferWorkspaceWrite);

// Session stores.
std::string sanitizeCodexPathSegment(std::string_view text);
std::string codexSessionStoreNamespace(std::string_view profile);
std::string codexSessionStoreDir(const std::string& shared, std::string_view key);
std::string CodexSessionStorePath(std::string_view profile, std::string_view agentID, std::string_view issueID);
// Only letters, digits and "-" make a session id or rollout name that may reach a
// file-name pattern.
bool codexSessionIDSafe(std::string_view id);
bool sameCodexPath(std::string_view a, std::string_view b);
std::vector<std::string> codexRolloutGlobs(const std::string& sessionsDir, std::string_view sessionID);
std::vector<std::string> findCodexRollouts(const std::string& sessionsDir, std::string_view sessionID);
bool CodexResumeRolloutPresent(const std::string& home, std::string_view sessionID);
Error prepareCodexSessionsDir(const std::string& home, const std::string& shared, const CodexHomeOptions& opts,
                              const Logger& logger);
Error linkCodexSessionsToStore(const std::string& linkPath, const std::string& store,
                               const std::string& sharedSessions, std::string_view resumeSessionID,
                               const Logger& logger);
Error ensureCodexSessionsLink(const std::string& linkPath, const std::string& store);
void resetCodexSessionState(const std::string& home, const Logger& logger);
Error exposeResumeRollout(const std::string& sharedSessions, const std::string& store, std::string_view sessionID,
                          const Logger& logger);
// A hard link, or a symbolic link when that fails; `hardLink` stands in for link(2) in tests.
Error linkCodexRollout(const std::string& src, const std::string& dst,
                       const std::function<int(const char*, const char*)>& hardLink = {});

// The reserve callback of pruning: consent, and what to run after the deletion attempt.
using CodexStoreReserve = std::function<std::pair<bool, std::function<void()>>(const std::string& store)>;
struct CodexPruneResult {
  int removed = 0;
  std::int64_t bytesFreed = 0;
};
CodexPruneResult PruneCodexSessionStores(std::string_view profile, std::chrono::nanoseconds retention,
                                         std::chrono::system_clock::time_point now, const CodexStoreReserve& reserve,
                                         const Logger& logger);
struct CodexStoreStat {
  std::chrono::system_clock::time_point newest{};
  std::int64_t size = 0;
};
CodexStoreStat codexStoreStat(const std::string& store);

// Model catalogue and models cache.
Result<std::string> resolveCodexConfigPath(std::string_view configured, const std::string& shared);
Error syncCodexModelCatalog(const std::string& home, const std::string& shared);
Result<std::string> codexModelsCacheConfigFingerprint(const std::string& shared);
Error syncCodexModelsCache(const std::string& home, const std::string& shared, bool freshHome);

// Task home (Linux).
Error prepareTaskHome(const std::string& taskHome, const Logger& logger);
// The task home's login-shell profile: puts `exeDir` (the daemon's own directory) at the
// head of PATH, which a system profile sets afresh for `bash -lc`.
Error writeTaskHomeProfile(const std::string& taskHome, const std::string& exeDir);

}  // namespace tavix::execenv
