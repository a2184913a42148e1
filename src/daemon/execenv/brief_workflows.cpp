// The workflows of the non-channel task kinds (chat, quick-create, autopilot, issue
// comment, issue assignment) and the sub-issue rules.
#include "base/strings.h"
#include "daemon/execenv/brief_sections.h"
#include "daemon/execenv/reply_instructions.h"

namespace tavix::execenv {

// Appends fixed text without task fields; the trailing blank line separates it from what follows.
void writeWorkflowChat(std::string& b) {
  b += "**You are in chat mode.** A user is messaging you directly in a chat window.\n\n";
  b += "- Respond conversationally and helpfully to the user's message\n";
  b += "- You have full access to the `tavix` CLI to look up issues, workspace info, members, agents, etc.\n";
  b += "- If asked about issues, use `tavix issue list --output json` or `tavix issue get <id> --output json`\n";
  b += "- If asked about the workspace, use `tavix workspace get --output json`\n";
  b += "- If asked to perform actions (create issues, update status, etc.), use the appropriate CLI commands\n";
  b += "- If the task requires code changes, use `tavix repo checkout <url>` to get the code first. Use `--ref "
       "<branch-or-sha>` when you need an exact revision\n";
  b += "- Keep responses concise and direct\n\n";
}

void writeWorkflowQuickCreate(std::string& b) {
  b += "**This task was triggered by quick-create.** There is NO existing Tavix issue. Follow the field and output "
       "rules in the user message you just received; ignore the default assignment-task workflow.\n\n";
  b += "Hard guardrails (apply even if the user message is missing):\n";
  b += "- Run exactly one `tavix issue create` invocation, then exit.\n";
  b += "- Do NOT call `tavix issue get`, `tavix issue status`, or `tavix issue comment add` for this task — there "
       "is no issue to query, transition, or comment on. The platform writes the user's success/failure inbox "
       "notification automatically based on whether `tavix issue create` succeeded.\n";
  // A second attempt would break the rule of exactly one create call and could leave a duplicate
  // issue.
  b += "- If the CLI returns an error, exit with that error as the only output. Do not retry.\n\n";
}

// Builds the section from the task's Autopilot fields in a fixed order: identifiers, trigger,
// instructions, then the rules. Empty optional fields drop their line, so the agent does not see a
// label without a value.
void writeWorkflowAutopilot(std::string& b, const TaskContextForEnv& task) {
  b += "**This task was triggered by an Autopilot in run-only mode.** There is no assigned Tavix issue for this "
       "run.\n\n";
  // Written without a test because classifyTask picks the autopilot kind when this ID is filled;
  // another caller must make sure of that.
  b += "- Autopilot run ID: `" + task.AutopilotRunID + "`\n";
  if (!task.AutopilotID.empty()) b += "- Autopilot ID: `" + task.AutopilotID + "`\n";
  if (!task.AutopilotTitle.empty()) b += "- Autopilot title: " + task.AutopilotTitle + "\n";
  if (!task.AutopilotSource.empty()) b += "- Trigger source: " + task.AutopilotSource + "\n";
  // The payload goes into the fence unparsed. The newline added before the closing fence keeps
  // that fence on its own line when the payload ends without one.
  if (!task.AutopilotTriggerPayload.empty()) {
    b += "- Trigger payload:\n\n```json\n" + task.AutopilotTriggerPayload + "\n```\n";
  }
  // The test trims but the output doesn't: a description of blanks is left out, while a real one
  // keeps its own indentation and line breaks.
  if (!TrimSpace(task.AutopilotDescription).empty()) {
    b += "\nAutopilot instructions:\n\n" + task.AutopilotDescription + "\n\n";
  }
  if (!task.AutopilotID.empty()) {
    b += "- Run `tavix autopilot get " + task.AutopilotID +
         " --output json` if you need the full autopilot configuration\n";
  }
  b += "- Complete the autopilot instructions directly\n";
  b += "- Do not run `tavix issue get`, `tavix issue comment add`, or `tavix issue status` for this run unless the "
       "autopilot instructions explicitly tell you to create or update an issue\n\n";
}

namespace {

// The metadata step shared by the comment (8) and assignment (7) workflows.
void writeMetadataExitStep(std::string& b, int number) {
  // The number is a parameter because the two workflows have different lengths before this point.
  // The text points to the Issue Metadata section above, so the brief has to write that section
  // before the workflow.
  b += std::to_string(number) +
       ". Before exiting: only if this run produced a fact that clears the high bar — one that is important AND "
       "likely to be re-read by future runs on this same issue (a new PR or deploy URL) — pin it with `tavix "
       "issue metadata set`, or clear an entry key that is now stale with `tavix issue metadata delete`. Most "
       "runs write nothing here — that is the expected outcome, not a gap. When in doubt, do not write. The full "
       "bar is in the Issue Metadata section above.\n";
}

// Fixed as step 2, so a caller has to write one step before it and continue with 3.
void writeMetadataEntryStep(std::string& b, const std::string& issueID) {
  b += "2. Run `tavix issue metadata list " + issueID +
       " --output json` to see what prior agents pinned — best-effort, empty `{}` and CLI failures are normal. "
       "See the `## Issue Metadata` section above for what to look for.\n";
}

// Step 3: how to catch up. A resumed session whose hint comes out empty falls back
// to the fixed catch-up line, so the step is never left without text.
std::string commentCatchUpStep(const TaskContextForEnv& task) {
  // This builder alone gets the since value and the count, so it is tried first; the two below
  // know just the issue, comment and thread.
  std::string hint = BuildNewCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID,
                                          task.NewCommentsSince, task.NewCommentCount);
  // The two branches are exclusive. After an empty first hint a resumed session gets the resumed
  // text and any other session the cold text; a non-empty first hint skips both.
  if (hint.empty() && task.PriorSessionResumed) {
    hint = BuildResumedCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID);
  } else if (hint.empty()) {
    hint = BuildColdCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID);
  }
  // A hint has to bring its own line end, because step 4 is appended directly after it.
  if (!hint.empty()) return "3. " + hint;
  return "3. Catch up on comments — read with `tavix issue comment list " + task.IssueID +
         " --recent 10 --output json` (resolved threads come back folded — `--full` to expand).\n";
}

