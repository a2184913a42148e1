#include "discuss/issue_form.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/path_segment.h"
#include "tui/writer.h"

namespace tavix::discuss {
namespace {

// Compares with the stored value, not the label, and case matters: "in_progress" passes, "In
// progress" does not.
bool isStatus(std::string_view v) {
  for (const auto& [label, value] : localDiscussionStatusOptions())
    if (value == v) return true;
  return false;
}
bool isPriority(std::string_view v) {
  for (const auto& [label, value] : localDiscussionPriorityOptions())
    if (value == v) return true;
  return false;
}

// Days since a fixed epoch of a YYYY-MM-DD date that exists in the calendar.
std::optional<long> parseDate(std::string_view raw) {
  std::string s = TrimSpace(raw);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // With digits confirmed at these eight positions, the std::stoi calls below cannot throw. The
  // cast keeps std::isdigit defined for bytes above 127.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so 1900-02-29 is rejected.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int limit = days[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > limit) return std::nullopt;
  // 2024-02-29 becomes 20240229 and 2024-03-01 becomes 20240301. The numbers have gaps between
  // months, so compare them but do not subtract them to count days.
  return static_cast<long>(y) * 10000 + m * 100 + d;  // orders like the calendar
}

std::string clean(std::string_view s) { return tui::sanitizeTerminalText(s); }

// Exact, case-sensitive lookup. The pointer refers into the caller's list and is valid only while
// that list is unchanged; null means the id is not in it.
const cli::idCandidate* findCandidate(const std::vector<cli::idCandidate>& list, const std::string& id) {
  for (const auto& c : list)
    if (c.ID == id) return &c;
  return nullptr;
}

std::string candidateName(const cli::idCandidate& c) { return c.Display.empty() ? c.ID : c.Display; }

}  // namespace

// Each pair is label first, value second. The table is built on first use and lives until the
// program ends, so the reference can be kept.
const std::vector<std::pair<std::string, std::string>>& localDiscussionStatusOptions() {
  static const std::vector<std::pair<std::string, std::string>> options{
      {"Backlog", "backlog"}, {"Todo", "todo"},         {"In progress", "in_progress"}, {"In review", "in_review"},
      {"Done", "done"},       {"Blocked", "blocked"},   {"Cancelled", "cancelled"}};
  return options;
}

const std::vector<std::pair<std::string, std::string>>& localDiscussionPriorityOptions() {
  static const std::vector<std::pair<std::string, std::string>> options{
      {"None", "none"}, {"Low", "low"}, {"Medium", "medium"}, {"High", "high"}, {"Urgent", "urgent"}};
  return options;
}

// Blank means no date and is accepted; other text must be a real calendar day, with surrounding
// spaces tolerated.
Error validateLocalDiscussionOptionalDate(std::string_view date) {
  if (TrimSpace(date).empty()) return {};
  if (!parseDate(date)) return NewError("use YYYY-MM-DD");
  return {};
}

// Judges the order only when both dates parse. A blank or malformed one passes here, so the format
// check has to run separately. Equal dates are allowed.
Error validateLocalDiscussionDateOrder(std::string_view start, std::string_view due) {
  auto s = parseDate(start), d = parseDate(due);
  if (s && d && *s > *d) return NewError("due date must be on or after the start date");
  return {};
}

// Stops at the first failure, so the user sees one error at a time.
Error validateLocalDiscussionIssueForm(const localDiscussionIssueForm& f) {
  if (TrimSpace(f.Title).empty()) return NewError("title is required");
  if (TrimSpace(f.ProjectID).empty()) return NewError("project is required");
  if (f.Execution == "assignee") {
    if (f.ExecutionAssigneeKey.empty()) return NewError("Agent or Squad assignee is required");
  } else if (f.Execution != "create_only" && f.Execution != "native_clear" && f.Execution != "current_context") {
    return Errorf("invalid execution mode {}", Quote(f.Execution));
  }
  // The remaining fields are replaced by defaults before sending, so stale values in them must not
  // block submission.
  if (f.AdvancedMode != "configure") return {};
  if (!isStatus(f.Status)) return Errorf("invalid status {}", Quote(f.Status));
  if (!isPriority(f.Priority)) return Errorf("invalid priority {}", Quote(f.Priority));
  if (Error e = validateLocalDiscussionOptionalDate(f.StartDate)) return Wrap(e, "start date");
  if (Error e = validateLocalDiscussionOptionalDate(f.DueDate)) return Wrap(e, "due date");
  return validateLocalDiscussionDateOrder(f.StartDate, f.DueDate);
}

// The two context modes assign the current user. The others look up the chosen key; an empty key,
// "none" or a key missing from the list gives empty type and id with the name "Unassigned".
localDiscussionSelectedAssigneeValue localDiscussionSelectedAssignee(const localDiscussionIssueForm& f) {
  if (f.Execution == "current_context" || f.Execution == "native_clear")
    return {"member", f.CurrentUserID, f.CurrentUserDisplayName};
  // Each mode has its own key and its own list, and they must be switched together or the key
  // would be looked up among the wrong choices.
  bool createOnly = f.Execution == "create_only";
  const std::string& key = createOnly ? f.CreateOnlyAssigneeKey : f.ExecutionAssigneeKey;
  const auto& list = createOnly ? f.CreateOnlyAssignees : f.ExecutionAssignees;
  if (!key.empty() && key != "none") {
    for (const auto& c : list)
      if (c.Key == key) return {c.Type, c.ID, c.Name};
  }
  return {"", "", "Unassigned"};
}

// Tries whole ids and names first, ignoring case, and id prefixes only if none matched. A project
// whose name happens to look like an id prefix is therefore found by its name.
Result<std::string> resolveLocalDiscussionCandidate(std::string_view raw, std::string_view kind,
                                                    const std::vector<cli::idCandidate>& candidates) {
  std::string text = TrimSpace(raw);
  if (text.empty()) return Fail(Errorf("{} is required", kind));
  std::vector<const cli::idCandidate*> exact;
  // One candidate matching by both id and name is added once; two candidates sharing a name are
  // reported as ambiguous rather than picked by order.
  for (const auto& c : candidates)
    if (EqualFold(c.ID, text) || EqualFold(c.Display, text)) exact.push_back(&c);
  if (exact.size() == 1) return exact.front()->ID;
  if (exact.size() > 1) return Fail(Errorf("ambiguous {} {}", kind, Quote(text)));
  std::string compact = cli::compactUUID(text);
  // Shorter text is not tried as a prefix and ends in the "no match" error.
  if (compact.size() >= cli::kMinUUIDPrefix) {
    std::vector<cli::idCandidate> matches;
    for (const auto& c : candidates)
      if (HasPrefix(cli::compactUUID(c.ID), compact)) matches.push_back(c);
    if (matches.size() == 1) return matches.front().ID;
    if (matches.size() > 1) return Fail(cli::ambiguousIDPrefixError(kind, text, std::move(matches)));
  }
  return Fail(Errorf("no {} found matching {}", kind, Quote(text)));
}

std::string formatLocalDiscussionIssueSummary(const localDiscussionIssueForm* f) {
  if (!f) return "";
  std::string out;
  // Drops a block whose value is blank, so optional fields such as the dates vanish from the
  // summary when unset.
  auto block = [&](std::string_view heading, std::string_view value) {
    std::string v = TrimSpace(value);
    if (v.empty()) return;
    out += std::string(heading) + "\n  " + clean(v) + "\n\n";
  };
  bool configured = f->AdvancedMode == "configure";
  block("Title", f->Title);
  const cli::idCandidate* project = findCandidate(f->Projects, f->ProjectID);
  // An id that is not in the loaded list is shown raw rather than hidden; labels below do the
  // same.
  block("Project", project ? candidateName(*project) : f->ProjectID);
  block("Assignee", localDiscussionSelectedAssignee(*f).Name);
  std::vector<std::string> labels;
  if (f->LabelIDs)
    for (const auto& id : *f->LabelIDs) {
      const cli::idCandidate* c = findCandidate(f->Labels, id);
      labels.push_back(c ? candidateName(*c) : id);
    }
  block("Labels", labels.empty() ? std::string("None") : JoinStrings(labels, ", "));
  std::string execution = f->Execution;
  if (execution == "assignee") execution = "Assigned Agent or Squad";
  else if (execution == "create_only") execution = "Create only";
  else if (execution == "native_clear") execution = "Provider-native fresh context";
  else if (execution == "current_context") execution = "Current CLI context";
  block("Execution", execution);
  // Mirrors applyLocalDiscussionDefaults, so the summary shows what will be sent even while the
  // form still holds other values. Change both together.
  block("Status", configured ? f->Status : "todo");
  block("Priority", configured ? f->Priority : "none");
  if (configured) {
    block("Start date", f->StartDate);
    block("Due date", f->DueDate);
    block("Parent Issue", f->ParentRef);
  }
  return TrimSpace(out);
}

// Heading marks go before emphasis, so "## **Add cache**" yields "Add cache". A "Proposed Plan"
// heading is skipped in any case, and the search moves on to the next line.
std::string deriveDiscussionIssueTitle(std::string_view plan) {
  for (const std::string& raw : Split(plan, "\n")) {
    std::string line = TrimSpace(raw);
    line = TrimSpace(TrimLeft(line, "#"));
    line = TrimSpace(Trim(line, "*_`"));  // emphasis around blanks alone is no title
    if (line.empty() || EqualFold(line, "Proposed Plan")) continue;
    // The limit counts characters, not bytes: 130 two-byte characters are cut to 120, which is 240
    // bytes. Advancing by the decoded width avoids splitting a character.
    if (RuneCount(line) > 120) {
      std::string cut;
      std::size_t n = 0;
      for (std::size_t i = 0; i < line.size() && n < 120; ++n) {
        auto r = DecodeRuneInString(std::string_view(line).substr(i));
        cut.append(line, i, r.width);
        i += r.width;
      }
      line = cut;
    }
    return line;
  }
  return "Implement discussed plan";
}

std::string discussionIssueURL(std::string_view appURL, std::string_view slug, std::string_view identifier) {
  // Trailing slashes are removed so that joining below gives exactly one. Slug and identifier are
  // encoded as path segments, the base is used as given.
  std::string app = TrimRight(TrimSpace(appURL), "/");
  std::string s = TrimSpace(slug), id = TrimSpace(identifier);
  if (app.empty() || s.empty() || id.empty()) return "";
  return app + "/" + cli::pathSegment(s) + "/issues/" + cli::pathSegment(id);
}

// Clears the typed parent and its resolved id together; a ParentID left behind would still be
// sent.
void applyLocalDiscussionDefaults(localDiscussionIssueForm& f) {
  if (f.AdvancedMode == "configure") return;
  f.Status = "todo";
  f.Priority = "none";
  f.StartDate.clear();
  f.DueDate.clear();
  f.ParentRef.clear();
  f.ParentID.clear();
}

OrderedJson localDiscussionFinalizeBody(localDiscussionIssueForm& f, const std::string& commentsMode,
                                        bool noStatusUpdate) {
  // Has to come first, because the body below reads status, priority, dates and parent from the
  // form.
  applyLocalDiscussionDefaults(f);
  auto assignee = localDiscussionSelectedAssignee(f);
  // Labels offered but none chosen is a choice too: an empty list. Only a workspace
  // without labels, where nothing was asked, sends none.
  OrderedJson labels = nullptr;
  if (f.LabelIDs) labels = *f.LabelIDs;
  else if (!f.Labels.empty()) labels = OrderedJson::array();
  // Title and dates are trimmed here because validation accepts them with surrounding spaces. The
  // parent goes out as ParentID, not as the typed ParentRef, and an unassigned Issue sends empty
  // strings for assignee type and id.
  return OrderedJson{{"plan_message_id", f.PlanMessageID},
                     {"title", TrimSpace(f.Title)},
                     {"project_id", f.ProjectID},
                     {"assignee_type", assignee.Type},
                     {"assignee_id", assignee.ID},
                     {"label_ids", labels},
                     {"status", f.Status},
                     {"priority", f.Priority},
                     {"start_date", TrimSpace(f.StartDate)},
                     {"due_date", TrimSpace(f.DueDate)},
                     {"parent_issue_id", f.ParentID},
                     {"execution_mode", f.Execution},
                     {"comments_mode", commentsMode},
                     {"no_status_update", noStatusUpdate}};
}

}  // namespace tavix::discuss
