#include "daemon/execenv/markers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/fs_sync.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "daemon/execenv/json_value.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

namespace {

constexpr std::string_view kMarkerDir = ".tavix";
constexpr std::string_view kAgentTaskFile = "agent-task.json";
constexpr std::string_view kWorkspacesRootFile = "daemon_task_context.json";
constexpr std::string_view kChannelContextReadFile = "channel-context-read.json";

// The result of looking at a path without following a link.
struct Look {
  int err = 0;  // 0, ENOENT or another errno
  mode_t mode = 0;
  bool Absent() const { return err == ENOENT; }
  bool Regular() const { return err == 0 && S_ISREG(mode); }
  bool Dir() const { return err == 0 && S_ISDIR(mode); }
};

Look look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, 0};
  return {0, st.st_mode};
}

Error lookError(const std::string& path, const Look& l) { return PathErr("lstat", path, l.err); }

// Go's json.Unmarshal into a record: an object (or null) whose known keys have the
// right types.
Result<Json> decodeRecord(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object() && !j->is_null()) return Fail(Errorf("json: cannot unmarshal {} into record", j->type_name()));
  return j;
}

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

Result<ChannelContextReadMarker> decodeChannelMarker(std::string_view text) {
  auto j = decodeRecord(text);
  if (!j) return Fail(j.error());
  ChannelContextReadMarker m;
  for (auto [key, field] :
       {std::pair{"managed_by", &m.ManagedBy}, {"task_id", &m.TaskID}, {"workspace_id", &m.WorkspaceID},
        {"channel_id", &m.ChannelID}, {"trigger_message_id", &m.TriggerMessageID},
        {"read_message_id", &m.ReadMessageID}, {"thread_root_message_id", &m.ThreadRootMessageID},
        {"read_at", &m.ReadAt}}) {
    if (Error err = ReadField(*j, key, *field)) return Fail(err);
  }
  if (Error err = ReadField(*j, "include_replies", m.IncludeReplies)) return Fail(err);
  if (Error err = ReadField(*j, "recent", m.Recent)) return Fail(err);
  return m;
}

// The marker file's content when it is a readable regular file at the path itself.
Result<std::string> readRegular(const std::string& path) {
  Look l = look(path);
  if (l.err != 0) return Fail(lookError(path, l));
  if (!l.Regular()) return Fail(Errorf("not a regular file: {}", path));
  return ReadRegularFile(path);
}

std::string channelMarkerPath(const std::string& workDir) {
  return JoinPath(workDir, kMarkerDir, kChannelContextReadFile);
}

OrderedJson channelMarkerJSON(const ChannelContextReadMarker& m) {
  OrderedJson j = OrderedJson::object();
  j["managed_by"] = m.ManagedBy;
  j["task_id"] = m.TaskID;
  j["workspace_id"] = m.WorkspaceID;
  j["channel_id"] = m.ChannelID;
  j["trigger_message_id"] = m.TriggerMessageID;
  j["read_message_id"] = m.ReadMessageID;
  if (!m.ThreadRootMessageID.empty()) j["thread_root_message_id"] = m.ThreadRootMessageID;
  j["include_replies"] = m.IncludeReplies;
  j["recent"] = m.Recent;
  j["read_at"] = m.ReadAt;
  return j;
}

}  // namespace

std::string agentTaskMarkerPath(const std::string& workDir) { return JoinPath(workDir, kMarkerDir, kAgentTaskFile); }

Error preflightAgentTaskMarker(const std::string& workDir) {
  std::string dir = JoinPath(workDir, kMarkerDir);
  Look l = look(dir);
  if (l.Absent()) return {};
  if (l.err != 0) return Wrap(lookError(dir, l), "inspect agent task marker directory");
  if (!l.Dir()) return Errorf("agent task marker directory is not a directory: {}", dir);
  return inspectAgentTaskMarker(JoinPath(dir, kAgentTaskFile)).second;
}

std::pair<bool, Error> inspectAgentTaskMarker(const std::string& markerPath) {
  Look l = look(markerPath);
  if (l.Absent()) return {false, {}};
  if (l.err != 0) return {false, Wrap(lookError(markerPath, l), "inspect existing agent task marker")};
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
    if (!value->empty()) j[key] = *value;
  }
  std::string path = agentTaskMarkerPath(workDir);
  Error err = recordReplaceFile(path, marshalIndented(j), 0644, manifest);
  if (!Is(err, errPathPreExists)) return err;
  auto [exists, bad] = inspectAgentTaskMarker(path);
  if (bad) return bad;
  if (!exists) return Errorf("agent task marker disappeared during write: {}", path);
  return err;
}

std::pair<AgentTaskMarkerData, bool> ReadAgentTaskMarker(const std::string& workDir) {
  if (TrimSpace(workDir).empty()) return {{}, false};
  auto text = readRegular(agentTaskMarkerPath(workDir));
  if (!text) return {{}, false};
  auto m = decodeAgentTaskMarker(*text);
  if (!m || m->ManagedBy != kAgentTaskMarkerManagedBy || m->TaskID.empty()) return {{}, false};
  return {*m, true};
}

