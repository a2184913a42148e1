// The daemon's REST client for the server's daemon API. Every HTTP call the daemon
// makes goes through one Client: claims, the reports that carry a task from start to
// completion, heartbeats, runtime registration, the workspace-sync listings, the
// garbage-collection checks, code-wiki snapshots, curator drafts, job results and
// token renewal.
//
//   auto client = NewClient(cfg.ServerBaseURL);
//   client->SetVersion(cfg.CLIVersion);
//   client->SetToken(token);
//   Result<std::vector<TaskPtr>> tasks = client->ClaimTasks(ctx, daemonID, runtimeIDs, 2);
//
// An answer of status 400 or above is a requestError (daemon/request_error.h); no
// answer at all is the HTTP stack's TransportError; an answer that does not decode
// is an error naming the method and path. Every identifier put into a path is one
// escaped path segment (daemon/api_path.h).
//
// Threads: one Client serves every loop of the daemon at once. Version, token and
// clock are set before the loops start and only read afterwards. `clientMu_` guards
// the main HTTP client handle (replaced by CloseIdleConnections); `workspaceMu_` is
// held for a whole workspace listing and guards the ETag, the cache and the legacy
// workspace switch; `issueGCBatchMu_` is held for a whole batch issue check and
// guards the legacy batch switch.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "daemon/serverlink/gc_records.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/registration.h"
#include "daemon/serverlink/retry.h"
#include "daemon/serverlink/server_answers.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_reports.h"
#include "net/http_client.h"
#include "net/http_headers.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

// The main client's limit on one whole exchange.
inline constexpr Duration kClientRequestTimeout = std::chrono::seconds(30);
// The batch claim's own limit, below the caller's context.
inline constexpr Duration kBatchClaimTimeout = std::chrono::seconds(5);
// The most a claim answer may hold: what the claim's deadline can carry on an ordinary
// link. A longer answer is not read at all.
inline constexpr std::size_t kClaimAnswerLimit = std::size_t{8} << 20;
// Whether a failed claim's answer was lost after the server may have handed out tasks
// by it: past its deadline, over kClaimAnswerLimit, broken off or undecodable. Not for
// a refusal by status, a connection never made, or the end of `parent` (the caller's
// context). A socket claim whose answer never came (errWSRPCUncertain) is one too.
// Tasks handed out by a lost answer stay claimed by this daemon until the runtime's
// orphan recovery gives them back.
bool ClaimAnswerLost(const Context& parent, const Error& err);

// The most of a share control-plane answer that is read.
inline constexpr std::size_t kShareAnswerLimit = std::size_t{4} << 20;

// What the daemon announces in "X-Client-Capabilities", in order.
const std::vector<std::string>& daemonCapabilityList();
// The list joined by "," without blanks.
std::string daemonClientCapabilities();

// Reads an answer's JSON into the caller's record; empty: the answer is discarded.
using AnswerDecoder = std::function<Error(const Json&)>;

// Reads an answer's JSON with the answer's text beside it, for records whose raw
// members keep the server's bytes.
using RawAnswerDecoder = std::function<Error(const Json&, std::string_view text)>;

// A decoder for any record with FromJSON.
template <class T>
AnswerDecoder AnswerInto(T& out) {
  return [&out](const Json& j) { return FromJSON(j, out); };
}

class Client {
 public:
  // `baseURL` is the normalised server URL without a trailing slash.
  explicit Client(std::string baseURL);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetVersion(std::string version) { version_ = std::move(version); }
  void SetToken(std::string token) { token_ = std::move(token); }
  const std::string& Token() const { return token_; }
  const std::string& BaseURL() const { return baseURL_; }
  // The clock of the retry waits; the system clock unless a test sets another.
  void SetClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
  Clock& clock() const { return *clock_; }
  // Every request the server answers with a success ends the waits of this record
  // (server_answers.h); the retries of the task reports wait on it.
  ServerAnswers& answers() const { return *answers_; }

  // Drops the main client's pooled connections, so the next request dials afresh.
  void CloseIdleConnections();

  // "X-Client-Platform", "X-Client-Version" and "X-Client-OS" when non-empty, and
  // always "X-Client-Capabilities"; each replaces an earlier value.
  void setIdentityHeaders(net::HttpHeaders& headers) const;

