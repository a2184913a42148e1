/*
 * Reads issues from the server and prints them: a filtered listing, one issue, its linked pull
 * requests, or its sub-issues grouped by stage. Each run opens a scope, sends a GET and then
 * branches on the output form; table output also loads a lookup for assignee names where it has an
 * ASSIGNEE column. The listing turns its checked flags into a query string and, for JSON, copies
 * the issues through as text when it can. Sub-issues are sorted by stage first, and the JSON
 * grouping depends on that order. The command builders at the end bind flags and arguments to the
 * options the runs take.
 */
#include "cmd/issue/read.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/assignee.h"
#include "cli/id_resolver.h"
#include "cmd/issue/metadata.h"
#include "cli/json_text.h"
#include "cli/listing_json.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "net/url.h"

#include "cli/errors.h"
#include "cmd/issue/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {


// Elements of the array under `key` that are objects, in order.
std::vector<Json> objectElements(const Json& answer, std::string_view key) {
  std::vector<Json> out;
  if (const Json* list = arrayField(answer, key)) {
    for (const Json& item : *list) {
      if (item.is_object()) out.push_back(item);
    }
  }
  return out;
}

// Reads a count leniently: a missing or non-numeric value gives 0, and a fraction is cut toward
// zero, so 7.9 gives 7. Converting a double outside the range of long long is undefined behaviour,
// so a value such as 1e300 is first clamped to 9.2e18, just inside the limit.
long long integerOf(const Json& object, std::string_view key) {
  const Json* v = FindKey(object, key);
  if (!v || !v->is_number()) return 0;
  long long whole = 0;
  if (wholeNumber(*v, whole)) return whole;
  double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  return static_cast<long long>(std::clamp(d, -9.2e18, 9.2e18));
}

// The listing object: has_more, issues (the answer's list as received, null when it
// has none), limit, offset and total, as PrintJSON writes it.
Error printIssueListJSON(const CommandEnv& env, const APIClient& client, const Context& ctx,
                         const std::string& path, const IssueListOptions& opts) {
  // The body is fetched as text so that ListingAnswer can pass the issue list on without building
  // a Json tree for it. Only when that reading declines is the same body decoded in full; no
  // second request is made.
  std::string body;
  if (Error err = getJSONText(client, ctx, path, &body)) return Wrap(err, "list issues");
  auto fast = ListingAnswer::Read(body, "issues");
  if (!fast) {
    // Anything the text reading declines takes the general way, which also words the
    // error of an answer that is no JSON.
    Json answer;
    if (Error err = client.withoutToken(decodeJSONBody(body, &answer))) return Wrap(err, "list issues");
    const Json* issues = arrayField(answer, "issues");
    long long total = integerOf(answer, "total");
    // has_more is worked out from the issues received, not from the limit. With offset 50, 50
    // received and a total of 120, 100 < 120 gives true; at offset 100 with 20 received, 120 < 120
    // gives false. A missing total reads as 0 and gives false.
    long long received = issues ? static_cast<long long>(issues->size()) : 0;
    Json out = {{"issues", issues ? *issues : Json(nullptr)},
                {"total", total},
                {"limit", opts.Limit},
                {"offset", opts.Offset},
                {"has_more", received + opts.Offset < total}};
    return PrintJSON(env.Out(), out);
  }
  // Wrapping the member in a one-key object lets integerOf apply the same rules for missing,
  // fractional and huge totals as in the branch above.
  long long total = integerOf(Json{{"total", fast->Member("total")}}, "total");
  long long received = fast->HasList() ? static_cast<long long>(fast->ListSize()) : 0;
  std::ostream& out = env.Out();
  // This text is laid out by hand, so its key order and indentation must stay in step with what
  // PrintJSON makes of the object above. A new key has to be added to both branches, here in its
  // sorted place.
  out << "{\n  \"has_more\": " << (received + opts.Offset < total ? "true" : "false") << ",\n  \"issues\": ";
  if (fast->HasList()) {
    // The opening keys are already written by now, so an error here leaves partial JSON on the
    // output.
    if (Error err = fast->WriteList(out)) return err;
  } else {
    out << "null";
  }
  out << ",\n  \"limit\": " + std::to_string(opts.Limit) + ",\n  \"offset\": " + std::to_string(opts.Offset) +
             ",\n  \"total\": " + std::to_string(total) + "\n}\n";
  // A failed stream stays failed, so this one check covers all the writes above.
  if (!out) return Wrap(ErrOutputStream, "write JSON output");
  return {};
}

}  // namespace

