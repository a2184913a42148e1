// Registration, heartbeats, the workspace-sync listings, token renewal, job results,
// garbage-collection checks, code-wiki snapshots and curator drafts.
#include <fmt/format.h>

#include "daemon/serverlink/api_path.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/client_internal.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/serverlink/wire_json.h"
#include "net/url.h"

namespace tavix::daemon {
namespace {

using client_detail::emptyBody;

// A GET of one record at a path with one id.
template <class T>
Result<T> getRecord(const Client& client, const Context& ctx, std::string_view prefix, std::string_view id,
                    std::string_view suffix) {
  // Only the id is escaped. Prefix and suffix are literals that may hold slashes or, for the
  // channel check, a whole query string, so anything variable inside a suffix must be escaped by
  // the caller. An id that cannot form a path ends the call before anything is sent.
  Result<std::string> path = APIPath(prefix).ID(id).Lit(suffix).Build();
  if (!path) return Fail(path.error());
  T out;
  // The decoder writes into the local record by reference. A failed call returns only the error,
  // so a half-filled record never reaches the caller.
  if (Error err = client.getJSON(ctx, *path, AnswerInto(out))) return Fail(err);
  return out;
}

// For workspace routes that need their own body or decoder; plain one-record reads go through
// getRecord.
Result<std::string> workspacePath(std::string_view workspaceID, std::string_view route) {
  return APIPath("/api/daemon/workspaces/").ID(workspaceID).Lit(route).Build();
}

// Both ids are escaped separately, so runtime r1, draft task t1 and "/fail" give
// /api/daemon/runtimes/r1/curator-drafts/t1/fail.
Result<std::string> curatorPath(std::string_view runtimeID, std::string_view taskID, std::string_view route) {
  return APIPath("/api/daemon/runtimes/").ID(runtimeID).Lit("/curator-drafts/").ID(taskID).Lit(route).Build();
}

}  // namespace

// The caller composes the whole request and it is sent unchanged, in one attempt. Repeating a
// failed registration is left to the caller.
Result<RegisterResponse> Client::Register(const Context& ctx, const OrderedJson& request) const {
  RegisterResponse out;
  if (Error err = postJSON(ctx, "/api/daemon/register", &request, AnswerInto(out))) return Fail(err);
  return out;
}

Error Client::Deregister(const Context& ctx, const std::vector<std::string>& runtimeIDs) const {
  OrderedJson body = OrderedJson::object();
  // An empty list is still sent, as {"runtime_ids":[]}; there is no shortcut that skips the
  // request.
  body["runtime_ids"] = runtimeIDs;
  return postJSON(ctx, "/api/daemon/deregister", &body, {});
}

// The acknowledgement can hand out jobs whose outcomes go back through the job result calls below,
// so the caller has to act on the returned payload and not just on success.
Result<DaemonHeartbeatAckPayload> Client::SendHeartbeat(const Context& ctx, std::string_view runtimeID) const {
  const OrderedJson body = NewHeartbeatRequest(std::string(runtimeID));
  DaemonHeartbeatAckPayload ack;
  if (Error err = postJSON(ctx, "/api/daemon/heartbeat", &body, AnswerInto(ack))) return Fail(err);
  return ack;
}

Result<WorkspaceReposResponse> Client::GetWorkspaceRepos(const Context& ctx, std::string_view workspaceID) const {
  return getRecord<WorkspaceReposResponse>(*this, ctx, "/api/daemon/workspaces/", workspaceID, "/repos");
}

Result<RuntimeProfilesResponse> Client::GetRuntimeProfiles(const Context& ctx, std::string_view workspaceID) const {
  return getRecord<RuntimeProfilesResponse>(*this, ctx, "/api/daemon/workspaces/", workspaceID,
                                            "/runtime-profiles");
}

Result<IssueSummary> Client::GetIssue(const Context& ctx, std::string_view issueID) const {
  // The one record read here outside /api/daemon. The empty suffix makes the id the last part of
  // the path.
  return getRecord<IssueSummary>(*this, ctx, "/api/issues/", issueID, "");
}

Result<RenewTokenResponse> Client::RenewToken(const Context& ctx) const {
  RenewTokenResponse out;
  // An empty object is sent, not a null pointer, which would mean a request without a body. The
  // request is made with the current token, and the answer leaves that token in place.
  if (Error err = postJSON(ctx, "/api/tokens/current/renew", &emptyBody(), AnswerInto(out))) return Fail(err);
  return out;
}

// Shared by all job results, which differ only in their route. The result goes out as the body
// itself, without a wrapping key, and the server's answer is discarded, so success means no more
// than a status below 400.
Error Client::reportJobResult(const Context& ctx, std::string_view runtimeID, std::string_view route,
                              std::string_view requestID, const OrderedJson& result) const {
  Result<std::string> path =
      APIPath("/api/daemon/runtimes/").ID(runtimeID).Lit("/").Lit(route).Lit("/").ID(requestID).Lit("/result").Build();
  if (!path) return path.error();
  return postJSON(ctx, *path, &result, {});
}

Error Client::ReportUpdateResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                 const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "update", requestID, result);
}

