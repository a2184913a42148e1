/*
 * Runs the commands around an issue's agent tasks, its search and its subscribers, and builds the
 * command objects that start them. Each builder binds flags into a shared options record, fills in
 * the positional argument when the command is invoked, and calls the matching run function or the
 * injected one. A run opens a scope first, because the scope supplies the context and client that
 * every lookup and request needs. It then sends its request, wraps a failure with the step that
 * failed, and prints either the server's JSON or a table or line built from it.
 */
#include "cmd/issue/runs.h"

#include <chrono>
#include <map>
#include <ostream>
#include <vector>

#include "cli/assignee.h"
#include "cli/id_resolver.h"
#include "cmd/deadline_scope.h"
#include "cmd/issue/metadata.h"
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

// Time allowance handed to DeadlineScope by the clear-history run; the other runs open their
// scopes without passing a duration.
constexpr Duration kClearHistoryBudget = std::chrono::seconds(30);

// Only the id is escaped. Callers append their own literal suffix, "/messages" or "/cancel", to
// the returned path.
std::string taskPath(const std::string& id) { return "/api/tasks/" + net::PathEscape(id); }

// Timestamps in tables: date and minute, "2024-05-01T09:30".
std::string minuteOf(const Json& object, std::string_view key) {
  // The stamp is cut, not parsed, so there is no time zone conversion: "2024-05-01T09:30:12Z"
  // loses ":12Z" and stays in the zone the server wrote.
  return firstBytes(fieldText(object, key), 16);
}

// A run or message list: the answer's array, or nothing to show.
const Json* listOf(const Json& answer) { return answer.is_array() ? &answer : nullptr; }

// The task named by a full UUID, or by a short prefix among the runs of --issue.
Result<resolvedID> resolveTask(const RequestScope& scope, const std::string& issueRef,
                               const std::string& taskRef) {
  // Stays empty when --issue was not given, and is passed on that way, so the task reference then
  // has no issue to narrow it.
  std::string issueID;
  if (!issueRef.empty()) {
    auto issue = resolveIssueRef(scope.ctx(), scope.client(), issueRef);
    // The two lookups are wrapped differently, so the message tells whether the issue or the task
    // reference could not be resolved.
    if (!issue) return Fail(Wrap(issue.error(), "resolve issue"));
    issueID = issue->ID;
  }
  auto task = resolveTaskRunID(scope.ctx(), scope.client(), issueID, taskRef);
  if (!task) return Fail(wrapResolve(task.error(), "task run"));
  return task;
}

// JSON numbers in the form messages show them: exponent from one million on.
std::string countText(const Json& object, std::string_view key) {
  // A missing count is reported as "unknown" rather than 0, which would claim that nothing was
  // affected. The is_object test comes first so that an array or null answer takes the same way
  // out.
  if (!object.is_object() || !object.contains(key)) return "unknown";
  return jsonText(object.at(std::string(key)), NumberText::FloatDefault);
}

