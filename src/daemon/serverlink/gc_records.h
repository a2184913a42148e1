// Answers of the garbage-collection checks, the code-wiki snapshots and the
// knowledge-curator drafts. Times are RFC 3339 text on the wire; an absent time, or
// the zero time, is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon {

struct IssueGCStatus {
  std::string Status;
  std::optional<SysTime> UpdatedAt;
};

// One issue of a batch check or of the per-issue fallback.
struct IssueGCCheckResult {
  std::string ID;
  bool Found = false;
  std::string Status;  // optional
  std::optional<SysTime> UpdatedAt;
  Error Err;  // not on the wire: the check of this issue failed
};

struct issueGCBatchResponse {
  std::vector<IssueGCCheckResult> Issues;
};

struct ChatSessionGCStatus {
  std::string Status;
  std::optional<SysTime> UpdatedAt;
};

struct AutopilotRunGCStatus {
  std::string Status;
  std::optional<SysTime> CompletedAt;
};

struct TaskGCStatus {
  std::string Status;
  std::optional<SysTime> CompletedAt;
};

// One agent's lane in a channel thread.
struct ChannelLaneGCStatus {
  bool Live = false;
  std::optional<SysTime> LastActivity;
};

struct CodeWikiSnapshotMeta {
  std::string WikiProjectID;
  std::string SyncedAt;
};

struct CodeWikiPage {
  std::string Path;  // the page's path in the wiki
  std::string Title;
  std::string Content;
};

struct CodeWikiSnapshot {
  std::string SyncedAt;
  std::vector<CodeWikiPage> Pages;
};

struct CuratorDraftTask {
  std::string ID;
  std::string DraftKind;
  std::string Status;
  RawJSON Config;      // a CuratorDraftConfig
  RawJSON DraftInput;
};

struct CuratorDraftConfig {
  std::string BaseURL;
  std::string Model;
  std::string EmbeddingModel;
  std::int64_t EmbeddingDimensions = 0;
  std::string Provider;
};

Error FromJSON(const Json& j, IssueGCStatus& out);
Error FromJSON(const Json& j, IssueGCCheckResult& out);
Error FromJSON(const Json& j, issueGCBatchResponse& out);
Error FromJSON(const Json& j, ChatSessionGCStatus& out);
Error FromJSON(const Json& j, AutopilotRunGCStatus& out);
Error FromJSON(const Json& j, TaskGCStatus& out);
Error FromJSON(const Json& j, ChannelLaneGCStatus& out);
Error FromJSON(const Json& j, CodeWikiSnapshotMeta& out);
Error FromJSON(const Json& j, CodeWikiPage& out);
Error FromJSON(const Json& j, CodeWikiSnapshot& out);
Error FromJSON(const Json& j, CuratorDraftTask& out);
Error FromJSON(const Json& j, CuratorDraftConfig& out);

}  // namespace tavix::daemon
