/*
 * Gives each goal a directory of its own and hands it out under an exclusive lease.
 * prepareGoalRoot creates the root or adopts a matching one, while reuseGoalRoot accepts only one
 * that exists. Both derive the path from the ids and profile, build the identity the request
 * implies, compare it with the stored one, and return with the lease held. The caller must run the
 * release function in the returned GoalRoot when its execution is over.
 */
#include "daemon/execenv/goal_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/kinds.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_write.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace tavix::execenv {

namespace {

// Stands for every record that does not prove the last executor ended: broken JSON, a missing or
// non-string stage, or a stage other than the two accepted ones.
const Error kExitUnconfirmed = NewError("goal executor exit unconfirmed");

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The lease's open lock file, closed by the first call of the release function only.
struct LeaseHolder {
  // Guards the two fields below, so two threads calling the release function at once still release
  // the lock a single time.
  std::mutex mu;
  bool released = false;
  FileLock lock;
};


}  // namespace

bool isCanonicalGoalUUID(std::string_view id) {
  if (id.size() != 36) return false;
  auto parsed = ParseUUID(id);
  if (!parsed) return false;
  bool allZero = true;
  for (auto b : *parsed) allZero = allZero && b == 0;
  // Compares the text itself, not just the parsed bytes: an upper-case spelling comes back in
  // lower case and is refused. Otherwise two spellings of one id would give two different root
  // paths.
  return !allZero && FormatUUID(*parsed) == id;
}

Result<std::string> PredictGoalRootDir(const std::string& workspacesRoot, const std::string& workspaceID,
                                       const std::string& profile, const std::string& goalID) {
  // A relative root would depend on the current directory, so two processes could compute
  // different places for one goal.
  if (!isAbsolute(workspacesRoot)) return Fail(NewError("goal workspaces root must be absolute"));
  // Canonical ids hold only hex digits and hyphens, so neither can add a slash or ".." to the path
  // built below.
  if (!isCanonicalGoalUUID(workspaceID) || !isCanonicalGoalUUID(goalID)) {
    return Fail(NewError("invalid canonical goal identity"));
  }
  // The first 16 of the digest's 64 hex digits separate profiles of one goal and give any profile
  // text, even one with slashes, a fixed-length name part. Changing the cut would leave existing
  // roots unfound.
  std::string digest = Sha256Hex(profile).substr(0, 16);
  return JoinPath(workspacesRoot, workspaceID, "goal-" + goalID + "-" + digest);
}

// The key names must match those readGoalIdentity looks up. A renamed key would read back as empty
// and make existing roots look like another goal's.
std::string encodeGoalIdentity(const goalEnvironmentIdentity& id) {
  OrderedJson j;
  j["goal_id"] = id.GoalID;
  j["runtime_id"] = id.RuntimeID;
  j["originator_id"] = id.OriginatorID;
  j["workspace_id"] = id.WorkspaceID;
  j["agent_id"] = id.AgentID;
  j["issue_id"] = id.IssueID;
  j["profile"] = id.Profile;
  j["work_dir"] = id.WorkDir;
  j["local_directory"] = id.LocalDirectory;
  return MarshalGo(j);
}

Result<goalEnvironmentIdentity> goalIdentity(std::string_view profile, std::string_view provider,
                                             const TaskContextForEnv& task,
                                             const std::optional<GoalEnvironment>& goal, const std::string& workDir,
                                             bool localDirectory) {
  // The test of goal comes first because the checks below dereference it. A single sign of another
  // kind of task, such as a chat session or a quick-create prompt, is enough to refuse.
  bool dedicated = goal && agent::kindSpeaks(provider, agent::agentDialect::codexAppServer) &&
                   task.ChatSessionID.empty() && task.ChannelID.empty() && task.AutopilotRunID.empty() &&
                   task.QuickCreatePrompt.empty() && !task.Capability && !task.IsSquadLeader;
  if (!dedicated) return Fail(NewError("goal requires a dedicated codex issue execution"));
  // goal->ID and task.WorkspaceID are not checked here: prepareGoalRoot and reuseGoalRoot have
  // already passed both values through PredictGoalRootDir.
  for (const std::string* id : {&goal->RuntimeID, &goal->OriginatorID, &task.AgentID, &task.IssueID}) {
    if (!isCanonicalGoalUUID(*id)) return Fail(NewError("invalid goal execution identity"));
  }
  if (!isAbsolute(workDir)) return Fail(NewError("goal workdir must be absolute"));
  // The work directory goes in cleaned, so the stored and the expected identity have both been
  // through the same CleanPath before they are compared.
  return goalEnvironmentIdentity{goal->ID,       goal->RuntimeID, goal->OriginatorID,
                                 task.WorkspaceID, task.AgentID,    task.IssueID,
                                 std::string(profile), CleanPath(workDir), localDirectory};
}