// Shared body of subscriber add and remove. The action does three jobs: it is the last path
// segment, the verb in the error text, and the choice of confirmation, where everything other than
// "subscribe" prints the unsubscribed wording. A new action would need its own branch there.
Error runIssueSubscriberMutation(const CommandEnv& env, const IssueSubscriberOptions& opts,
                                 const std::string& action) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  // Each flag name travels with its value, so the resolver can name the flag in its messages. Both
  // values stay optional here, and the both-given case below depends on that.
  AssigneeFlags flags{"user", opts.User, "user-id", opts.UserID};
  auto subject = pickAssigneeFromFlags(scope->ctx(), scope->client(), flags, memberOrAgentKinds,
                                       env.retrySleep);
  if (!subject) {
    // Both flags at once is a usage mistake, not a failed lookup.
    if (opts.User && opts.UserID) return subject.error();
    return Wrap(subject.error(), "resolve user");
  }
  OrderedJson body = OrderedJson::object();
  // With no subject set the body is posted as an empty object, which is how the default to the
  // caller is expressed; no user id is made up on this side.
  if (subject->set) {
    body["user_type"] = subject->Type;
    body["user_id"] = subject->ID;
  }
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), issuePath(scope->issue.ID) + "/" + action,
                                           body, &answer)) {
    return Wrap(err, action + " issue");
  }
  // Picks the name for the confirmation. A name typed with --user is echoed as typed and needs no
  // lookup; a subject set through --user-id is looked up by type and id; with neither, the word
  // "caller" stands in.
  std::string who = "caller";
  if (opts.User && !opts.User->empty()) {
    who = *opts.User;
  } else if (subject->set) {
    who = actorDisplayLookup(scope->ctx(), scope->client()).actor(subject->Type, subject->ID);
  }
  // The confirmation goes to the error stream in both branches, so standard output holds nothing
  // but the JSON and can be piped into a parser.
  if (action == "subscribe") {
    env.Err() << "Subscribed " << TerminalSafe(who) << " to issue " << TerminalSafe(scope->issue.Display) << ".\n";
  } else {
    env.Err() << "Unsubscribed " << TerminalSafe(who) << " from issue " << TerminalSafe(scope->issue.Display) << ".\n";
  }
  // Table output has no table here: the confirmation line is the whole result. Any other output
  // form goes on to print the answer.
  if (outputIs(opts.Output, "table")) return {};
  return PrintJSON(env.Out(), answer);
}

}  // namespace

// Lists the tasks run for one issue. The issue reference is resolved while the scope opens, so the
// path is built from the resolved id and not from what was typed.
Error runIssueRuns(const CommandEnv& env, const IssueRunsOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json runs;
  if (Error err = scope->client().GetJSON(scope->ctx(), issuePath(scope->issue.ID) + "/task-runs", &runs)) {
    return Wrap(err, "list runs");
  }
  // Returning here leaves the answer unshaped and comes before the agent lookup is created, so
  // name resolution concerns the table only.
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), runs);
  actorDisplayLookup lookup(scope->ctx(), scope->client());
  std::vector<std::vector<std::string>> rows;
  // An answer that is not an array adds no rows, and the command still prints its table and
  // succeeds.
  if (const Json* list = listOf(runs)) {
    for (const Json& r : *list) {
      // The cells must follow the header order below. The id is shortened unless --full-id is set,
      // and the error is held to 50 characters so that one long failure doesn't stretch the table.
      rows.push_back({cli::shortID(fieldText(r, "id"), opts.FullID), lookup.agent(fieldText(r, "agent_id")),
                      fieldText(r, "status"), minuteOf(r, "started_at"), minuteOf(r, "completed_at"),
                      truncateRunes(fieldText(r, "error"), 50)});
    }
  }
  PrintTable(env.Out(), {"ID", "AGENT", "STATUS", "STARTED", "COMPLETED", "ERROR"}, rows);
  return {};
}

// Opens a plain request scope because the issue is optional here: only the task must be known, and
// resolveTask looks at the issue reference when there is one.
Error runIssueRunMessages(const CommandEnv& env, const IssueRunMessagesOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  auto task = resolveTask(*scope, opts.IssueRef, opts.TaskRef);
  if (!task) return task.error();
  std::string path = taskPath(task->ID) + "/messages";
  // Zero or a negative value leaves the parameter out and asks for the whole list; 7 gives
  // "/messages?since=7".
  if (opts.Since > 0) path += "?since=" + std::to_string(opts.Since);
  Json messages;
  if (Error err = scope->client().GetJSON(scope->ctx(), path, &messages)) {
    return Wrap(err, "list run messages");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), messages);
  std::vector<std::vector<std::string>> rows;
  if (const Json* list = listOf(messages)) {
    for (const Json& m : *list) {
      // An absent sequence number leaves the cell blank. One that is present is formatted as in
      // countText, so very large numbers appear with an exponent.
      std::string seq;
      if (m.is_object() && m.contains("seq")) seq = jsonText(m.at("seq"), NumberText::FloatDefault);
      std::string content = fieldText(m, "content");
      // A message with no content text shows its output instead. The fallback is applied before
      // the cut to 80 characters, so either source is shortened alike.
      if (content.empty()) content = fieldText(m, "output");
      rows.push_back({seq, fieldText(m, "type"), fieldText(m, "tool"), truncateRunes(content, 80)});
    }
  }
  PrintTable(env.Out(), {"SEQ", "TYPE", "TOOL", "CONTENT"}, rows);
  return {};
}

