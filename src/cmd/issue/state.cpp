/*
 * Assigns an issue, changes its status or moves it within its status column, each with at most one
 * PUT to the issue's path. A command builder binds flags to a shared options struct; its callback
 * adds the positional arguments and passes the struct to the run function or to a test's
 * replacement. Reorder takes the longest path: it reads the issue, resolves the target, loads the
 * column, places the issue in that list and derives a number from its new neighbours. Only the
 * moved issue is written. Confirmations go to Err() and JSON to Out(), which keeps the two streams
 * apart.
 */
#include "cmd/issue/state.h"

#include <ostream>

#include "base/int_bounds.h"
#include "base/quote.h"
#include "cli/assignee.h"
#include "cli/id_resolver.h"
#include "cmd/issue/write.h"
#include "cli/json_text.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cli/request_scope.h"
#include "net/url.h"

#include "cmd/issue/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {


// Why a --before/--after target did not turn up among the moving issue's column.
Error reorderTargetNotInColumnError(const Context& ctx, const APIClient& client,
                                    const resolvedID& target, const std::string& status,
                                    const resolvedID& moving) {
  // The target is read by ID, since the column list can't tell where an absent issue is. A failed
  // read, an empty status or the same status (a target in another project, say) falls through to
  // the plain not-found message, so the read error itself isn't reported.
  auto fetched = fetchIssue(ctx, client, target.ID);
  if (fetched) {
    std::string targetStatus = fieldText(*fetched, "status");
    if (!targetStatus.empty() && targetStatus != status) {
      return Errorf(
          "issue {} is in the {} column but {} is in {}; move one with `tavix issue status` "
          "first, or pick a target in the same column",
          target.Display, Quote(targetStatus), moving.Display, Quote(status));
    }
  }
  return Errorf("issue {} was not found in the {} column", target.Display, Quote(status));
}

}  // namespace

double floatVal(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// First exact match, or -1 when the string is absent; callers test for a negative result before
// using it as an index.
int indexOfString(const std::vector<std::string>& list, std::string_view s) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == s) return static_cast<int>(i);
  }
  return -1;
}

Result<Json> fetchIssue(const Context& ctx, const APIClient& client, const std::string& id) {
  Json issue;
  if (Error err = client.GetJSON(ctx, issuePath(id), &issue)) return Fail(err);
  return issue;
}

// Advances the offset by the rows received until it reaches the answer's `total`. With 250 issues
// and full pages, the offsets requested are 0, 100 and 200; the third page brings the offset to
// 250 and ends the loop. A failure on a later page drops the rows gathered so far and returns the
// error.
Result<std::vector<Json>> fetchIssueColumn(const Context& ctx, const APIClient& client,
                                           const std::string& workspaceID,
                                           const std::string& projectID,
                                           const std::string& status) {
  std::vector<Json> issues;
  long long offset = 0;
  for (;;) {
    std::map<std::string, std::string> q = {{"workspace_id", workspaceID},
                                            {"status", status},
                                            {"sort", "position"},
                                            {"limit", "100"},
                                            {"offset", std::to_string(offset)}};
    // Without a project the filter is left out rather than sent empty, so workspace and status
    // alone select the column.
    if (!projectID.empty()) q["project_id"] = projectID;
    Json answer;
    if (Error err = client.GetJSON(ctx, "/api/issues?" + formQuery(q), &answer)) return Fail(err);
    const Json* page = arrayField(answer, "issues");
    // Counts the non-object rows skipped below as well, so that the offset stays in step with the
    // server's list.
    std::size_t n = page ? page->size() : 0;
    if (page) {
      for (const Json& item : *page) {
        if (item.is_object()) issues.push_back(item);
      }
    }
    // An empty page ends the loop whatever `total` says; otherwise the offset would stand still
    // and the same request would repeat.
    if (n == 0) break;
    // Stays 0 when the answer has no numeric total, which makes the check below stop after this
    // page.
    long long total = 0;
    if (answer.is_object() && answer.contains("total") && answer["total"].is_number()) {
      total = TruncToInt64(answer["total"].get<double>());
    }
    offset += static_cast<long long>(n);
    if (offset >= total) break;
  }
  return issues;
}