Error requireGoalDirectory(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link in the last component, so a link to a directory fails the S_ISDIR
  // test. Earlier components are still followed, which is why callers check several levels of a
  // path.
  if (::lstat(path.c_str(), &st) != 0) return Wrap(PathErr("lstat", path, errno), "goal directory unavailable");
  if (!S_ISDIR(st.st_mode)) return Errorf("goal directory must be a real directory: {}", path);
  return {};
}

Error requireGoalExecutorStopped(const std::string& root) {
  auto data = ReadRegularFile(JoinPath(root, kGoalExecutorFile));
  // No record counts as stopped, which is what lets a root made a moment ago pass. Other read
  // errors are returned, since they say nothing about the executor.
  if (!data) return Is(data.error(), ErrNotExist) ? Error{} : data.error();
  auto j = ParseJSON(*data);
  if (!j || !j->is_object()) return kExitUnconfirmed;
  const Json* stage = FindKey(*j, "stage");
  if (stage == nullptr || !stage->is_string()) return kExitUnconfirmed;
  const auto& s = stage->get_ref<const std::string&>();
  // Accepts a short list instead of refusing known bad stages: "running", or any word not known
  // here, leaves the exit unconfirmed.
  return s == "prepared" || s == "stopped" ? Error{} : kExitUnconfirmed;
}

Result<GoalLeaseRelease> acquireGoalLease(const std::string& root) {
  std::string path = JoinPath(root, kGoalLockFile);
  auto lock = FileLock::TryAcquire(path);
  if (!lock) {
    // TryAcquire's open failures are PathErrors of "open"; everything else is the lock call.
    const auto* pe = As<PathError>(lock.error());
    if (pe != nullptr && pe->Op() == "open") return Fail(Wrap(lock.error(), "goal executor lease unavailable"));
    return Fail(Wrap(lock.error(), "goal executor lease held"));
  }
  // The release function owns the lock through a shared pointer, so copies of it act on one holder
  // and calls after the first do nothing.
  auto holder = std::make_shared<LeaseHolder>();
  holder->lock = std::move(*lock);
  return GoalLeaseRelease([holder]() -> Error {
    std::lock_guard<std::mutex> g(holder->mu);
    if (!holder->released) {
      holder->released = true;
      holder->lock.Release();
    }
    return {};
  });
}

Result<GoalLeaseRelease> acquireGoalExecutionLease(const std::string& root) {
  auto release = acquireGoalLease(root);
  if (!release) return release;
  // Read only once the lease is held, so no other lease holder can start between this check and
  // the return. On failure the lease is given back first, or later attempts would find it held.
  if (Error err = requireGoalExecutorStopped(root)) {
    (*release)();
    return Fail(err);
  }
  return release;
}

Result<goalEnvironmentIdentity> readGoalIdentity(const std::string& root) {
  std::string path = JoinPath(root, kGoalIdentityFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathErr("lstat", path, errno));
  // As lstat was used, a symbolic link is refused here too, even if it points at a regular file.
  if (!S_ISREG(st.st_mode)) return Fail(NewError("invalid goal identity file"));
  auto data = ReadRegularFile(path);
  if (!data) return Fail(data.error());
  auto j = ParseJSON(*data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("invalid goal identity file"));
  goalEnvironmentIdentity id;
  // An absent or null key leaves the field empty; a wrong type is an error. A file without
  // agent_id therefore reads without error but cannot match an expected identity, whose agent id
  // is canonical.
  auto text = [&](std::string_view key, std::string& out) -> Error {
    const Json* v = FindKey(*j, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Errorf("goal identity: {} is not a string", key);
    out = v->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"goal_id", &id.GoalID},
                          {"runtime_id", &id.RuntimeID},
                          {"originator_id", &id.OriginatorID},
                          {"workspace_id", &id.WorkspaceID},
                          {"agent_id", &id.AgentID},
                          {"issue_id", &id.IssueID},
                          {"profile", &id.Profile},
                          {"work_dir", &id.WorkDir}}) {
    if (Error err = text(key, *out)) return Fail(err);
  }
  if (const Json* v = FindKey(*j, "local_directory"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail(NewError("goal identity: local_directory is not a boolean"));
    id.LocalDirectory = v->get<bool>();
  }
  return id;
}

Error writeGoalIdentity(const std::string& root, const goalEnvironmentIdentity& identity) {
  std::string path = JoinPath(root, kGoalIdentityFile);
  // O_EXCL makes the open fail if the file exists, so a stored identity is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  Error err = WriteAll(fd, encodeGoalIdentity(identity));
  // The first error wins: sync is skipped after a failed write, and a close error counts only if
  // nothing failed before. The descriptor is closed in every case.
  if (!err && ::fsync(fd) != 0) err = PathErr("sync", path, errno);
  if (::close(fd) != 0 && !err) err = PathErr("close", path, errno);
  return err ? Wrap(err, "write goal identity") : Error{};
}

