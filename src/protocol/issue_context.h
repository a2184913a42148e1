// The server's snapshot of an issue and its comments, taken for one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::protocol {

struct IssueContextComment {
  std::string ID;
  std::string ParentID;  // optional
  std::string AuthorType;
  std::string AuthorID;  // optional
  std::string Content;
  std::string SourceTaskID;  // optional: the task whose agent wrote it
  std::string CreatedAt;
};

struct IssueContextSnapshot {
  std::int64_t SchemaVersion = 0;
  std::string WorkspaceID;
  std::string IssueID;
  std::string TaskID;
  bool Available = false;
  std::string Title;
  std::string Description;
  std::vector<IssueContextComment> Comments;
  bool Truncated = false;  // the server left comments out

  // True when the snapshot is usable (available, schema version 1) and belongs to
  // exactly this workspace, issue and task; false when any argument is empty.
  bool Matches(std::string_view workspaceID, std::string_view issueID,
               std::string_view taskID) const;
};

// The same for a snapshot that may be absent.
bool Matches(const std::optional<IssueContextSnapshot>& snapshot, std::string_view workspaceID,
             std::string_view issueID, std::string_view taskID);

void to_json(OrderedJson& j, const IssueContextComment& c);
void to_json(OrderedJson& j, const IssueContextSnapshot& s);
Error FromJSON(const Json& j, IssueContextComment& out);
Error FromJSON(const Json& j, IssueContextSnapshot& out);

}  // namespace tavix::protocol