// `url` wins when both fields are filled; `html_url` is read only when `url` comes back empty.
std::string pullRequestURL(const Json& pr) {
  std::string url = fieldText(pr, "url");
  return url.empty() ? fieldText(pr, "html_url") : url;
}

std::string countAttachments(const Json& issue) {
  const Json* list = arrayField(issue, "attachments");
  return std::to_string(list ? list->size() : 0);
}

// Unlike integerOf, this keeps "no stage" apart from stage 0: a missing, non-numeric or
// out-of-range value gives nullopt. A fraction is cut toward zero, so 2.7 becomes stage 2.
// Sorting, the table and the JSON grouping all go through here, which keeps them agreed on where a
// child belongs.
std::optional<long long> childStage(const Json& issue) {
  // runIssueChildren passes in list elements it has not filtered, so this may be something other
  // than an object.
  const Json* v = issue.is_object() ? FindKey(issue, "stage") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  long long whole = 0;
  if (wholeNumber(*v, whole)) return whole;
  double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<long long>(std::trunc(d));
}

std::vector<Json> normalizePullRequestList(const Json& answer) {
  return objectElements(answer, "pull_requests");
}

void printIssuePullRequestsTable(std::ostream& out, const std::vector<Json>& prs) {
  std::vector<std::vector<std::string>> rows;
  for (const Json& pr : prs) {
    rows.push_back(
        {fieldText(pr, "number"), fieldText(pr, "state"), fieldText(pr, "title"), pullRequestURL(pr)});
  }
  PrintTable(out, {"NUMBER", "STATE", "TITLE", "URL"}, rows);
}

// Ten characters are the year, month and day of an ISO 8601 date, so a full timestamp loses its
// time of day.
std::string dateCell(const Json& issue, std::string_view key) {
  return firstRunes(fieldText(issue, key), 10);
}

