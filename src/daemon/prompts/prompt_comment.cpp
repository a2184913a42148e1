// The prompt of a comment-triggered task, and the grouping of the run's comments by
// thread.
#include <fmt/format.h>

#include <map>

#include "base/strings.h"
#include "daemon/execenv/reply_instructions.h"
#include "daemon/prompts/prompt.h"

namespace tavix::daemon {

namespace {

// An agent without a name reads "Another agent (another agent)", so the parentheses are not left
// empty.
std::string agentLabel(const std::string& name) {
  return "Another agent (" + (name.empty() ? std::string("another agent") : name) + ")";
}

// An author type other than exactly "agent" counts as a user, and that user's name is not shown,
// unlike in foldedAuthorLabel.
std::string triggerAuthorLabel(const Task& task) {
  return task.TriggerAuthorType == "agent" ? agentLabel(task.TriggerAuthorName) : "A user";
}

std::string foldedAuthorLabel(const CoalescedCommentData& c) {
  if (c.AuthorType == "agent") return agentLabel(c.AuthorName);
  return c.AuthorName.empty() ? "A user" : c.AuthorName;
}

// The role is read from a heading in the agent's instructions, not from a field, so rewording that
// heading would silently turn off the no_action rule.
bool isSquadLeaderAgent(const Task& task) {
  return task.Agent && Contains(task.Agent->Instructions, "## Squad Operating Protocol");
}

void writeTriggerBlock(std::string& b, const Task& task) {
  const std::string& id = task.IssueID;
  b += "[NEW COMMENT] " + triggerAuthorLabel(task) +
       " just left a new comment. Focus on THIS comment — do not confuse it with previous ones:\n\n";
  b += "> " + task.TriggerCommentContent + "\n\n";
  // Full comment data wins over bare ids. With CoalescedComments present the text is reproduced;
  // with just CoalescedCommentIDs the agent gets the ids and a command to find them; with neither,
  // nothing is written.
  if (!task.CoalescedComments.empty()) {
    b += fmt::format(
        "This run also covers {} earlier comment(s) posted before it started — you must read and address them too, "
        "not just the one above. They may be in different threads, so each is reproduced here with its own "
        "thread:\n\n",
        task.CoalescedComments.size());
    for (const auto& c : task.CoalescedComments) {
      b += "- comment " + c.ID;
      b += c.CreatedAt.empty() ? " (" + foldedAuthorLabel(c) + ")"
                               : " (" + foldedAuthorLabel(c) + ", " + c.CreatedAt + ")";
      if (!c.ThreadID.empty()) b += " [thread " + c.ThreadID + "]";
      b += ":\n";
      // Trimming first avoids empty quoted lines at the ends. Each inner newline then gets the
      // indented prefix, so the two lines of "a\nb\n" both stay quoted under their list item.
      b += "  > " + ReplaceAll(TrimSpace(c.Content), "\n", "\n  > ") + "\n";
    }
    b += "\nIf you need the surrounding discussion for any of them, fetch its thread with `tavix issue comment list " +
         id + " --thread <thread-id> --tail 30 --output json` using the thread id shown above.\n\n";
  } else if (!task.CoalescedCommentIDs.empty()) {
    // No threads are known in this form, hence the issue-wide read instead of a `--thread` one.
    b += fmt::format(
        "This run also covers {} earlier comment(s) posted before it started — you must read and address them too, "
        "not just the one above: {}. They may be in DIFFERENT threads, so do not assume they share the trigger's "
        "thread. Fetch each by pulling the issue-wide discussion with `tavix issue comment list {} --recent 30 "
        "--output json` (expand a folded thread with `--full`) and locate the ids listed.\n\n",
        task.CoalescedCommentIDs.size(), JoinStrings(task.CoalescedCommentIDs, ", "), id);
  }
  // Silence has to be allowed here: two agents that answered every comment of the other would not
  // stop.
  if (task.TriggerAuthorType == "agent") {
    b += "⚠️ The triggering comment was posted by another agent. Decide whether a reply is warranted. If this run "
         "produced actual work (you investigated, fixed something, or answered a real question), post the result as "
         "a normal reply — that is not a noise comment, and the rule that final results are delivered by comment "
         "still applies. If the trigger was a pure acknowledgment, thanks, or sign-off and you produced no work, do "
         "not reply at all: post no comment saying no reply is needed, do not use `tavix issue comment add`, simply "
         "exit. Keep your reasoning about this decision internal. Silence is the preferred way to end threads "
         "between agents, and a reply must not @mention the other agent as a sign-off — that triggers it again and "
         "starts a loop.\n\n";
  }
  // Independent of the trigger's author, so a squad leader triggered by another agent gets both
  // blocks.
  if (isSquadLeaderAgent(task)) {
    b += "⚠️ **Squad leader no_action rule:** when you decide no action is needed, call `tavix squad activity " + id +
         " no_action --reason \"...\"` and exit. Post no comment at all — not even one saying no action is needed "
         "or that you are exiting silently — because the squad activity call records the decision and a comment "
         "would be redundant noise.\n\n";
  }
}

// The first hint that applies wins: new comments, then a resumed session, then a cold start, and
// last a plain listing of the 10 most recently active threads, so the agent is still told how to
// read when the cold hint is empty.
std::string commentHint(const Task& task) {
  std::string hint = execenv::BuildNewCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID,
                                                   task.NewCommentsSince, task.NewCommentCount);
  if (!hint.empty()) return hint;
  if (!task.PriorSessionID.empty()) {
    return execenv::BuildResumedCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID);
  }
  hint = execenv::BuildColdCommentsHint(task.IssueID, task.TriggerCommentID, task.TriggerThreadID);
  if (!hint.empty()) return hint;
  return "Read the discussion: `tavix issue comment list " + task.IssueID +
         " --recent 10 --output json` (resolved threads come back folded — `--full` to expand).\n\n";
}

}  // namespace