// Prints the issue's totals as a single row, which is present even if the answer carries none of
// the expected fields.
Error runIssueUsage(const CommandEnv& env, const IssueUsageOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json usage;
  if (Error err = scope->client().GetJSON(scope->ctx(), issuePath(scope->issue.ID) + "/usage", &usage)) {
    return Wrap(err, "get issue usage");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), usage);
  std::vector<std::string> row;
  // These keys and the header names below are two parallel lists: a key added, removed or moved
  // here needs the same change there, or the numbers end up under the wrong heading.
  for (const char* key : {"total_input_tokens", "total_output_tokens", "total_cache_read_tokens",
                          "total_cache_write_tokens", "task_count"}) {
    bool present = usage.is_object() && usage.contains(key);
    // A missing key is formatted as a JSON null, which keeps the row at five cells so that later
    // columns don't shift left.
    row.push_back(formatMetadataValue(present ? usage.at(key) : Json(nullptr)));
  }
  PrintTable(env.Out(), {"INPUT_TOKENS", "OUTPUT_TOKENS", "CACHE_READ", "CACHE_WRITE", "RUNS"}, {row});
  return {};
}

// Asks the server for a new task on the issue and reports that task. The request body is an empty
// object, so nothing but the issue in the path says what to run.
Error runIssueRerun(const CommandEnv& env, const IssueRerunOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json task;
  if (Error err = scope->client().PostJSON(scope->ctx(), issuePath(scope->issue.ID) + "/rerun",
                                           OrderedJson::object(), &task)) {
    return Wrap(err, "rerun issue");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), task);
  actorDisplayLookup lookup(scope->ctx(), scope->client());
  // The id and agent come from the answer, so they describe the newly queued task. Text from the
  // server passes through TerminalSafe because it is written to the terminal directly, not through
  // PrintTable.
  env.Out() << "Re-enqueued task " << TerminalSafe(fieldText(task, "id")) << " on agent "
            << TerminalSafe(lookup.agent(fieldText(task, "agent_id"))) << "\n";
  return {};
}

// The task reference is resolved before the cancel is posted, so a reference that fails to resolve
// ends the command without changing anything.
Error runIssueCancelTask(const CommandEnv& env, const IssueCancelTaskOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  auto task = resolveTask(*scope, opts.IssueRef, opts.TaskRef);
  if (!task) return task.error();
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), taskPath(task->ID) + "/cancel",
                                           OrderedJson::object(), &answer)) {
    return Wrap(err, "cancel task");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::string status = fieldText(answer, "status");
  // Shows the resolved id, not the prefix that was typed. The request has already succeeded at
  // this point, so an answer without a status is reported as "cancelled".
  env.Out() << "Task " << TerminalSafe(task->ID) << " -> status=" << TerminalSafe(status.empty() ? "cancelled" : status) << "\n";
  return {};
}

