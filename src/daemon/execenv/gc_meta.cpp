/*
 * Turns the two environment records into JSON files and back. Both writers build an ordered object
 * and hand it to writeRecord, which replaces the target file as a whole. Both readers start with
 * readRecord, which parses the text and checks its shape, and then copy the fields one at a time,
 * stopping at the first that fails. The functions share no state beyond the files: each call
 * derives the path from envRoot again.
 */
#include "daemon/execenv/gc_meta.h"

#include <chrono>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_sync.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavix::execenv {

namespace {

// Compact JSON replaced by rename: garbage collection reads these files from another
// worker and must never see half of one.
Error writeRecord(const std::string& path, const OrderedJson& j, WriteSync sync = WriteSync::kSynced) {
  return WriteFileAtomic(path, MarshalGo(j), 0644, "", sync);
}

Result<Json> readRecord(const std::string& path) {
  auto text = ReadRegularFile(path);
  if (!text) return Fail(text.error());
  auto j = ParseJSON(*text);
  if (!j) return Fail(j.error());
  // A bare JSON null passes along with objects, while an array, string or number is refused here,
  // before any field is looked up.
  if (!j->is_object() && !j->is_null()) return Fail(Errorf("json: cannot unmarshal {} into record", j->type_name()));
  return j;
}

}  // namespace

// meta is a copy, so stamping CompletedAt below does not change the caller's value.
Error WriteGCMeta(const std::string& envRoot, GCMeta meta, const Logger& logger) {
  if (envRoot.empty()) return {};
  if (meta.Kind.empty()) {
    logger.Debug("execenv: skipping .gc_meta.json write: kind is empty", {{"envRoot", envRoot}});
    return {};
  }
  meta.CompletedAt = FormatRFC3339Nano(std::chrono::system_clock::now());
  OrderedJson j = OrderedJson::object();
  for (auto [key, value] : {std::pair{"kind", &meta.Kind}, {"issue_id", &meta.IssueID},
                            {"chat_session_id", &meta.ChatSessionID}, {"autopilot_run_id", &meta.AutopilotRunID},
                            {"task_id", &meta.TaskID}, {"agent_id", &meta.AgentID}, {"channel_id", &meta.ChannelID},
                            {"channel_thread_id", &meta.ChannelThreadID}}) {
    // Empty ids are left out of the file: a chat record with no issue has chat_session_id but no
    // issue_id key. workspace_id below is written even when empty.
    if (!value->empty()) j[key] = *value;
  }
  j["workspace_id"] = meta.WorkspaceID;
  j["completed_at"] = meta.CompletedAt;
  if (meta.LocalDirectory) j["local_directory"] = true;
  return writeRecord(JoinPath(envRoot, kGCMetaFile), j);
}

Result<GCMeta> ReadGCMeta(const std::string& envRoot) {
  auto j = readRecord(JoinPath(envRoot, kGCMetaFile));
  if (!j) return Fail(j.error());
  GCMeta m;
  for (auto [key, field] : {std::pair{"kind", &m.Kind}, {"issue_id", &m.IssueID},
                            {"chat_session_id", &m.ChatSessionID}, {"autopilot_run_id", &m.AutopilotRunID},
                            {"task_id", &m.TaskID}, {"agent_id", &m.AgentID}, {"channel_id", &m.ChannelID},
                            {"channel_thread_id", &m.ChannelThreadID}, {"workspace_id", &m.WorkspaceID},
                            {"completed_at", &m.CompletedAt}}) {
    if (Error err = ReadField(*j, key, *field)) return Fail(err);
  }
  if (Error err = ReadField(*j, "local_directory", m.LocalDirectory)) return Fail(err);
  // Covers both an absent kind and one stored as an empty string.
  if (m.Kind.empty()) m.Kind = "issue";
  return m;
}

Error WriteManagedEnvProvenance(const std::string& envRoot, ManagedEnvProvenance p) {
  if (envRoot.empty()) return {};
  OrderedJson j = OrderedJson::object();
  // p.ManagedBy is ignored, so a caller cannot store another mark through this function.
  j["managed_by"] = kManagedEnvManagedBy;
  j["workspace_id"] = p.WorkspaceID;
  j["issue_id"] = p.IssueID;
  j["agent_id"] = p.AgentID;
  // Not synced: a reuse also needs the work directory's task marker, which is not
  // synced either, and a record lost in a crash only means a fresh environment.
  return writeRecord(JoinPath(envRoot, kManagedEnvFile), j, WriteSync::kUnsynced);
}

Result<ManagedEnvProvenance> ReadManagedEnvProvenance(const std::string& envRoot) {
  auto j = readRecord(JoinPath(envRoot, kManagedEnvFile));
  if (!j) return Fail(j.error());
  ManagedEnvProvenance p;
  // managed_by comes back as found in the file; comparing it with kManagedEnvManagedBy is left to
  // the caller.
  for (auto [key, field] : {std::pair{"managed_by", &p.ManagedBy}, {"workspace_id", &p.WorkspaceID},
                            {"issue_id", &p.IssueID}, {"agent_id", &p.AgentID}}) {
    if (Error err = ReadField(*j, key, *field)) return Fail(err);
  }
  return p;
}

}  // namespace tavix::execenv
