// `issue runs|run-messages|usage|rerun|cancel-task|search|clear-history`, the
// `issue subscriber` group and `issue pin|unpin|pins`.
#include <string>
#include <vector>

#include "cli/issue_pin.h"
#include "cli/issue_runs.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// Shared by run-messages and cancel-task, the two verbs here that take a task ID and pass an issue
// reference along with it.
constexpr const char* kTaskIssueHelp = "Issue ID/key to scope short task ID prefix resolution";

}  // namespace

// Builds the seven verbs as separate commands first and attaches them at the end. A handler runs
// only when its verb is invoked: it reads the positional argument and the flags, packs them into
// the options of a cli run function and returns that function's Error. A flag name read in a
// handler must match one declared on the same command, since the two meet only through the string.
void addIssueRunCommands(Command& issue) {
  auto runs = leaf("runs <issue-id>", "List execution history for an issue", 1,
                   [](Command& c, const Args& args) {
                     // The values bind by position: issue, output, full-id. Reordering the fields
                     // of the options struct would change what they mean without touching this
                     // line.
                     cli::IssueRunsOptions o{args[0], c.GetString("output"), c.GetBool("full-id")};
                     return cli::runIssueRuns(commandEnv(c), o);
                   });
  runs->Flags().String("output", "table", kOutputHelp);
  runs->Flags().Bool("full-id", false, "Show full task UUIDs in table output");

  auto messages = leaf("run-messages <task-id>", "List messages for an execution", 1,
                       [](Command& c, const Args& args) {
                         // Set by field name, so the task and issue references, both strings,
                         // cannot trade places.
                         cli::IssueRunMessagesOptions o;
                         o.TaskRef = args[0];
                         o.IssueRef = c.GetString("issue");
                         o.Since = c.GetInt("since");
                         o.Output = c.GetString("output");
                         return cli::runIssueRunMessages(commandEnv(c), o);
                       });
  messages->Flags().String("output", "json", kOutputHelp);
  messages->Flags().Int("since", 0, "Only return messages after this sequence number");
  messages->Flags().String("issue", "", kTaskIssueHelp);

  auto usage = leaf("usage <issue-id>", "Show aggregated token usage for an issue", 1,
                    [](Command& c, const Args& args) {
                      return cli::runIssueUsage(commandEnv(c), {args[0], c.GetString("output")});
                    });
  usage->Flags().String("output", "table", kOutputHelp);

  auto rerun = leaf("rerun <id>", "Re-enqueue an issue's current agent assignment as a fresh task", 1,
                    [](Command& c, const Args& args) {
                      return cli::runIssueRerun(commandEnv(c), {args[0], c.GetString("output")});
                    });
  rerun->Flags().String("output", "json", kOutputHelp);

  auto cancel = leaf("cancel-task <task-id>",
                     "Cancel a running or queued task (interrupts in-flight agent)", 1,
                     [](Command& c, const Args& args) {
                       // Task, issue and output are all strings bound by position, so the compiler
                       // would not catch a swap.
                       cli::IssueCancelTaskOptions o{args[0], c.GetString("issue"),
                                                     c.GetString("output")};
                       return cli::runIssueCancelTask(commandEnv(c), o);
                     });
  cancel->Flags().String("output", "json", kOutputHelp);
  cancel->Flags().String("issue", "", kTaskIssueHelp);

  auto search = leaf("search <query>", "Search issues by title or description", -1,
                     [](Command& c, const Args& args) {
                       cli::IssueSearchOptions o;
                       o.Query = args[0];
                       o.Limit = c.GetInt("limit");
                       o.IncludeClosed = c.GetBool("include-closed");
                       o.Output = c.GetString("output");
                       return cli::runIssueSearch(commandEnv(c), o);
                     });
  // Replaces the argument rule that leaf was given as -1. The handler reads args[0] without a
  // check, so a call must not get through without a query; a query of several words has to be
  // quoted into one argument.
  search->args = cmdkit::ExactArgs(1);
  search->Flags().Int("limit", 20, "Maximum number of results to return");
  search->Flags().Bool("include-closed", false, "Include done and cancelled issues");
  search->Flags().String("output", "table", kOutputHelp);

  auto clear = leaf("clear-history <issue-id>", "Clear execution and comment history for an issue", 1,
                    [](Command& c, const Args& args) {
                      cli::IssueClearHistoryOptions o{args[0], c.GetBool("comments"),
                                                      c.GetBool("tasks"), c.GetString("output")};
                      return cli::runIssueClearHistory(commandEnv(c), o);
                    });
  // Both switches start as true, so a bare clear-history asks for comments and tasks to be cleared
  // together; setting one to false narrows the call to the other.
  clear->Flags().Bool("comments", true, "Clear comment history");
  clear->Flags().Bool("tasks", true, "Clear execution (task) history");
  clear->Flags().String("output", "json", kOutputHelp);

  // Flags must be declared before this point, because std::move leaves each local pointer empty
  // once the group has taken the command.
  issue.AddCommand(std::move(runs));
  issue.AddCommand(std::move(messages));
  issue.AddCommand(std::move(usage));
  issue.AddCommand(std::move(rerun));
  issue.AddCommand(std::move(cancel));
  issue.AddCommand(std::move(search));
  issue.AddCommand(std::move(clear));
}