// Reads only the entries directly beside `moving`. With positions a=1 and b=2, the order [a, x, b]
// gives x 1.5, [x, a, b] gives 0 and [a, b, x] gives 3.
double computeReorderPosition(const std::vector<std::string>& order, const std::string& moving,
                              const std::map<std::string, double>& positions, double fallback) {
  int i = indexOfString(order, moving);
  // A list of one has no neighbour; leaving here keeps pos(1) and idx - 1 below within bounds.
  if (i < 0 || order.size() == 1) return fallback;
  // Uses find because the map is const; an ID missing from it counts as position 0.
  auto pos = [&](std::size_t k) {
    auto it = positions.find(order[k]);
    return it == positions.end() ? 0.0 : it->second;
  };
  std::size_t idx = static_cast<std::size_t>(i);
  if (idx == 0) return pos(1) - 1;
  if (idx == order.size() - 1) return pos(idx - 1) + 1;
  return (pos(idx - 1) + pos(idx + 1)) * 0.5;
}

Error runIssueAssign(const CommandEnv& env, const IssueAssignOptions& opts) {
  // Presence decides, not content: an empty --to still counts as named, passes this check and is
  // left to pickAssigneeFromFlags.
  bool named = opts.To.has_value() || opts.ToID.has_value();
  if (!named && !opts.Unassign) return NewError("provide --to <name>, --to-id <uuid>, or --unassign");
  if (named && opts.Unassign) return NewError("--to/--to-id and --unassign are mutually exclusive");
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  OrderedJson body;
  std::string name;
  if (opts.Unassign) {
    // Both fields go out as explicit nulls, so the body names what is to be cleared.
    body = {{"assignee_type", nullptr}, {"assignee_id", nullptr}};
  } else {
    AssigneeFlags flags{"to", opts.To, "to-id", opts.ToID};
    auto choice = pickAssigneeFromFlags(scope->ctx(), scope->client(), flags, issueAssigneeKinds,
                                        env.retrySleep);
    if (!choice) return Wrap(choice.error(), "resolve assignee");
    body = {{"assignee_type", choice->Type}, {"assignee_id", choice->ID}};
    // The confirmation repeats the text given to --to. With --to-id there is only an ID, so a
    // display name is looked up, before the PUT is sent.
    if (opts.To && !opts.To->empty()) {
      name = *opts.To;
    } else {
      name = actorDisplayLookup(scope->ctx(), scope->client()).actor(choice->Type, choice->ID);
    }
  }
  Json answer;
  if (Error err = scope->client().PutJSON(scope->ctx(), issuePath(scope->issue.ID), body, &answer)) {
    return Wrap(err, "assign issue");
  }
  if (opts.Unassign) {
    env.Err() << "Issue " << TerminalSafe(issueDisplayKey(answer)) << " unassigned.\n";
  } else {
    env.Err() << "Issue " << TerminalSafe(issueDisplayKey(answer)) << " assigned to " << TerminalSafe(name) << ".\n";
  }
  // The table form ends with the confirmation line alone; otherwise the PUT's answer is printed as
  // JSON.
  if (outputIs(opts.Output, "table")) return {};
  return PrintJSON(env.Out(), answer);
}

// The status word is checked before the issue scope is opened, so a misspelt one fails without
// touching the issue. The answer is printed only for `json`; the default form leaves just the
// confirmation line.
Error runIssueStatus(const CommandEnv& env, const IssueStatusOptions& opts) {
  if (Error err = validateIssueStatus(opts.Status)) return err;
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json answer;
  OrderedJson body = {{"status", opts.Status}};
  if (Error err = scope->client().PutJSON(scope->ctx(), issuePath(scope->issue.ID), body, &answer)) {
    return Wrap(err, "update status");
  }
  env.Err() << "Issue " << TerminalSafe(issueDisplayKey(answer)) << " status changed to " << opts.Status << ".\n";
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  return {};
}

