// The code-wiki steps of preparation: the task's link to its project's local copy (with
// the wiki's skills) and the checkout of a wiki the agent maintains.
#include "daemon/execenv/provider_steps.h"

#include "base/strings.h"
#include "daemon/codewiki/cache.h"
#include "daemon/codewiki/checkout.h"
#include "daemon/execenv/skill_repos.h"

namespace tavix::execenv {

// Updates task.CodeWiki in place. Failures to link the copy or place the skills are only logged,
// so neither stops the other step or reaches the caller.
void injectIssueCodeWiki(const std::string& workDir, std::string_view provider, const std::string& workspacesRoot,
                         TaskContextForEnv& task, const Logger& logger,
                         const std::vector<std::string>& reservedNames) {
  if (!task.CodeWiki) return;
  CodeWikiContextForEnv& wiki = *task.CodeWiki;
  if (wiki.CacheDir.empty()) {
    const std::string dir = codewiki::CodeWikiCacheDir(workspacesRoot, task.WorkspaceID, wiki.WikiProjectID);
    // A blank SyncedAt gives nothing to compare against, so a local copy that carries its own sync
    // stamp is then enough. If neither test holds, CacheDir stays empty and no link is made.
    const bool blankStamp = TrimSpace(wiki.SyncedAt).empty();
    if (!dir.empty() && (codewiki::WikiCacheCurrent(dir, wiki.SyncedAt) ||
                         (blankStamp && !codewiki::LocalWikiSyncedAt(dir).empty()))) {
      wiki.CacheDir = dir;
    }
  }
  if (!wiki.CacheDir.empty()) {
    if (Error err = codewiki::linkWorkdirToWikiCache(workDir, wiki.CacheDir)) {
      logger.Warn("execenv: link code wiki cache failed", {{"error", err}});
    }
  }
  // Runs with or without a local copy. A call without error proves nothing when SkillsRepo is
  // blank, so SkillReady is set only if a repository was named.
  if (Error err = MaterializeNamedSkillRepo(workDir, provider, workspacesRoot, task.WorkspaceID, logger,
                                            wiki.SkillsRepo, wiki.SkillsRef, wiki.Skills, reservedNames)) {
    logger.Warn("execenv: materialize wiki-query failed", {{"error", err}});
  } else if (!TrimSpace(wiki.SkillsRepo).empty()) {
    wiki.SkillReady = true;
  }
}

// Passes on only the error; the directory path is dropped.
Error PrepareCodeWikiProject(const std::string& workDir, const std::string& runtimeConfig, const Logger& logger) {
  Result<std::string> dir = codewiki::PrepareCodeWikiProject(workDir, runtimeConfig, logger);
  return dir ? Error{} : dir.error();
}

}  // namespace tavix::execenv
