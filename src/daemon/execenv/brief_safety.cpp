// Background Task Safety: a managed run ends when the agent's top-level turn ends, so
// nothing may be left running for later.
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

// Long form of the section. It opens with the consequence of leaving work behind, then gives six
// rules, the last being the check before exit that the slim form leaves out. It appends to b and
// ends with a blank line, so the next heading starts clear of the list.
void writeBackgroundTaskSafetyInstructions(std::string& b) {
  b += "## Background Task Safety\n\n";
  // The rules below rest on this statement: there is no later step in which a finished background
  // job could resume the agent.
  b += "Tavix marks this task terminal the moment your top-level agent process/turn exits. "
       "A Tavix-managed run has no later step in which background work finishes and wakes you up again: "
       "anything still running in the background at that point is orphaned, its result is lost, and the final "
       "comment you meant to post after it is never sent. The user sees a task that ended without a conclusion "
       "and has to trigger you again.\n\n";
  b += "- Do NOT end your turn while background tasks, async subagents, background shell commands, or detached "
       "tool calls are still running. Never background-and-yield: never end a turn expecting a future "
       "notification, reminder, or wakeup to let you resume — that wakeup does not exist here.\n";
  b += "- Do every wait synchronously inside a single foreground tool call that blocks until the work is done — "
       "e.g. `gh run watch <run-id>` for CI, or a blocking test/build command. Never split \"start the wait\" "
       "into this turn and \"collect the result\" into a later turn.\n";
  // Needed because a tool's own output can contradict the two rules above; without this bullet the
  // agent would hold two opposing instructions and no order between them.
  b += "- If a tool response says to wait for a future notification/reminder, or tells you it is now running in "
       "the background so you can keep working, do NOT rely on that in Tavix-managed runs — that hint comes from "
       "the agent program's standalone use and does not apply here. Block on the matching wait, output, or "
       "collect operation before exiting.\n";
  b += "- If you cannot observe or collect a background task's result, do not spawn it in the background; run "
       "the work synchronously instead.\n";
  // Covers a turn whose closing message promises more to come. The last message is the final
  // output, so the promise itself would stand as the result.
  b += "- Never end a turn with a \"standing by\" / \"I'll report back once X finishes\" / \"waiting for CI\" "
       "message. That message becomes your final output and the task ends immediately: either finish the wait "
       "synchronously now and report the real outcome, or post the result you already have.\n";
  // Ends in two newlines where the other bullets end in one, which closes the list.
  b += "- Before posting your final result or exiting silently, account for every background task you started "
       "and incorporate its output or failure into your response.\n\n";
}

// Short form with the same heading as the long one, so a brief that called both would carry the
// section twice. It keeps five of the six rules; a change to a shared rule has to be made in both
// functions.
void writeBackgroundTaskSafetySlim(std::string& b) {
  b += "## Background Task Safety\n\n";
  b += "Tavix marks the task terminal the moment your top-level turn exits — any background work still running "
       "is orphaned, its result lost, and the final comment you meant to post after it never sends. There is no "
       "background-completion wakeup here.\n\n";
  b += "- Do NOT end your turn while background tasks, async subagents, background shell commands, or detached "
       "tool calls are still running. Never background-and-yield: never end a turn expecting a future "
       "notification or wakeup to resume — it will not arrive.\n";
  b += "- Do every wait synchronously inside one foreground tool call that blocks to completion (e.g. `gh run "
       "watch`, a blocking test command); never split \"start the wait\" and \"collect the result\" across "
       "turns.\n";
  b += "- If a tool response says to wait for a future notification/reminder, or that it is running in the "
       "background so you can keep working, do not rely on that in Tavix-managed runs — block on the appropriate "
       "wait / output / collect operation before exiting.\n";
  b += "- If you can't observe a background task's result, run the work synchronously instead.\n";
  b += "- Never end a turn with a \"standing by\" / \"I'll report back when X finishes\" message — that becomes "
       "your final output and the task ends.\n\n";
}

}  // namespace tavix::execenv