  // Request helpers. `path` follows the base URL; `body` null sends no body. A
  // status below 400 is decoded with `out` (one JSON value; an empty or malformed
  // body is an error) or discarded when `out` is empty. An answer longer than
  // `bodyLimit` is an error, whatever its status.
  Error postJSONVia(const Context& ctx, const net::HttpClient& http, std::string_view path,
                    const OrderedJson* body, const AnswerDecoder& out,
                    std::size_t bodyLimit = net::kDefaultBodyLimit) const;
  Error postJSON(const Context& ctx, std::string_view path, const OrderedJson* body,
                 const AnswerDecoder& out, std::size_t bodyLimit = net::kDefaultBodyLimit) const;
  Error getJSON(const Context& ctx, std::string_view path, const AnswerDecoder& out) const;
  // postJSONVia with a decoder that reads the answer's text too.
  Error postJSONRawVia(const Context& ctx, const net::HttpClient& http, std::string_view path,
                       const OrderedJson* body, const RawAnswerDecoder& out,
                       std::size_t bodyLimit = net::kDefaultBodyLimit) const;
  // postJSONVia repeated on transient errors with the schedule's waits.
  Error postJSONViaWithRetry(const Context& ctx, const net::HttpClient& http, std::string_view path,
                             const OrderedJson* body, const AnswerDecoder& out,
                             const RetrySchedule& schedule) const;
  Error postJSONWithRetry(const Context& ctx, std::string_view path, const OrderedJson* body,
                          const AnswerDecoder& out, const RetrySchedule& schedule) const;

  // Claims. The batch claim runs under kBatchClaimTimeout; the per-runtime claim
  // gives a null task when the server has none.
  Result<std::vector<TaskPtr>> ClaimTasks(const Context& ctx, std::string_view daemonID,
                                          const std::vector<std::string>& runtimeIDs, int maxTasks) const;
  Result<TaskPtr> ClaimTask(const Context& ctx, std::string_view runtimeID) const;
  // One ClaimTask per runtime, in order, until `maxTasks` are held; an error after
  // some task was claimed ends the walk without error.
  Result<std::vector<TaskPtr>> claimTasksLegacy(const Context& ctx, const std::vector<std::string>& runtimeIDs,
                                                int maxTasks) const;

  // The task lifecycle.
  Error ExtendTaskPrepareLease(const Context& ctx, std::string_view runtimeID, std::string_view taskID) const;
  // Exactly one bundle for the one reference; transient failures are retried after
  // 0.5 and 2 s.
  Result<SkillData> ResolveSkillBundle(const Context& ctx, std::string_view runtimeID, std::string_view taskID,
                                       const SkillRefData& skill) const;
  Error StartTask(const Context& ctx, std::string_view taskID) const;
  // Fails back a claimed task whose id this daemon cannot use (see CheckUsableTaskID).
  // "." and ".." go as percent-encoded dots, so the report still names that one task
  // and no other route; an empty id cannot be reported at all.
  Error FailUnusableTask(const Context& ctx, std::string_view taskID, std::string_view errorMessage) const;
  Error MarkTaskWaitingLocalDirectory(const Context& ctx, std::string_view taskID, std::string_view reason) const;
  Error ReportProgress(const Context& ctx, std::string_view taskID, std::string_view summary, int step,
                       int total) const;
  Error ReportActivity(const Context& ctx, std::string_view taskID, const TaskActivity& activity) const;
  // The server's verdict on a code-atlas artifact; transient failures are retried after
  // 4, 8, 16, 32 and 64 s.
  Result<protocol::OutputValidation> ValidateTaskOutput(const Context& ctx, std::string_view taskID,
                                                        std::string_view output) const;
  Error ReportTaskMessages(const Context& ctx, std::string_view taskID,
                           const std::vector<TaskMessageData>& messages) const;
  // An empty list sends nothing.
  Error ReportTaskUsage(const Context& ctx, std::string_view taskID,
                        const std::vector<TaskUsageEntry>& usage) const;
  // Nothing is sent when all three are empty.
  Error PinTaskSessionWithContinuity(const Context& ctx, std::string_view taskID, std::string_view sessionID,
                                     std::string_view workDir, std::string_view continuityState) const;
  Error PinTaskSession(const Context& ctx, std::string_view taskID, std::string_view sessionID,
                       std::string_view workDir) const;
  // Posts one report of a task's end to its route, retrying transient errors with the
  // schedule's waits, each cut short by a success elsewhere (answers()).
  Error SendTaskReport(const Context& ctx, std::string_view taskID, const TaskReport& report,
                       const RetrySchedule& schedule) const;
  // The terminal reports retry transient errors after 4, 8, 16, 32 and 64 s.
  Error CompleteTaskWithContinuity(const Context& ctx, std::string_view taskID, std::string_view output,
                                   std::string_view branchName, std::string_view sessionID,
                                   std::string_view workDir, std::string_view continuityState) const;
  Error CompleteTask(const Context& ctx, std::string_view taskID, std::string_view output,
                     std::string_view branchName, std::string_view sessionID, std::string_view workDir) const;
  Error FailTaskWithContinuity(const Context& ctx, std::string_view taskID, std::string_view errorMessage,
                               std::string_view sessionID, std::string_view workDir,
                               std::string_view failureReason, std::string_view continuityState) const;
  Error FailTask(const Context& ctx, std::string_view taskID, std::string_view errorMessage,
                 std::string_view sessionID, std::string_view workDir, std::string_view failureReason) const;
  Error CancelTask(const Context& ctx, std::string_view taskID, std::string_view sessionID,
                   std::string_view workDir) const;
  Error AckTaskCancelled(const Context& ctx, std::string_view taskID) const;
  Result<std::string> GetTaskStatus(const Context& ctx, std::string_view taskID) const;
  // The new interaction's id.
  Result<std::string> ReportInteraction(const Context& ctx, std::string_view taskID,
                                        const OrderedJson& request) const;
  Result<Json> GetInteraction(const Context& ctx, std::string_view taskID, std::string_view interactionID) const;
  Error ReportStartupObservations(const Context& ctx, std::string_view taskID,
                                  const StartupObservationsPayload& payload) const;
  Error ReportChatRetryProgress(const Context& ctx, std::string_view workspaceID, std::string_view chatSessionID,
                                std::string_view taskID, int retryAttempt, int maxRetries, int waitSeconds) const;
  Error RecoverOrphans(const Context& ctx, std::string_view runtimeID) const;

