/*
 * Builds the prompt passages that tell an agent which issue comments to read before it starts and
 * how to post its reply. The hint builders cover a run with new comments, a resumed session and a
 * cold start, and share one rule for choosing the thread to read. The reply builders give a full
 * or a slim recipe for one reply, or a recipe for several threads. Nothing is posted or fetched
 * here: the functions only return text, and an empty string means the IDs or counts they need were
 * not given.
 */
#include "daemon/execenv/reply_instructions.h"

#include <fmt/format.h>

#include "daemon/execenv/brief_flag.h"

namespace tavix::execenv {

namespace {

// The thread ID wins and the trigger comment's own ID stands in for it, so the result is empty
// only when both are. With trigger "c9" and thread "c2" it is "c2"; with no thread it is "c9".
std::string_view anchorOf(std::string_view triggerCommentID, std::string_view triggerThreadID) {
  return triggerThreadID.empty() ? triggerCommentID : triggerThreadID;
}

// Shared by the full and slim recipes. It refers to the trigger comment ID "below", so the command
// with `--parent` has to follow it.
constexpr std::string_view kReplyOpening =
    "If you decide to reply, post it as a comment — always use the trigger comment ID below, do NOT reuse "
    "--parent values from previous turns in this session.\n\n";
// The leading newline sets this apart from the indented command block. The doubled backslash makes
// the agent see a backslash and an n, not a line break.
constexpr std::string_view kReplyClosing =
    "\nDo NOT write literal `\\n` escapes to simulate line breaks; the file preserves real newlines.\n";

}  // namespace

std::string BuildNewCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                 std::string_view triggerThreadID, std::string_view newCommentsSince,
                                 std::int64_t newCommentCount) {
  // Without a positive count, a starting point and an issue there is no delta to describe, so the
  // hint is left out.
  if (newCommentCount <= 0 || newCommentsSince.empty() || issueID.empty()) return "";
  std::string_view anchor = anchorOf(triggerCommentID, triggerThreadID);
  // With no anchor there is no thread to name, so the hint falls back to the issue-wide listing.
  if (anchor.empty()) {
    return fmt::format(
        "{} new comment(s) on this issue since your last run. Catch up: `tavix issue comment list {} --since {} "
        "--output json`.\n\n",
        newCommentCount, issueID, newCommentsSince);
  }
  // The placeholders are filled by position, so issueID and newCommentsSince are passed twice,
  // once for each command. For issue I, anchor T and start S the commands are `list I --thread T
  // --since S` and `list I --since S`; a change to the text has to keep this order.
  return fmt::format(
      "{} new comment(s) on this issue since your last run — don't read them all blindly. Start with your trigger "
      "comment's thread: `tavix issue comment list {} --thread {} --since {} --output json` (swap `--since` for "
      "`--tail 30` if you need the full thread rather than the delta). Only if you need context from the other "
      "threads, catch up issue-wide with `tavix issue comment list {} --since {} --output json`.\n\n",
      newCommentCount, issueID, anchor, newCommentsSince, issueID, newCommentsSince);
}

// The text states that there are no other new comments, but nothing here checks it. The caller
// must know that before choosing this hint over BuildNewCommentsHint.
std::string BuildResumedCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                     std::string_view triggerThreadID) {
  std::string_view anchor = anchorOf(triggerCommentID, triggerThreadID);
  if (issueID.empty() || anchor.empty()) return "";
  return fmt::format(
      "You are resuming your prior session: the triggering comment is already included above, and there are no "
      "other new comments on this issue since your last run. Stay on the active thread anchor `{}` and "
      "triggering comment ID `{}`. If your reply depends on thread context, do not rely only on resumed session "
      "memory — first pull the triggering conversation with `tavix issue comment list {} --thread {} --tail 30 "
      "--output json`.\n\n",
      anchor, triggerCommentID, issueID, anchor);
}

// For a run with no earlier point to continue from: no `--since` is given, and the reading is
// bounded by `--tail 30` and `--recent 10` instead.
std::string BuildColdCommentsHint(std::string_view issueID, std::string_view triggerCommentID,
                                  std::string_view triggerThreadID) {
  std::string_view anchor = anchorOf(triggerCommentID, triggerThreadID);
  if (issueID.empty() || anchor.empty()) return "";
  return fmt::format(
      "Read the triggering conversation first: `tavix issue comment list {} --thread {} --tail 30 --output json` "
      "(that thread's root + its 30 newest replies). Need cross-thread background? `tavix issue comment list {} "
      "--recent 10 --output json` (resolved threads come back folded — `--full` to expand).\n\n",
      issueID, anchor, issueID);
}

// The only place here that consults the brief flag. The ForMode variant takes the choice as an
// argument, so its caller decides which text comes out.
std::string BuildCommentReplyInstructions(std::string_view provider, std::string_view issueID,
                                          std::string_view triggerCommentID) {
  return BuildCommentReplyInstructionsForMode(provider, issueID, triggerCommentID, useSlimBrief());
}

