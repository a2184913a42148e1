// The prompt of a quick-create task: turn a captured note into one well-formed issue.
#include "base/quote.h"
#include "daemon/prompts/prompt.h"

namespace tavix::daemon {

namespace {

// Opens with a space since it continues the flag sentence, and ends the bullet with a blank line.
// kSelfOwner has no such ending because both of its users add another sentence.
constexpr std::string_view kSquadOwner =
    " The user opened quick-create with this squad selected; the leader agent runs on the squad's behalf, so the "
    "squad — not you — is the expected owner. Never leave the issue unassigned, and do not assign it to your own "
    "agent UUID.\n\n";
constexpr std::string_view kSelfOwner =
    " You are the picker agent: the user opened quick-create with you selected, so you are the expected owner.";

// Writes the last item under the assignee heading. The branches run from the most to the least
// exact data at hand; each forbids an unassigned issue and ends with a blank line.
void writeDefaultAssignee(std::string& b, const Task& task) {
  // Agent may be null; both values then become empty and, without a squad, the last branch serves.
  const std::string agentID = task.Agent ? task.Agent->ID : "";
  const std::string agentName = task.Agent ? task.Agent->Name : "";
  const std::string opening = "    - When the user did NOT name an assignee, default to ";
  // A squad outranks the agent running the task: with SquadID s1 and agent a1 the default is s1. A
  // SquadName without an id does not count, as there would be nothing to pass to `--assignee-id`.
  if (!task.SquadID.empty() && !task.SquadName.empty()) {
    b += opening + "the picker SQUAD " + Quote(task.SquadName) + ": pass `--assignee-id " + Quote(task.SquadID) +
         "` (the squad's UUID).";
    b += kSquadOwner;
  } else if (!task.SquadID.empty()) {
    // Still usable without a name, since the flag takes just the id.
    b += opening + "the picker SQUAD: pass `--assignee-id " + Quote(task.SquadID) + "` (the squad's UUID).";
    b += kSquadOwner;
  } else if (!agentID.empty()) {
    // Preferred to the name, which the CLI matches fuzzily: an agent called "Rev" could otherwise
    // be confused with one called "Reviewer".
    b += opening + "YOURSELF: pass `--assignee-id " + Quote(agentID) + "` (your agent UUID).";
    b += kSelfOwner;
    b += " The UUID flag, not `--assignee <name>`, keeps the assignment unambiguous even when other agents share "
         "part of your name. Never leave the issue unassigned.\n\n";
  } else if (!agentName.empty()) {
    b += opening + "YOURSELF: pass `--assignee " + Quote(agentName) + "`.";
    b += kSelfOwner;
    b += " Never leave the issue unassigned.\n\n";
  } else {
    // Neither id nor name is known, so placeholders are left for the agent to fill in about
    // itself.
    b += opening + "YOURSELF (the picker agent): pass `--assignee-id <your agent UUID>` (preferred) or `--assignee "
        "<your agent name>`. Never leave the issue unassigned.\n\n";
  }
}

}  // namespace

// Fixed rules alternate with fields from the modal. A field that was set becomes a required flag
// with its value; an unset one becomes a rule for inferring it, an instruction to omit it, or no
// line at all.
std::string buildQuickCreatePrompt(const Task& task) {
  std::string b = "You are running as a quick-create assistant for a Tavix workspace.\n\n";
  b += "A user captured the following input via the quick-create modal. There is NO existing issue. Your job is to "
       "create a well-formed issue from this input with a single `tavix issue create` command.\n\n";
  b += "User input:\n> " + task.QuickCreatePrompt + "\n\n";
  b += "Field rules:\n\n";
  b += "- **title**: required. Write a concise but semantically rich summary. When the input references outside "
       "resources (pull requests, issues, URLs), judge whether fetching them gives a meaningfully better title — "
       "e.g. a bare \"review PR #45\" becomes \"Review PR #45: switch session auth to JWT\". Drop filler words; keep "
       "the key semantic information.\n\n";
  b += "- **description**: The description is the executing agent's primary context. Aim for high fidelity — they "
       "should grasp the user's intent as if they had read the raw input themselves. Use a two-section "
       "structure:\n\n";
  b += "  1. **User request** — restate faithfully what the user wants, in their own words. Keep names, "
       "identifiers, file paths, code snippets, and technical terms verbatim. Before writing, strip "
       "non-specification material by removal, not paraphrase: verbal routing wrappers about creating or routing "
       "the issue (e.g. \"create an issue\", \"分配给 X\", \"让 @X 处理\") and pure conversational fillers (e.g. "
       "\"对吧？\"). When in doubt, keep the material.\n\n";
  // Without this exception the stripping rule above would remove the cc and nobody would be
  // subscribed; the mention link in the final line is what triggers the subscription.
  b += "     cc exception: `tavix issue create` has no `--subscriber` flag; the platform subscribes the members whose "
       "mention link `[@Name](mention://member/<uuid>)` appears in the description. So when the user wrote a cc to "
       "someone, strip the verbal cc wrapper from the User request body and append a final `CC: <mention link(s)>` "
       "line to the description, so the cc routing still fires.\n\n";
  // Three conditions must hold together: a resource was cited, was fetched, and gave facts. A
  // cited page that failed to load therefore yields no section, not a note about the failure.
  b += "  2. **Context** — include this section ONLY when the input cited outside resources AND you fetched them "
       "successfully AND they produced verifiable facts worth recording. Facts only (e.g. \"PR #45 changes auth to "
       "JWT\"); no interpretation and no unsolicited reference implementations. With nothing factual to add, leave "
       "the section out entirely — never use it as an apology log for resources you failed to fetch.\n\n";
  b += "  Hard rules: never invent requirements, implementation details, or acceptance criteria the user did not "
       "express; never reduce multi-sentence input to a single vague sentence; never echo the title.\n\n";
  // Inside double quotes a shell still runs `$()` and backticks, so an inline description
  // containing `$(date)` would reach the issue with the command's output in its place. A file's
  // content does not pass through that step.
  b += "  How to pass the description: a short single-line body without code, quotes, backticks, `$()`, or other "
       "special characters may go inline with `--description`. Anything multi-line, containing code snippets, file "
       "paths, quotes, backticks, `$()`, or special characters, or otherwise long (as quick-create descriptions "
       "usually are) MUST be written to `./description.md` and passed with `--description-file ./description.md` — "
       "inline rich text lets the shell rewrite or truncate it. That file MUST live inside the current working "
       "directory, never in `/tmp` or any machine-shared path, where a file left by a different run could silently "
       "become this issue's description. If writing the file fails, stop and fix it; never run "
       "`--description-file` against a file whose write did not succeed.\n\n";
  // A priority picked in the modal replaces the mapping rule, so the two do not compete: with
  // "low" picked, the agent is not told to turn "asap" into urgent.
  if (!task.QuickCreatePriority.empty()) {
    b += "- **priority**: required for this run. Pass `--priority " + task.QuickCreatePriority +
         "`; the quick-create selection is authoritative.\n\n";
  } else {
    b += "- **priority**: one of `urgent`, `high`, `medium`, `low`, or omit. Map P0/P1 to urgent/high and \"asap\" "
         "to urgent; omit when unspecified.\n\n";
  }
  b += "- **assignee**:\n";
  // This bullet and the next cover an assignee named by the user; writeDefaultAssignee adds the
  // case without one. An unmatched name ends up as a line in the description, because a guess
  // could route the work to the wrong party.
  b += "    - When the user names someone (\"assign to X\", or \"@X\"), call `tavix workspace member list --output "
       "json`, `tavix agent list --output json`, and `tavix squad list --output json` and find the matching entity "
       "by display name. Squads are first-class assignees too: a squad name routes the work to the squad's leader, "
       "who delegates it. On a clean, unambiguous match prefer `--assignee-id <uuid>` with `user_id` (member) or "
       "`id` (agent or squad) from that JSON — the UUID is exact even where names overlap; `--assignee <name>` "
       "(fuzzy) is an acceptable fallback when names are unambiguous. On no match or an ambiguous one, pass neither "
       "flag and append the final line `Unrecognized assignee: X` to the description.\n";
  // The leading sign is stripped in both its ASCII and full-width forms because display names are
  // compared without it: `@独立团` is looked up as `独立团`.
  b += "    - Bare @-routing is an assignee directive even without the English word \"assign\", including Chinese "
       "imperatives such as `让 @独立团 review 这个 PR`, `给 @X 处理`, or `交给 @X`. Strip a leading `@` or `＠` "
       "before matching display names. Neither the routing wrapper nor `@Name` stays in the description unless it "
       "is a true cc-style notification rather than ownership. When the match is a squad, put the squad's `id` into "
       "`--assignee-id`, not the leader agent's id.\n";
  writeDefaultAssignee(b, task);
  // There is no else branch: without a picked date the prompt does not mention the flag.
  if (!task.QuickCreateDueDate.empty()) {
    b += "- **due-date**: required for this run. Pass `--due-date " + task.QuickCreateDueDate +
         "`; the quick-create selection is authoritative.\n\n";
  }
  // The title only makes the sentence more readable. The id decides, so a title without an id
  // falls through to the omit line.
  if (!task.ProjectID.empty() && !task.ProjectTitle.empty()) {
    b += "- **project**: required for this run. Pass `--project " + Quote(task.ProjectID) +
         "` so the new issue lands in project " + Quote(task.ProjectTitle) +
         " (the user picked it in the quick-create modal). Do not infer a different project from the prompt text — "
         "the modal selection is authoritative.\n";
  } else if (!task.ProjectID.empty()) {
    b += "- **project**: required for this run. Pass `--project " + Quote(task.ProjectID) +
         "` so the new issue lands in the project the user picked in the quick-create modal. Do not infer a "
         "different project from the prompt text — the modal selection is authoritative.\n";
  } else {
    b += "- **project**: omit. The platform will route the issue to the workspace default.\n";
  }
  // A parent is mentioned only when the task supplies one. The flag takes ParentIssueID in both
  // branches; the identifier, when known, appears just in the explanation.
  if (!task.ParentIssueID.empty()) {
    if (!task.ParentIssueIdentifier.empty()) {
      b += "- **parent**: required for this run. Pass `--parent " + Quote(task.ParentIssueID) +
           "` so the new issue is filed as a sub-issue of " + task.ParentIssueIdentifier +
           " — the user opened quick-create from that issue's \"Add sub issue\" entry.";
    } else {
      b += "- **parent**: required for this run. Pass `--parent " + Quote(task.ParentIssueID) +
           "` so the new issue is filed as a sub-issue of the parent the user picked in the quick-create modal.";
    }
    // Finishes the line begun in either branch above, both of which leave it without a newline.
    b += " Do not infer a different parent from the prompt text — the modal entry point is authoritative.\n";
  }
  b += "- **status**: omit (defaults to `todo`).\n";
  b += "- **attachments**: do NOT pass `--attachment`. The flag only accepts LOCAL file paths. Any image URL in the "
       "user input is already markdown — keep it inline in `--description` instead.\n\n";
  b += "Output format:\n";
  // A non-zero exit does not prove that nothing was created, for example when only the reply was
  // lost, so one attempt is the limit.
  b += "- Run exactly one `tavix issue create --output json` invocation. Do not retry for any reason — even on "
       "non-zero exit. The issue may already exist; another attempt would create a duplicate.\n";
  b += "- Parse the JSON response to read the created issue's `identifier` (preferred) or `id` (fallback). Do not "
       "scrape human output and do not assume any workspace issue prefix such as `PEL-`; workspaces can use custom "
       "prefixes.\n";
  // Filled from the parsed JSON: identifier PEL-12 with the title "Fix login" gives `Created
  // PEL-12: Fix login`.
  b += "- After success, print exactly one line: `Created <identifier-or-id>: <title>` and exit. No commentary, no "
       "follow-up tool calls.\n";
  b += "- Do NOT call `tavix issue get` or `tavix issue comment add` — there is no issue to query or comment on.\n";
  b += "- On CLI error or JSON parse error, exit with the error as the only output. The platform writes a failure "
       "notification automatically.\n";
  return b;
}

}  // namespace tavix::daemon
