// The calls of a goal execution and of live input to a running task.
#include "daemon/serverlink/api_path.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/client_internal.h"
#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon {
namespace {

// Carries a goal execution and the live input of a running task between the daemon and the server.
// Each call builds its route below the task's path and stops before sending if the id cannot form
// one. What it has to say then goes out in a single attempt with the client's token and headers.
// Reads and checkpoints hand back the record from the server's answer, while launch, stop and
// failure reports count any status below 400 as success and discard the answer. No state is kept
// between calls here.
Result<std::string> goalPath(std::string_view taskID, std::string_view route) {
  return APIPath("/api/daemon/tasks/").ID(taskID).Lit(route).Build();
}

}  // namespace

Result<IssueGoalExecution> Client::GetTaskGoal(const Context& ctx, std::string_view taskID) const {
  Result<std::string> path = goalPath(taskID, "/goal");
  if (!path) return Fail(path.error());
  IssueGoalExecution goal;
  if (Error err = getJSON(ctx, *path, AnswerInto(goal))) return Fail(err);
  return goal;
}

Result<IssueGoalExecution> Client::CheckpointTaskGoal(const Context& ctx, std::string_view taskID,
                                                      const protocol::IssueGoalCheckpoint& checkpoint) const {
  Result<std::string> path = goalPath(taskID, "/goal/checkpoint");
  if (!path) return Fail(path.error());
  // The body must outlive the request because only its address is handed over, hence a named
  // local.
  const OrderedJson body = checkpoint;
  IssueGoalExecution goal;
  if (Error err = postJSON(ctx, *path, &body, AnswerInto(goal))) return Fail(err);
  return goal;
}

// The answer's content is never looked at: a null Error is the permission to launch, and a status
// of 400 or above comes back as an error that withholds it.
Error Client::AuthorizeGoalLaunch(const Context& ctx, std::string_view taskID, std::int64_t generation) const {
  Result<std::string> path = goalPath(taskID, "/goal/launch");
  if (!path) return path.error();
  const OrderedJson body = {{"generation", generation}};
  return postJSON(ctx, *path, &body, {});
}

Error Client::ReportGoalStopped(const Context& ctx, std::string_view taskID, std::int64_t generation,
                                std::string_view message, bool neverStarted) const {
  Result<std::string> path = goalPath(taskID, "/goal/stopped");
  if (!path) return path.error();
  // An empty message and a false flag are sent as values, not left out: generation 3 stopped
  // without a message gives {"generation":3,"error":"","never_started":false}.
  const OrderedJson body = {{"generation", generation}, {"error", message}, {"never_started", neverStarted}};
  return postJSON(ctx, *path, &body, {});
}

Error Client::FailTaskGoal(const Context& ctx, std::string_view taskID, std::int64_t generation,
                           std::string_view message) const {
  Result<std::string> path = goalPath(taskID, "/goal/fail");
  if (!path) return path.error();
  const OrderedJson body = {{"generation", generation}, {"error", message}};
  return postJSON(ctx, *path, &body, {});
}

// An answer can carry an input and the closed flag together, so a caller has to look at both.
// Nothing queued is a success with an empty Input, not an error.
Result<Client::TaskInputPollResult> Client::PollTaskInput(const Context& ctx, std::string_view taskID,
                                                          const protocol::TaskInputPoll& poll) const {
  Result<std::string> path = goalPath(taskID, "/inputs/poll");
  if (!path) return Fail(path.error());
  const OrderedJson body = poll;
  TaskInputPollResult out;
  // The record check comes first so that an answer of the wrong shape fails instead of passing for
  // an empty queue. A failure in a later step drops whatever was already read into the result.
  Error err = postJSON(ctx, *path, &body, [&out](const Json& j) -> Error {
    if (Error e = wire::CheckRecordJSON(j, "task input poll answer")) return e;
    if (Error e = wire::ReadOptionalRecord(j, "input", out.Input)) return e;
    return ReadField(j, "closed", out.Closed);
  });
  if (err) return Fail(err);
  return out;
}

// Returns the receipt decoded from the server's answer, not a copy of the one passed in.
Result<protocol::TaskInputReceipt> Client::AckTaskInput(const Context& ctx, std::string_view taskID,
                                                        const protocol::TaskInputReceipt& receipt) const {
  Result<std::string> path = goalPath(taskID, "/inputs/ack");
  if (!path) return Fail(path.error());
  const OrderedJson body = receipt;
  protocol::TaskInputReceipt recorded;
  Error err = postJSON(ctx, *path, &body, [&recorded](const Json& j) { return protocol::FromJSON(j, recorded); });
  if (err) return Fail(err);
  return recorded;
}

}  // namespace tavix::daemon