Result<GoalRoot> prepareGoalRoot(const PrepareParams& p) {
  if (!p.Goal) return Fail(NewError("goal requires a dedicated codex issue execution"));
  if (p.Goal->Resume) return Fail(NewError("goal resume cannot create an environment"));
  // The path is built from p.WorkspaceID and the identity from p.Task.WorkspaceID; if they
  // differed, the root would lie under one workspace and name another.
  if (p.Task.WorkspaceID != p.WorkspaceID) return Fail(NewError("goal workspace mismatch"));
  auto root = PredictGoalRootDir(p.WorkspacesRoot, p.WorkspaceID, p.Profile, p.Goal->ID);
  if (!root) return Fail(root.error());
  bool local = !p.LocalWorkDir.empty();
  std::string workDir = local ? p.LocalWorkDir : JoinPath(*root, "workdir");
  if (local) {
    if (Error err = requireGoalDirectory(workDir)) return Fail(err);
  }
  // Built before the first directory is made, so a refused request leaves nothing on disk.
  auto identity = goalIdentity(p.Profile, p.Provider, p.Task, p.Goal, workDir, local);
  if (!identity) return Fail(identity.error());

  std::string parent = PathDir(*root);
  if (Error err = MkdirAll(parent, 0700)) return Fail(Wrap(err, "goal environment unavailable"));
  // MkdirAll may have found these levels already there, so both are checked to be real directories
  // before the root is created inside them.
  for (const std::string& dir : {p.WorkspacesRoot, parent}) {
    if (Error err = requireGoalDirectory(dir)) return Fail(err);
  }

  // A plain mkdir decides who creates the root: of several callers at once, one gets 0 and writes
  // the identity, and the others see EEXIST and take the path below.
  if (::mkdir(root->c_str(), 0700) == 0) {
    auto lease = acquireGoalExecutionLease(*root);
    if (!lease) return Fail(lease.error());
    if (Error err = writeGoalIdentity(*root, *identity)) {
      // A root without identity would refuse every later execution of the goal; it is
      // new and holds nothing but the lock file, so it goes while the lease is held.
      std::error_code ec;
      std::filesystem::remove_all(*root, ec);
      (*lease)();
      return Fail(err);
    }
    return GoalRoot{*root, std::move(*lease)};
  }
  // errno still belongs to mkdir, because the branch above returns on every path. A call added in
  // between could overwrite it.
  if (errno != EEXIST) return Fail(Wrap(PathErr("mkdir", *root, errno), "goal environment unavailable"));

  if (Error err = requireGoalDirectory(*root)) return Fail(err);
  auto existing = readGoalIdentity(*root);
  // An identity that cannot be read is treated like a different one, so an existing root is not
  // adopted without proof of whom it belongs to.
  if (!existing || *existing != *identity) {
    return Fail(NewError("goal environment already exists with a different identity"));
  }
  // Checked before the lease as well, so a running executor is reported by its record and not as a
  // held lock. The check inside acquireGoalExecutionLease is the one that counts, as the record
  // may change in between.
  if (Error err = requireGoalExecutorStopped(*root)) return Fail(err);
  auto lease = acquireGoalExecutionLease(*root);
  if (!lease) return Fail(lease.error());
  return GoalRoot{*root, std::move(*lease)};
}

Result<GoalRoot> reuseGoalRoot(const ReuseParams& p) {
  if (!p.Goal) return Fail(NewError("goal requires a dedicated codex issue execution"));
  // A resume needs the session it continues; a blank id, spaces included, is refused before the
  // disk is touched.
  if (p.Goal->Resume && TrimSpace(p.ResumeSessionID).empty()) {
    return Fail(NewError("goal resume requires original session"));
  }
  auto root = PredictGoalRootDir(p.WorkspacesRoot, p.Task.WorkspaceID, p.Profile, p.Goal->ID);
  if (!root) return Fail(root.error());
  std::string codexHome = JoinPath(*root, "codex-home");
  // Nothing is created on this path. The levels are checked from the outside in, and a root
  // without codex-home/sessions cannot be reused.
  for (const std::string& dir :
       {p.WorkspacesRoot, PathDir(*root), *root, p.WorkDir, codexHome, JoinPath(codexHome, "sessions")}) {
    if (Error err = requireGoalDirectory(dir)) return Fail(err);
  }
  // Takes the work directory from the request, so reuse with another directory than the one
  // recorded at creation fails the comparison below.
  auto expected = goalIdentity(p.Profile, p.Provider, p.Task, p.Goal, p.WorkDir, p.LocalDirectory);
  if (!expected) return Fail(expected.error());
  auto existing = readGoalIdentity(*root);
  if (!existing || *existing != *expected) return Fail(NewError("goal environment identity unavailable or changed"));
  if (Error err = requireGoalExecutorStopped(*root)) return Fail(err);
  auto lease = acquireGoalExecutionLease(*root);
  if (!lease) return Fail(lease.error());
  return GoalRoot{*root, std::move(*lease)};
}

}  // namespace tavix::execenv