bool AgentTaskMarkerMatches(const std::string& workDir, std::string_view workspaceID, std::string_view issueID,
                            std::string_view agentID) {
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

bool HasTaskRootMarker(const std::string& root) { return look(JoinPath(root, kTaskRootMarkerFile)).Regular(); }

Error EnsureWorkspacesRootMarker(const std::string& workspacesRoot) {
  if (TrimSpace(workspacesRoot).empty()) return NewError("execenv: workspaces root is required");
  std::string dir = JoinPath(workspacesRoot, kMarkerDir);
  std::string path = JoinPath(dir, kWorkspacesRootFile);
  auto text = ReadRegularFile(path);
  if (!text && !Is(text.error(), ErrNotExist)) return Wrapf(text.error(), "read workspaces root marker {}", path);
  if (text) {
    std::string managedBy;
    if (auto j = decodeRecord(*text); j && !ReadField(*j, "managed_by", managedBy)) {
      if (managedBy == kWorkspacesRootMarkerManagedBy) return {};
      return Errorf("foreign file at workspaces root marker path {}; refusing to overwrite", path);
    }
    // Anything that does not decode is not a marker at all and is replaced.
  }
  OrderedJson j = OrderedJson::object();
  j["managed_by"] = kWorkspacesRootMarkerManagedBy;
  if (Error err = MkdirAll(dir, 0755)) return Wrap(err, "create workspaces root marker dir");
  return Wrap(writeWorkspacesRootMarkerAtomic(path, marshalIndented(j)), "write workspaces root marker");
}

Error writeWorkspacesRootMarkerAtomic(const std::string& markerPath, std::string_view data) {
  return WriteFileAtomic(markerPath, data, 0644, ".daemon_task_context-*.json.tmp");
}

Error WriteChannelContextReadMarker(const std::string& workDir, ChannelContextReadMarker m) {
  m.ManagedBy = std::string(kChannelContextReadManagedBy);
  for (std::string* id : {&m.TaskID, &m.WorkspaceID, &m.ChannelID, &m.TriggerMessageID, &m.ReadMessageID,
                          &m.ThreadRootMessageID}) {
    *id = TrimSpace(*id);
  }
  if (TrimSpace(workDir).empty() || m.TaskID.empty() || m.WorkspaceID.empty() || m.ChannelID.empty() ||
      m.TriggerMessageID.empty() || m.ReadMessageID.empty()) {
    return NewError(
        "channel context read marker requires workdir, task, workspace, channel, trigger message, and read message");
  }
  m.ReadAt = FormatRFC3339Nano(std::chrono::system_clock::now());

  std::string dir = JoinPath(workDir, kMarkerDir);
  if (Look l = look(dir); !l.Absent()) {
    if (l.err != 0) return Wrap(lookError(dir, l), "inspect channel context read marker directory");
    if (!l.Dir()) return Errorf("channel context read marker directory is not a real directory: {}", dir);
  }
  std::string path = channelMarkerPath(workDir);
  if (Look l = look(path); !l.Absent()) {
    if (l.err != 0) return Wrap(lookError(path, l), "inspect channel context read marker");
    if (!l.Regular()) return Errorf("existing channel context read marker is not a regular file: {}", path);
    auto text = ReadRegularFile(path);
    if (!text) return Wrap(text.error(), "read existing channel context read marker");
    auto old = decodeChannelMarker(*text);
    if (!old || old->ManagedBy != kChannelContextReadManagedBy) {
      return Errorf("foreign or malformed channel context read marker at {}", path);
    }
  }
  if (Error err = MkdirAll(dir, 0755)) return Wrap(err, "create channel context read marker dir");
  return Wrap(WriteFileAtomic(path, marshalIndented(channelMarkerJSON(m)), 0644, ".channel-context-read-*.json.tmp"),
              "rename channel context read marker");
}

std::pair<ChannelContextReadMarker, bool> ReadChannelContextReadMarker(const std::string& workDir) {
  if (TrimSpace(workDir).empty()) return {{}, false};
  auto text = readRegular(channelMarkerPath(workDir));
  if (!text) return {{}, false};
  auto m = decodeChannelMarker(*text);
  if (!m || m->ManagedBy != kChannelContextReadManagedBy) return {{}, false};
  return {*m, true};
}

bool ChannelContextReadMarkerMatches(const std::string& workDir, const ChannelContextReadMarker& want) {
  if (TrimSpace(workDir).empty() || want.TaskID.empty() || want.WorkspaceID.empty() || want.ChannelID.empty() ||
      want.TriggerMessageID.empty() || want.ReadMessageID.empty()) {
    return false;
  }
  auto [m, ok] = ReadChannelContextReadMarker(workDir);
  if (!ok) return false;
  return m.TaskID == want.TaskID && m.WorkspaceID == want.WorkspaceID && m.ChannelID == want.ChannelID &&
         m.TriggerMessageID == want.TriggerMessageID && m.ReadMessageID == want.ReadMessageID &&
         m.ThreadRootMessageID == want.ThreadRootMessageID && m.IncludeReplies && !m.ReadAt.empty() &&
         (!want.ThreadRootMessageID.empty() || m.Recent > 0);
}

Error removeChannelContextReadMarker(const std::string& agentTaskMarkerPath) {
  std::string path = JoinPath(PathDir(agentTaskMarkerPath), kChannelContextReadFile);
  Look l = look(path);
  if (l.Absent()) return {};
  if (l.err != 0) return lookError(path, l);
  if (!l.Regular()) return {};
  auto text = ReadRegularFile(path);
  if (!text) return text.error();
  auto m = decodeChannelMarker(*text);
  if (!m || m->ManagedBy != kChannelContextReadManagedBy) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return {};
}

}  // namespace tavix::execenv
