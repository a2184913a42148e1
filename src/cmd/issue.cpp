/*
 * Builds the `issue` command tree: leaves for reading, writing and moving issues, and the nested
 * comment, label and metadata groups. The handlers share one path: parsed flags and positional
 * arguments are copied into an options struct, commandEnv or interruptibleIf supplies the
 * environment, and the Error of a cli::run function is returned. The given helpers keep a flag
 * left out apart from one set to its default. Flags are read by name, so a name must be spelled
 * alike where it is defined and where it is read. newIssueCmd assembles the parts and hands the
 * caller the finished group.
 */
#include "cmd/issue.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/issue_comment.h"
#include "cli/issue_label.h"
#include "cli/issue_metadata.h"
#include "cli/issue_read.h"
#include "cli/issue_state.h"
#include "cli/issue_write.h"
#include "cmd/command_env.h"
#include "cmd/help.h"
#include "cmd/issue_common.h"
#include "cmdkit/flags.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kFullIDHelp = "Show full UUIDs in table output";

// Tells a flag left out from one set to its default: `--tail 0` gives 0, no --tail gives nullopt.
// GetInt alone would return 0 for both, because the flags read this way are defined with default
// 0.
std::optional<long long> givenInt(Command& c, const char* name) {
  if (!c.Changed(name)) return std::nullopt;
  return c.GetInt(name);
}

// The command line refuses a run that names none or several of a set of alternatives.
Error exactlyOneOf(Command& c, const std::vector<std::string>& names) {
  // Collected in the order of `names`, not of the command line. Changed asks whether the flag was
  // given and not what it holds, so `--top=false` counts as a choice.
  std::vector<std::string> given;
  for (const auto& n : names) {
    if (c.Changed(n)) given.push_back("--" + n);
  }
  if (given.size() == 1) return {};
  std::string all;
  // For reorder with no target the message is `one of --before, --after, --top, --bottom is
  // required`; with `--top --before X` the other message ends in `(got --before, --top)`.
  for (const auto& n : names) all += (all.empty() ? "--" : ", --") + n;
  if (given.empty()) return Errorf("one of {} is required", all);
  std::string some;
  for (const auto& g : given) some += (some.empty() ? "" : ", ") + g;
  return Errorf("only one of {} may be given (got {})", all, some);
}

// Keeps `--top=false` as false and an absent --top as nullopt, which GetBool would both report as
// false.
std::optional<bool> givenBool(Command& c, const char* name) {
  if (!c.Changed(name)) return std::nullopt;
  return c.GetBool(name);
}

// The three sources of one text; a flag the command does not define counts as not given.
cli::TextSource textSource(Command& c, const std::string& base) {
  cli::TextSource s;
  s.base = base;
  // For base `content` the names are content, content-stdin and content-file. All three sources
  // are gathered as they are: none is preferred and a clash is not refused here. Each flag is
  // looked up first, so a misspelled or renamed one is not reported but reads as not given.
  if (c.LookupFlag(base)) s.inlineText = c.GetString(base);
  if (c.LookupFlag(base + "-stdin")) s.fromStdin = c.GetBool(base + "-stdin");
  if (c.LookupFlag(base + "-file")) s.file = c.GetString(base + "-file");
  return s;
}

bool allowExternalFile(Command& c) {
  // The lookup comes first and && stops there, so GetBool is not asked for a flag the command does
  // not define.
  return c.LookupFlag("allow-external-file") && c.GetBool("allow-external-file");
}

// ---- reading ----