Error runIssueList(const CommandEnv& env, const IssueListOptions& opts) {
  // Values outside a flag's domain are refused before anything is asked of the server.
  if (opts.Limit < 1) return WithExitCode(ExitValidation, Errorf("invalid --limit {}: must be at least 1", opts.Limit));
  if (opts.Offset < 0) {
    return WithExitCode(ExitValidation, Errorf("invalid --offset {}: must not be negative", opts.Offset));
  }
  if (!opts.Status.empty()) {
    if (Error err = validateIssueStatus(opts.Status)) return err;
  }
  if (!opts.Priority.empty()) {
    if (Error err = validateIssuePriority(opts.Priority)) return err;
  }
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  const APIClient& client = scope->client();
  const Context& ctx = scope->ctx();
  auto workspace = env.RequireWorkspaceID(client);
  if (!workspace) return workspace.error();

  // The map keeps parameters sorted by name, whatever order the steps below add them in.
  std::map<std::string, std::string> query;
  query["workspace_id"] = *workspace;
  if (!opts.Status.empty()) query["status"] = opts.Status;
  if (!opts.Priority.empty()) query["priority"] = opts.Priority;
  if (opts.Limit > 0) query["limit"] = std::to_string(opts.Limit);
  AssigneeFlags flags{"assignee", opts.Assignee, "assignee-id", opts.AssigneeID};
  auto assignee = pickAssigneeFromFlags(ctx, client, flags, issueAssigneeKinds, env.retrySleep);
  if (!assignee) return Wrap(assignee.error(), "resolve assignee");
  // `set` tells a resolved assignee from no assignee flag at all; without it no assignee filter is
  // sent.
  if (assignee->set) query["assignee_id"] = assignee->ID;
  if (opts.Offset > 0) query["offset"] = std::to_string(opts.Offset);
  if (!opts.Project.empty()) {
    auto project = resolveProjectID(ctx, client, opts.Project);
    if (!project) return project.error();
    query["project_id"] = project->ID;
  }
  if (!opts.Metadata.empty()) {
    // The pairs b=true and a=3 become one parameter, {"a":3,"b":true}. A malformed pair ends the
    // run here, before the listing is requested.
    auto filter = buildMetadataFilterQueryParam(opts.Metadata);
    if (!filter) return filter.error();
    if (!filter->empty()) query["metadata"] = *filter;
  }
  const auto& columns = validIssueSortColumns();
  if (!opts.Sort.empty()) {
    if (std::find(columns.begin(), columns.end(), opts.Sort) == columns.end()) {
      return Errorf("invalid --sort {}; valid values: {}", Quote(opts.Sort), JoinStrings(columns, ", "));
    }
    query["sort"] = opts.Sort;
  }
  if (!opts.Direction.empty()) {
    // Case is ignored, so DESC is sent as desc, while the error message quotes the value as it was
    // typed.
    std::string direction = ToLower(opts.Direction);
    if (direction != "asc" && direction != "desc") {
      return Errorf("invalid --direction {}; valid values: asc, desc", Quote(opts.Direction));
    }
    // An empty sort means position order, so --direction on its own is refused, even when it is
    // asc.
    if (opts.Sort.empty() || opts.Sort == "position") {
      return Errorf("--direction requires --sort to be one of {}; position (the default manual board "
                    "order) is always ascending",
                    JoinStrings(directionalIssueSortColumns(), ", "));
    }
    query["direction"] = direction;
  }

  const std::string path = "/api/issues?" + formQuery(query);
  // JSON output leaves here, before the actor lookup that only the table needs.
  if (outputIs(opts.Output, "json")) return printIssueListJSON(env, client, ctx, path, opts);
  Json answer;
  if (Error err = client.GetJSON(ctx, path, &answer)) return Wrap(err, "list issues");
  auto lookup = loadActorDisplayLookup(ctx, client);
  std::vector<std::string> headers = {"KEY"};
  // The optional ID column sits second in the headers and again in each row below; the two places
  // must change together.
  if (opts.FullID) headers.push_back("ID");
  for (const char* h : {"TITLE", "STATUS", "PRIORITY", "ASSIGNEE", "START DATE", "DUE DATE"}) {
    headers.push_back(h);
  }
  std::vector<std::vector<std::string>> rows;
  // Elements that are not objects get no row, so the table can be shorter than the list printed as
  // JSON.
  for (const Json& issue : objectElements(answer, "issues")) {
    std::vector<std::string> row = {issueDisplayKey(issue)};
    if (opts.FullID) row.push_back(fieldText(issue, "id"));
    row.push_back(fieldText(issue, "title"));
    row.push_back(fieldText(issue, "status"));
    row.push_back(fieldText(issue, "priority"));
    row.push_back(formatAssignee(issue, lookup));
    row.push_back(dateCell(issue, "start_date"));
    row.push_back(dateCell(issue, "due_date"));
    rows.push_back(std::move(row));
  }
  PrintTable(env.Out(), headers, rows);
  return {};
}

Error runIssueGet(const CommandEnv& env, const IssueGetOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  Json issue;
  if (Error err = scope->client().GetJSON(scope->ctx(), issuePath(issueID), &issue)) {
    return Wrap(err, "get issue");
  }
  // Any form other than table prints JSON here, whereas the listing and the pull requests test for
  // json and otherwise print a table.
  if (!outputIs(opts.Output, "table")) return PrintJSON(env.Out(), issue);
  auto lookup = loadActorDisplayLookup(scope->ctx(), scope->client());
  PrintTable(env.Out(),
             {"KEY", "TITLE", "STATUS", "PRIORITY", "ASSIGNEE", "START DATE", "DUE DATE",
              "ATTACHMENTS", "DESCRIPTION"},
             {{issueDisplayKey(issue), fieldText(issue, "title"), fieldText(issue, "status"),
               fieldText(issue, "priority"), formatAssignee(issue, lookup),
               dateCell(issue, "start_date"), dateCell(issue, "due_date"), countAttachments(issue),
               fieldText(issue, "description")}});
  return {};
}

