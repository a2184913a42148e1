// The calls that carry one claimed task from preparation to its outcome.
#include <fmt/format.h>

#include "base/json_raw.h"
#include "daemon/serverlink/api_path.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/client_internal.h"
#include "daemon/serverlink/retry.h"
#include "daemon/serverlink/wire_json.h"
#include "net/url.h"

namespace tavix::daemon {
namespace {

using client_detail::emptyBody;

// The route follows the escaped id as a literal, so it must bring its own leading slash: id "t1"
// with "/start" gives "/api/daemon/tasks/t1/start". The path is a Result because building it can
// fail, and callers return that error before any request goes out.
Result<std::string> taskPath(std::string_view taskID, std::string_view route) {
  return APIPath("/api/daemon/tasks/").ID(taskID).Lit(route).Build();
}

// The same for routes that sit under a runtime. The runtime id comes first and the task id second;
// both are string views, so the compiler won't notice them swapped.
Result<std::string> runtimeTaskPath(std::string_view runtimeID, std::string_view taskID, std::string_view route) {
  return APIPath("/api/daemon/runtimes/").ID(runtimeID).Lit("/tasks/").ID(taskID).Lit(route).Build();
}

// An empty value leaves its key out of the body altogether, so the server sees an absent field and
// not an empty string.
void putIfSet(OrderedJson& j, const char* key, std::string_view value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

// No decoder is passed, so only the success or failure of the post comes back, and the caller
// learns nothing else from the answer.
Error Client::ExtendTaskPrepareLease(const Context& ctx, std::string_view runtimeID, std::string_view taskID) const {
  Result<std::string> path = runtimeTaskPath(runtimeID, taskID, "/prepare-lease");
  if (!path) return path.error();
  return postJSON(ctx, *path, &emptyBody(), {});
}

// Asks for a single skill through a route that takes and returns lists. It uses bundleClient_ and
// its own retry schedule, apart from the client and schedule of the task reports.
Result<SkillData> Client::ResolveSkillBundle(const Context& ctx, std::string_view runtimeID,
                                             std::string_view taskID, const SkillRefData& skill) const {
  Result<std::string> path = runtimeTaskPath(runtimeID, taskID, "/skill-bundles/resolve");
  if (!path) return Fail(path.error());
  // The explicit array keeps "skills" a list even with one element, the counterpart of the check
  // for exactly one bundle below.
  const OrderedJson body = {{"skills", OrderedJson::array({OrderedJson(skill)})}};
  std::vector<SkillData> bundles;
  Error err = postJSONViaWithRetry(
      ctx, bundleClient_, *path, &body,
      [&bundles](const Json& j) -> Error {
        if (Error e = wire::CheckRecordJSON(j, "skill bundle answer")) return e;
        // The vector outlives a single attempt. Clearing it before each decode keeps records from
        // an earlier answer out of the count checked after the retries.
        bundles.clear();
        return wire::ReadRecordList(j, "bundles", bundles);
      },
      skillBundleResolveRetrySchedule);
  if (err) return Fail(err);
  // This also guards the front() below, which is undefined on an empty vector. Two bundles for one
  // requested skill are refused too, as nothing here could tell which is meant.
  if (bundles.size() != 1) return Fail(Errorf("resolve skill bundle: expected 1 bundle, got {}", bundles.size()));
  return std::move(bundles.front());
}

Error Client::StartTask(const Context& ctx, std::string_view taskID) const {
  Result<std::string> path = taskPath(taskID, "/start");
  if (!path) return path.error();
  return postJSON(ctx, *path, &emptyBody(), {});
}

// The reason is sent even when it is empty; unlike the session fields, it doesn't go through
// putIfSet.
Error Client::MarkTaskWaitingLocalDirectory(const Context& ctx, std::string_view taskID,
                                            std::string_view reason) const {
  Result<std::string> path = taskPath(taskID, "/wait-local-directory");
  if (!path) return path.error();
  const OrderedJson body = {{"reason", reason}};
  return postJSON(ctx, *path, &body, {});
}

Error Client::ReportProgress(const Context& ctx, std::string_view taskID, std::string_view summary, int step,
                             int total) const {
  Result<std::string> path = taskPath(taskID, "/progress");
  if (!path) return path.error();
  const OrderedJson body = {{"summary", summary}, {"step", step}, {"total", total}};
  return postJSON(ctx, *path, &body, {});
}

// Shares the "/progress" route with ReportProgress. The two bodies differ only in their keys: a
// nested "activity" here, "summary", "step" and "total" there, so neither set may be renamed
// alone.
Error Client::ReportActivity(const Context& ctx, std::string_view taskID, const TaskActivity& activity) const {
  Result<std::string> path = taskPath(taskID, "/progress");
  if (!path) return path.error();
  const OrderedJson body = {{"activity", OrderedJson(activity)}};
  return postJSON(ctx, *path, &body, {});
}

// Posts the output and returns the server's verdict. The decoder gets the answer twice, as parsed
// JSON for the verdict's fields and as raw text for the draft, which is why this calls
// postJSONRawVia inside its own retryTransient and not one of the plain JSON helpers.
Result<protocol::OutputValidation> Client::ValidateTaskOutput(const Context& ctx, std::string_view taskID,
                                                              std::string_view output) const {
  Result<std::string> path = taskPath(taskID, "/validate-output");
  if (!path) return Fail(path.error());
  const OrderedJson body = {{"output", output}};
  protocol::OutputValidation verdict;
  // The draft goes into the correction prompt as the server wrote it.
  auto decode = [&verdict](const Json& j, std::string_view text) {
    Error err = protocol::FromJSON(j, verdict);
    // The draft is looked up only once the verdict itself has decoded. An answer without
    // "repair_draft" is no error; RepairDraftText then stays as it was.
    if (!err) {
      if (std::optional<std::string_view> draft = JSONMemberText(text, "repair_draft")) {
        // The draft is only a view, so it is copied into a string that the verdict owns and can
        // carry out of the decoder.
        verdict.RepairDraftText = std::string(*draft);
      }
    }
    return err;
  };
  Error err = retryTransient(ctx, clock(), defaultTerminalRetrySchedule,
                             [&] { return postJSONRawVia(ctx, mainClient(), *path, &body, decode); });
  if (err) return Fail(err);
  return verdict;
}

// An empty list is still sent, unlike in ReportTaskUsage. The schedule is a default-constructed
// one, not the terminal schedule used for completion and failure.
Error Client::ReportTaskMessages(const Context& ctx, std::string_view taskID,
                                 const std::vector<TaskMessageData>& messages) const {
  return SendTaskReport(ctx, taskID, messagesReport(messages), {});
}

Error Client::ReportTaskUsage(const Context& ctx, std::string_view taskID,
                              const std::vector<TaskUsageEntry>& usage) const {
  // No usage counts as success without a request.
  if (usage.empty()) return {};
  return SendTaskReport(ctx, taskID, usageReport(usage), {});
}

// The common way out for messages, usage, completion, failure and cancellation. The report's Kind
// picks the route and its Body is posted unchanged; the caller's schedule governs the retries.
Error Client::SendTaskReport(const Context& ctx, std::string_view taskID, const TaskReport& report,
                             const RetrySchedule& schedule) const {
  // Kind becomes the last part of the URL, so an unknown one is turned away before a path is built
  // from it.
  if (!knownTaskReportKind(report.Kind)) return Errorf("unknown task report \"{}\"", report.Kind);
  // The joined string is a temporary that lives until taskPath returns. That is long enough,
  // because the result holds a string of its own.
  Result<std::string> path = taskPath(taskID, "/" + report.Kind);
  if (!path) return path.error();
  // Every attempt posts the same path and body by reference, so both must stay unchanged until the
  // retries end. Unlike ValidateTaskOutput, this call also hands answers_ to retryTransient.
  return retryTransient(ctx, *clock_, schedule, [&] { return postJSON(ctx, *path, &report.Body, {}); },
                        answers_.get());
}

// Sends just the values that are set: session "s1" with an empty directory and state gives a body
// holding only "session_id".
Error Client::PinTaskSessionWithContinuity(const Context& ctx, std::string_view taskID, std::string_view sessionID,
                                           std::string_view workDir, std::string_view continuityState) const {
  // With nothing to pin there is no request, so a body that is sent has at least one key.
  if (sessionID.empty() && workDir.empty() && continuityState.empty()) return {};
  Result<std::string> path = taskPath(taskID, "/session");
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  putIfSet(body, "session_id", sessionID);
  putIfSet(body, "work_dir", workDir);
  putIfSet(body, "session_continuity_state", continuityState);
  return postJSON(ctx, *path, &body, {});
}

// The empty continuity state leaves that key out of the body. If session and directory are empty
// as well, the call succeeds without a request.
Error Client::PinTaskSession(const Context& ctx, std::string_view taskID, std::string_view sessionID,
                             std::string_view workDir) const {
  return PinTaskSessionWithContinuity(ctx, taskID, sessionID, workDir, {});
}

// The outcome of a task goes out under the terminal retry schedule, as a failure does, whereas
// cancellation passes a default-constructed one.
Error Client::CompleteTaskWithContinuity(const Context& ctx, std::string_view taskID, std::string_view output,
                                         std::string_view branchName, std::string_view sessionID,
                                         std::string_view workDir, std::string_view continuityState) const {
  return SendTaskReport(ctx, taskID, completeReport(output, branchName, sessionID, workDir, continuityState),
                        defaultTerminalRetrySchedule);
}

Error Client::CompleteTask(const Context& ctx, std::string_view taskID, std::string_view output,
                           std::string_view branchName, std::string_view sessionID, std::string_view workDir) const {
  return CompleteTaskWithContinuity(ctx, taskID, output, branchName, sessionID, workDir, {});
}

// The reason and the continuity state are separate arguments of the same type next to each other;
// failReport takes them in this same order.
Error Client::FailTaskWithContinuity(const Context& ctx, std::string_view taskID, std::string_view errorMessage,
                                     std::string_view sessionID, std::string_view workDir,
                                     std::string_view failureReason, std::string_view continuityState) const {
  return SendTaskReport(ctx, taskID, failReport(errorMessage, sessionID, workDir, failureReason, continuityState),
                        defaultTerminalRetrySchedule);
}

// Reports a failure for a task whose id may not fit the usual path builder. It escapes the id
// itself and posts to the "/fail" route directly, without taskPath or SendTaskReport, and the body
// carries only the error text.
Error Client::FailUnusableTask(const Context& ctx, std::string_view taskID, std::string_view errorMessage) const {
  // An empty id would give "/api/daemon/tasks//fail", which names no task.
  if (taskID.empty()) return NewError("a task without an id cannot be reported");
  // A dot segment would be removed from the path on the way; its escaped form stays
  // one segment that names exactly this id.
  std::string segment;
  if (taskID == "." || taskID == "..") {
    // One escape for each dot: "." becomes "%2E" and ".." becomes "%2E%2E", so the latter is
    // posted to "/api/daemon/tasks/%2E%2E/fail".
    for (std::size_t i = 0; i < taskID.size(); ++i) segment += "%2E";
  } else {
    segment = net::PathEscape(taskID);
  }
  const std::string path = "/api/daemon/tasks/" + segment + "/fail";
  const OrderedJson body = {{"error", errorMessage}};
  return postJSONWithRetry(ctx, path, &body, {}, defaultTerminalRetrySchedule);
}

Error Client::FailTask(const Context& ctx, std::string_view taskID, std::string_view errorMessage,
                       std::string_view sessionID, std::string_view workDir, std::string_view failureReason) const {
  return FailTaskWithContinuity(ctx, taskID, errorMessage, sessionID, workDir, failureReason, {});
}

Error Client::CancelTask(const Context& ctx, std::string_view taskID, std::string_view sessionID,
                         std::string_view workDir) const {
  return SendTaskReport(ctx, taskID, cancelReport(sessionID, workDir), {});
}

// A single post with an empty body on a route of its own. It doesn't pass through SendTaskReport
// as CancelTask does.
Error Client::AckTaskCancelled(const Context& ctx, std::string_view taskID) const {
  Result<std::string> path = taskPath(taskID, "/cancel-ack");
  if (!path) return path.error();
  return postJSON(ctx, *path, &emptyBody(), {});
}

Result<std::string> Client::GetTaskStatus(const Context& ctx, std::string_view taskID) const {
  Result<std::string> path = taskPath(taskID, "/status");
  if (!path) return Fail(path.error());
  std::string status;
  // The decoder writes into the local string through its capture. On an error the string is
  // dropped and the caller gets the error alone.
  Error err = getJSON(ctx, *path, [&status](const Json& j) -> Error {
    if (Error e = wire::CheckRecordJSON(j, "task status")) return e;
    return ReadField(j, "status", status);
  });
  if (err) return Fail(err);
  return status;
}

// The request body is passed on as the caller built it. The id read from the answer is what
// GetInteraction needs, together with the same task id, to look the interaction up.
Result<std::string> Client::ReportInteraction(const Context& ctx, std::string_view taskID,
                                              const OrderedJson& request) const {
  Result<std::string> path = taskPath(taskID, "/interactions");
  if (!path) return Fail(path.error());
  std::string id;
  Error err = postJSON(ctx, *path, &request, [&id](const Json& j) -> Error {
    if (Error e = wire::CheckRecordJSON(j, "interaction")) return e;
    return ReadField(j, "id", id);
  });
  if (err) return Fail(err);
  return id;
}

Result<Json> Client::GetInteraction(const Context& ctx, std::string_view taskID,
                                    std::string_view interactionID) const {
  Result<std::string> path = APIPath("/api/daemon/tasks/").ID(taskID).Lit("/interactions/").ID(interactionID).Build();
  if (!path) return Fail(path.error());
  Json interaction;
  Error err = getJSON(ctx, *path, [&interaction](const Json& j) -> Error {
    if (Error e = wire::CheckRecordJSON(j, "interaction")) return e;
    // The decoder sees the answer through a const reference, so the whole record is copied out and
    // left to the caller to interpret.
    interaction = j;
    return {};
  });
  if (err) return Fail(err);
  return interaction;
}

Error Client::ReportStartupObservations(const Context& ctx, std::string_view taskID,
                                        const StartupObservationsPayload& payload) const {
  Result<std::string> path = taskPath(taskID, "/startup-observations");
  if (!path) return path.error();
  // The payload's own JSON conversion shapes the body; a change to its keys belongs there.
  const OrderedJson body = payload;
  return postJSON(ctx, *path, &body, {});
}

// The chat and task ids appear both in the path and in the body, while the workspace id travels
// only in the body.
Error Client::ReportChatRetryProgress(const Context& ctx, std::string_view workspaceID,
                                      std::string_view chatSessionID, std::string_view taskID, int retryAttempt,
                                      int maxRetries, int waitSeconds) const {
  Result<std::string> path =
      APIPath("/api/daemon/chats/").ID(chatSessionID).Lit("/tasks/").ID(taskID).Lit("/retry-progress").Build();
  if (!path) return path.error();
  const OrderedJson body = {{"workspace_id", workspaceID}, {"chat_session_id", chatSessionID},
                            {"task_id", taskID},           {"retry_attempt", retryAttempt},
                            {"max_retries", maxRetries},   {"wait_seconds", waitSeconds}};
  return postJSON(ctx, *path, &body, {});
}

// Addressed by the runtime alone: the body is empty and names no tasks.
Error Client::RecoverOrphans(const Context& ctx, std::string_view runtimeID) const {
  Result<std::string> path = APIPath("/api/daemon/runtimes/").ID(runtimeID).Lit("/recover-orphans").Build();
  if (!path) return path.error();
  return postJSON(ctx, *path, &emptyBody(), {});
}

}  // namespace tavix::daemon
