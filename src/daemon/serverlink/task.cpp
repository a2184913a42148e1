/*
 * Decodes the tasks the server hands out, with their agent, skills, repositories and context, and
 * writes skill references back as JSON. A claim answer goes through the DecodeTaskList that takes
 * both forms of it: the parsed value fills the structs, then KeepServerBytes overwrites the raw
 * JSON members with the exact text the server sent. That second step pairs texts with tasks by
 * position, so it must follow the decoding and needs the same answer in both forms. If the texts
 * cannot be paired, the tasks stay valid with what the parsed value gave. CheckUsableTaskID is a
 * separate test, which decoding does not call.
 */
#include "daemon/serverlink/task.h"

#include "base/json_raw.h"
#include "base/quote.h"

namespace tavix::daemon {

using wire::PutOmitEmpty;
using wire::ReadOptionalInt;
using wire::ReadOptionalRecord;
using wire::ReadRaw;
using wire::ReadRecordFields;
using wire::ReadRecordList;

// As in the other decoders of this file, the member reads are arguments of ReadRecordFields and so
// run before its body does. By the time it can judge `j` as a whole, every helper in the list has
// already been called with it, so a helper added here has to cope with a `j` that is not an
// object.
Error FromJSON(const Json& j, SkillFileData& out) {
  return ReadRecordFields(j, "SkillFileData",
                          {ReadField(j, "path", out.Path), ReadField(j, "content", out.Content),
                           ReadField(j, "sha256", out.SHA256), ReadField(j, "size_bytes", out.SizeBytes)});
}

// A skill in full: its own text and the text of each file arrive inside the answer.
Error FromJSON(const Json& j, SkillData& out) {
  return ReadRecordFields(j, "SkillData",
                          {ReadField(j, "id", out.ID), ReadField(j, "source", out.Source),
                           ReadField(j, "name", out.Name), ReadField(j, "description", out.Description),
                           ReadField(j, "hash", out.Hash), ReadField(j, "size_bytes", out.SizeBytes),
                           ReadField(j, "content", out.Content), ReadRecordList(j, "files", out.Files)});
}

Error FromJSON(const Json& j, SkillFileRefData& out) {
  return ReadRecordFields(j, "SkillFileRefData",
                          {ReadField(j, "path", out.Path), ReadField(j, "sha256", out.SHA256),
                           ReadField(j, "size_bytes", out.SizeBytes)});
}

// The counterpart of SkillData without any text: hash, sizes and the files' sha256 describe the
// content, and "file_count" is read as a member of its own instead of being counted from "files".
Error FromJSON(const Json& j, SkillRefData& out) {
  return ReadRecordFields(j, "SkillRefData",
                          {ReadField(j, "id", out.ID), ReadField(j, "source", out.Source),
                           ReadField(j, "name", out.Name), ReadField(j, "description", out.Description),
                           ReadField(j, "hash", out.Hash), ReadField(j, "size_bytes", out.SizeBytes),
                           ReadField(j, "file_count", out.FileCount), ReadRecordList(j, "files", out.Files)});
}

// "skills" and "skill_refs" are read independently, and nothing here demands one or forbids both.
// "mcp_config" and "runtime_config" are raw members, which KeepServerBytes replaces later with the
// server's text; another raw member added here needs a line there as well.
Error FromJSON(const Json& j, AgentData& out) {
  return ReadRecordFields(j, "AgentData", {
      ReadField(j, "id", out.ID),
      ReadField(j, "name", out.Name),
      ReadField(j, "description", out.Description),
      ReadField(j, "instructions", out.Instructions),
      ReadRecordList(j, "skills", out.Skills),
      ReadRecordList(j, "skill_refs", out.SkillRefs),
      ReadField(j, "custom_env", out.CustomEnv),
      ReadField(j, "env_unset", out.EnvUnset),
      ReadField(j, "custom_args", out.CustomArgs),
      ReadRaw(j, "mcp_config", out.MCPConfig),
      ReadField(j, "model", out.Model),
      ReadField(j, "thinking_level", out.ThinkingLevel),
      ReadField(j, "service_tier", out.ServiceTier),
      ReadField(j, "visibility", out.Visibility),
      ReadField(j, "owner_id", out.OwnerID),
      ReadField(j, "billing_account", out.BillingAccount),
      ReadField(j, "billing_shared_combo_id", out.BillingSharedComboID),
      ReadField(j, "billing_shared_model", out.BillingSharedModel),
      ReadRaw(j, "runtime_config", out.RuntimeConfig),
      ReadField(j, "source_type", out.SourceType),
      ReadField(j, "source_system", out.SourceSystem),
      ReadField(j, "external_agent_id", out.ExternalAgentID),
      ReadField(j, "prompt_ownership", out.PromptOwnership),
  });
}

Error FromJSON(const Json& j, RepoData& out) {
  return ReadRecordFields(j, "RepoData",
                          {ReadField(j, "url", out.URL), ReadField(j, "description", out.Description),
                           ReadField(j, "ref", out.Ref)});
}

// "resource_ref" stays raw JSON instead of being decoded into a struct. KeepServerBytes later
// finds its text by the resource's position in the list, so the order of the decoded list matters.
Error FromJSON(const Json& j, ProjectResourceData& out) {
  return ReadRecordFields(j, "ProjectResourceData",
                          {ReadField(j, "id", out.ID), ReadField(j, "resource_type", out.ResourceType),
                           ReadRaw(j, "resource_ref", out.ResourceRef), ReadField(j, "label", out.Label)});
}

// "skills" is read with ReadField here, so unlike the agent's member of the same name it is not a
// list of SkillData records.
Error FromJSON(const Json& j, CodeWikiContextData& out) {
  return ReadRecordFields(j, "CodeWikiContextData",
                          {ReadField(j, "wiki_project_id", out.WikiProjectID),
                           ReadField(j, "skills_repo", out.SkillsRepo),
                           ReadField(j, "skills_ref", out.SkillsRef), ReadField(j, "skills", out.Skills),
                           ReadField(j, "synced_at", out.SyncedAt)});
}

Error FromJSON(const Json& j, KnowledgeContext& out) {
  return ReadRecordFields(j, "KnowledgeContext",
                          {ReadField(j, "id", out.ID), ReadField(j, "title", out.Title),
                           ReadField(j, "summary", out.Summary),
                           ReadField(j, "recommended_action", out.RecommendedAction),
                           ReadField(j, "anti_patterns", out.AntiPatterns),
                           ReadField(j, "source_issue", out.SourceIssue), ReadField(j, "score", out.Score),
                           ReadField(j, "reason", out.Reason)});
}

Error FromJSON(const Json& j, CoalescedCommentData& out) {
  return ReadRecordFields(j, "CoalescedCommentData",
                          {ReadField(j, "id", out.ID), ReadField(j, "thread_id", out.ThreadID),
                           ReadField(j, "author_type", out.AuthorType),
                           ReadField(j, "author_name", out.AuthorName),
                           ReadField(j, "content", out.Content), ReadField(j, "created_at", out.CreatedAt)});
}

// Only the id, name and type of an attachment arrive with the task, not its bytes.
Error FromJSON(const Json& j, ChatAttachmentMeta& out) {
  return ReadRecordFields(j, "ChatAttachmentMeta",
                          {ReadField(j, "id", out.ID), ReadField(j, "filename", out.Filename),
                           ReadField(j, "content_type", out.ContentType)});
}

Error FromJSON(const Json& j, IssueGoalExecution& out) {
  return ReadRecordFields(j, "IssueGoalExecution", {
      ReadField(j, "id", out.ID),
      ReadField(j, "generation", out.Generation),
      ReadField(j, "revision", out.Revision),
      ReadField(j, "objective", out.Objective),
      ReadField(j, "originator_id", out.OriginatorID),
      ReadField(j, "desired_status", out.DesiredStatus),
      ReadField(j, "native_status", out.NativeStatus),
      ReadField(j, "thread_id", out.ThreadID),
      ReadField(j, "work_dir", out.WorkDir),
      ReadField(j, "codex_home", out.CodexHome),
      ReadOptionalInt(j, "token_budget", out.TokenBudget),
      ReadField(j, "tokens_used", out.TokensUsed),
      ReadField(j, "time_used_seconds", out.TimeUsedSeconds),
      ReadField(j, "checkpoint_sequence", out.CheckpointSequence),
  });
}

// Nested records go through ReadOptionalRecord or ReadRecordList, plain values through ReadField,
// and free-form JSON through ReadRaw. The two snapshots differ in this: "channel_context_snapshot"
// stays raw, while "issue_context_snapshot" is decoded into a record. The raw members "context",
// "channel_context_snapshot" and "autopilot_trigger_payload" each have a matching line in
// KeepServerBytes; without it a raw member would keep only what can be rebuilt from the parsed
// value.
Error FromJSON(const Json& j, Task& out) {
  return ReadRecordFields(j, "Task", {
      ReadOptionalRecord(j, "goal", out.Goal),
      ReadField(j, "id", out.ID),
      ReadField(j, "agent_id", out.AgentID),
      ReadField(j, "runtime_id", out.RuntimeID),
      ReadField(j, "issue_id", out.IssueID),
      ReadField(j, "workflow_plan_run_id", out.WorkflowPlanRunID),
      ReadField(j, "workspace_id", out.WorkspaceID),
      ReadField(j, "workspace_context", out.WorkspaceContext),
      ReadField(j, "thread_name", out.ThreadName),
      ReadOptionalRecord(j, "agent", out.Agent),
      ReadRecordList(j, "connected_apps", out.ConnectedApps),
      ReadRecordList(j, "repos", out.Repos),
      ReadField(j, "project_id", out.ProjectID),
      ReadField(j, "project_title", out.ProjectTitle),
      ReadField(j, "project_description", out.ProjectDescription),
      ReadRecordList(j, "project_resources", out.ProjectResources),
      ReadOptionalRecord(j, "code_wiki_context", out.CodeWikiContext),
      ReadRecordList(j, "knowledge_context", out.KnowledgeContexts),
      ReadField(j, "is_leader_task", out.IsLeaderTask),
      ReadField(j, "prior_session_id", out.PriorSessionID),
      ReadField(j, "prior_work_dir", out.PriorWorkDir),
      ReadField(j, "session_continuity_state", out.SessionContinuityState),
      ReadField(j, "trigger_comment_id", out.TriggerCommentID),
      ReadField(j, "coalesced_comment_ids", out.CoalescedCommentIDs),
      ReadRecordList(j, "coalesced_comments", out.CoalescedComments),
      ReadField(j, "trigger_thread_id", out.TriggerThreadID),
      ReadField(j, "trigger_comment_content", out.TriggerCommentContent),
      ReadField(j, "trigger_author_type", out.TriggerAuthorType),
      ReadField(j, "trigger_author_name", out.TriggerAuthorName),
      ReadField(j, "new_comment_count", out.NewCommentCount),
      ReadField(j, "new_comments_since", out.NewCommentsSince),
      ReadField(j, "chat_session_id", out.ChatSessionID),
      ReadField(j, "chat_channel_type", out.ChatChannelType),
      ReadField(j, "chat_in_thread", out.ChatInThread),
      ReadField(j, "chat_message", out.ChatMessage),
      ReadRecordList(j, "chat_message_attachments", out.ChatMessageAttachments),
      ReadField(j, "channel_id", out.ChannelID),
      ReadField(j, "channel_name", out.ChannelName),
      ReadField(j, "channel_message_id", out.ChannelMessageID),
      ReadField(j, "channel_thread_id", out.ChannelThreadID),
      ReadField(j, "channel_reply_to_id", out.ChannelReplyToID),
      ReadField(j, "channel_thread_root_msg_id", out.ChannelThreadRootMsgID),
      ReadField(j, "channel_trigger_content", out.ChannelTriggerContent),
      ReadField(j, "channel_mention_type", out.ChannelMentionType),
      ReadRaw(j, "channel_context_snapshot", out.ChannelContextSnapshot),
      ReadOptionalRecord(j, "issue_context_snapshot", out.IssueContextSnapshot),
      ReadField(j, "channel_repo_decision_token", out.ChannelRepoDecisionToken),
      ReadField(j, "autopilot_run_id", out.AutopilotRunID),
      ReadField(j, "autopilot_id", out.AutopilotID),
      ReadField(j, "autopilot_title", out.AutopilotTitle),
      ReadField(j, "autopilot_description", out.AutopilotDescription),
      ReadField(j, "autopilot_source", out.AutopilotSource),
      ReadRaw(j, "autopilot_trigger_payload", out.AutopilotTriggerPayload),
      ReadField(j, "quick_create_prompt", out.QuickCreatePrompt),
      ReadField(j, "quick_create_priority", out.QuickCreatePriority),
      ReadField(j, "quick_create_due_date", out.QuickCreateDueDate),
      ReadField(j, "quick_create_attachment_ids", out.QuickCreateAttachmentIDs),
      ReadField(j, "handoff_note", out.HandoffNote),
      ReadField(j, "squad_id", out.SquadID),
      ReadField(j, "squad_name", out.SquadName),
      ReadField(j, "parent_issue_id", out.ParentIssueID),
      ReadField(j, "parent_issue_identifier", out.ParentIssueIdentifier),
      ReadField(j, "requesting_user_name", out.RequestingUserName),
      ReadField(j, "requesting_user_profile_description", out.RequestingUserProfileDescription),
      ReadRaw(j, "context", out.Context),
      ReadField(j, "initiator_type", out.InitiatorType),
      ReadField(j, "initiator_id", out.InitiatorID),
      ReadField(j, "initiator_name", out.InitiatorName),
      ReadField(j, "initiator_email", out.InitiatorEmail),
      ReadField(j, "auth_token", out.AuthToken),
  });
}

Error DecodeTaskList(const Json& answer, std::vector<TaskPtr>& out) {
  // Only an answer that is not an object is an error at this level. An object without "tasks", or
  // with null there, means that no work was handed out, and succeeds with `out` untouched.
  if (!answer.is_object()) return Errorf("json: cannot unmarshal {} into claim answer", answer.type_name());
  const Json* tasks = FindKey(answer, "tasks");
  if (tasks == nullptr || tasks->is_null()) return {};
  // Decoding into a local list first means that one bad entry fails the call before anything is
  // appended, so `out` never ends up with part of an answer.
  std::vector<Task> decoded;
  if (Error err = wire::ReadStrictList(*tasks, "tasks", decoded)) return err;
  // New tasks go behind those already in `out`: with 2 present and 3 decoded, they take the
  // indexes 2, 3 and 4. The overload that also takes the answer's text relies on this.
  out.reserve(out.size() + decoded.size());
  for (Task& t : decoded) out.push_back(std::make_shared<Task>(std::move(t)));
  return {};
}

namespace {

// The member's bytes into `out`, unless it is absent or null.
void keepRaw(std::string_view objectText, std::string_view key, RawJSON& out) {
  std::optional<std::string_view> text = JSONMemberText(objectText, key);
  // The comparison is with the bare JSON word, so the quoted string "null", six bytes with its
  // quotes, is still kept. The text is copied because the view points into the caller's buffer.
  // When nothing is kept, `out` retains the value that ReadRaw gave it.
  if (text && *text != "null") out = std::string(*text);
}

}  // namespace

// Needed because a parsed value no longer holds the server's spelling: {"n": 1.50} written out
// again loses the space and the trailing zero. `taskText` has to be the text of the very object
// that `task` was decoded from, and `task` must be decoded already, since its agent and resources
// are only updated here, never created.
void KeepServerBytes(std::string_view taskText, Task& task) {
  keepRaw(taskText, "context", task.Context);
  keepRaw(taskText, "channel_context_snapshot", task.ChannelContextSnapshot);
  keepRaw(taskText, "autopilot_trigger_payload", task.AutopilotTriggerPayload);
  // Without a decoded agent there is nowhere to put the two texts. With one, they are looked up
  // inside the agent's own text, not among the task's members.
  if (task.Agent) {
    if (std::optional<std::string_view> agent = JSONMemberText(taskText, "agent")) {
      keepRaw(*agent, "runtime_config", task.Agent->RuntimeConfig);
      keepRaw(*agent, "mcp_config", task.Agent->MCPConfig);
    }
  }
  if (std::optional<std::string_view> list = JSONMemberText(taskText, "project_resources")) {
    if (std::optional<std::vector<std::string_view>> items = JSONElementTexts(*list);
        items && items->size() == task.ProjectResources.size()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        keepRaw((*items)[i], "resource_ref", task.ProjectResources[i].ResourceRef);
      }
    }
  }
}

