/*
 * Writes and checks the small JSON files by which the daemon recognises directories as its own.
 * Writers put a managed_by value into an ordered object, and the code that decodes a marker
 * compares that value before it accepts the rest. The agent-task marker is first checked by the
 * preflight, then written through the manifest, and later read back to tell whose directory it is.
 * Nothing is kept between calls, so the file system is the only record.
 */
#include "daemon/execenv/markers.h"

#include "base/fs.h"
#include "base/fs_look.h"
#include "base/fs_sync.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/json_value.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

namespace {

constexpr std::string_view kMarkerDir = ".tavix";
constexpr std::string_view kAgentTaskFile = "agent-task.json";
constexpr std::string_view kWorkspacesRootFile = "daemon_task_context.json";

// Go's json.Unmarshal into a record: an object (or null) whose known keys have the
// right types.
Result<Json> decodeRecord(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object() && !j->is_null()) return Fail(Errorf("json: cannot unmarshal {} into record", j->type_name()));
  return j;
}

// Unpacks the five known fields and stops at the first one that ReadField rejects. It does not
// judge managed_by, so the callers must compare it before using the other fields.
Result<AgentTaskMarkerData> decodeAgentTaskMarker(std::string_view text) {
  auto j = decodeRecord(text);
  if (!j) return Fail(j.error());
  AgentTaskMarkerData m;
  for (auto [key, field] : {std::pair{"managed_by", &m.ManagedBy}, {"workspace_id", &m.WorkspaceID},
                            {"task_id", &m.TaskID}, {"agent_id", &m.AgentID}, {"issue_id", &m.IssueID}}) {
    if (Error err = ReadField(*j, key, *field)) return Fail(err);
  }
  return m;
}

}  // namespace

std::string agentTaskMarkerPath(const std::string& workDir) { return JoinPath(workDir, kMarkerDir, kAgentTaskFile); }

Error preflightAgentTaskMarker(const std::string& workDir) {
  std::string dir = JoinPath(workDir, kMarkerDir);
  PathLook l = LookAtPath(dir);
  if (l.Absent()) return {};
  if (l.err != 0) return Wrap(LookError(dir, l), "inspect agent task marker directory");
  if (!l.Dir()) return Errorf("agent task marker directory is not a directory: {}", dir);
  return inspectAgentTaskMarker(JoinPath(dir, kAgentTaskFile)).second;
}

// Test the error before the bool: {true, no error} is the answer for a marker of the daemon's own
// and {false, no error} for an absent path, but a failed look also gives false, with an error.
std::pair<bool, Error> inspectAgentTaskMarker(const std::string& markerPath) {
  PathLook l = LookAtPath(markerPath);
  if (l.Absent()) return {false, {}};
  if (l.err != 0) return {false, Wrap(LookError(markerPath, l), "inspect existing agent task marker")};
  if (!l.Regular()) return {true, Errorf("existing agent task marker is not a regular file: {}", markerPath)};
  auto text = ReadRegularFile(markerPath);
  if (!text) return {true, Wrap(text.error(), "read existing agent task marker")};
  auto m = decodeAgentTaskMarker(*text);
  if (m && m->ManagedBy == kAgentTaskMarkerManagedBy) return {true, {}};
  return {true, Errorf("foreign or malformed agent task marker at {}", markerPath)};
}

Error writeAgentTaskMarker(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& task) {
  if (Error err = recordMkdirAll(JoinPath(workDir, kMarkerDir), 0755, manifest)) return err;
  OrderedJson j = OrderedJson::object();
  j["managed_by"] = kAgentTaskMarkerManagedBy;
  for (auto [key, value] : {std::pair{"workspace_id", &task.WorkspaceID}, {"task_id", &task.TaskID},
                            {"agent_id", &task.AgentID}, {"issue_id", &task.IssueID}}) {
    // Empty ids are left out rather than written as "", so a task without an issue yields a file
    // with no issue_id key.
    if (!value->empty()) j[key] = *value;
  }
  std::string path = agentTaskMarkerPath(workDir);
  Error err = recordReplaceFile(path, marshalIndented(j), 0644, manifest);
  // Success and ordinary failures return here. A path that was already occupied goes on to a
  // second look, which replaces the general error with a more exact one where it can.
  if (!Is(err, errPathPreExists)) return err;
  auto [exists, bad] = inspectAgentTaskMarker(path);
  if (bad) return bad;
  if (!exists) return Errorf("agent task marker disappeared during write: {}", path);
  return err;
}