std::unique_ptr<Command> newIssueListCmd() {
  // The handler leaves its Args unnamed, since list takes no positional value. The flags are
  // defined after the lambda is made, which works because it reads them only when the command
  // runs.
  auto c = leaf("list", "List issues in the workspace", -1, [](Command& c, const Args&) {
    cli::IssueListOptions o;
    o.Output = c.GetString("output");
    o.FullID = c.GetBool("full-id");
    o.Status = c.GetString("status");
    o.Priority = c.GetString("priority");
    // The assignee flags go through givenString instead of GetString, whose "" could mean either
    // an empty value or no flag; status, priority and project make no such difference.
    o.Assignee = givenString(c, "assignee");
    o.AssigneeID = givenString(c, "assignee-id");
    o.Project = c.GetString("project");
    o.Metadata = c.GetStrings("metadata");
    // With the defaults 50 and 0 the first 50 issues are asked for; `--limit 50 --offset 100`
    // skips two such pages and asks for the third.
    o.Limit = c.GetInt("limit");
    o.Offset = c.GetInt("offset");
    // Passed on as typed: neither the column name nor the rule that --direction needs --sort is
    // tested at this point.
    o.Sort = c.GetString("sort");
    o.Direction = c.GetString("direction");
    return cli::runIssueList(commandEnv(c), o);
  });
  auto& f = c->Flags();
  f.String("output", "table", kOutputHelp);
  f.Bool("full-id", false, kFullIDHelp);
  f.String("status", "", "Filter by status");
  f.String("priority", "", "Filter by priority");
  f.String("assignee", "", "Filter by assignee name (member, agent, or squad; fuzzy match)");
  f.String("assignee-id", "",
           "Filter by assignee UUID — member, agent, or squad (mutually exclusive with --assignee)");
  f.String("project", "", "Filter by project ID");
  f.StringSlice("metadata", {},
                "Filter by metadata key=value (repeatable; combined with AND). Value is JSON-parsed: "
                "'true'/'false' → bool, numbers → number, otherwise string. Wrap as '\"42\"' to force "
                "a string when the value would otherwise sniff as a number.");
  f.Int("limit", 50, "Maximum number of issues to return");
  f.Int("offset", 0, "Number of issues to skip (for pagination)");
  f.String("sort", "",
           "Sort column: position (default, manual board order), title, created_at, start_date, "
           "due_date, priority");
  f.String("direction", "",
           "Sort direction (asc or desc); requires --sort to be a non-position column (position is "
           "always ascending)");
  return c;
}