Error runIssuePullRequests(const CommandEnv& env, const IssuePullRequestsOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  Json answer;
  if (Error err =
          scope->client().GetJSON(scope->ctx(), issuePath(issueID) + "/pull-requests", &answer)) {
    return Wrap(err, "list issue pull requests");
  }
  // JSON output is the server's whole answer; picking out the pull request objects affects only
  // the table.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  printIssuePullRequestsTable(env.Out(), normalizePullRequestList(answer));
  return {};
}

Error runIssueChildren(const CommandEnv& env, const IssueChildrenOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  const std::string& issueID = scope->issue.ID;
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), issuePath(issueID) + "/children", &answer)) {
    return Wrap(err, "list child issues");
  }
  std::vector<Json> children;
  if (const Json* list = arrayField(answer, "issues")) children.assign(list->begin(), list->end());
  // Staged children come first in ascending order and unstaged ones last; the stable sort keeps
  // the server's order among equals. Stages 2, none, 1, 2 come out as 1, 2, 2, none. Two unstaged
  // children compare as equal, which the sort needs for a valid ordering.
  std::stable_sort(children.begin(), children.end(), [](const Json& a, const Json& b) {
    auto sa = childStage(a), sb = childStage(b);
    if (sa && sb) return *sa < *sb;
    return sa.has_value() && !sb.has_value();
  });

  if (outputIs(opts.Output, "table")) {
    auto lookup = loadActorDisplayLookup(scope->ctx(), scope->client());
    std::vector<std::vector<std::string>> rows;
    for (const Json& child : children) {
      // The table leaves out elements that are not objects, but the JSON form below keeps them
      // under `unstaged` and counts them in `total`.
      if (!child.is_object()) continue;
      auto stage = childStage(child);
      rows.push_back({stage ? std::to_string(*stage) : "-", issueDisplayKey(child),
                      fieldText(child, "title"), fieldText(child, "status"),
                      fieldText(child, "priority"), formatAssignee(child, lookup)});
    }
    PrintTable(env.Out(), {"STAGE", "KEY", "TITLE", "STATUS", "PRIORITY", "ASSIGNEE"}, rows);
    return {};
  }

  OrderedJson stages = OrderedJson::array();
  OrderedJson unstaged = OrderedJson::array();
  // The loop header does not advance `i`; each branch does. The inner loop takes at least the
  // child that gave `stage`, so the walk always moves on. It relies on the sort above: if equal
  // stages were not adjacent, one stage would be split into several groups.
  for (std::size_t i = 0; i < children.size();) {
    auto stage = childStage(children[i]);
    if (!stage) {
      unstaged.push_back(OrderedJson(children[i]));
      ++i;
      continue;
    }
    // The zeros hold the places of `total` and `done`, because OrderedJson prints keys in the
    // order they were first added. The real counts replace them after the loop without moving
    // them.
    OrderedJson group = {{"stage", *stage}, {"total", 0}, {"done", 0}, {"issues", OrderedJson::array()}};
    long long total = 0, done = 0;
    // An unstaged child yields nullopt, which never equals a set stage, so it ends the group just
    // as a different stage does.
    for (; i < children.size() && childStage(children[i]) == stage; ++i) {
      std::string status = fieldText(children[i], "status");
      ++total;
      // Cancelled children count as done: a stage holding one done, one cancelled and one open
      // child reports total 3 and done 2.
      if (status == "done" || status == "cancelled") ++done;
      group["issues"].push_back(OrderedJson(children[i]));
    }
    group["total"] = total;
    group["done"] = done;
    stages.push_back(std::move(group));
  }
  // Keys in byte order, as every other generic object of these commands prints.
  OrderedJson out;
  // Insertion order is print order here, so these three assignments must stay in this sequence.
  out["stages"] = std::move(stages);
  // This counts all children, staged or not, so it equals the group totals plus the length of
  // `unstaged`.
  out["total"] = static_cast<long long>(children.size());
  out["unstaged"] = std::move(unstaged);
  return PrintJSON(env.Out(), out);
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