// Every failure, from a blank path to text that does not decode, gives the same empty record and
// false, so callers cannot tell an absent marker from a broken one.
std::pair<AgentTaskMarkerData, bool> ReadAgentTaskMarker(const std::string& workDir) {
  if (TrimSpace(workDir).empty()) return {{}, false};
  auto text = ReadRegularFileHere(agentTaskMarkerPath(workDir));
  if (!text) return {{}, false};
  auto m = decodeAgentTaskMarker(*text);
  if (!m || m->ManagedBy != kAgentTaskMarkerManagedBy || m->TaskID.empty()) return {{}, false};
  return {*m, true};
}

bool AgentTaskMarkerMatches(const std::string& workDir, std::string_view workspaceID, std::string_view issueID,
                            std::string_view agentID) {
  // Empty arguments are refused because an id missing from the file leaves its field empty:
  // otherwise an empty issueID could match a marker written without an issue.
  if (workDir.empty() || workspaceID.empty() || issueID.empty() || agentID.empty()) return false;
  auto [m, ok] = ReadAgentTaskMarker(workDir);
  return ok && m.WorkspaceID == workspaceID && m.IssueID == issueID && m.AgentID == agentID;
}

Error WriteTaskRootMarker(const std::string& root, std::string_view workspaceID, std::string_view taskID) {
  OrderedJson j = OrderedJson::object();
  j["managed_by"] = kTaskRootMarkerManagedBy;
  j["workspace_id"] = workspaceID;
  j["task_id"] = taskID;
  // Not synced: it is written on every task's way to its agent, where a sync costs a
  // millisecond or more, and a crash of the machine that took it leaves only a task
  // directory that is still named by its task id, which garbage collection removes
  // all the same.
  return WriteFileAtomic(JoinPath(root, kTaskRootMarkerFile), marshalIndented(j), 0644, "", WriteSync::kUnsynced);
}

bool HasTaskRootMarker(const std::string& root) { return LookAtPath(JoinPath(root, kTaskRootMarkerFile)).Regular(); }

Error EnsureWorkspacesRootMarker(const std::string& workspacesRoot) {
  if (TrimSpace(workspacesRoot).empty()) return NewError("execenv: workspaces root is required");
  std::string dir = JoinPath(workspacesRoot, kMarkerDir);
  std::string path = JoinPath(dir, kWorkspacesRootFile);
  auto text = ReadRegularFile(path);
  // Absence is the one read failure that leads on to writing. Any other, such as a permission
  // error, is returned and the path stays untouched.
  if (!text && !Is(text.error(), ErrNotExist)) return Wrapf(text.error(), "read workspaces root marker {}", path);
  if (text) {
    std::string managedBy;
    // A record whose managed_by can be read ends the call, either as ours or as foreign. Text such
    // as [] fails decodeRecord and falls through to the rewrite.
    if (auto j = decodeRecord(*text); j && !ReadField(*j, "managed_by", managedBy)) {
      if (managedBy == kWorkspacesRootMarkerManagedBy) return {};
      return Errorf("foreign file at workspaces root marker path {}; refusing to overwrite", path);
    }
    // Anything that does not decode is not a marker at all and is replaced.
  }
  OrderedJson j = OrderedJson::object();
  j["managed_by"] = kWorkspacesRootMarkerManagedBy;
  // The directory is created only now, so a refusal above leaves no new .tavix behind.
  if (Error err = MkdirAll(dir, 0755)) return Wrap(err, "create workspaces root marker dir");
  return Wrap(writeWorkspacesRootMarkerAtomic(path, marshalIndented(j)), "write workspaces root marker");
}

Error writeWorkspacesRootMarkerAtomic(const std::string& markerPath, std::string_view data) {
  return WriteFileAtomic(markerPath, data, 0644, ".daemon_task_context-*.json.tmp");
}

}  // namespace tavix::execenv
