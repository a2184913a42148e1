// The record the Issue wizard edits, and everything about it that is not drawing:
// resolution of typed names to ids, validation, the summary shown before creation,
// the default title, the Issue's web link and the body of the finalize request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/id_resolver.h"

namespace tavix::discuss {

struct localDiscussionAssigneeChoice {
  std::string Key;   // type ":" id, or "none"
  std::string Type;  // "agent", "squad", "member"; empty for "none"
  std::string ID;
  std::string Name;
  std::string Detail;
};

struct localDiscussionIssueForm {
  std::string Screen = "edit";
  std::string ErrorMessage;
  bool SkipPlan = false;
  std::string PlanContent;
  std::string PlanMessageID;
  std::string NativeMode;
  std::string Title;
  std::string Execution;
  std::string ProjectID;
  std::string ExecutionAssigneeKey;
  std::string CreateOnlyAssigneeKey;
  std::optional<std::vector<std::string>> LabelIDs;  // unset: never chosen nor pre-filled
  std::string AdvancedMode = "defaults";
  std::string Status = "todo";
  std::string Priority = "none";
  std::string StartDate, DueDate;
  std::string ParentRef, ParentID;
  std::string ReviewAction, ErrorAction;
  std::vector<cli::idCandidate> Projects, Labels;
  std::vector<localDiscussionAssigneeChoice> ExecutionAssignees, CreateOnlyAssignees;
  std::string CurrentUserID, CurrentUserDisplayName;
  std::function<Result<cli::resolvedID>(const std::string&)> resolveParent;
};

// Label → value, in the order the status select shows them.
const std::vector<std::pair<std::string, std::string>>& localDiscussionStatusOptions();
const std::vector<std::pair<std::string, std::string>>& localDiscussionPriorityOptions();

// Field validators of the wizard, also used by the record's validation.
Error validateLocalDiscussionOptionalDate(std::string_view date);
Error validateLocalDiscussionDateOrder(std::string_view start, std::string_view due);
Error validateLocalDiscussionIssueForm(const localDiscussionIssueForm& form);

struct localDiscussionSelectedAssigneeValue {
  std::string Type, ID, Name;
};
localDiscussionSelectedAssigneeValue localDiscussionSelectedAssignee(const localDiscussionIssueForm& form);

// A typed project or label name, id or id prefix (at least 4 hex digits) to its id.
Result<std::string> resolveLocalDiscussionCandidate(std::string_view text, std::string_view kind,
                                                    const std::vector<cli::idCandidate>& candidates);

// The summary of the review page; server strings in it are cleaned of control bytes.
std::string formatLocalDiscussionIssueSummary(const localDiscussionIssueForm* form);

// The first meaningful line of the plan, without heading marks and emphasis, at most
// 120 characters; "Implement discussed plan" when there is none.
std::string deriveDiscussionIssueTitle(std::string_view plan);

// appURL/slug/issues/identifier, or empty when any of the three is blank.
std::string discussionIssueURL(std::string_view appURL, std::string_view slug, std::string_view identifier);

// A record that kept the defaults sends "todo", "none" and no dates or parent,
// whatever its advanced fields held.
void applyLocalDiscussionDefaults(localDiscussionIssueForm& form);

// The finalize request; resets the advanced fields of a record that kept the
// defaults (as submission does) and resolves nothing.
OrderedJson localDiscussionFinalizeBody(localDiscussionIssueForm& form, const std::string& commentsMode,
                                        bool noStatusUpdate);

}  // namespace tavix::discuss
