/*
 * Turns a task description into a directory tree an agent can run in, either from scratch or by
 * refreshing an earlier run's tree, and declines directories it cannot tie to the task. Prepare
 * and Reuse take much the same path: lease for a goal, root, effective skill list, skill and
 * context files, then the provider's home or configuration, with one sidecar manifest passed
 * through the steps that record their additions. Order matters, because the skill filter looks at
 * the disk before new skills are written and the manifest is saved after the last step that can
 * add to it. Guard objects undo the lease and local-directory changes on an early return, so both
 * functions end by disarming them.
 */
#include "daemon/execenv/execenv.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/execenv/claude_settings.h"
#include "daemon/execenv/context_files.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/execenv/markers.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/skills_dir.h"
#include "protocol/task_settings.h"
#include "skillbundle/manifest.h"

namespace tavix::execenv {

namespace {

// Used both as the slug to compare other skills' names with and as the entry name looked for in a
// provider's own skills directory.
constexpr std::string_view kLocalPreviewSlug = "tavix-local-preview";

// Gives the error number instead of a yes or no, so that callers can tell "not there" (ENOENT)
// from "could not look". Links are not followed: a dangling symlink returns 0 and counts as
// present.
int lstatErrno(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Works only for a path that exists; any failure gives nothing. The result is absolute and free of
// links and "..", which the prefix test in IsManagedPriorWorkdir depends on.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// A path that does not exist is no error, so callers need not check first. A symlink is removed
// itself, not what it points to.
Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("unlinkat {}: {}", path, ec.message());
  return {};
}

// Releases a goal lease taken by Prepare or Reuse on every way out but success.
class LeaseGuard {
 public:
  // Holds a reference to the environment's own release function, so the Environment must be
  // declared before the guard and outlive it. An empty function makes the guard do nothing, which
  // lets tasks without a goal share the code path.
  explicit LeaseGuard(GoalLeaseRelease& release) : release_(release) {}
  ~LeaseGuard() {
    if (armed_ && release_) (void)release_();
  }
  void Keep() { armed_ = false; }

 private:
  GoalLeaseRelease& release_;
  bool armed_ = true;
};

// A Prepare that fails in a user's own directory takes back what it had added there
// (and puts back what it had replaced): no one else would, because the task runner gets
// no environment to clean up.
class LocalDirRollback {
 public:
  // The manifest is kept by reference on purpose: entries added after construction are still seen
  // by the destructor. It must therefore be declared before this object.
  LocalDirRollback(bool local, std::string root, const sidecarManifest& manifest, const Logger& logger)
      : local_(local), root_(std::move(root)), manifest_(manifest), logger_(logger) {}
  ~LocalDirRollback() {
    if (!local_ || kept_) return;
    // CleanupSidecars is given only the root, so the additions recorded in memory so far have to
    // be saved there first. When saving fails, cleanup is skipped and the error logged, since a
    // destructor cannot return it.
    Error err = writeSidecarManifest(root_, &manifest_);
    if (!err) err = CleanupSidecars(root_);
    if (err) logger_.Warn("execenv: roll back local directory after failed prepare", {{"error", err}});
  }
  void Keep() { kept_ = true; }