std::string BuildCommentReplyInstructionsForMode(std::string_view provider, std::string_view issueID,
                                                 std::string_view triggerCommentID, bool slim) {
  // Tested before the branch, so it covers both variants. The slim builder has no such test of its
  // own, and a direct caller must pass a trigger comment ID.
  if (triggerCommentID.empty()) return "";
  if (slim) return buildCommentReplyInstructionsSlim(provider, issueID, triggerCommentID);
  std::string out(kReplyOpening);
  // The full variant carries the reasons for using a file in its own text, so it does not depend
  // on another section of the brief.
  out += "Write the reply body to a UTF-8 file with your file-write tool first, then post it with "
         "`--content-file`. Do not use inline `--content`: the shell rewrites unescaped backticks, `$()`, `$VAR`, "
         "or quotes before the `tavix` program receives them. Do not use `--content-stdin` with a heredoc "
         "either: when further flags accompany the command (for example `--assignee` or `--project` on `tavix "
         "issue create`), the boundary between the heredoc and the flags is fragile and flags can be silently "
         "swallowed into stdin while the command still exits 0. Inline forms also lose formatting or squeeze a "
         "structured reply into one line.\n\n";
  out += "Use this form, preserving the same issue ID and --parent value:\n\n";
  out += "    # 1. Write the reply body to a UTF-8 file (e.g. reply.md) with your file-write tool.\n";
  out += "    # 2. Post the comment:\n";
  out += fmt::format("    tavix issue comment add {} --parent {} --content-file ./reply.md\n", issueID,
                     triggerCommentID);
  out += "    # 3. Remove the temp file so a later run does not pick up stale content:\n";
  out += "    rm ./reply.md\n";
  out += kReplyClosing;
  return out;
}

// The provider is ignored, so the text is the same for each agent kind.
std::string buildCommentReplyInstructionsSlim(std::string_view /*provider*/, std::string_view issueID,
                                              std::string_view triggerCommentID) {
  std::string out(kReplyOpening);
  // Points to the "## Comment Formatting" section instead of repeating the reasons, so the
  // surrounding brief has to contain that section.
  out += "Write the reply body to a UTF-8 file with your file-write tool first and post it with `--content-file` "
         "(the ## Comment Formatting section explains why inline `--content` and `--content-stdin` heredocs are "
         "unsafe):\n\n";
  out += fmt::format("    tavix issue comment add {} --parent {} --content-file ./reply.md\n", issueID,
                     triggerCommentID);
  out += "    rm ./reply.md\n";
  out += kReplyClosing;
  return out;
}

// The order of targets is the posting order and is not sorted here: the caller passes the oldest
// thread first and the triggering one last, as the text promises. Fewer than two targets give an
// empty string, which leaves a single thread to the single-reply builders.
std::string BuildMultiThreadCommentReplyInstructions(std::string_view issueID,
                                                     const std::vector<ThreadReplyTarget>& targets) {
  if (issueID.empty() || targets.size() < 2) return "";
  std::string lines;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Numbering starts at 1 for the reader: the target at index 0 with thread A and parent P
    // becomes "1. thread A → reply with `--parent P`".
    lines += fmt::format("{}. thread {} → reply with `--parent {}`\n", i + 1, targets[i].ThreadID,
                         targets[i].ParentID);
  }
  // Shows two sample posts however many targets there are. The `<thread-1-parent>` markers stay in
  // the output for the agent to replace from the numbered list; only the issue ID is filled in.
  std::string recipe = fmt::format(
      "For EACH thread above, write that reply's body to its own UTF-8 file with your file-write tool and post it "
      "with `--content-file` (not inline `--content`, and not a `--content-stdin` heredoc — the ## Comment "
      "Formatting section explains why). Use a DISTINCT file per thread — never reuse one — and remove each file "
      "after posting:\n\n"
      "    tavix issue comment add {} --parent <thread-1-parent> --content-file ./reply-1.md\n"
      "    rm ./reply-1.md\n"
      "    tavix issue comment add {} --parent <thread-2-parent> --content-file ./reply-2.md\n"
      "    rm ./reply-2.md\n\n",
      issueID, issueID);
  // Three targets read as "3 DISTINCT threads" and "3 replies in total". Duplicates are not
  // merged, so the caller must pass one target per thread for the count to be true.
  const std::size_t n = targets.size();
  std::string out = fmt::format(
      "This run coalesced comments from {} DISTINCT threads. Post ONE reply per thread — {} replies in total — "
      "each threaded under its own conversation. This OVERRIDES the general \"post exactly one comment per run\" "
      "guidance: for this run, several replies are required and correct. Do not merge separate threads into one "
      "comment, and do not post more than one reply in the same thread.\n\n",
      n, n);
  out += "Post the replies in the order listed below — the OLDEST thread first and the newest (triggering) thread "
         "LAST — so they land in chronological order. Do not answer the newest or triggering comment first.\n\n";
  out += "Reply targets, in the order to post them (use the exact `--parent` for each — do NOT reuse `--parent` "
         "values from previous turns in this session):\n";
  // The list comes before the recipe because the recipe speaks of "EACH thread above".
  out += lines;
  out += "\n";
  out += recipe;
  // Worded for several files, which is why kReplyClosing is not reused.
  out += "Do NOT write literal `\\n` escapes to simulate line breaks; each file preserves real newlines.\n";
  return out;
}

}  // namespace tavix::execenv