Error DecodeTaskList(const Json& answer, std::string_view answerText, std::vector<TaskPtr>& out) {
  // Taken before decoding, as `out` may already hold tasks from earlier answers that these texts
  // do not describe.
  const std::size_t first = out.size();
  if (Error err = DecodeTaskList(answer, out)) return err;
  std::optional<std::string_view> list = JSONMemberText(answerText, "tasks");
  // An answer without a "tasks" text gives no items, and the call then returns success below.
  std::optional<std::vector<std::string_view>> items =
      list ? JSONElementTexts(*list) : std::optional<std::vector<std::string_view>>();
  // Failing to split the text is not an error, since the tasks are already complete in `out`; only
  // the exact spelling of their raw members is given up. With first = 2 and 3 tasks appended, 5 -
  // 2 = 3 texts are expected.
  if (!items || items->size() != out.size() - first) return {};
  // Text i belongs to task first + i: in that example, text 0 goes to out[2] and text 2 to out[4].
  for (std::size_t i = 0; i < items->size(); ++i) KeepServerBytes((*items)[i], *out[first + i]);
  return {};
}

// Accepts an id only if it can stand as one segment of a path such as
// /api/daemon/tasks/t1/complete. An empty id would leave that segment out, and "." or ".." would
// be resolved as a step within the path.
Error CheckUsableTaskID(std::string_view id) {
  if (id.empty()) return NewError("task id is empty");
  // Only the whole id is compared, so "a.b" and "..." pass this test.
  if (id == "." || id == "..") return Errorf("task id {} is a dot segment", Quote(id));
  // The length 3 is needed because the set ends in a NUL byte: built from the literal alone, the
  // view would stop before it and the search would cover only the slash and the backslash. An id
  // such as "a/b" is refused here.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Errorf("task id {} is more than one path segment", Quote(id));
  }
  return {};
}

void to_json(OrderedJson& j, const SkillFileRefData& v) {
  // All three members are written whatever their value. The braced list of key and value pairs
  // becomes an object, not an array.
  j = OrderedJson{{"path", v.Path}, {"sha256", v.SHA256}, {"size_bytes", v.SizeBytes}};
}

void to_json(OrderedJson& j, const SkillRefData& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["source"] = v.Source;
  j["name"] = v.Name;
  // "description" and "files" are the only members left out when empty. A reference decoded with
  // "files":[] is therefore written without that key, while its "file_count" still goes out as
  // received, even if it is 0 or differs from the length of the list.
  PutOmitEmpty(j, "description", v.Description);
  j["hash"] = v.Hash;
  j["size_bytes"] = v.SizeBytes;
  j["file_count"] = v.FileCount;
  // Each element is written by the SkillFileRefData overload above.
  if (!v.Files.empty()) j["files"] = v.Files;
}

}  // namespace tavix::daemon
