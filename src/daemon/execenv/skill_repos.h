// Skills from git repositories that a runtime's configuration names: a shallow clone
// of each in a per-workspace cache (refreshed at most every 5 minutes, one holder per
// cache directory at a time), copied into the agent's skills directory of the work
// directory, with a manifest of what came from where so the next run replaces exactly
// those skills. materializeSkillRepos (provider_steps.h) is the entry of Prepare and
// Reuse.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::execenv {

// How long one git call may run before its process group is killed.
inline constexpr Duration kSkillRepoGitTimeout = std::chrono::seconds(600);
// A cache fetched more recently than this is used as it is.
inline constexpr Duration kSkillRepoFetchInterval = std::chrono::minutes(5);

struct skillRepoSpec {
  std::string URL;
  std::string Ref;
  friend bool operator==(const skillRepoSpec&, const skillRepoSpec&) = default;
};

// The "skill_repos" entries of a runtime configuration, trimmed and without repeats.
// A configuration that is empty or not JSON has none.
Result<std::vector<skillRepoSpec>> ParseSkillRepos(const std::string& runtimeConfig);

// Where repository skills go in the work directory.
std::string skillRepoTargetDir(const std::string& workDir, std::string_view provider);
// <workspaces root>/<workspace id>/.skill-repos/<key of url and ref>.
std::string skillRepoCacheDir(const std::string& workspacesRoot, const std::string& workspaceID,
                              const std::string& url, const std::string& ref);
// Whether the workspace id can stand as one path segment.
bool validWorkspaceCacheKey(std::string_view workspaceID);

// git with the daemon's environment (no prompts), output and errors together, trimmed;
// at most kSkillRepoGitTimeout, then the process group is killed.
Result<std::string> runGitOutput(const std::string& dir, const std::vector<std::string>& args);

// Brings the cache directory up to date: a shallow clone when it has none, else a
// shallow fetch unless the last one is recent. The caller holds the cache's lock.
Error syncSkillRepo(const std::string& cacheDir, const std::string& url, const std::string& ref,
                    const Logger& logger);

struct copiedSkills {
  std::vector<std::string> names;  // copied so far, in order
  Error err;
};
// Copies each skill directory of the checkout into the target, except names outside a
// non-empty allow set, reserved names, and names that exist in the target but are not
// owned.
copiedSkills copySkillTree(const std::string& checkoutDir, const std::string& targetDir,
                           const std::set<std::string>& owned, const std::set<std::string>& reserved,
                           const std::set<std::string>& allow, const Logger& logger);

// The manifest's name-to-source map; missing or unreadable reads as empty.
std::map<std::string, std::string> readSkillRepoManifest(const std::string& workDir);
Error writeSkillRepoManifest(const std::string& workDir, const std::map<std::string, std::string>& skills);

// One named repository with an explicit list of skills, added to what the manifest
// holds; does nothing when there is nothing valid to do.
Error MaterializeNamedSkillRepo(const std::string& workDir, std::string_view provider,
                                const std::string& workspacesRoot, const std::string& workspaceID,
                                const Logger& logger, const std::string& url, const std::string& ref,
                                const std::vector<std::string>& allowed, const std::vector<std::string>& reserved);

}  // namespace tavix::execenv