  // ---- Goal executions and live input of a running task ----
  Result<IssueGoalExecution> GetTaskGoal(const Context& ctx, std::string_view taskID) const;
  // The goal execution as the server recorded it after the checkpoint.
  Result<IssueGoalExecution> CheckpointTaskGoal(const Context& ctx, std::string_view taskID,
                                                const protocol::IssueGoalCheckpoint& checkpoint) const;
  // Success authorises the launch of the goal's agent.
  Error AuthorizeGoalLaunch(const Context& ctx, std::string_view taskID, std::int64_t generation) const;
  // All three keys are always sent; the reply is not read.
  Error ReportGoalStopped(const Context& ctx, std::string_view taskID, std::int64_t generation,
                          std::string_view message, bool neverStarted) const;
  Error FailTaskGoal(const Context& ctx, std::string_view taskID, std::int64_t generation,
                     std::string_view message) const;
  struct TaskInputPollResult {
    std::optional<protocol::TaskInput> Input;  // none when nothing is queued
    bool Closed = false;
  };
  Result<TaskInputPollResult> PollTaskInput(const Context& ctx, std::string_view taskID,
                                            const protocol::TaskInputPoll& poll) const;
  Result<protocol::TaskInputReceipt> AckTaskInput(const Context& ctx, std::string_view taskID,
                                                  const protocol::TaskInputReceipt& receipt) const;

  // Runtimes, heartbeats, workspaces and tokens.
  Result<RegisterResponse> Register(const Context& ctx, const OrderedJson& request) const;
  Error Deregister(const Context& ctx, const std::vector<std::string>& runtimeIDs) const;
  Result<DaemonHeartbeatAckPayload> SendHeartbeat(const Context& ctx, std::string_view runtimeID) const;
  // A conditional GET with the last ETag; a 304 gives the cached list. A 404 switches
  // to the older workspace route for the rest of the client's life.
  Result<std::vector<WorkspaceInfo>> ListWorkspaces(const Context& ctx);
  Result<std::vector<WorkspaceInfo>> listLegacyWorkspaces(const Context& ctx) const;
  bool usesLegacyWorkspaceEndpoint() const;
  Result<WorkspaceReposResponse> GetWorkspaceRepos(const Context& ctx, std::string_view workspaceID) const;
  Result<RuntimeProfilesResponse> GetRuntimeProfiles(const Context& ctx, std::string_view workspaceID) const;
  Result<IssueSummary> GetIssue(const Context& ctx, std::string_view issueID) const;
  // The client keeps its token; the caller decides what to do with the answer.
  Result<RenewTokenResponse> RenewToken(const Context& ctx) const;

