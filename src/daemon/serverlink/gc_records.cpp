/*
 * Fills the plain answer structs from parsed JSON, with one FromJSON overload for each record. An
 * overload first has CheckRecordJSON accept the value and only then reads its fields, so a refused
 * value leaves the struct untouched. The field reads sit in a braced list, which is evaluated from
 * left to right in full before FirstError sees the results. A failed read therefore doesn't stop
 * the later ones, and a struct returned with an error may be partly filled.
 */
#include "daemon/serverlink/gc_records.h"

namespace tavix::daemon {

using wire::CheckRecordJSON;
using wire::FirstError;
using wire::ReadRaw;
using wire::ReadRecordList;
using wire::ReadTime;

namespace {

// The records that are a status and one time.
template <class T>
Error statusAndTime(const Json& j, const char* record, const char* timeKey, T& out,
                    std::optional<SysTime>& time) {
  // The record name serves the check alone. The time is passed apart from the struct because its
  // member differs by type, UpdatedAt in some and CompletedAt in others, while Status is common to
  // them.
  if (Error err = CheckRecordJSON(j, record)) return err;
  return FirstError({ReadField(j, "status", out.Status), ReadTime(j, timeKey, time)});
}

}  // namespace

Error FromJSON(const Json& j, IssueGCStatus& out) {
  return statusAndTime(j, "IssueGCStatus", "updated_at", out, out.UpdatedAt);
}

// Err is not read here and keeps the value it had, since it belongs to whoever runs the check.
Error FromJSON(const Json& j, IssueGCCheckResult& out) {
  if (Error err = CheckRecordJSON(j, "IssueGCCheckResult")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "found", out.Found),
                     ReadField(j, "status", out.Status), ReadTime(j, "updated_at", out.UpdatedAt)});
}

Error FromJSON(const Json& j, issueGCBatchResponse& out) {
  if (Error err = CheckRecordJSON(j, "issueGCBatchResponse")) return err;
  return ReadRecordList(j, "issues", out.Issues);
}

Error FromJSON(const Json& j, ChatSessionGCStatus& out) {
  return statusAndTime(j, "ChatSessionGCStatus", "updated_at", out, out.UpdatedAt);
}

// A run is dated by its completion, so the key is "completed_at" and not the "updated_at" of
// issues and chat sessions.
Error FromJSON(const Json& j, AutopilotRunGCStatus& out) {
  return statusAndTime(j, "AutopilotRunGCStatus", "completed_at", out, out.CompletedAt);
}

Error FromJSON(const Json& j, TaskGCStatus& out) {
  return statusAndTime(j, "TaskGCStatus", "completed_at", out, out.CompletedAt);
}

// A lane has a live flag in place of a status, so statusAndTime doesn't fit.
Error FromJSON(const Json& j, ChannelLaneGCStatus& out) {
  if (Error err = CheckRecordJSON(j, "ChannelLaneGCStatus")) return err;
  return FirstError({ReadField(j, "live", out.Live), ReadTime(j, "last_activity", out.LastActivity)});
}

// The sync time is kept as the text received and not parsed into a SysTime, so a malformed time
// isn't noticed here.
Error FromJSON(const Json& j, CodeWikiSnapshotMeta& out) {
  if (Error err = CheckRecordJSON(j, "CodeWikiSnapshotMeta")) return err;
  return FirstError({ReadField(j, "wiki_project_id", out.WikiProjectID), ReadField(j, "synced_at", out.SyncedAt)});
}

Error FromJSON(const Json& j, CodeWikiPage& out) {
  if (Error err = CheckRecordJSON(j, "CodeWikiPage")) return err;
  return FirstError({ReadField(j, "path", out.Path), ReadField(j, "title", out.Title),
                     ReadField(j, "content", out.Content)});
}

Error FromJSON(const Json& j, CodeWikiSnapshot& out) {
  if (Error err = CheckRecordJSON(j, "CodeWikiSnapshot")) return err;
  return FirstError({ReadField(j, "synced_at", out.SyncedAt), ReadRecordList(j, "pages", out.Pages)});
}

// The config and the draft input stay raw JSON. Reading the config's fields is a separate step
// through the CuratorDraftConfig overload.
Error FromJSON(const Json& j, CuratorDraftTask& out) {
  if (Error err = CheckRecordJSON(j, "CuratorDraftTask")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "draft_kind", out.DraftKind),
                     ReadField(j, "status", out.Status), ReadRaw(j, "config", out.Config),
                     ReadRaw(j, "draft_input", out.DraftInput)});
}

Error FromJSON(const Json& j, CuratorDraftConfig& out) {
  if (Error err = CheckRecordJSON(j, "CuratorDraftConfig")) return err;
  return FirstError({ReadField(j, "base_url", out.BaseURL), ReadField(j, "model", out.Model),
                     ReadField(j, "embedding_model", out.EmbeddingModel),
                     ReadField(j, "embedding_dimensions", out.EmbeddingDimensions),
                     ReadField(j, "provider", out.Provider)});
}

}  // namespace tavix::daemon