 private:
  bool local_;
  std::string root_;
  const sidecarManifest& manifest_;
  const Logger& logger_;
  bool kept_ = false;
};

// The next steps' view of the task: its skills replaced by the effective list.
TaskContextForEnv withSkills(const TaskContextForEnv& task, const std::vector<SkillContextForEnv>& skills) {
  // Works on a copy: the caller's p.Task keeps the unfiltered list, which the Hermes steps read.
  TaskContextForEnv t = task;
  t.AgentSkills = skills;
  return t;
}

// The Codex home options both Prepare and Reuse pass; the two differ only in the
// session to resume and in how they know of a local directory.
template <class Params>
CodexHomeOptions codexHomeOptions(const Params& p, const TaskContextForEnv& task, std::vector<std::string> writable) {
  if (task.CodeWiki && !task.CodeWiki->CacheDir.empty()) writable.push_back(task.CodeWiki->CacheDir);
  CodexHomeOptions opts;
  opts.GoalState = p.Goal.has_value();
  opts.CodexVersion = p.CodexVersion;
  // Only the resolved policy "prompt" turns this on; every other value leaves it off.
  opts.PreferWorkspaceWrite = protocol::ResolveApprovalPolicy(p.Task.RuntimeConfig) == "prompt";
  opts.SessionStoreKey = codexSessionStoreKey(p.Profile, p.Task.AgentID, p.Task.IssueID);
  opts.WritableRoots = std::move(writable);
  opts.GatewayProvider = p.CodexGatewayProvider;
  return opts;
}

// Asks for the dialect and not for a provider name, so another kind that speaks the same one gets
// the same configuration steps.
bool isOpenclawFamily(std::string_view provider) {
  return agent::kindSpeaks(provider, agent::agentDialect::openclawJSON);
}

template <class Params>
OpenclawConfigOptions openclawOptions(const Params& p) {
  // The values are matched by position, so a change in the order of the options must be made here
  // too.
  return {p.OpenclawBin, p.OpenclawModel, 0, p.McpConfig, p.Provider, p.OpenclawGateway};
}

}  // namespace

Error Environment::ReleaseGoalLease() {
  if (!goalLeaseRelease_) return {};
  // The function is moved out and the member cleared before the call, so a second call finds
  // nothing even when this one fails: a failed release is not tried again. The explicit clearing
  // is needed because a moved-from function object may still hold something.
  GoalLeaseRelease release = std::move(goalLeaseRelease_);
  goalLeaseRelease_ = nullptr;
  return release();
}

Error checkServerID(std::string_view what, std::string_view id) {
  // The length 3 is given explicitly because the set contains a NUL, at which a plain literal
  // would end after two characters. For example "a/b" and ".." are refused, while "a..b" passes.
  bool bad = id.empty() || id == "." || id == ".." ||
             id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return {};
  return Errorf("invalid {} {}: must be a single path segment", what, Quote(id));
}

std::string PredictRootDir(const std::string& workspacesRoot, const std::string& workspaceID,
                           const std::string& taskID) {
  if (workspacesRoot.empty() || workspaceID.empty() || taskID.empty()) return "";
  // Checked before joining, because the join is cleaned: with root "/ws" and workspace "w1", the
  // task id "t1" gives "/ws/w1/t1", but ".." would give "/ws" itself, a path Prepare might then
  // remove.
  if (checkServerID("workspace ID", workspaceID) || checkServerID("task ID", taskID)) return "";
  return JoinPath(workspacesRoot, workspaceID, taskID);
}

bool IsGoalProtectedRoot(const std::string& dir) {
  if (HasPrefix(PathBase(dir), "goal-")) return true;
  int e = lstatErrno(JoinPath(dir, ".goal_identity.json"));
  // Only a definite "no such file" leaves the directory unprotected. A found file (0) and a failed
  // look such as EACCES both protect it, because a wrong yes costs a refusal and a wrong no could
  // cost a goal's files.
  return e != ENOENT;
}

// Every test must pass: the resolved location first, then the provenance record in the environment
// root, then the marker in the work directory. An empty id fails at once, so a task without an
// issue never matches.
bool IsManagedPriorWorkdir(const std::string& workspacesRoot, const std::string& workDir,
                           const std::string& workspaceID, const std::string& issueID, const std::string& agentID) {
  if (workspacesRoot.empty() || workDir.empty() || workspaceID.empty() || issueID.empty() || agentID.empty()) {
    return false;
  }
  auto root = realPath(workspacesRoot);
  auto work = realPath(workDir);
  if (!root || !work) return false;
  auto isDir = IsDir(*work);
  if (!isDir || !*isDir) return false;
  // The closing slash keeps "/ws2/x" from passing as a child of "/ws". A root of "/" already ends
  // in one, and adding another would make a prefix no resolved path has.
  std::string prefix = *root == "/" ? "/" : *root + "/";
  if (!HasPrefix(*work, prefix)) return false;
  std::vector<std::string> parts = Split(std::string_view(*work).substr(prefix.size()), "/");
  // With root "/ws", the path "/ws/w1/t1/workdir" splits into "w1", "t1" and "workdir" and passes
  // for workspace "w1". The middle part is checked for shape only, since it names the earlier
  // run's directory; the records read next settle whom it belongs to.
  if (parts.size() != 3 || parts[0] != workspaceID || parts[1].empty() || parts[1] == ".." || parts[2] != "workdir") {
    return false;
  }
  auto provenance = ReadManagedEnvProvenance(PathDir(*work));
  if (!provenance || provenance->ManagedBy != kManagedEnvManagedBy || provenance->WorkspaceID != workspaceID ||
      provenance->IssueID != issueID || provenance->AgentID != agentID) {
    return false;
  }
  return AgentTaskMarkerMatches(*work, workspaceID, issueID, agentID);
}

// First looks for the built-in preview skill and for rivals to its slug, then builds a shorter
// list only if there is a clash. Call it before the task's skills are written to the work
// directory, or the daemon's own copy would be taken for a native entry.
std::pair<std::vector<SkillContextForEnv>, bool> effectiveAgentSkills(const std::string& workDir,
                                                                      std::string_view provider,
                                                                      const std::vector<SkillContextForEnv>& skills) {
  bool hasPreview = false;
  bool otherClaims = false;
  for (const SkillContextForEnv& s : skills) {
    if (skillbundle::IsLocalPreviewBuiltin(s.ID, s.Source)) {
      hasPreview = true;
    } else if (skillbundle::Slug(s.Name) == kLocalPreviewSlug) {
      otherClaims = true;
    }
  }
  // Without the built-in skill there is nothing to drop, so the disk is not consulted.
  if (!hasPreview) return {skills, false};
  bool nativeClaims = false;
  // Kinds with a Codex home are checked against the shared Codex skills, the others against the
  // provider's skills directory inside the work directory.
  if (agent::kindIs(provider, &agent::agentKind::codexHome)) {
    nativeClaims = sharedCodexSkillClaimsSlug(kLocalPreviewSlug);
  } else {
    int e = lstatErrno(JoinPath(skillsDirPath(workDir, provider), kLocalPreviewSlug));
    // An entry that exists but cannot be examined counts as a claim, so in doubt the built-in
    // skill gives way.
    nativeClaims = e != ENOENT;
  }
  if (!otherClaims && !nativeClaims) return {skills, false};
  std::vector<SkillContextForEnv> out;
  for (const SkillContextForEnv& s : skills) {
    // Only the built-in entry is left out; the rest keep their order.
    if (!skillbundle::IsLocalPreviewBuiltin(s.ID, s.Source)) out.push_back(s);
  }
  return {out, true};
}

Error hydrateCodexSkills(const std::string& codexHome, const std::vector<SkillContextForEnv>& skills,
                         const Logger& logger) {
  std::string dir = JoinPath(codexHome, "skills");
  // The directory is emptied first so that skills taken from the task or the user since the last
  // run do not linger in a reused home.
  if (Error err = removeTree(dir)) return Wrap(err, "clear codex skills dir");
  // The user's own skills are a best effort: a failure is logged and the task goes on, whereas a
  // failure to write the task's skills below is returned.
  if (Error err = seedUserCodexSkills(codexHome, skills, logger)) {
    logger.Warn("execenv: seed user codex skills failed", {{"error", err}});
  }
  if (skills.empty()) return {};
  // No manifest is passed because these files need no individual record: the whole directory is
  // cleared on the next call.
  return writeSkillFiles(dir, skills, nullptr);
}

// Each return before the two Keep calls at the end is a failure, on which the guards release the
// lease and, for a local directory, take back the additions. A half-built ordinary root stays on
// disk and is removed when the same task is prepared again.
Result<Environment> Prepare(const PrepareParams& p, const Logger& logger) {
  if (p.WorkspacesRoot.empty()) return Fail(NewError("execenv: workspaces root is required"));
  if (p.WorkspaceID.empty()) return Fail(NewError("execenv: workspace ID is required"));
  if (p.TaskID.empty()) return Fail(NewError("execenv: task ID is required"));
  // Server ids become path segments: nothing is built (or removed) from one that is
  // not exactly one segment.
  if (Error err = checkServerID("workspace ID", p.WorkspaceID)) return Fail(Wrap(err, "execenv"));
  if (Error err = checkServerID("task ID", p.TaskID)) return Fail(Wrap(err, "execenv"));
  // A relative path would depend on the daemon's current directory.
  if (!p.LocalWorkDir.empty() && !HasPrefix(p.LocalWorkDir, "/")) {
    return Fail(Errorf("execenv: local work dir must be absolute: {}", Quote(p.LocalWorkDir)));
  }

  // Declared ahead of the lease guard, which refers to a member of it and must be destroyed first.
  Environment env;
  std::string root;
  if (p.Goal) {
    auto goal = prepareGoalRoot(p);
    if (!goal) return Fail(goal.error());
    root = goal->root;
    env.goalLeaseRelease_ = std::move(goal->release);
  } else {
    // Cannot be empty here: the cases in which PredictRootDir returns "" were all refused above.
    root = PredictRootDir(p.WorkspacesRoot, p.WorkspaceID, p.TaskID);
  }
  // Created after the release function has been stored, and before the next step that can fail, so
  // no later return leaves the lease held.
  LeaseGuard lease(env.goalLeaseRelease_);

  if (Error err = EnsureWorkspacesRootMarker(p.WorkspacesRoot)) {
    return Fail(Wrap(err, "execenv: ensure workspaces root marker"));
  }
  // A goal root is meant to persist and is not cleared. For other tasks only a successful look
  // leads to removal; if the look fails for another reason, creating the directories below has to
  // report it.
  if (!p.Goal && lstatErrno(root) == 0) {
    // Reached when an ordinary task id begins with "goal-" or the root holds an identity file;
    // either way the tree is left alone.
    if (IsGoalProtectedRoot(root)) return Fail(NewError("execenv: refusing to replace goal environment"));
    auto [marker, ok] = ReadAgentTaskMarker(JoinPath(root, "workdir"));
    // A marker naming another task stops the removal: if "t1" finds a marker for "t2", Prepare
    // fails and the tree stays. A marker of the same task means a leftover of an earlier attempt,
    // which may be replaced.
    if (ok && marker.TaskID != p.TaskID) {
      return Fail(Errorf("execenv: refusing to replace environment of another task ({})", Quote(marker.TaskID)));
    }
    if (Error err = removeTree(root)) return Fail(Wrap(err, "execenv: remove existing env"));
  }

  std::string workDir = p.LocalWorkDir.empty() ? JoinPath(root, "workdir") : p.LocalWorkDir;
  std::vector<std::string> dirs = {JoinPath(root, "output"), JoinPath(root, "logs")};
  // A local directory belongs to the user and is not created here; such a task still gets its root
  // with output and logs.
  if (p.LocalWorkDir.empty()) dirs.push_back(workDir);
  for (const std::string& d : dirs) {
    if (Error err = MkdirAll(d, 0755)) return Fail(Wrapf(err, "execenv: create directory {}", d));
  }
  // Garbage collection removes only directories that carry this marker.
  if (!p.Goal) {
    // A goal root is skipped, which keeps it out of collection.
    if (Error err = WriteTaskRootMarker(root, p.WorkspaceID, p.TaskID)) {
      return Fail(Wrap(err, "execenv: write task root marker"));
    }
    if (p.RootCreated) p.RootCreated(root);
  }
  env.RootDir = root;
  env.WorkDir = workDir;
  env.LocalDirectory = !p.LocalWorkDir.empty();
  env.logger_ = logger;

  // Must come before the skill and context files are written, because it inspects the provider's
  // skills directory for entries that are already there.
  auto [skills, collision] = effectiveAgentSkills(workDir, p.Provider, p.Task.AgentSkills);
  if (collision) logger.Info("execenv: local preview skill collision; using legacy brief", {{"provider", p.Provider}});
  env.effectiveAgentSkills_ = skills;
  TaskContextForEnv task = withSkills(p.Task, skills);

  sidecarManifest manifest = newSidecarManifest(root);
  // Armed before the first step that writes into the work directory, and declared after the
  // manifest so that it is destroyed while the manifest still exists.
  LocalDirRollback rollback(env.LocalDirectory, root, manifest, logger);
  if (Error err = materializeSkillRepos(workDir, p.Provider, p.WorkspacesRoot, p.WorkspaceID, task.RuntimeConfig,
                                        skillNames(skills), logger)) {
    return Fail(Wrap(err, "execenv: materialize skill repos"));
  }
  injectIssueCodeWiki(workDir, p.Provider, p.WorkspacesRoot, task, logger, skillNames(skills));
  if (Error err = writeContextFiles(workDir, p.Provider, &manifest, task)) {
    return Fail(Wrap(err, "execenv: write context files"));
  }
  if (Error err = PrepareCodeWikiProject(workDir, task.RuntimeConfig, logger)) {
    return Fail(Wrap(err, "execenv: prepare code wiki project"));
  }
  // Written only where it can be of use: IsManagedPriorWorkdir refuses an empty issue id and any
  // path that is not a "workdir" below the workspaces root. Only a later Reuse depends on the
  // record, so a failure does not stop this run.
  if (p.LocalWorkDir.empty() && !p.Task.IssueID.empty()) {
    if (Error err = WriteManagedEnvProvenance(root, {"", p.WorkspaceID, p.Task.IssueID, p.Task.AgentID})) {
      logger.Warn("execenv: write managed env provenance failed (non-fatal); a follow-up may start a fresh session",
                  {{"error", err}});
    }
  }

  if (agent::kindIs(p.Provider, &agent::agentKind::codexHome)) {
    // Comes before the Codex home because that home's options need the writable roots found here.
    auto home = prepareCodexSandboxHome(root, "", p.CodexVersion, logger);
    if (!home) return Fail(Wrap(home.error(), "execenv: prepare task home"));
    CodexHomeOptions opts = codexHomeOptions(p, task, home->writableRoots);
    // A goal run is not treated as local even when it was given a local directory.
    opts.IsLocalDirectory = !p.LocalWorkDir.empty() && !p.Goal;
    std::string codexHome = JoinPath(root, "codex-home");
    if (Error err = prepareCodexHomeWithOpts(codexHome, logger, opts)) {
      return Fail(Wrap(err, "execenv: prepare codex-home"));
    }
    // Runs after the home has been set up, since it clears and refills the "skills" directory
    // inside it.
    if (Error err = hydrateCodexSkills(codexHome, skills, logger)) {
      return Fail(Wrap(err, "execenv: hydrate codex skills"));
    }
    env.TaskHome = home->taskHome;
    env.CodexHome = codexHome;
  }
  // Without skills no private home is made and env.HermesHome stays empty.
  if (p.Provider == "hermes" && !p.Task.AgentSkills.empty()) {
    std::string hermesHome = JoinPath(root, "hermes-home");
    if (Error err = prepareHermesHome(hermesHome, p.HermesSourceHome, p.HermesSourceMustExist, p.Task.AgentSkills,
                                      p.HermesEnv, logger)) {
      return Fail(Wrap(err, "execenv: prepare hermes-home"));
    }
    env.HermesHome = hermesHome;
  }
  if (p.Provider == "cursor") {
    // Receives the manifest, so it has to run before the manifest is saved below.
    auto dataDir = prepareCursorMcpConfig(root, workDir, p.McpConfig, p.CursorMcpAuthSource, &manifest);
    if (!dataDir) return Fail(Wrap(dataDir.error(), "execenv: prepare cursor mcp config"));
    env.CursorDataDir = *dataDir;
  }
  // In a fresh task root the manifest lists files of that root, which a crash leaves
  // no more durable than the manifest. A local directory (the user's files to get
  // back) and a goal root (kept across runs) need it on disk.
  const WriteSync manifestSync = env.LocalDirectory || p.Goal ? WriteSync::kSynced : WriteSync::kUnsynced;
  if (Error err = writeSidecarManifest(root, &manifest, manifestSync)) {
    logger.Warn("execenv: write sidecar manifest failed (non-fatal)", {{"error", err}});
  }
  if (isOpenclawFamily(p.Provider)) {
    auto oc = prepareOpenclawConfig(root, workDir, openclawOptions(p));
    if (!oc) return Fail(Wrap(oc.error(), "execenv: prepare openclaw config"));
    env.OpenclawConfigPath = oc->configPath;
    env.OpenclawIncludeRoot = oc->includeRoot;
  }
  auto claude = WriteClaudeManagedSettings(root, &p.ClaudeManagedEnv);
  if (!claude) return Fail(Wrap(claude.error(), "execenv"));
  env.ClaudeSettingsPath = *claude;

  logger.Info("execenv: prepared env", {{"root", root}, {"repos_available", p.Task.Repos.size()}});
  // Nothing after this point can fail; a new step that can must go above, or its failure would
  // leave the lease held and the local directory changed. From here the caller owns the lease and
  // must call ReleaseGoalLease, as Environment has no destructor that does so.
  rollback.Keep();
  lease.Keep();
  return env;
}

// Mirrors Prepare on a tree that already exists, but reports failure as nothing plus a log line,
// since the caller's answer is a fresh Prepare. Steps the agent can do without only log a warning
// and carry on.
std::optional<Environment> Reuse(const ReuseParams& p, const Logger& logger) {
  Environment env;
  std::string root;
  if (p.Goal) {
    auto goal = reuseGoalRoot(p);
    if (!goal) {
      logger.Warn("execenv: goal resume rejected", {{"error", goal.error()}});
      return std::nullopt;
    }
    root = goal->root;
    env.goalLeaseRelease_ = std::move(goal->release);
  } else if (IsGoalProtectedRoot(PathDir(p.WorkDir))) {
    // An ordinary task may not take over a goal's directory, even if its records would match.
    return std::nullopt;
  }
  // Set up before the checks on the work directory, so that a goal run turned away there gives its
  // lease back.
  LeaseGuard lease(env.goalLeaseRelease_);
  auto fail = [&logger](std::string_view msg, const Error& err) {
    logger.Warn(msg, {{"error", err}});
    return std::nullopt;
  };

  if (p.WorkDir.empty() || !PathExists(p.WorkDir)) return std::nullopt;
  // Only a work directory this daemon prepared for the same workspace, issue and agent
  // is refreshed; anything else (a directory the server's record points elsewhere, a
  // chat task's earlier directory) gets a fresh environment.
  if (!p.Goal && !IsManagedPriorWorkdir(p.WorkspacesRoot, p.WorkDir, p.Task.WorkspaceID, p.Task.IssueID,
                                        p.Task.AgentID)) {
    logger.Info("execenv: prior workdir is not a managed environment of this issue; preparing afresh",
                {{"workdir", p.WorkDir}});
    return std::nullopt;
  }
  // Only a goal run can arrive here with an empty workspaces root; for others the check above has
  // already refused it.
  if (!p.WorkspacesRoot.empty()) {
    if (Error err = EnsureWorkspacesRootMarker(p.WorkspacesRoot)) {
      return fail("execenv: workspaces root marker unavailable on reuse", err);
    }
  }
  env.RootDir = p.Goal ? root : PathDir(p.WorkDir);
  env.WorkDir = p.WorkDir;
  env.LocalDirectory = p.LocalDirectory;
  env.logger_ = logger;
  root = env.RootDir;
  // A root an earlier version made has no marker yet; from now on it is collected
  // like any other.
  if (!p.Goal && !HasTaskRootMarker(root)) {
    // The directory's own name is recorded as the task id because the root is named after the task
    // that created it, not after the one now reusing it.
    if (Error err = WriteTaskRootMarker(root, p.Task.WorkspaceID, PathBase(root))) {
      logger.Warn("execenv: write task root marker failed on reuse (non-fatal)", {{"error", err}});
    }
  }

  // This and the sidecar cleanup must precede effectiveAgentSkills. Otherwise a preview skill left
  // by the earlier run would look like a native entry, and the built-in one would be dropped for
  // colliding with itself.
  if (Error err = removeReusedManagedSkillDirs(root, skillsDirPath(p.WorkDir, p.Provider))) {
    return fail("execenv: reclaim managed skill dirs on reuse failed", err);
  }
  // The earlier run's additions are undone while its manifest is still on disk; the new manifest
  // is saved only near the end. A failure here ends the reuse, so new files are not laid over old
  // ones.
  if (Error err = CleanupSidecars(root)) return fail("execenv: roll back prior sidecars on reuse failed", err);

  auto [skills, collision] = effectiveAgentSkills(p.WorkDir, p.Provider, p.Task.AgentSkills);
  if (collision) logger.Info("execenv: local preview skill collision; using legacy brief", {{"provider", p.Provider}});
  env.effectiveAgentSkills_ = skills;
  TaskContextForEnv task = withSkills(p.Task, skills);

  sidecarManifest manifest = newSidecarManifest(root);
  if (Error err = materializeSkillRepos(p.WorkDir, p.Provider, p.WorkspacesRoot, p.Task.WorkspaceID,
                                        task.RuntimeConfig, skillNames(skills), logger)) {
    return fail("execenv: materialize skill repos failed on reuse", err);
  }
  injectIssueCodeWiki(p.WorkDir, p.Provider, p.WorkspacesRoot, task, logger, skillNames(skills));
  if (Error err = writeContextFiles(p.WorkDir, p.Provider, &manifest, task)) {
    return fail("execenv: refresh context files failed", err);
  }
  // The earlier run's environment stays usable without the wiki checkout.
  if (Error err = PrepareCodeWikiProject(p.WorkDir, task.RuntimeConfig, logger)) {
    logger.Warn("execenv: prepare code wiki project failed on reuse", {{"error", err}});
  }

  if (agent::kindIs(p.Provider, &agent::agentKind::codexHome)) {
    auto home = prepareCodexSandboxHome(root, "", p.CodexVersion, logger);
    // Stays empty when the task home cannot be refreshed. An ordinary task then continues without
    // extra writable roots and with an empty TaskHome, while a goal run is given up.
    CodexSandboxHome sandbox;
    if (!home) {
      logger.Warn("execenv: refresh task home failed", {{"error", home.error()}});
      if (p.Goal) return std::nullopt;
    } else {
      sandbox = *home;
    }
    CodexHomeOptions opts = codexHomeOptions(p, task, sandbox.writableRoots);
    // The session is passed only on reuse; Prepare leaves this option at its default.
    opts.ResumeSessionID = p.ResumeSessionID;
    opts.IsLocalDirectory = p.LocalDirectory && !p.Goal;
    std::string codexHome = JoinPath(root, "codex-home");
    if (Error err = prepareCodexHomeWithOpts(codexHome, logger, opts)) {
      return fail("execenv: refresh codex-home failed", err);
    }
    env.CodexHome = codexHome;
    env.TaskHome = sandbox.taskHome;
    if (Error err = hydrateCodexSkills(codexHome, skills, logger)) {
      return fail("execenv: refresh codex skills failed", err);
    }
  }
  if (p.Provider == "hermes") {
    std::string hermesHome = JoinPath(root, "hermes-home");
    // The home is rebuilt when the task has skills and deleted when it has none, so a skill set
    // from the earlier run does not survive. A failed deletion is only logged, because
    // env.HermesHome stays empty and does not point the run at it.
    if (!p.Task.AgentSkills.empty()) {
      if (Error err = prepareHermesHome(hermesHome, p.HermesSourceHome, p.HermesSourceMustExist, p.Task.AgentSkills,
                                        p.HermesEnv, logger)) {
        return fail("execenv: refresh hermes-home failed; forcing fresh prepare", err);
      }
      env.HermesHome = hermesHome;
    } else if (Error err = removeTree(hermesHome)) {
      logger.Warn("execenv: remove stale hermes-home failed", {{"error", err}});
    }
  }
  if (p.Provider == "cursor") {
    auto dataDir = prepareCursorMcpConfig(root, p.WorkDir, p.McpConfig, p.CursorMcpAuthSource, &manifest);
    if (!dataDir) return fail("execenv: refresh cursor mcp config failed", dataDir.error());
    env.CursorDataDir = *dataDir;
  }
  // Saved after the Cursor step, the last one that is handed the manifest.
  if (Error err = writeSidecarManifest(root, &manifest)) {
    logger.Warn("execenv: refresh sidecar manifest failed", {{"error", err}});
  }
  if (isOpenclawFamily(p.Provider)) {
    auto oc = prepareOpenclawConfig(root, p.WorkDir, openclawOptions(p));
    if (!oc) return fail("execenv: refresh openclaw config failed", oc.error());
    env.OpenclawConfigPath = oc->configPath;
    env.OpenclawIncludeRoot = oc->includeRoot;
  }
  auto claude = WriteClaudeManagedSettings(root, &p.ClaudeManagedEnv);
  if (!claude) return fail("execenv: refresh claude managed settings failed; forcing fresh prepare", claude.error());
  env.ClaudeSettingsPath = *claude;

  logger.Info("execenv: reusing env", {{"workdir", p.WorkDir}});
  // As in Prepare, the lease passes to the caller here, so steps that can fail belong above this
  // line.
  lease.Keep();
  return env;
}

}  // namespace tavix::execenv