Error runIssueSearch(const CommandEnv& env, const IssueSearchOptions& opts) {
  auto scope = RequestScope::Open(env);
  if (!scope) return scope.error();
  // Optional parameters are added only when they differ from the server's default behaviour, so a
  // missing include_closed means closed issues were not asked for. The map also keeps the keys in
  // sorted order.
  std::map<std::string, std::string> query = {{"q", opts.Query}};
  if (opts.Limit > 0) query["limit"] = std::to_string(opts.Limit);
  if (opts.IncludeClosed) query["include_closed"] = "true";
  Json answer;
  if (Error err = scope->client().GetJSON(scope->ctx(), "/api/issues/search?" + formQuery(query), &answer)) {
    return Wrap(err, "search issues");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  std::vector<std::vector<std::string>> rows;
  // Unlike the other lists in use here, the search results sit under an "issues" field and not at
  // the top level of the answer.
  if (const Json* issues = arrayField(answer, "issues")) {
    for (const Json& i : *issues) {
      if (!i.is_object()) continue;
      std::string match = fieldText(i, "match_source");
      std::string snippet = fieldText(i, "matched_snippet");
      // Joins where the match was found with an excerpt: source "title" and snippet "login fails"
      // give "title: login fails". Without a snippet the source stands alone, with no trailing
      // colon.
      if (!snippet.empty()) match += ": " + truncateRunes(snippet, 50);
      rows.push_back({fieldText(i, "identifier"), fieldText(i, "title"), fieldText(i, "status"), match});
    }
  }
  PrintTable(env.Out(), {"KEY", "TITLE", "STATUS", "MATCH"}, rows);
  return {};
}

// Takes the same options record as add and remove, which lets the three share one command builder,
// but reads only the issue reference and the output form.
Error runIssueSubscriberList(const CommandEnv& env, const IssueSubscriberOptions& opts) {
  auto scope = openIssueScope(env, opts.IssueRef);
  if (!scope) return scope.error();
  Json subscribers;
  if (Error err = scope->client().GetJSON(scope->ctx(), issuePath(scope->issue.ID) + "/subscribers",
                                          &subscribers)) {
    return Wrap(err, "list subscribers");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), subscribers);
  actorDisplayLookup lookup(scope->ctx(), scope->client());
  std::vector<std::vector<std::string>> rows;
  if (const Json* list = listOf(subscribers)) {
    for (const Json& s : *list) {
      // Members and agents can both subscribe, so the type has to go along with the id for the
      // name lookup.
      rows.push_back({lookup.actor(fieldText(s, "user_type"), fieldText(s, "user_id")),
                      fieldText(s, "reason"), minuteOf(s, "created_at")});
    }
  }
  PrintTable(env.Out(), {"USER", "REASON", "CREATED"}, rows);
  return {};
}

Error runIssueSubscriberAdd(const CommandEnv& env, const IssueSubscriberOptions& opts) {
  return runIssueSubscriberMutation(env, opts, "subscribe");
}

Error runIssueSubscriberRemove(const CommandEnv& env, const IssueSubscriberOptions& opts) {
  return runIssueSubscriberMutation(env, opts, "unsubscribe");
}