std::vector<execenv::ThreadReplyTarget> commentReplyThreads(const Task& task) {
  if (task.TriggerCommentID.empty()) return {};
  std::vector<std::string> keys;
  std::map<std::string, std::string> parent;
  // The first sight of a key fixes its place in the order. Each later comment in that thread
  // replaces the reply target, so the last one noted is the one answered.
  auto note = [&](const std::string& key, const std::string& commentID) {
    if (!parent.contains(key)) keys.push_back(key);
    parent[key] = commentID;
  };
  // A comment without a thread id is treated as the root of its own thread.
  for (const auto& c : task.CoalescedComments) note(c.ThreadID.empty() ? c.ID : c.ThreadID, c.ID);
  // Noted last, so the trigger is the target in its own thread. With c1 folded from t1, c2 from t2
  // and trigger c3 in t1, the keys are t1, t2 and the targets c3, c2.
  note(task.TriggerThreadID.empty() ? task.TriggerCommentID : task.TriggerThreadID, task.TriggerCommentID);
  // One thread needs no list; the caller then falls back to the single-reply instructions.
  if (keys.size() < 2) return {};
  std::vector<execenv::ThreadReplyTarget> out;
  for (const auto& k : keys) out.push_back({k, parent[k]});
  return out;
}

std::string buildCommentPrompt(std::string_view runMode, std::string_view provider, const Task& task) {
  const std::string& id = task.IssueID;
  std::string b = issuePromptOpening(runMode, task);
  if (!task.TriggerCommentContent.empty()) writeTriggerBlock(b, task);
  b += "Start by running `tavix issue get " + id + " --output json` to understand your task, then decide how to "
       "proceed.\n\n";
  b += commentHint(task);
  std::vector<execenv::ThreadReplyTarget> threads = commentReplyThreads(task);
  if (threads.size() >= 2) {
    b += execenv::BuildMultiThreadCommentReplyInstructions(id, threads);
  } else if (task.RuntimeBriefSlim) {
    // The condition asks whether the setting is present, not what it says; its value is passed on
    // to choose the wording.
    b += execenv::BuildCommentReplyInstructionsForMode(provider, id, task.TriggerCommentID, *task.RuntimeBriefSlim);
  } else {
    b += execenv::BuildCommentReplyInstructions(provider, id, task.TriggerCommentID);
  }
  return b;
}

}  // namespace tavix::daemon