std::unique_ptr<Command> newIssueListCmd(cmdkit::RunFunc<IssueListOptions> runF) {
  // The flags below hold pointers into this object and the lambda shares ownership of it, so the
  // values parsed later are the ones the run sees.
  auto o = std::make_shared<IssueListOptions>();
  auto c = leaf("list", "List issues in the workspace", -1, [o, runF](Command& c, const Args&) {
    return runF ? runF(*o) : runIssueList(commandEnv(c), *o);
  });
  auto& f = c->Flags();
  f.OutputForm(&o->Output, "table", kOutputHelp);
  f.Bool(&o->FullID, "full-id", false, kFullIDHelp);
  f.String(&o->Status, "status", "", "Filter by status");
  f.String(&o->Priority, "priority", "", "Filter by priority");
  f.String(&o->Assignee, "assignee", "", "Filter by assignee name (member, agent, or squad; fuzzy match)");
  f.String(&o->AssigneeID, "assignee-id", "",
           "Filter by assignee UUID — member, agent, or squad (mutually exclusive with --assignee)");
  f.String(&o->Project, "project", "", "Filter by project ID");
  f.StringSlice(&o->Metadata, "metadata", {},
                "Filter by metadata key=value (repeatable; combined with AND). Value is JSON-parsed: "
                "'true'/'false' → bool, numbers → number, otherwise string. Wrap as '\"42\"' to force "
                "a string when the value would otherwise sniff as a number.");
  // The default of 50 satisfies runIssueList's lower bound of 1, so leaving the flag out never
  // triggers that error.
  f.Int(&o->Limit, "limit", 50, "Maximum number of issues to return");
  f.Int(&o->Offset, "offset", 0, "Number of issues to skip (for pagination)");
  f.String(&o->Sort, "sort", "",
           "Sort column: position (default, manual board order), title, created_at, start_date, "
           "due_date, priority");
  f.String(&o->Direction, "direction", "",
           "Sort direction (asc or desc); requires --sort to be a non-position column (position is "
           "always ascending)");
  return c;
}

std::unique_ptr<Command> newIssueGetCmd(cmdkit::RunFunc<IssueGetOptions> runF) {
  auto o = std::make_shared<IssueGetOptions>();
  auto c = leaf("get <id>", "Get issue details", 1, [o, runF](Command& c, const Args& args) {
    // The reference is known only once the command runs, so it is stored here, before the choice
    // of run; a test's `runF` therefore sees it too.
    o->IssueRef = args[0];
    return runF ? runF(*o) : runIssueGet(commandEnv(c), *o);
  });
  // The default form is JSON here, while the other three commands default to a table.
  c->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssuePullRequestsCmd(cmdkit::RunFunc<IssuePullRequestsOptions> runF) {
  auto o = std::make_shared<IssuePullRequestsOptions>();
  auto c = leaf("pull-requests <id>", "List pull requests linked to an issue", 1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  return runF ? runF(*o) : runIssuePullRequests(commandEnv(c), *o);
                });
  c->aliases = {"prs"};
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssueChildrenCmd(cmdkit::RunFunc<IssueChildrenOptions> runF) {
  auto o = std::make_shared<IssueChildrenOptions>();
  auto c = leaf("children <id>", "List an issue's sub-issues grouped by stage", 1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  return runF ? runF(*o) : runIssueChildren(commandEnv(c), *o);
                });
  // The alias is a second name for this same command, so both spellings share its flags and its
  // run.
  c->aliases = {"subissues"};
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  c->Flags().Bool(&o->FullID, "full-id", false, kFullIDHelp);
  return c;
}

}  // namespace tavix::cmd