std::unique_ptr<Command> newIssueGetCmd() {
  auto c = leaf("get <id>", "Get issue details", 1, [](Command& c, const Args& args) {
    // args[0] is read without a size test, so the count of 1 given to leaf must match the `<id>`
    // in the usage text. The braces fill the struct by field order, issue first and output second;
    // two swapped strings would still compile.
    cli::IssueGetOptions o{args[0], c.GetString("output")};
    return cli::runIssueGet(commandEnv(c), o);
  });
  c->Flags().String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssuePullRequestsCmd() {
  auto c = leaf("pull-requests <id>", "List pull requests linked to an issue", 1,
                [](Command& c, const Args& args) {
                  cli::IssuePullRequestsOptions o{args[0], c.GetString("output")};
                  return cli::runIssuePullRequests(commandEnv(c), o);
                });
  c->aliases = {"prs"};
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssueChildrenCmd() {
  auto c = leaf("children <id>", "List an issue's sub-issues grouped by stage", 1,
                [](Command& c, const Args& args) {
                  cli::IssueChildrenOptions o{args[0], c.GetString("output"), c.GetBool("full-id")};
                  return cli::runIssueChildren(commandEnv(c), o);
                });
  c->aliases = {"subissues"};
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, kFullIDHelp);
  return c;
}

// ---- writing ----

// The description's three sources and the switch that lets them (and --attachment)
// reach outside the working directory; create and update differ only in wording.
void addDescriptionFlags(cmdkit::FlagSet& f, const std::string& title, const std::string& noun,
                         const std::string& staleWhat) {
  // `title` starts the inline flag's help, and `noun` goes into the sentences about stdin and
  // file. The doubled backslashes are C++ escapes: the user sees \n, \r, \t and \\.
  f.String("description", "",
           title + " (decodes \\n, \\r, \\t, \\\\; pipe via --description-stdin to preserve "
                   "literal backslashes)");
  // These names are the contract with textSource, which adds `-stdin` and `-file` to
  // `description`. Renaming one only here would make it silently ineffective, because textSource
  // skips flags it cannot find.
  f.Bool("description-stdin", false,
         "Read " + noun + " from stdin (preserves multi-line content verbatim)");
  f.String("description-file", "",
           "Read " + noun +
               " from a UTF-8 file (preserves multi-line content verbatim; use this on Windows "
               "when stdin piping mangles non-ASCII bytes). The path must be inside the current "
               "working directory unless --allow-external-file is set.");
  // One switch covers both --description-file and --attachment. `staleWhat` completes its last
  // sentence: `file` for create, `temp file` for update.
  f.Bool("allow-external-file", false,
         "Allow --description-file / --attachment to read a path outside the current working "
         "directory. Off by default so a stale " +
             staleWhat + " from another run/environment can't be picked up (PEL-4252).");
}

std::unique_ptr<Command> newIssueCreateCmd() {
  auto c = leaf("create", "Create a new issue", -1, [](Command& c, const Args&) {
    cli::IssueCreateOptions o;
    o.Title = c.GetString("title");
    o.Description = textSource(c, "description");
    o.AllowExternalFile = allowExternalFile(c);
    // Plain reads give "" for these flags when they are left out, so `--status ""` on create is
    // the same as no --status; update has to tell the two apart.
    o.Status = c.GetString("status");
    o.Priority = c.GetString("priority");
    o.Assignee = givenString(c, "assignee");
    o.AssigneeID = givenString(c, "assignee-id");
    o.Parent = c.GetString("parent");
    // `--stage 0` reaches the options as 0 and not as absent; the lower bound of 1 from the help
    // is not tested here.
    o.Stage = givenInt(c, "stage");
    o.Project = c.GetString("project");
    o.StartDate = c.GetString("start-date");
    o.DueDate = c.GetString("due-date");
    o.AllowDuplicate = c.GetBool("allow-duplicate");
    // The three source values are passed on separately; the pairing of channel with message, and
    // the thread giving way to them, is described in the help and not applied here.
    o.SourceChannel = c.GetString("source-channel");
    o.SourceMessage = c.GetString("source-message");
    o.SourceThread = c.GetString("source-thread");
    o.Output = c.GetString("output");
    o.Attachments = c.GetStrings("attachment");
    // Ids name attachments that already exist, so they play no part in the interruptibleIf
    // condition below, which looks only at file paths.
    o.AttachmentIDs = c.GetStrings("attachment-id");
    // The options are complete before this call, because the condition looks at the attachments:
    // true once at least one --attachment was given. The inner lambda takes `o` by reference, so
    // it may be called only while this handler is still running and must not be stored.
    return interruptibleIf(!o.Attachments.empty(), c,
                           [&](const cli::CommandEnv& env) { return cli::runIssueCreate(env, o); });
  });
  auto& f = c->Flags();
  f.String("title", "", "Issue title (required)");
  addDescriptionFlags(f, "Issue description", "issue description", "file");
  f.String("status", "", "Issue status");
  f.String("priority", "", "Issue priority");
  f.String("assignee", "", "Assignee name (member, agent, or squad; fuzzy match)");
  f.String("assignee-id", "",
           "Assignee UUID — member, agent, or squad (mutually exclusive with --assignee)");
  f.String("parent", "", "Parent issue ID");
  // The default 0 never reaches the options: givenInt returns nullopt unless the flag was given.
  f.Int("stage", 0,
        "Stage ordinal (>=1) grouping this sub-issue into an ordered barrier group under its "
        "parent; omit for unstaged. The parent assignee is woken only when every sub-issue in a "
        "stage finishes.");
  f.String("project", "", "Project ID");
  f.String("start-date", "", "Start date (calendar day, YYYY-MM-DD)");
  f.String("due-date", "", "Due date (calendar day, YYYY-MM-DD)");
  f.Bool("allow-duplicate", false, "Allow creating an issue even when an active duplicate exists");
  f.String("source-channel", "",
           "Source channel UUID — links the new issue to a channel message (requires "
           "--source-message; writes the same source fields as the right-click 转换为 Issue)");
  f.String("source-message", "",
           "Source message UUID — the channel message this issue was created from (requires "
           "--source-channel)");
  f.String("source-thread", "",
           "Source thread UUID — links the new issue to an existing channel thread (ignored when "
           "--source-channel/--source-message are set)");
  f.String("output", "json", kOutputHelp);
  f.StringSlice("attachment", {}, "File path(s) to attach (can be specified multiple times)");
  f.StringSlice("attachment-id", {},
                "Existing attachment UUID(s) to bind to the created issue (can be specified "
                "multiple times)");
  return c;
}

std::unique_ptr<Command> newIssueUpdateCmd() {
  auto c = leaf("update <id>", "Update an issue", 1, [](Command& c, const Args& args) {
    cli::IssueUpdateOptions o;
    o.IssueRef = args[0];
    // Update reads its text fields with givenString because an empty value is itself a change: the
    // help offers `--parent ""` and an empty --start-date to clear the field. With GetString a
    // flag left out would look like a wish to clear it.
    o.Title = givenString(c, "title");
    o.Description = textSource(c, "description");
    // Needed beside textSource, which reads "" both for `--description ""` and for no
    // --description; Changed tells the two apart.
    o.DescriptionInlineGiven = c.Changed("description");
    o.AllowExternalFile = allowExternalFile(c);
    o.Status = givenString(c, "status");
    o.Priority = givenString(c, "priority");
    o.Assignee = givenString(c, "assignee");
    o.AssigneeID = givenString(c, "assignee-id");
    o.Project = givenString(c, "project");
    o.StartDate = givenString(c, "start-date");
    o.DueDate = givenString(c, "due-date");
    o.Parent = givenString(c, "parent");
    o.Attachments = c.GetStrings("attachment");
    o.Stage = givenInt(c, "stage");
    // Changed is true only for a flag that exists, so the looked-up pointer can be dereferenced.
    // `--position 0` sets 0, while without the flag Position keeps the value it was built with. As
    // lower sorts first, 1.5 lands between neighbours at 1 and 2.
    if (c.Changed("position")) o.Position = cmdkit::FlagFloat(*c.LookupFlag("position"));
    o.Output = c.GetString("output");
    return interruptibleIf(!o.Attachments.empty(), c,
                           [&](const cli::CommandEnv& env) { return cli::runIssueUpdate(env, o); });
  });
  auto& f = c->Flags();
  f.String("title", "", "New title");
  addDescriptionFlags(f, "New description", "new description", "temp file");
  f.String("status", "", "New status");
  f.String("priority", "", "New priority");
  f.String("assignee", "", "New assignee name (member, agent, or squad; fuzzy match)");
  f.String("assignee-id", "",
           "New assignee UUID — member, agent, or squad (mutually exclusive with --assignee)");
  f.String("project", "", "Project ID");
  f.String("start-date", "",
           "New start date (calendar day, YYYY-MM-DD; pass empty string to clear)");
  f.String("due-date", "", "New due date (calendar day, YYYY-MM-DD)");
  f.String("parent", "", "Parent issue ID (use --parent \"\" to clear)");
  f.StringSlice("attachment", {},
                "File path(s) to attach (can be specified multiple times; appends to existing "
                "attachments)");
  f.Int("stage", 0, "Stage ordinal (>=1) for this sub-issue; see `issue create --stage`");
  f.Float("position", 0,
          "Ordering position within the board column (lower sorts first); prefer `issue reorder` "
          "for relative moves");
  f.String("output", "json", kOutputHelp);
  return c;
}

// ---- assignment, status, position ----

std::unique_ptr<Command> newIssueAssignCmd() {
  auto c = leaf("assign <id>", "Assign an issue to a member, agent, or squad", 1,
                [](Command& c, const Args& args) {
                  // --to, --to-id and --unassign are passed on side by side. Unlike reorder, this
                  // handler does not call exactlyOneOf, so a run with none or several of them
                  // reaches runIssueAssign.
                  cli::IssueAssignOptions o;
                  o.IssueRef = args[0];
                  o.To = givenString(c, "to");
                  o.ToID = givenString(c, "to-id");
                  o.Unassign = c.GetBool("unassign");
                  o.Output = c.GetString("output");
                  return cli::runIssueAssign(commandEnv(c), o);
                });
  auto& f = c->Flags();
  f.String("to", "", "Assignee name (member, agent, or squad; fuzzy match)");
  f.String("to-id", "", "Assignee UUID — member, agent, or squad (mutually exclusive with --to)");
  f.Bool("unassign", false, "Remove current assignee");
  f.String("output", "json", kOutputHelp);
  return c;
}

std::unique_ptr<Command> newIssueStatusCmd() {
  auto c = leaf("status <id> <status>", "Change issue status", 2, [](Command& c, const Args& args) {
    // Two positional values, hence the count of 2 above: args[0] is the issue and args[1] the new
    // status. Three strings in a row fill the struct, so their order has to follow its fields.
    cli::IssueStatusOptions o{args[0], args[1], c.GetString("output")};
    return cli::runIssueStatus(commandEnv(c), o);
  });
  // This list is help text only: args[1] is passed on as typed, so the list does not limit what is
  // accepted here.
  c->longDesc =
      "Change an issue's status. Valid statuses: backlog, todo, in_progress, in_review, done, "
      "blocked, cancelled.";
  c->Flags().String("output", "table", kOutputHelp);
  return c;
}

// The four targets defined here are also spelled out in the exactlyOneOf call and in the reads of
// newIssueReorderCmd. A fifth target has to be added in all three places, or it would not be
// counted as a choice.
void registerIssueReorderFlags(Command& c) {
  auto& f = c.Flags();
  f.String("before", "", "Place the issue directly above this issue (same column)");
  f.String("after", "", "Place the issue directly below this issue (same column)");
  f.Bool("top", false, "Move the issue to the top of its status column");
  f.Bool("bottom", false, "Move the issue to the bottom of its status column");
  f.String("output", "json", kOutputHelp);
}

std::unique_ptr<Command> newIssueReorderCmd() {
  auto c = leaf("reorder <id>", "Move an issue within its status column", 1,
                [](Command& c, const Args& args) {
                  // Comes first, so that a wrong choice returns before an environment is made:
                  // `reorder X` alone and `reorder X --top --bottom` both end here. After it,
                  // exactly one of the four flags has been given.
                  if (Error err = exactlyOneOf(c, {"before", "after", "top", "bottom"})) return err;
                  cli::IssueReorderOptions o;
                  o.IssueRef = args[0];
                  o.Before = givenString(c, "before");
                  o.After = givenString(c, "after");
                  o.Top = givenBool(c, "top");
                  o.Bottom = givenBool(c, "bottom");
                  o.Output = c.GetString("output");
                  return cli::runIssueReorder(commandEnv(c), o);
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
  registerIssueReorderFlags(*c);
  return c;
}

// ---- comments ----

std::unique_ptr<Command> newIssueCommentCmd() {
  auto group = std::make_unique<Command>("comment", "Work with issue comments");

  auto list = leaf("list <issue-id>", "List comments on an issue", 1,
                   [](Command& c, const Args& args) {
                     cli::IssueCommentListOptions o;
                     o.IssueRef = args[0];
                     o.Output = c.GetString("output");
                     o.Since = c.GetString("since");
                     o.Thread = c.GetString("thread");
                     // Here absent and 0 differ: `--thread X --tail 0` asks for the root without
                     // replies, while no --tail sets no cap. --recent is read the same way.
                     o.Tail = givenInt(c, "tail");
                     o.Recent = givenInt(c, "recent");
                     // The mode flags go on as given; a combination such as --full with --tail is
                     // not judged here.
                     o.RootsOnly = c.GetBool("roots-only");
                     o.Summary = c.GetBool("summary");
                     o.Full = c.GetBool("full");
                     // The two cursor halves go on as separate strings, "" when left out. To page
                     // back, a caller copies X-Tavix-Next-Before and X-Tavix-Next-Before-Id from
                     // one response into --before and --before-id of the next call, and keeps
                     // --recent, or --thread with --tail, as it was.
                     o.Before = c.GetString("before");
                     o.BeforeID = c.GetString("before-id");
                     return cli::runIssueCommentList(commandEnv(c), o);
                   });
  auto& lf = list->Flags();
  lf.String("output", "table", kOutputHelp);
  lf.String("since", "", "Only return comments created after this timestamp (RFC3339)");
  lf.String("thread", "",
            "Comment UUID — return the thread containing this comment (root + every descendant). "
            "May be a root or a reply id.");
  lf.Int("tail", 0,
         "Only valid with --thread. Cap reply count to the N most recent replies; the thread root "
         "is always included (even with --tail 0). Use --before/--before-id to scroll to older "
         "replies.");
  lf.Int("recent", 0,
         "Return the N most recently active threads (root + descendants per thread). Use "
         "--before/--before-id from the previous response to scroll to older threads.");
  lf.Bool("roots-only", false,
          "Only return top-level comments (parent_id is null). Each root also carries reply_count "
          "+ last_activity_at so you can triage which thread to open.");
  lf.Bool("summary", false,
          "Clip each comment's content to a short preview (sets content_truncated) so you can scan "
          "a list without pulling full bodies. Composes with any mode.");
  lf.Bool("full", false,
          "Escape hatch: return every comment in resolved threads verbatim. By default the "
          "complete-thread reads (default list, --recent, --thread without --tail) are folded — a "
          "resolved thread collapses to its root + conclusion, with the dropped count reported on "
          "the root — so you do not pay tokens for settled discussion. Pass --full when you need "
          "the folded discussion. No effect on --since/--tail/--roots-only reads, which are never "
          "folded.");
  lf.String("before", "",
            "Cursor (RFC3339Nano timestamp). With --recent: thread cursor (last_activity_at). With "
            "--thread + --tail: reply cursor (reply created_at). Read from the X-Tavix-Next-Before "
            "response header; must be paired with --before-id.");
  lf.String("before-id", "",
            "Cursor UUID. With --recent: thread root UUID. With --thread + --tail: oldest reply "
            "UUID. Read from the X-Tavix-Next-Before-Id response header; must be paired with "
            "--before.");

  auto add = leaf("add <issue-id>", "Add a comment to an issue", 1,
                  [](Command& c, const Args& args) {
                    cli::IssueCommentAddOptions o;
                    o.IssueRef = args[0];
                    o.Content = textSource(c, "content");
                    o.AllowExternalFile = allowExternalFile(c);
                    // A parent left out goes on as ""; the rule for agent tasks in the flag's help
                    // is not tested here.
                    o.Parent = c.GetString("parent");
                    o.Attachments = c.GetStrings("attachment");
                    o.Output = c.GetString("output");
                    return interruptibleIf(!o.Attachments.empty(), c,
                           [&](const cli::CommandEnv& env) { return cli::runIssueCommentAdd(env, o); });
                  });
  auto& af = add->Flags();
  af.String("content", "",
            "Comment content (decodes \\n, \\r, \\t, \\\\; pipe via --content-stdin for multi-line "
            "bodies or to preserve literal backslashes)");
  af.Bool("content-stdin", false,
          "Read comment content from stdin (preserves multi-line content verbatim)");
  af.String("content-file", "",
            "Read comment content from a UTF-8 file (preserves multi-line content verbatim; use "
            "this on Windows when stdin piping mangles non-ASCII bytes). The path must be inside "
            "the current working directory unless --allow-external-file is set.");
  af.Bool("allow-external-file", false,
          "Allow --content-file / --attachment to read a path outside the current working "
          "directory. Off by default so a stale file from another run/environment can't be picked "
          "up (PEL-4252).");
  af.String("parent", "",
            "Parent comment ID to reply under. A comment-triggered agent task must reply under its "
            "trigger comment; omitting --parent to post a top-level comment is rejected");
  af.StringSlice("attachment", {}, "File path(s) to attach (can be specified multiple times)");
  af.String("output", "json", kOutputHelp);

  // Named `del` because delete is a C++ keyword. The command defines no --output, so "" stands in
  // the place where resolve and unresolve put the value of theirs.
  auto del = leaf("delete <comment-id>", "Delete a comment", 1, [](Command& c, const Args& args) {
    return cli::runIssueCommentDelete(commandEnv(c), {args[0], ""});
  });

  auto resolve = leaf("resolve <comment-id>", "Resolve a comment thread", 1,
                      [](Command& c, const Args& args) {
                        return cli::runIssueCommentResolve(commandEnv(c),
                                                           {args[0], c.GetString("output")});
                      });
  resolve->Flags().String("output", "json", kOutputHelp);
  auto unresolve = leaf("unresolve <comment-id>", "Unresolve a comment thread", 1,
                        [](Command& c, const Args& args) {
                          return cli::runIssueCommentUnresolve(commandEnv(c),
                                                               {args[0], c.GetString("output")});
                        });
  unresolve->Flags().String("output", "json", kOutputHelp);

  // Moving the pointer does not move the command, but the local is null afterwards, so a leaf's
  // flags have to be added before its line here.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(add));
  group->AddCommand(std::move(del));
  group->AddCommand(std::move(resolve));
  group->AddCommand(std::move(unresolve));
  return group;
}

// ---- labels ----

using LabelRun = Error (*)(const cli::CommandEnv&, const cli::IssueLabelOptions&);

// `run` is captured by copy: the lambda outlives this call, so a reference to the parameter would
// dangle. `count` must agree with the placeholders in `use`, as args[0] is read unconditionally.
std::unique_ptr<Command> labelLeaf(const char* use, const char* shortDesc, int count, LabelRun run) {
  auto c = leaf(use, shortDesc, count, [run](Command& c, const Args& args) {
    cli::IssueLabelOptions o;
    o.IssueRef = args[0];
    // With a count of 1, as for list, LabelRef keeps its default; with 2 it takes the label id.
    if (args.size() > 1) o.LabelRef = args[1];
    o.Output = c.GetString("output");
    o.FullID = c.GetBool("full-id");
    return run(commandEnv(c), o);
  });
  c->Flags().String("output", "table", kOutputHelp);
  c->Flags().Bool("full-id", false, kFullIDHelp);
  return c;
}

std::unique_ptr<Command> newIssueLabelCmd() {
  auto group = std::make_unique<Command>("label", "Manage labels on an issue");
  group->AddCommand(labelLeaf("list <issue-id>", "List labels on an issue", 1, cli::runIssueLabelList));
  group->AddCommand(
      labelLeaf("add <issue-id> <label-id>", "Attach a label to an issue", 2, cli::runIssueLabelAdd));
  group->AddCommand(labelLeaf("remove <issue-id> <label-id>", "Remove a label from an issue", 2,
                              cli::runIssueLabelRemove));
  return group;
}

// ---- metadata ----

using MetadataRun = Error (*)(const cli::CommandEnv&, const cli::IssueMetadataOptions&);

// Returns the leaf without flags; each caller has to define --output, which the handler reads
// without a lookup. The other three are looked up first, so one handler serves list with none of
// them, get and delete with --key, and set with all three.
std::unique_ptr<Command> metadataLeaf(const char* use, const char* shortDesc, MetadataRun run) {
  return leaf(use, shortDesc, 1, [run](Command& c, const Args& args) {
    cli::IssueMetadataOptions o;
    o.IssueRef = args[0];
    o.Output = c.GetString("output");
    if (c.LookupFlag("key")) o.Key = c.GetString("key");
    // givenString rather than GetString, as `--value ""` is a value of its own and must not look
    // like a missing one.
    if (c.LookupFlag("value")) o.Value = givenString(c, "value");
    if (c.LookupFlag("type")) o.Type = c.GetString("type");
    return run(commandEnv(c), o);
  });
}

std::unique_ptr<Command> newIssueMetadataCmd() {
  auto group = std::make_unique<Command>("metadata", "Manage per-issue metadata (KV)");
  constexpr const char* kKeyHelp = "Metadata key (required)";

  auto list = metadataLeaf("list <issue-id>", "List all metadata keys on an issue",
                           cli::runIssueMetadataList);
  list->Flags().String("output", "table", kOutputHelp);

  auto get = metadataLeaf("get <issue-id>", "Get a single metadata key value",
                          cli::runIssueMetadataGet);
  // get is the one metadata command that defaults to JSON; list, set and delete default to a
  // table.
  get->Flags().String("output", "json", kOutputHelp);
  get->Flags().String("key", "", kKeyHelp);

  auto set = metadataLeaf("set <issue-id>", "Set a single metadata key value",
                          cli::runIssueMetadataSet);
  set->longDesc =
      "Set a single metadata key value. The value is JSON-parsed by default:\n"
      "  --value true / --value false  → bool\n"
      "  --value 3 / --value 3.14      → number\n"
      "  --value waiting               → string\n"
      "Use --type to force a specific type. Quote like '\"42\"' (JSON-escaped) to force\n"
      "a string when the bare value would otherwise sniff as a number or bool.";
  set->Flags().String("output", "table", kOutputHelp);
  set->Flags().String("key", "", kKeyHelp);
  // In a POSIX shell `--value '"42"'` delivers four characters, quotes included, which parse as a
  // JSON string; `--value 42` delivers two, which parse as a number. `waiting` is not valid JSON
  // and so counts as a string.
  set->Flags().String("value", "", "Metadata value (required)");
  set->Flags().String("type", "",
                      "Force value type: string, number, or bool (default: auto-infer via JSON "
                      "parsing)");

  auto del = metadataLeaf("delete <issue-id>", "Delete a single metadata key",
                          cli::runIssueMetadataDelete);
  del->Flags().String("output", "table", kOutputHelp);
  del->Flags().String("key", "", kKeyHelp);

  group->AddCommand(std::move(list));
  group->AddCommand(std::move(get));
  group->AddCommand(std::move(set));
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace

// Each call makes a fresh tree, built in full at once and owned by the caller.
std::unique_ptr<Command> newIssueCmd() {
  auto issue = std::make_unique<Command>("issue", "Work with issues");
  issue->groupID = "core";
  issue->AddCommand(newIssueListCmd());
  issue->AddCommand(newIssueGetCmd());
  issue->AddCommand(newIssuePullRequestsCmd());
  issue->AddCommand(newIssueChildrenCmd());
  issue->AddCommand(newIssueCreateCmd());
  issue->AddCommand(newIssueUpdateCmd());
  issue->AddCommand(newIssueAssignCmd());
  issue->AddCommand(newIssueStatusCmd());
  issue->AddCommand(newIssueReorderCmd());
  issue->AddCommand(newIssueCommentCmd());
  issue->AddCommand(newIssueMetadataCmd());
  issue->AddCommand(newIssueLabelCmd());
  issue->AddCommand(newIssueSubscriberCmd());
  // This call and the next take the group by reference and add to it themselves, which lets one
  // call add several commands. They need `issue` while it is still owned here, before the return
  // gives it up.
  addIssueRunCommands(*issue);
  addIssuePinCommands(*issue);
  issue->AddCommand(newIssueWorkflowCmd());
  issue->AddCommand(newIssueAttachmentCmd());
  return issue;
}

}  // namespace tavix::cmd
