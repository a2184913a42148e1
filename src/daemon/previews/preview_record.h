// The record of one preview as it is stored in its state file and answered by the
// routes, the start request and the answers of the preview manager. Plain values:
// no state, no threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavix::daemon {

struct Preview {
  std::string id;
  std::string key;
  std::string scope;
  std::string workspaceID;
  std::string issueID;
  std::string runtimeOwnerUserID;
  std::string ownerAgentID;
  std::string daemonID;
  std::string visibility = "private";
  std::string cwd;
  std::vector<std::string> command;
  std::int64_t pid = 0;
  std::int64_t port = 0;
  std::string url;
  std::string healthURL;
  std::string logPath;
  std::string status;
  // Unset is written as the zero time "0001-01-01T00:00:00Z".
  std::optional<SysTime> startedAt;
  std::optional<SysTime> lastHealthAt;
  std::optional<SysTime> lastAccessedAt;
  std::string exitError;
  // Who the pid belongs to: the process's start time (clock ticks since boot), the
  // machine's boot and the run of the daemon that started it. A pid is signalled only
  // when all three still match; a record of another boot or daemon run reads as
  // stopped, since its number may by now belong to anything.
  std::uint64_t processStartTicks = 0;
  std::string bootID;
  std::string daemonRunID;
  // The environment entry ("NAME=value") every process of the preview inherits: the
  // mark by which the descendants that left its process group are found and ended.
  std::string processMark;
};

// The stored and answered JSON form, keys in their fixed order.
OrderedJson previewToJSON(const Preview& p);
// The record of a state file; unknown keys are ignored.
Result<Preview> previewFromJSON(const Json& v);
// A copy with the process identity keys left out: what the routes answer.
OrderedJson previewAnswerJSON(const Preview& p);

struct PreviewStartRequest {
  std::string scope;
  std::string workspaceID;
  std::string issueID;
  std::string runtimeOwnerUserID;
  std::string ownerAgentID;
  std::string cwd;
  std::vector<std::string> command;
  std::int64_t port = 0;
  std::string url;
  std::string healthURL;
  bool restart = false;

  // "workspace_id is required", "cwd is required", "command is required".
  Error validate() const;
};
Result<PreviewStartRequest> previewStartRequestFromJSON(const Json& v);

// The first 24 hex digits of the SHA-256 of the identity fields (workspace, issue,
// runtime owner, absolute cwd and the command), joined with 0x1F, the command's
// elements with NUL.
std::string previewKey(const PreviewStartRequest& req);

struct PreviewStartResponse {
  std::string status;  // "started", "restarted" or "reused"
  Preview preview;
};
OrderedJson previewStartResponseJSON(const PreviewStartResponse& r);

struct PreviewLogsResponse {
  std::string id;
  std::string logPath;
  std::string logs;
};
OrderedJson previewLogsResponseJSON(const PreviewLogsResponse& r);

// "running" and "starting": a preview in either is reused by a matching start.
bool isReusablePreviewStatus(std::string_view status);

}  // namespace tavix::daemon