  // Results of the jobs handed out with heartbeat acknowledgements: one attempt
  // each, `result` as the body; reportRuntimeResultWithRetry repeats them.
  Error ReportUpdateResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                           const OrderedJson& result) const;
  Error ReportModelListResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                              const OrderedJson& result) const;
  Error ReportLocalSkillListResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                   const OrderedJson& result) const;
  Error ReportLocalSkillImportResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                     const OrderedJson& result) const;
  Error ReportExternalAgentDiscoveryResult(const Context& ctx, std::string_view runtimeID,
                                           std::string_view requestID, const OrderedJson& result) const;
  Error ReportDependencyInstallResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                      const OrderedJson& result) const;
  Error ReportDingtalkDocsResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                                 const OrderedJson& result) const;
  Error ReportFeishuDocsResult(const Context& ctx, std::string_view runtimeID, std::string_view requestID,
                               const OrderedJson& result) const;

  // Garbage-collection checks. The batch check maps each returned id to its result;
  // a server without the batch route is asked issue by issue from then on.
  Result<std::map<std::string, IssueGCCheckResult>> GetIssueGCChecks(const Context& ctx,
                                                                     std::string_view workspaceID,
                                                                     const std::vector<std::string>& issueIDs);
  Result<IssueGCStatus> GetIssueGCCheck(const Context& ctx, std::string_view issueID) const;
  Result<ChatSessionGCStatus> GetChatSessionGCCheck(const Context& ctx, std::string_view sessionID) const;
  Result<AutopilotRunGCStatus> GetAutopilotRunGCCheck(const Context& ctx, std::string_view runID) const;
  Result<TaskGCStatus> GetTaskGCCheck(const Context& ctx, std::string_view taskID) const;
  // `threadID` is left out of the query when empty.
  Result<ChannelLaneGCStatus> GetChannelLaneGCCheck(const Context& ctx, std::string_view workspaceID,
                                                    std::string_view channelID, std::string_view agentID,
                                                    std::string_view threadID, SysTime since) const;

  // Code wiki and knowledge-curator drafts.
  Result<std::vector<CodeWikiSnapshotMeta>> ListCodeWikiSnapshots(const Context& ctx,
                                                                  std::string_view workspaceID) const;
  Result<CodeWikiSnapshot> GetCodeWikiSnapshot(const Context& ctx, std::string_view workspaceID,
                                               std::string_view wikiProjectID) const;
  // None when the server has no draft to hand out.
  Result<std::optional<CuratorDraftTask>> ClaimCuratorDraft(const Context& ctx, std::string_view runtimeID) const;
  Error CompleteCuratorDraft(const Context& ctx, std::string_view runtimeID, std::string_view taskID,
                             const OrderedJson& draft) const;
  Error FailCuratorDraft(const Context& ctx, std::string_view runtimeID, std::string_view taskID,
                         std::string_view errorMessage) const;

  // ---- Runtime sharing's control plane ----
  // One request below "/api/daemon/share/" for a workspace: `body` null sends none,
  // `out` null leaves the answer unread. Headers: X-Workspace-ID, Content-Type
  // "application/json" (only with a body), the token and the identity headers.
  // A status below 300 is success, and its answer (at most kShareAnswerLimit bytes)
  // is decoded into `out` (an empty or cut-off answer is a decode error); any other
  // status fails with "sharing control plane returned status <code>". An empty
  // workspace id fails with "missing share workspace" before anything is sent.
  Error ShareRequest(const Context& ctx, std::string_view workspaceID, std::string_view method,
                     std::string_view path, const OrderedJson* body, Json* out) const;

 private:
  net::HttpClient mainClient() const;
  // A request to baseURL + path with the token and identity headers.
  net::HttpRequest newRequest(std::string method, std::string_view path) const;
  // Turns an answer into the call's result: a requestError from status 400, else
  // the decoded answer.
  Error finish(std::string_view method, std::string_view path, const net::HttpResponse& resp,
               const AnswerDecoder& out) const;
  Error finishRaw(std::string_view method, std::string_view path, const net::HttpResponse& resp,
                  const RawAnswerDecoder& out) const;
  // A job result: POST /api/daemon/runtimes/{runtime}/<route>/{request}/result.
  Error reportJobResult(const Context& ctx, std::string_view runtimeID, std::string_view route,
                        std::string_view requestID, const OrderedJson& result) const;
  std::map<std::string, IssueGCCheckResult> getLegacyIssueGCChecks(const Context& ctx,
                                                                    const std::vector<std::string>& issueIDs) const;

  const std::string baseURL_;
  std::string token_;
  mutable std::mutex clientMu_;
  net::HttpClient client_;
  const net::HttpClient bundleClient_;
  const std::string platform_ = "daemon";
  std::string version_;
  const std::string os_ = "macos";
  std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ServerAnswers> answers_ = std::make_shared<ServerAnswers>();

  mutable std::mutex workspaceMu_;
  std::string workspaceETag_;
  std::vector<WorkspaceInfo> workspaceCache_;
  bool workspaceCacheValid_ = false;
  bool legacyWorkspaceEndpointEnabled_ = false;

  std::mutex issueGCBatchMu_;
  bool legacyIssueGCBatchEnabled_ = false;
};

std::shared_ptr<Client> NewClient(std::string baseURL);

}  // namespace tavix::daemon