// Sends the reference in the path without a lookup request first, so the one POST is all this
// command asks of the server.
Error runIssueClearHistory(const CommandEnv& env, const IssueClearHistoryOptions& opts) {
  auto scope = DeadlineScope::Open(env, kClearHistoryBudget);
  if (!scope) return scope.error();
  // Both switches are always sent, so turning one off reaches the server as an explicit false and
  // not as a missing field.
  OrderedJson body = {{"clear_comments", opts.Comments}, {"clear_tasks", opts.Tasks}};
  Json answer;
  if (Error err = scope->client().PostJSON(scope->ctx(), issuePath(opts.IssueRef) + "/clear-history",
                                           body, &answer)) {
    return Wrap(err, "clear history");
  }
  if (outputIs(opts.Output, "json")) return PrintJSON(env.Out(), answer);
  env.Out() << "Cleared: " << TerminalSafe(countText(answer, "comments_deleted")) << " comments, "
            << TerminalSafe(countText(answer, "tasks_deleted")) << " task runs\n";
  return {};
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

namespace {
// Shared by run-messages and cancel-task, the two verbs that take a task reference and accept
// --issue to narrow it.
constexpr const char* kTaskIssueHelp = "Issue ID/key to scope short task ID prefix resolution";
}  // namespace

std::unique_ptr<Command> newIssueRunsCmd(cmdkit::RunFunc<IssueRunsOptions> runF) {
  // The flags hold raw pointers into this record, and the run closure holds a shared_ptr to it.
  // That capture keeps the record alive after the builder returns; the other builders rely on the
  // same arrangement.
  auto o = std::make_shared<IssueRunsOptions>();
  auto runs = leaf("runs <issue-id>", "List execution history for an issue", 1,
                   [o, runF](Command& c, const Args& args) {
                     o->IssueRef = args[0];
                     // When runF is set, commandEnv is not evaluated, so a test can check the
                     // parsed options without an environment.
                     return runF ? runF(*o) : runIssueRuns(commandEnv(c), *o);
                   });
  runs->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  runs->Flags().Bool(&o->FullID, "full-id", false, "Show full task UUIDs in table output");
  return runs;
}

std::unique_ptr<Command> newIssueRunMessagesCmd(cmdkit::RunFunc<IssueRunMessagesOptions> runF) {
  auto o = std::make_shared<IssueRunMessagesOptions>();
  auto messages = leaf("run-messages <task-id>", "List messages for an execution", 1,
                       [o, runF](Command& c, const Args& args) {
                         o->TaskRef = args[0];
                         return runF ? runF(*o) : runIssueRunMessages(commandEnv(c), *o);
                       });
  // Messages default to JSON while the list of runs defaults to a table; the table form cuts the
  // content, so the full text is available only here.
  messages->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  messages->Flags().Int(&o->Since, "since", 0, "Only return messages after this sequence number");
  messages->Flags().String(&o->IssueRef, "issue", "", kTaskIssueHelp);
  return messages;
}

std::unique_ptr<Command> newIssueUsageCmd(cmdkit::RunFunc<IssueUsageOptions> runF) {
  auto o = std::make_shared<IssueUsageOptions>();
  auto usage = leaf("usage <issue-id>", "Show aggregated token usage for an issue", 1,
                    [o, runF](Command& c, const Args& args) {
                      o->IssueRef = args[0];
                      return runF ? runF(*o) : runIssueUsage(commandEnv(c), *o);
                    });
  usage->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return usage;
}

std::unique_ptr<Command> newIssueRerunCmd(cmdkit::RunFunc<IssueRerunOptions> runF) {
  auto o = std::make_shared<IssueRerunOptions>();
  auto rerun = leaf("rerun <id>", "Re-enqueue an issue's current agent assignment as a fresh task", 1,
                    [o, runF](Command& c, const Args& args) {
                      o->IssueRef = args[0];
                      return runF ? runF(*o) : runIssueRerun(commandEnv(c), *o);
                    });
  rerun->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return rerun;
}

// The positional argument is the task, and the issue comes only from the flag, so IssueRef stays
// empty unless --issue is given.
std::unique_ptr<Command> newIssueCancelTaskCmd(cmdkit::RunFunc<IssueCancelTaskOptions> runF) {
  auto o = std::make_shared<IssueCancelTaskOptions>();
  auto cancel = leaf("cancel-task <task-id>",
                     "Cancel a running or queued task (interrupts in-flight agent)", 1,
                     [o, runF](Command& c, const Args& args) {
                       o->TaskRef = args[0];
                       return runF ? runF(*o) : runIssueCancelTask(commandEnv(c), *o);
                     });
  cancel->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  cancel->Flags().String(&o->IssueRef, "issue", "", kTaskIssueHelp);
  return cancel;
}

std::unique_ptr<Command> newIssueSearchCmd(cmdkit::RunFunc<IssueSearchOptions> runF) {
  auto o = std::make_shared<IssueSearchOptions>();
  auto search = leaf("search <query>", "Search issues by title or description", -1,
                     [o, runF](Command& c, const Args& args) {
                       o->Query = args[0];
                       return runF ? runF(*o) : runIssueSearch(commandEnv(c), *o);
                     });
  // Exactly one argument is required because the closure reads args[0] alone; a query of several
  // words has to be quoted into one argument.
  search->args = cmdkit::ExactArgs(1);
  search->Flags().Int(&o->Limit, "limit", 20, "Maximum number of results to return");
  search->Flags().Bool(&o->IncludeClosed, "include-closed", false,
                       "Include done and cancelled issues");
  search->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return search;
}

std::unique_ptr<Command> newIssueClearHistoryCmd(cmdkit::RunFunc<IssueClearHistoryOptions> runF) {
  auto o = std::make_shared<IssueClearHistoryOptions>();
  auto clear = leaf("clear-history <issue-id>", "Clear execution and comment history for an issue", 1,
                    [o, runF](Command& c, const Args& args) {
                      o->IssueRef = args[0];
                      return runF ? runF(*o) : runIssueClearHistory(commandEnv(c), *o);
                    });
  // Both parts default to true, so the bare command clears comments and tasks alike, and a user
  // opts out of a part by setting its flag to false.
  clear->Flags().Bool(&o->Comments, "comments", true, "Clear comment history");
  clear->Flags().Bool(&o->Tasks, "tasks", true, "Clear execution (task) history");
  clear->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return clear;
}

namespace {

using SubscriberRun = Error (*)(const cli::CommandEnv&, const IssueSubscriberOptions&);

// Builds one subscriber verb from the run function it is given. The caller passes the record in
// and keeps its own pointer, because it still has to bind flags to the same object afterwards; the
// closure's copy keeps that object alive once the caller is done.
std::unique_ptr<Command> subscriberLeaf(const char* use, const char* shortDesc, SubscriberRun run,
                                        const std::shared_ptr<IssueSubscriberOptions>& o,
                                        cmdkit::RunFunc<IssueSubscriberOptions> runF) {
  return leaf(use, shortDesc, 1, [o, run, runF](Command& c, const Args& args) {
    o->IssueRef = args[0];
    return runF ? runF(*o) : run(commandEnv(c), *o);
  });
}

}  // namespace

std::unique_ptr<Command> newIssueSubscriberListCmd(cmdkit::RunFunc<IssueSubscriberOptions> runF) {
  auto o = std::make_shared<IssueSubscriberOptions>();
  auto list = subscriberLeaf("list <issue-id>", "List subscribers of an issue",
                             runIssueSubscriberList, o, runF);
  // The shared record has no default output of its own, so each verb must bind this flag: list
  // chooses a table, add and remove choose JSON.
  list->Flags().OutputForm(&o->Output, "table", kOutputHelp);
  return list;
}

std::unique_ptr<Command> newIssueSubscriberAddCmd(cmdkit::RunFunc<IssueSubscriberOptions> runF) {
  auto o = std::make_shared<IssueSubscriberOptions>();
  auto add = subscriberLeaf("add <issue-id>",
                            "Subscribe a user or agent to an issue (defaults to the caller)",
                            runIssueSubscriberAdd, o, runF);
  // Both targets are optionals, so the run can tell a flag that was given from one left out. The
  // default to the caller and the usage error for giving both depend on that difference.
  add->Flags().String(&o->User, "user", "",
                      "Member or agent name to subscribe (fuzzy match; defaults to the caller)");
  add->Flags().String(&o->UserID, "user-id", "",
                      "Member or agent UUID to subscribe (mutually exclusive with --user)");
  add->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return add;
}

std::unique_ptr<Command> newIssueSubscriberRemoveCmd(cmdkit::RunFunc<IssueSubscriberOptions> runF) {
  auto o = std::make_shared<IssueSubscriberOptions>();
  auto remove = subscriberLeaf("remove <issue-id>",
                               "Unsubscribe a user or agent from an issue (defaults to the caller)",
                               runIssueSubscriberRemove, o, runF);
  remove->Flags().String(&o->User, "user", "",
                         "Member or agent name to unsubscribe (fuzzy match; defaults to the caller)");
  remove->Flags().String(&o->UserID, "user-id", "",
                         "Member or agent UUID to unsubscribe (mutually exclusive with --user)");
  remove->Flags().OutputForm(&o->Output, "json", kOutputHelp);
  return remove;
}

// Builds the verbs without a runF, so commands reached through this group execute the real runs.
std::unique_ptr<Command> newIssueSubscriberCmd() {
  auto group = std::make_unique<Command>("subscriber", "Work with issue subscribers");
  group->AddCommand(newIssueSubscriberListCmd());
  group->AddCommand(newIssueSubscriberAddCmd());
  group->AddCommand(newIssueSubscriberRemoveCmd());
  return group;
}

}  // namespace tavix::cmd