// Checks the options, gathers issue, target and column, then computes and writes. In a column with
// a=1, b=2, c=3, moving c with `--before b` leaves [a, b], finds b at index 1, inserts to get [a,
// c, b] and writes 1.5.
Error runIssueReorder(const CommandEnv& env, const IssueReorderOptions& opts) {
  if (opts.Before && opts.Before->empty()) return NewError("--before requires an issue ID or key");
  if (opts.After && opts.After->empty()) return NewError("--after requires an issue ID or key");
  // The optional tells --top=false from a flag that was not given; the false form is refused
  // because it names no destination.
  if (opts.Top && !*opts.Top) {
    return NewError(
        "--top cannot be set to false; pass it on its own to move the issue to the top of its column");
  }
  if (opts.Bottom && !*opts.Bottom) {
    return NewError(
        "--bottom cannot be set to false; pass it on its own to move the issue to the bottom of its "
        "column");
  }
  auto rs = RequestScope::Open(env);
  if (!rs) return rs.error();
  const Context& ctx = rs->ctx();
  const APIClient& client = rs->client();
  auto workspace = env.RequireWorkspaceID(client);
  if (!workspace) return workspace.error();

  auto moving = resolveIssueRef(ctx, client, opts.IssueRef);
  if (!moving) return Wrap(moving.error(), "resolve issue");
  auto issue = fetchIssue(ctx, client, moving->ID);
  if (!issue) return Wrap(issue.error(), "get issue");
  std::string status = fieldText(*issue, "status");
  if (status.empty()) {
    return Errorf("issue {} has no status, cannot determine its column", moving->Display);
  }

  // When neither is present the move is --top or --bottom, and no target is resolved.
  const std::optional<std::string>& targetRef = opts.Before ? opts.Before : opts.After;
  std::optional<resolvedID> target;
  if (targetRef) {
    auto t = resolveIssueRef(ctx, client, *targetRef);
    if (!t) return Wrap(t.error(), "resolve target issue");
    // Compared after resolving, so two different references to the same issue are still recognised
    // as one.
    if (t->ID == moving->ID) {
      return Errorf("cannot reorder issue {} relative to itself", moving->Display);
    }
    target = *t;
  }

  // The issue's own project narrows the list, so a target with the same status in another project
  // won't be found in it.
  auto column = fetchIssueColumn(ctx, client, *workspace, fieldText(*issue, "project_id"), status);
  if (!column) return Wrapf(column.error(), "list {} column", status);
  std::map<std::string, double> positions;
  std::vector<std::string> order;
  for (const Json& item : *column) {
    std::string id = fieldText(item, "id");
    if (id.empty()) continue;
    // The moving issue's position is recorded too, as the later fallback, but its ID stays out of
    // `order`, so indexes are counted as if it had already been lifted out.
    positions[id] = floatVal(item, "position");
    if (id != moving->ID) order.push_back(id);
  }

  // Nothing else is in the column. With a target, that means the target lies elsewhere; without
  // one, the command succeeds, writes nothing and prints the issue as read.
  if (order.empty()) {
    if (target) return reorderTargetNotInColumnError(ctx, client, *target, status, *moving);
    env.Err() << "Issue " << TerminalSafe(moving->Display) << " is the only issue in the " << TerminalSafe(status)
              << " column; nothing to reorder.\n";
    return printIssueWritten(env, opts.Output, *issue);
  }

  // Insertion point in the list without the moving issue, from 0 to order.size(). The initial 0
  // serves --top, which has no branch of its own.
  int index = 0;
  if (opts.Bottom) {
    index = static_cast<int>(order.size());
  } else if (target) {
    index = indexOfString(order, target->ID);
    if (index < 0) return reorderTargetNotInColumnError(ctx, client, *target, status, *moving);
    // Inserting at the target's index lands above it, one further lands below. Moving a after b in
    // [b, c] turns 0 into 1 and gives [b, a, c].
    if (opts.After) ++index;
  }
  order.insert(order.begin() + index, moving->ID);
  auto own = positions.find(moving->ID);
  // Falls back to 0 when the column list lacked the issue, for instance because its status changed
  // between the two reads.
  double fallback = own == positions.end() ? 0 : own->second;
  double position = computeReorderPosition(order, moving->ID, positions, fallback);

  // Halving the same gap again and again ends with a midpoint equal to a neighbour;
  // writing it would tie the two issues, and "unchanged" would be a lie.
  std::size_t at = static_cast<std::size_t>(index);
  // If the neighbours are adjacent doubles, no number lies between them and the midpoint rounds to
  // one of the two; the error then comes before any write.
  for (std::size_t k : {at - 1, at + 1}) {
    if (k >= order.size()) continue;  // at - 1 wraps past the end at the top
    if (positions[order[k]] == position) {
      return Errorf(
          "cannot place issue {} there: the positions around it are too close together to "
          "split; set a new position with `tavix issue update --position` on a neighbour first",
          moving->Display);
    }
  }
  // With a=1, b=2, c=3, moving b directly below a gives (1 + 3) * 0.5 = 2, its present value, so
  // no PUT is sent.
  if (position == fallback) {
    env.Err() << "Issue " << TerminalSafe(moving->Display) << " is already in that position.\n";
    return printIssueWritten(env, opts.Output, *issue);
  }

  Json answer;
  OrderedJson body = {{"position", position}};
  if (Error err = client.PutJSON(ctx, issuePath(moving->ID), body, &answer)) {
    return Wrap(err, "reorder issue");
  }
  env.Err() << "Issue " << TerminalSafe(issueDisplayKey(answer)) << " reordered.\n";
  return printIssueWritten(env, opts.Output, answer);
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// Flags are bound to the option fields by address and read when the callback runs, after this
// function has returned; the callback's shared_ptr copy keeps the struct alive until then.
std::unique_ptr<Command> newIssueAssignCmd(cmdkit::RunFunc<IssueAssignOptions> runF) {
  auto o = std::make_shared<IssueAssignOptions>();
  auto c = leaf("assign <id>", "Assign an issue to a member, agent, or squad", 1,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  return runF ? runF(*o) : runIssueAssign(commandEnv(c), *o);
                });
  auto& f = c->Flags();
  f.String(&o->To, "to", "", "Assignee name (member, agent, or squad; fuzzy match)");
  f.String(&o->ToID, "to-id", "", "Assignee UUID — member, agent, or squad (mutually exclusive with --to)");
  f.Bool(&o->Unassign, "unassign", false, "Remove current assignee");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

// The status is stored as typed. runIssueStatus validates it, so a replacement `runF` receives the
// word unchecked.
std::unique_ptr<Command> newIssueStatusCmd(cmdkit::RunFunc<IssueStatusOptions> runF) {
  auto o = std::make_shared<IssueStatusOptions>();
  auto c = leaf("status <id> <status>", "Change issue status", 2,
                [o, runF](Command& c, const Args& args) {
                  o->IssueRef = args[0];
                  o->Status = args[1];
                  return runF ? runF(*o) : runIssueStatus(commandEnv(c), *o);
                });
  c->longDesc =
      "Change an issue's status. Valid statuses: backlog, todo, in_progress, in_review, done, "
      "blocked, cancelled.";
  c->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssueReorderCmd(cmdkit::RunFunc<IssueReorderOptions> runF) {
  auto o = std::make_shared<IssueReorderOptions>();
  auto c = leaf("reorder <id>", "Move an issue within its status column", 1,
                [o, runF](Command& c, const Args& args) {
                  // Runs ahead of a replacement `runF` too. runIssueReorder doesn't count the
                  // targets itself and relies on this check for exactly one.
                  if (Error err = exactlyOneOf(c, {"before", "after", "top", "bottom"})) return err;
                  o->IssueRef = args[0];
                  return runF ? runF(*o) : runIssueReorder(commandEnv(c), *o);
                });
  c->longDesc =
      "Reposition an issue inside its current status column by computing a new\n"
      "ordering position, the same value the board's drag-and-drop sets.\n\n"
      "Pick exactly one target:\n"
      "  --before <id>  place it directly above another issue in the same column\n"
      "  --after  <id>  place it directly below another issue in the same column\n"
      "  --top          move it to the top of its column\n"
      "  --bottom       move it to the bottom of its column\n\n"
      "Reorder stays inside the issue's current column. To move an issue to a\n"
      "different column, change its status first with `tavix issue status`.";
  auto& f = c->Flags();
  f.String(&o->Before, "before", "", "Place the issue directly above this issue (same column)");
  f.String(&o->After, "after", "", "Place the issue directly below this issue (same column)");
  f.Bool(&o->Top, "top", false, "Move the issue to the top of its status column");
  f.Bool(&o->Bottom, "bottom", false, "Move the issue to the bottom of its status column");
  f.OutputForm(&o->Output, "json", kOutputHelp);
  return c;
}

}  // namespace tavix::cmd