Error Client::ReportModelListResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                    const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "models", requestID, result);
}

Error Client::ReportLocalSkillListResult(const Context& ctx, std::string_view runtimeID,
                                         std::string_view requestID, const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "local-skills", requestID, result);
}

Error Client::ReportLocalSkillImportResult(const Context& ctx, std::string_view runtimeID,
                                           std::string_view requestID, const OrderedJson& result) const {
  // Shares its first segment with the listing route, so the two differ only by "/import" before
  // the request id.
  return reportJobResult(ctx, runtimeID, "local-skills/import", requestID, result);
}

Error Client::ReportExternalAgentDiscoveryResult(const Context& ctx, std::string_view runtimeID,
                                                 std::string_view requestID, const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "external-agents/discovery", requestID, result);
}

Error Client::ReportDependencyInstallResult(const Context& ctx, std::string_view runtimeID,
                                            std::string_view requestID, const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "dependencies", requestID, result);
}

Error Client::ReportDingtalkDocsResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                       const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "dingtalk-docs", requestID, result);
}

Error Client::ReportFeishuDocsResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                     const OrderedJson& result) const {
  return reportJobResult(ctx, runtimeID, "feishu-docs", requestID, result);
}

// Asks for all issues in one request and falls back to single requests once the server proves not
// to know the batch route. The two ways report differently: a batch answer yields entries only for
// the ids the server returned, so a missing id is possible, while the fallback yields an entry for
// every id asked. A caller must treat an absent id as unknown, not as a deleted issue.
Result<std::map<std::string, IssueGCCheckResult>> Client::GetIssueGCChecks(const Context& ctx,
                                                                           std::string_view workspaceID,
                                                                           const std::vector<std::string>& issueIDs) {
  // Held across the network calls too, so concurrent checks run one after another and a second
  // caller sees the switch already set instead of probing the batch route again. The mutex is not
  // recursive: nothing called from here may take it.
  std::lock_guard lock(issueGCBatchMu_);
  // From here on the workspace id plays no part, since the single checks go by issue id alone.
  if (legacyIssueGCBatchEnabled_) return getLegacyIssueGCChecks(ctx, issueIDs);
  Result<std::string> path = workspacePath(workspaceID, "/issues/gc-check");
  if (!path) return Fail(path.error());
  OrderedJson body = OrderedJson::object();
  body["issue_ids"] = issueIDs;
  issueGCBatchResponse answer;
  if (Error err = postJSON(ctx, *path, &body, AnswerInto(answer))) {
    // Only an error that marks the route as unsupported flips the switch. Any other failure, such
    // as a timeout, is returned as it is, so a passing fault does not push the client onto the
    // slower way for good.
    if (!isIssueGCBatchUnsupported(err)) return Fail(err);
    legacyIssueGCBatchEnabled_ = true;
    // The same ids are asked again at once, so the call that discovers the missing route still
    // gives its caller results.
    return getLegacyIssueGCChecks(ctx, issueIDs);
  }
  std::map<std::string, IssueGCCheckResult> results;
  for (IssueGCCheckResult& r : answer.Issues) {
    // The id is copied out so that the map key does not depend on the record being moved. If the
    // server lists an id twice, the later record replaces the earlier one.
    std::string id = r.ID;
    results[id] = std::move(r);
  }
  return results;
}

// Makes one request per id, in order, and never fails as a whole: each failure is stored in its
// own entry and the walk goes on. With ids a, b and c where b times out, a and c keep their
// answers and b carries the error. Even a cancelled context shows up only as errors in the
// entries, so callers have to check Err before they rely on Found.
std::map<std::string, IssueGCCheckResult> Client::getLegacyIssueGCChecks(
    const Context& ctx, const std::vector<std::string>& issueIDs) const {
  std::map<std::string, IssueGCCheckResult> results;
  for (const std::string& id : issueIDs) {
    IssueGCCheckResult entry;
    entry.ID = id;
    Result<IssueGCStatus> status = GetIssueGCCheck(ctx, id);
    if (status) {
      entry.Found = true;
      entry.Status = status->Status;
      // Status and time are copied only on success; an entry with an error or a not-found keeps
      // their defaults.
      entry.UpdatedAt = status->UpdatedAt;
    } else if (!isAPINotFound(status.error())) {
      // Only the API's own not-found says the issue is gone.
      entry.Err = status.error();
    }
    // Runs for every outcome, so no id asked for is missing from the map. A repeated id is
    // requested again and its last answer stays.
    results[id] = std::move(entry);
  }
  return results;
}

Result<IssueGCStatus> Client::GetIssueGCCheck(const Context& ctx, std::string_view issueID) const {
  return getRecord<IssueGCStatus>(*this, ctx, "/api/daemon/issues/", issueID, "/gc-check");
}