// Shared body of the slim and full comment workflows; the reply instructions in step 7 are the one
// part the caller varies. Steps refer to each other by number, as step 5 does to step 7, so
// inserting or removing one means changing those references and the number passed to
// writeMetadataExitStep.
void writeCommentWorkflowWith(std::string& b, const TaskContextForEnv& task, const std::string& replyInstructions) {
  const std::string& id = task.IssueID;
  b += "**This task was triggered by a NEW comment.** Your primary job is to respond to THIS specific comment, even "
       "if you have handled similar requests before in this session.\n\n";
  b += "1. Run `tavix issue get " + id + " --output json` to understand the issue context\n";
  writeMetadataEntryStep(b, id);
  b += commentCatchUpStep(task);
  b += "4. Find the triggering comment (ID: `" + task.TriggerCommentID +
       "`) and understand what is being asked — do NOT confuse it with previous comments\n";
  // The decision stands before the work and posting steps so that a mere acknowledgment can end
  // the run here, which keeps two agents from answering each other's thanks without end.
  b += "5. **Decide whether a reply is warranted.** If this turn produced real work (an investigation, a fix, an "
       "answer), that is a normal reply — post it through step 7. If the trigger was a pure acknowledgment, "
       "thanks, or sign-off from another agent and you produced no work, post nothing — not even a comment saying "
       "no reply is needed — and exit with no output. Silence is a valid and preferred way to end agent-to-agent "
       "conversations.\n";
  // The three-space indent nests this bullet under step 5, so the numbered list goes on with 6.
  // For a no_action outcome the squad activity call takes the place of a comment.
  if (task.IsSquadLeader) {
    b += "   - **Squad leader rule:** If your evaluation outcome is `no_action`, call `tavix squad activity " + id +
         " no_action --reason \"...\"` and then EXIT IMMEDIATELY. DO NOT post any comment whose only purpose is to "
         "announce that you are taking no action, exiting silently, or acknowledging another agent. A comment like "
         "\"No action needed\" or \"Exiting silently\" is noise — the `squad activity` call already records your "
         "decision in the timeline.\n";
  }
  b += "6. If a reply IS warranted: do any requested work first, then **decide whether to include any `@mention` "
       "link.** The default is no mention. Mention only to escalate to a human owner who is not yet involved, to "
       "delegate a concrete new sub-task to another agent for the first time, or when the user explicitly asked "
       "you to loop someone in. Never mention the agent you are replying to as a thank-you or sign-off.\n";
  // This piece ends in a space, not a newline, since the reply instructions continue the same
  // line. Those must end their own line, or step 8 would be glued to step 7.
  b += "7. **If you reply, post it as a comment — this step is mandatory when you reply.** Text in your terminal or "
       "run logs is NOT delivered to the user. ";
  // Without instructions (no issue id) the step still ends its line.
  b += replyInstructions.empty() ? std::string("\n") : replyInstructions;
  writeMetadataExitStep(b, 8);
  // Unlike the assignment workflow, where steps 4, 8 and 9 move the status, a comment leaves it
  // alone by default.
  b += "9. Do NOT change the issue status unless the comment explicitly asks for it\n\n";
}

}  // namespace

