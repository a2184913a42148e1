/*
 * Converts the wire records to and from JSON, with a to_json and a FromJSON overload for each.
 * Writing fills an OrderedJson, so keys go out in the order the code adds them. Reading looks
 * fields up by key and returns an Error, which tests true on failure. The two directions share
 * nothing but the key strings, so a key renamed in one has to be renamed in the other.
 */
#include "protocol/wire_records.h"

#include "protocol/record_json.h"

namespace tavix::protocol {

void to_json(OrderedJson& j, const TaskInput& v) {
  // Each inner pair begins with a string, which makes the braces build an object and not an array.
  // All six keys are written, even for empty strings.
  j = OrderedJson{{"id", v.ID},           {"task_id", v.TaskID}, {"session_id", v.SessionID},
                  {"comment_id", v.CommentID}, {"content", v.Content}, {"status", v.Status}};
}

void to_json(OrderedJson& j, const TaskInputPoll& v) {
  j = OrderedJson{{"session_id", v.SessionID},
                  {"thread_id", v.ThreadID},
                  {"turn_id", v.TurnID},
                  {"close", v.Close}};
}

void to_json(OrderedJson& j, const TaskInputReceipt& v) {
  j = OrderedJson{{"id", v.ID}, {"session_id", v.SessionID}, {"status", v.Status}};
}

void to_json(OrderedJson& j, const InteractionOption& v) {
  j = OrderedJson{{"id", v.ID}, {"label", v.Label}};
}

void to_json(OrderedJson& j, const OutputDiagnostic& v) {
  j = OrderedJson{{"code", v.Code}, {"path", v.Path}};
}

void to_json(OrderedJson& j, const OutputValidation& v) {
  j = OrderedJson::object();
  j["valid"] = v.Valid;
  j["repairable"] = v.Repairable;
  // No diagnostics go out as null, not as [], and the key itself is present either way.
  j["diagnostics"] = v.Diagnostics.empty() ? OrderedJson(nullptr) : OrderedJson(v.Diagnostics);
  // Tests whether a draft is present, not what it holds: a draft that is JSON null is written as
  // "repair_draft": null, and only an absent one drops the key.
  if (v.RepairDraft) j["repair_draft"] = OrderedJson(*v.RepairDraft);
}

void to_json(OrderedJson& j, const IssueGoalCheckpoint& v) {
  j = OrderedJson::object();
  j["generation"] = v.Generation;
  j["sequence"] = v.Sequence;
  j["thread_id"] = v.ThreadID;
  j["work_dir"] = v.WorkDir;
  j["codex_home"] = v.CodexHome;
  j["native_status"] = v.NativeStatus;
  j["tokens_used"] = v.TokensUsed;
  j["time_used_seconds"] = v.TimeUsedSeconds;
  j["stopped"] = v.Stopped;
  // Only these last two keys can be missing; the counters and flags above are written even when 0
  // or false.
  PutOmitEmpty(j, "error", v.ErrorText);
  PutOmitEmpty(j, "output", v.Output);
}

// Also serves DingtalkSetupState and FeishuSetupState, which add no fields and bind to the base
// reference.
void to_json(OrderedJson& j, const ConnectorSetupState& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["stage"] = v.Stage;
  PutOmitEmpty(j, "verification_url", v.VerificationURL);
  PutOmitEmpty(j, "user_code", v.UserCode);
  PutOmitEmpty(j, "expires_at", v.ExpiresAt);
  PutOmitEmpty(j, "reason", v.Reason);
}

Error FromJSON(const Json& j, TaskInput& out) {
  // The braced list is evaluated before the call, so each ReadField has run by the time
  // ReadRecordFields starts. ReadField must therefore cope with a j of any shape, and out may be
  // partly filled when an error comes back.
  return ReadRecordFields(j, "TaskInput",
                          {ReadField(j, "id", out.ID), ReadField(j, "task_id", out.TaskID),
                           ReadField(j, "session_id", out.SessionID),
                           ReadField(j, "comment_id", out.CommentID),
                           ReadField(j, "content", out.Content), ReadField(j, "status", out.Status)});
}

Error FromJSON(const Json& j, TaskInputPoll& out) {
  return ReadRecordFields(j, "TaskInputPoll",
                          {ReadField(j, "session_id", out.SessionID),
                           ReadField(j, "thread_id", out.ThreadID), ReadField(j, "turn_id", out.TurnID),
                           ReadField(j, "close", out.Close)});
}

Error FromJSON(const Json& j, TaskInputReceipt& out) {
  return ReadRecordFields(j, "TaskInputReceipt",
                          {ReadField(j, "id", out.ID), ReadField(j, "session_id", out.SessionID),
                           ReadField(j, "status", out.Status)});
}

Error FromJSON(const Json& j, InteractionOption& out) {
  return ReadRecordFields(j, "InteractionOption",
                          {ReadField(j, "id", out.ID), ReadField(j, "label", out.Label)});
}

Error FromJSON(const Json& j, OutputDiagnostic& out) {
  return ReadRecordFields(j, "OutputDiagnostic",
                          {ReadField(j, "code", out.Code), ReadField(j, "path", out.Path)});
}

Error FromJSON(const Json& j, OutputValidation& out) {
  // Unlike in the other readers, the record check comes first here, so a j that fails it leaves
  // out untouched.
  if (Error err = CheckRecordJSON(j, "OutputValidation")) return err;
  if (Error err = FirstError({ReadField(j, "valid", out.Valid),
                              ReadField(j, "repairable", out.Repairable),
                              ReadRecordList(j, "diagnostics", out.Diagnostics)})) {
    return err;
  }
  // Raw JSON keeps even an explicit null, as it was sent.
  if (const Json* draft = FindKey(j, "repair_draft")) out.RepairDraft = *draft;
  // Without a "repair_draft" key, out.RepairDraft keeps what it held before the call, so pass a
  // fresh record.
  return {};
}

Error FromJSON(const Json& j, IssueGoalCheckpoint& out) {
  return ReadRecordFields(j, "IssueGoalCheckpoint",
                          {ReadField(j, "generation", out.Generation),
                           ReadField(j, "sequence", out.Sequence),
                           ReadField(j, "thread_id", out.ThreadID),
                           ReadField(j, "work_dir", out.WorkDir),
                           ReadField(j, "codex_home", out.CodexHome),
                           ReadField(j, "native_status", out.NativeStatus),
                           ReadField(j, "tokens_used", out.TokensUsed),
                           ReadField(j, "time_used_seconds", out.TimeUsedSeconds),
                           ReadField(j, "stopped", out.Stopped), ReadField(j, "error", out.ErrorText),
                           ReadField(j, "output", out.Output)});
}

Error FromJSON(const Json& j, ConnectorSetupState& out) {
  // The label is "setup state" and not the type's name, since the connector types derived from it
  // are read here too.
  return ReadRecordFields(j, "setup state",
                          {ReadField(j, "id", out.ID), ReadField(j, "stage", out.Stage),
                           ReadField(j, "verification_url", out.VerificationURL),
                           ReadField(j, "user_code", out.UserCode),
                           ReadField(j, "expires_at", out.ExpiresAt),
                           ReadField(j, "reason", out.Reason)});
}

}  // namespace tavix::protocol