Result<ChatSessionGCStatus> Client::GetChatSessionGCCheck(const Context& ctx, std::string_view sessionID) const {
  return getRecord<ChatSessionGCStatus>(*this, ctx, "/api/daemon/chat-sessions/", sessionID, "/gc-check");
}

Result<AutopilotRunGCStatus> Client::GetAutopilotRunGCCheck(const Context& ctx, std::string_view runID) const {
  return getRecord<AutopilotRunGCStatus>(*this, ctx, "/api/daemon/autopilot-runs/", runID, "/gc-check");
}

Result<TaskGCStatus> Client::GetTaskGCCheck(const Context& ctx, std::string_view taskID) const {
  return getRecord<TaskGCStatus>(*this, ctx, "/api/daemon/tasks/", taskID, "/gc-check");
}

// The channel id goes into the path, and the remaining values narrow the check through the query.
// That query is passed on as part of the suffix, which is why it is built and escaped here.
Result<ChannelLaneGCStatus> Client::GetChannelLaneGCCheck(const Context& ctx, std::string_view workspaceID,
                                                          std::string_view channelID, std::string_view agentID,
                                                          std::string_view threadID, SysTime since) const {
  // Keys in alphabetical order, as a form encoder writes them.
  std::string query = "agent_id=" + net::QueryEscape(agentID) + "&since=" + net::QueryEscape(FormatRFC3339Nano(since));
  // Placed between since and workspace_id to keep the key order. For agent a1, thread t1 and
  // workspace w1 the keys run agent_id, since, thread_id, workspace_id; without a thread the third
  // is simply absent.
  if (!threadID.empty()) query += "&thread_id=" + net::QueryEscape(threadID);
  query += "&workspace_id=" + net::QueryEscape(workspaceID);
  return getRecord<ChannelLaneGCStatus>(*this, ctx, "/api/daemon/channels/", channelID, "/gc-check?" + query);
}

Result<std::vector<CodeWikiSnapshotMeta>> Client::ListCodeWikiSnapshots(const Context& ctx,
                                                                        std::string_view workspaceID) const {
  Result<std::string> path = workspacePath(workspaceID, "/code-wiki-snapshots");
  if (!path) return Fail(path.error());
  std::vector<CodeWikiSnapshotMeta> list;
  Error err = getJSON(ctx, *path, [&list](const Json& j) -> Error {
    // An answer that is not an object must fail here; passing it on could make it look like a
    // workspace without snapshots.
    if (Error e = client_detail::expectType(j, Json::value_t::object, "snapshot listing")) return e;
    return wire::ReadRecordList(j, "snapshots", list);
  });
  if (err) return Fail(err);
  return list;
}

Result<CodeWikiSnapshot> Client::GetCodeWikiSnapshot(const Context& ctx, std::string_view workspaceID,
                                                     std::string_view wikiProjectID) const {
  Result<std::string> path =
      APIPath("/api/daemon/workspaces/").ID(workspaceID).Lit("/code-wiki-snapshots/").ID(wikiProjectID).Build();
  if (!path) return Fail(path.error());
  CodeWikiSnapshot snapshot;
  if (Error err = getJSON(ctx, *path, AnswerInto(snapshot))) return Fail(err);
  return snapshot;
}

// There are three outcomes to tell apart: an error, a success holding a draft, and a success
// holding nothing. Testing only the outer Result is not enough before using the draft.
Result<std::optional<CuratorDraftTask>> Client::ClaimCuratorDraft(const Context& ctx,
                                                                  std::string_view runtimeID) const {
  Result<std::string> path = APIPath("/api/daemon/runtimes/").ID(runtimeID).Lit("/curator-drafts/claim").Build();
  if (!path) return Fail(path.error());
  std::optional<CuratorDraftTask> draft;
  Error err = postJSON(ctx, *path, &emptyBody(),
                       [&draft](const Json& j) { return client_detail::decodeClaimed(j, draft); });
  if (err) return Fail(err);
  return draft;
}

Error Client::CompleteCuratorDraft(const Context& ctx, std::string_view runtimeID, std::string_view taskID,
                                   const OrderedJson& draft) const {
  Result<std::string> path = curatorPath(runtimeID, taskID, "/complete");
  if (!path) return path.error();
  // Unlike job results, the draft is nested under a key of its own, so the caller passes the bare
  // draft.
  const OrderedJson body = {{"draft", draft}};
  return postJSON(ctx, *path, &body, {});
}

// Closes a claimed draft with a message in place of a result. It is sent once, and an empty
// message still goes out as an empty string.
Error Client::FailCuratorDraft(const Context& ctx, std::string_view runtimeID, std::string_view taskID,
                               std::string_view errorMessage) const {
  Result<std::string> path = curatorPath(runtimeID, taskID, "/fail");
  if (!path) return path.error();
  const OrderedJson body = {{"error", errorMessage}};
  return postJSON(ctx, *path, &body, {});
}

}  // namespace tavix::daemon