// Zero or one reply target gives the single-thread text, which is built from TriggerCommentID and
// not from the target list; two or more hand the whole list to the multi-thread builder.
void writeWorkflowComment(std::string& b, std::string_view provider, const TaskContextForEnv& task) {
  std::string reply = task.CommentReplyTargets.size() < 2
                          ? buildCommentReplyInstructionsSlim(provider, task.IssueID, task.TriggerCommentID)
                          : BuildMultiThreadCommentReplyInstructions(task.IssueID, task.CommentReplyTargets);
  writeCommentWorkflowWith(b, task, reply);
}

// Differs from the slim version in the single-thread builder alone. With two or more targets both
// produce the same workflow text.
void writeWorkflowCommentFull(std::string& b, std::string_view provider, const TaskContextForEnv& task) {
  std::string reply =
      task.CommentReplyTargets.size() < 2
          ? BuildCommentReplyInstructionsForMode(provider, task.IssueID, task.TriggerCommentID, false)
          : BuildMultiThreadCommentReplyInstructions(task.IssueID, task.CommentReplyTargets);
  writeCommentWorkflowWith(b, task, reply);
}

// Nine numbered steps that lead the issue from in_progress to in_review or blocked. Each status
// step carries its own exemption, because a role that forbids status changes still has to go
// through the other steps.
void writeWorkflowAssignment(std::string& b, const TaskContextForEnv& task) {
  const std::string& id = task.IssueID;
  b += "You are responsible for managing the issue status throughout your work, unless your Agent Identity forbids "
       "issue status changes.\n\n";
  b += "1. Run `tavix issue get " + id + " --output json` to understand your task\n";
  writeMetadataEntryStep(b, id);
  // Uses the same command and limit of 10 as the fallback in commentCatchUpStep, but no hint is
  // built for an assignment, whatever the session state.
  b += "3. Run `tavix issue comment list " + id +
       " --recent 10 --output json` to catch up on recent active comment threads — this is mandatory, not "
       "optional. Earlier comments often carry context the issue body lacks (which repository to work in, the "
       "prior agent's findings, why the issue was reassigned); skipping this step is the most common cause of "
       "agents acting on stale or incomplete instructions. Resolved threads come back folded — `--full` expands "
       "them. When you need older context, page older threads with the `Next thread cursor:` values printed on "
       "stderr and the matching `--before` / `--before-id` flags until you have enough history.\n";
  b += "4. Run `tavix issue status " + id +
       " in_progress` unless your Agent Identity forbids issue status changes; if it does, skip this step.\n";
  b += "5. Complete the task within your Agent Identity boundaries. Do not investigate, implement, create issues, "
       "update issues, or delegate if your Agent Identity forbids that action; if your role is delegation-only, "
       "perform the allowed delegation work and stop once that outcome is delivered.\n";
  // Both branches write step 6, so the numbering after them holds. The leader's branch differs by
  // allowing the no_action outcome, which is recorded by squad activity and must end without a
  // comment.
  if (task.IsSquadLeader) {
    b += "6. **Post your final results as a comment** (unless your outcome is `no_action` — in that case, calling "
         "`tavix squad activity " + id +
         " no_action --reason \"...\"` alone is sufficient; you MUST exit without posting any comment. DO NOT post "
         "a comment announcing no_action or saying you are exiting silently): post it with `tavix issue comment "
         "add " + id +
         "` using the platform-correct non-inline mode from ## Comment Formatting (never inline `--content`). Your "
         "results are only visible to the user if posted via this CLI call; text in your terminal or run logs is "
         "NOT delivered.\n";
  } else {
    b += "6. **Post your final results as a comment — this step is mandatory**: post it with `tavix issue comment "
         "add " + id +
         "` using the platform-correct non-inline mode from ## Comment Formatting (never inline `--content`). Your "
         "results are only visible to the user if posted via this CLI call; text in your terminal or run logs is "
         "NOT delivered.\n";
  }
  writeMetadataExitStep(b, 7);
  b += "8. When done, run `tavix issue status " + id +
       " in_review` unless your Agent Identity forbids issue status changes; if it does, skip this step.\n";
  // An alternative to step 8, not a sequel to it. The status and the comment have separate
  // exemptions because a role may forbid one and allow the other.
  b += "9. If blocked, run `tavix issue status " + id +
       " blocked` unless your Agent Identity forbids issue status changes. Post a comment explaining the blocker "
       "unless your Agent Identity forbids issue comments.\n\n";
}

