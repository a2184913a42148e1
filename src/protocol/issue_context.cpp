/*
 * Converts issue snapshots and their comments to and from JSON, and decides whether a snapshot may
 * be used for a given task. Decoding a snapshot reaches the comment decoder through
 * ReadRecordList. Matches is a separate step: decoding accepts other schema versions, and only
 * Matches turns them down.
 */
#include "protocol/issue_context.h"

#include "protocol/record_json.h"

namespace tavix::protocol {

bool IssueContextSnapshot::Matches(std::string_view workspaceID, std::string_view issueID,
                                   std::string_view taskID) const {
  // A default snapshot fails here, being unavailable and of schema version 0.
  if (!Available || SchemaVersion != 1) return false;
  // Empty IDs are refused before comparing, because an ID left empty in the snapshot would equal
  // an empty argument.
  if (workspaceID.empty() || issueID.empty() || taskID.empty()) return false;
  return WorkspaceID == workspaceID && IssueID == issueID && TaskID == taskID;
}

bool Matches(const std::optional<IssueContextSnapshot>& snapshot, std::string_view workspaceID,
             std::string_view issueID, std::string_view taskID) {
  return snapshot && snapshot->Matches(workspaceID, issueID, taskID);
}

void to_json(OrderedJson& j, const IssueContextComment& c) {
  j = OrderedJson::object();
  j["id"] = c.ID;
  // Optional IDs lose their key when empty, while the other fields are written even if empty.
  PutOmitEmpty(j, "parent_id", c.ParentID);
  j["author_type"] = c.AuthorType;
  PutOmitEmpty(j, "author_id", c.AuthorID);
  j["content"] = c.Content;
  PutOmitEmpty(j, "source_task_id", c.SourceTaskID);
  j["created_at"] = c.CreatedAt;
}

void to_json(OrderedJson& j, const IssueContextSnapshot& s) {
  j = OrderedJson::object();
  j["schema_version"] = s.SchemaVersion;
  j["workspace_id"] = s.WorkspaceID;
  j["issue_id"] = s.IssueID;
  j["task_id"] = s.TaskID;
  j["available"] = s.Available;
  j["title"] = s.Title;
  j["description"] = s.Description;
  // A Go nil slice: null, not [].
  j["comments"] = s.Comments.empty() ? OrderedJson(nullptr) : OrderedJson(s.Comments);
  j["truncated"] = s.Truncated;
}

Error FromJSON(const Json& j, IssueContextComment& out) {
  if (Error err = CheckRecordJSON(j, "IssueContextComment")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "parent_id", out.ParentID),
                     ReadField(j, "author_type", out.AuthorType),
                     ReadField(j, "author_id", out.AuthorID), ReadField(j, "content", out.Content),
                     ReadField(j, "source_task_id", out.SourceTaskID),
                     ReadField(j, "created_at", out.CreatedAt)});
}

Error FromJSON(const Json& j, IssueContextSnapshot& out) {
  if (Error err = CheckRecordJSON(j, "IssueContextSnapshot")) return err;
  // Every read runs before the first error is chosen, so after an error the output may be partly
  // filled. Comments are replaced as a whole: if the third of five does not decode, the old list
  // stays, though the title may already be new.
  return FirstError({ReadField(j, "schema_version", out.SchemaVersion),
                     ReadField(j, "workspace_id", out.WorkspaceID),
                     ReadField(j, "issue_id", out.IssueID), ReadField(j, "task_id", out.TaskID),
                     ReadField(j, "available", out.Available), ReadField(j, "title", out.Title),
                     ReadField(j, "description", out.Description),
                     ReadRecordList(j, "comments", out.Comments),
                     ReadField(j, "truncated", out.Truncated)});
}

}  // namespace tavix::protocol
