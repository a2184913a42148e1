/*
 * Decides from the claimed task alone how its agent session begins and what follows once a resume
 * has failed. Both decisions share one test of the issue snapshot, which must match the task's
 * workspace, issue and id. After a loss, a channel task is judged by its own JSON snapshot
 * instead. No state is kept between calls.
 */
#include "daemon/runner/session_continuity.h"

#include "base/json.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

bool hasIssueSnapshotOutsideConversation(const Task& task) {
  return task.IssueContextSnapshot.has_value() && task.ChannelID.empty() && task.ChatSessionID.empty();
}

// A string member of the snapshot, trimmed; absent and null read as empty, any other
// type makes the snapshot unreadable.
bool trimmedMember(const Json& doc, std::string_view key, std::string& out) {
  std::string v;
  if (ReadField(doc, key, v)) return false;
  out = TrimSpace(v);
  return true;
}

bool sameID(std::string_view snapshotValue, std::string_view taskValue) {
  return snapshotValue == TrimSpace(taskValue);
}

}  // namespace

bool issueContextSupportsReconstruction(const Task& task) {
  return task.ChannelID.empty() && task.ChatSessionID.empty() &&
         protocol::Matches(task.IssueContextSnapshot, task.WorkspaceID, task.IssueID, task.ID);
}

bool channelContextSupportsReconstruction(const Task& task) {
  if (task.ChannelID.empty() || TrimSpace(task.ChannelContextSnapshot).empty()) return false;
  Result<Json> doc = ParseJSON(task.ChannelContextSnapshot);
  if (!doc || !doc->is_object()) return false;
  std::int64_t schema = 0;
  if (ReadField(*doc, "schema_version", schema) || schema != 1) return false;
  std::string revision, workspace, channel, trigger, threadRoot;
  if (!trimmedMember(*doc, "context_revision", revision) || !trimmedMember(*doc, "workspace_id", workspace) ||
      !trimmedMember(*doc, "channel_id", channel) || !trimmedMember(*doc, "trigger_message_id", trigger) ||
      !trimmedMember(*doc, "thread_root_message_id", threadRoot)) {
    return false;
  }
  // An id that is empty on both sides counts as equal, so a message without a thread root passes
  // when the snapshot names none either. The revision may not be empty.
  if (revision.empty() || !sameID(workspace, task.WorkspaceID) || !sameID(channel, task.ChannelID) ||
      !sameID(trigger, task.ChannelMessageID) || !sameID(threadRoot, task.ChannelThreadRootMsgID)) {
    return false;
  }
  const Json* decision = FindKey(*doc, "repo_decision");
  // A status other than the three refusals passes too, an empty one included.
  if (decision == nullptr || decision->is_null()) return true;
  if (!decision->is_object()) return false;
  std::string status;
  if (!trimmedMember(*decision, "status", status)) return false;
  return status != "invalid" && status != "out_of_scope" && status != "contradictory";
}

std::string initialSessionContinuityState(const Task& task) {
  const bool issueSnapshotUsable = issueContextSupportsReconstruction(task);
  // Tested before the prior session, so a snapshot that does not match this task blocks the run
  // even when there is a session to resume.
  if (hasIssueSnapshotOutsideConversation(task) && !issueSnapshotUsable) return std::string(kContinuityBlocked);
  if (!task.PriorSessionID.empty()) return std::string(kContinuityResumed);
  if (issueSnapshotUsable) {
    // The triggering comment does not count as history: a snapshot holding just that one gives
    // new, and one further comment gives reconstructed.
    for (const auto& c : task.IssueContextSnapshot->Comments) {
      if (c.ID != task.TriggerCommentID) return std::string(kContinuityReconstructed);
    }
  }
  return std::string(kContinuityNew);
}

std::string continuityStateAfterResumeLoss(const Task& task) {
  if (!task.ChannelID.empty()) {
    return std::string(channelContextSupportsReconstruction(task) ? kContinuityReconstructed : kContinuityBlocked);
  }
  if (issueContextSupportsReconstruction(task)) return std::string(kContinuityReconstructed);
  // ChannelID is empty from here on, so this blocks an issue task with a mismatched snapshot,
  // while a chat task falls through to new.
  if (task.IssueContextSnapshot && task.ChatSessionID.empty()) return std::string(kContinuityBlocked);
  return std::string(kContinuityNew);
}

}  // namespace tavix::daemon