// Slim form of the rules. It leaves out what the full form spells out: when a stage counts as
// finished, and what happens to siblings without a stage.
void writeSubIssueCreation(std::string& b) {
  b += "## Sub-issue Creation\n\n";
  b += "**Choosing `--status` when creating sub-issues.** `--status todo` means start now and is the default "
       "(agent assignees fire immediately); `--status backlog` means wait — promote it later with `tavix issue "
       "status <child-id> todo`. Parallel children are all `--status todo`; for a strict serial order 1→2→3, only "
       "step 1 is `todo` and steps 2 and 3 are `--status backlog` from the start.\n\n";
  b += "**Ordering with stages.** For phased plans, group children with `--stage <N>` (N ≥ 1) instead of "
       "hand-promoting a backlog chain: members of a stage run together and the parent wakes once per stage. Use "
       "`--stage k --status backlog` for later stages and `tavix issue children <id>` to inspect the groupings "
       "before promoting. Reach for stages whenever a plan has more than one step or a step must wait for a "
       "group.\n\n";
}

void writeSubIssueCreationFull(std::string& b) {
  b += "## Sub-issue Creation\n\n";
  b += "**Choosing `--status` when creating sub-issues.** `--status todo` = **start now** (the default — an agent "
       "assignee fires immediately). `--status backlog` = **wait** (assignee is set but no trigger fires; promote "
       "later with `tavix issue status <child-id> todo`). Parallel children are all `--status todo`. For a strict "
       "serial order (step 1, then 2, then 3), only step 1 is `todo`; steps 2 and 3 are `--status backlog` from "
       "the start and are promoted in turn.\n\n";
  // With two children in stage 1, one done and one cancelled, the stage is finished and the
  // parent's agent is woken once; with one of them still open it is not.
  b += "**Ordering with stages.** When sub-issues run in phases or wait on each other, group them with `--stage "
       "<N>` (N ≥ 1) rather than hand-promoting the backlog chain. Children sharing a stage run together; once a "
       "whole stage finishes (every child in it terminal, `done` or `cancelled`), the parent's agent is woken "
       "once to review and promote the next stage. Create the first stage's children at `--status todo` and later "
       "stages at `--stage k --status backlog`. With no `--stage`, the whole sibling set behaves as one implicit "
       "stage, woken once when the last child finishes. Stages are the way to express order whenever a plan has "
       "more than one step or a step must wait for a group. Run `tavix issue children <id>` to see children "
       "grouped by stage before promoting.\n\n";
}

}  // namespace tavix::execenv