// The three verbs differ only in their text, flags and run function, so one local factory builds
// them around a single handler, and each caller then declares the flags its verb accepts.
std::unique_ptr<Command> newIssueSubscriberCmd() {
  auto group = std::make_unique<Command>("subscriber", "Work with issue subscribers");
  using Run = Error (*)(const cli::CommandEnv&, const cli::IssueSubscriberOptions&);
  auto make = [](const char* use, const char* shortDesc, Run run) {
    // The function pointer is captured by copy, because the factory's parameter is gone by the
    // time the command is executed.
    return leaf(use, shortDesc, 1, [run](Command& c, const Args& args) {
      cli::IssueSubscriberOptions o;
      o.IssueRef = args[0];
      // The list verb declares neither flag, so the lookup comes first and leaves User and UserID
      // at their defaults there; add and remove declare both and read them through givenString.
      if (c.LookupFlag("user")) o.User = givenString(c, "user");
      if (c.LookupFlag("user-id")) o.UserID = givenString(c, "user-id");
      o.Output = c.GetString("output");
      return run(commandEnv(c), o);
    });
  };
  auto list = make("list <issue-id>", "List subscribers of an issue", cli::runIssueSubscriberList);
  list->Flags().String("output", "table", kOutputHelp);
  auto add = make("add <issue-id>", "Subscribe a user or agent to an issue (defaults to the caller)",
                  cli::runIssueSubscriberAdd);
  add->Flags().String("user", "", "Member or agent name to subscribe (fuzzy match; defaults to the caller)");
  add->Flags().String("user-id", "", "Member or agent UUID to subscribe (mutually exclusive with --user)");
  add->Flags().String("output", "json", kOutputHelp);
  auto remove = make("remove <issue-id>",
                     "Unsubscribe a user or agent from an issue (defaults to the caller)",
                     cli::runIssueSubscriberRemove);
  remove->Flags().String("user", "",
                         "Member or agent name to unsubscribe (fuzzy match; defaults to the caller)");
  remove->Flags().String("user-id", "",
                         "Member or agent UUID to unsubscribe (mutually exclusive with --user)");
  remove->Flags().String("output", "json", kOutputHelp);
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(add));
  group->AddCommand(std::move(remove));
  return group;
}

// Adds the verbs straight to the issue command rather than to a group of their own, so they sit
// beside the run verbs.
void addIssuePinCommands(Command& issue) {
  auto pin = leaf("pin <id>", "Pin an issue to the sidebar for the current user", 1,
                  [](Command& c, const Args& args) {
                    return cli::runIssuePin(commandEnv(c), {args[0], c.GetString("output")});
                  });
  pin->Flags().String("output", "json", kOutputHelp);
  auto unpin = leaf("unpin <id>", "Unpin an issue from the sidebar for the current user", 1,
                    [](Command& c, const Args& args) {
                      // No output flag is declared for unpin, so the issue is the one value
                      // passed.
                      return cli::runIssueUnpin(commandEnv(c), {args[0]});
                    });
  auto pins = leaf("pins", "List the issues the current user has pinned", -1,
                   [](Command& c, const Args&) {
                     // A listing has no issue to name, so the first value is an empty string that
                     // keeps output and full-id in their positions.
                     return cli::runIssuePins(commandEnv(c),
                                              {"", c.GetString("output"), c.GetBool("full-id")});
                   });
  pins->Flags().String("output", "table", kOutputHelp);
  pins->Flags().Bool("full-id", false, "Show the full issue UUID alongside the identifier");
  issue.AddCommand(std::move(pin));
  issue.AddCommand(std::move(unpin));
  issue.AddCommand(std::move(pins));
}

}  // namespace tavix::cmd
