// The prompt of a channel-mention task. A mention from a thread's replies panel (a
// thread root is known) reads and answers that thread; one from the main message
// area reads the channel around the message and answers on the timeline.
#include "base/strings.h"
#include "daemon/prompts/prompt.h"

namespace tavix::daemon {

namespace {

// Shared by the thread and timeline prompts so both state the same rule: the flag belongs on the
// last delivery, because it frees the task's queue slot, which a progress update must not do.
constexpr std::string_view kFinalFlagLine =
    "Use `--final` exactly once on the terminal channel delivery; it makes the delivery retry-safe and immediately "
    "releases this task's serialized channel queue slot. Omit `--final` on progress updates.\n";

// Prefixes each line, not just the first, so a text of several lines stays inside one Markdown
// quote: "a\nb" becomes "> a\n> b\n".
void writeQuoted(std::string& b, std::string_view text) {
  for (const std::string& line : Split(text, "\n")) b += "> " + line + "\n";
}

}  // namespace

// Whether ChannelThreadRootMsgID is set decides both what the agent reads and where it answers.
// The tests on root below must agree, or the agent would read a thread and post to the timeline.
std::string buildChannelMentionPrompt(const Task& task) {
  const std::string& ch = task.ChannelID;
  const std::string& root = task.ChannelThreadRootMsgID;
  std::string b = "You are running as a local coding agent for a Tavix workspace.\n\n";
  writeLanguageInstruction(b);
  writeRetryInstruction(b, task);
  b += "This task was triggered by a Channel message mention, not by an Issue. Do not treat this as an assigned "
       "issue unless the channel conversation explicitly asks you to create or update one.\n\n";
  b += "Workspace ID: " + task.WorkspaceID + "\n";
  b += "Channel ID: " + ch + "\n";
  // Optional facts get a line only when present; the workspace, channel and triggering message ids
  // are written untested.
  if (!task.ChannelName.empty()) b += "Channel name: " + task.ChannelName + "\n";
  b += "Triggering message ID: " + task.ChannelMessageID + "\n";
  if (!task.ChannelThreadID.empty()) b += "Thread ID: " + task.ChannelThreadID + "\n";
  if (!root.empty()) {
    b += kFinalFlagLine;
    b += "Thread root message ID: " + root + "\n";
  }
  if (!task.ChannelReplyToID.empty()) b += "Reply-to message ID: " + task.ChannelReplyToID + "\n";
  if (!task.ChannelMentionType.empty()) b += "Mention type: " + task.ChannelMentionType + "\n";
  if (!task.RequestingUserName.empty()) b += "Requesting user: " + task.RequestingUserName + "\n";
  // Trimmed for the test only: a profile of blanks is skipped, while a real one is quoted with its
  // own spacing and line breaks.
  if (!TrimSpace(task.RequestingUserProfileDescription).empty()) {
    b += "Requesting user profile:\n";
    writeQuoted(b, task.RequestingUserProfileDescription);
  }
  // The work dir is nested under the session test, so a task with a PriorWorkDir but no
  // PriorSessionID mentions neither.
  if (!task.PriorSessionID.empty()) {
    b += "Prior session available: the runtime may resume your previous conversation for this agent in this "
         "channel.\n";
    if (!task.PriorWorkDir.empty()) b += "Prior work dir: " + task.PriorWorkDir + "\n";
  }
  b += "\n## Triggering Message (this IS the user's request — act on it directly)\n\n";
  // Quoting keeps headings or lists in the user's message apart from the sections of the prompt
  // itself.
  writeQuoted(b, task.ChannelTriggerContent);
  if (!root.empty()) {
    b += "\nThe triggering reply above is your primary input — respond to it directly. Your secondary context is the "
         "**thread** it belongs to (root message + replies), not the main channel timeline. **Before any "
         "code/repository/local-project work, you MUST read the thread first:**\n\n";
    // Anchored on the root with `--recent 0`, so the read is about the thread's replies; the
    // timeline branch instead anchors on the triggering message and asks for `--recent 20`.
    b += "`tavix channel context " + ch + " --message " + root +
         " --include-replies --recent 0 --output json` (focus on the `replies` field)\n";
    b += "Only if the thread is still insufficient, consult the main timeline: `tavix channel message list " + ch +
         " --output json`.\n\n";
  } else {
    // Here the read is tied to the kinds of work listed, so a simple question can be answered at
    // once.
    b += "\nThe triggering message above is your primary input — respond to it directly. **If this task involves "
         "modifying code, finding a local project, selecting a repository, running tests, starting a preview, or "
         "continuing an earlier discussion, you MUST run `tavix channel context` before doing any of that:**\n\n";
    b += "`tavix channel context " + ch + " --message " + task.ChannelMessageID +
         " --include-replies --recent 20 --output json`\n\n";
  }
  // Applies to both branches: project, repo and ref must come from what was just fetched, so this
  // has to follow the read commands.
  b += "Before `tavix repo checkout`, confirm the target Project / Repo / Ref from the fetched Channel context. Never "
       "guess from repository names, Issue prefixes, the current working directory, or a previous checkout. If "
       "several candidates remain or the Ref is unclear, ask the user for confirmation and stop before the "
       "checkout.\n\n";
  b += "You may also use workspace/member/agent/repo CLI commands as needed. Avoid Issue-oriented commands unless you "
       "explicitly create or choose a real issue during this task.\n\n";
  b += kFinalFlagLine;
  if (!root.empty()) {
    // Takes root rather than ChannelMessageID as the reply target. With root m1 and a triggering
    // reply m7 the command ends in the channel id and m1; aiming at m7 would nest a thread under
    // it.
    b += "To share a final result, reply in the same thread (the user @-mentioned you from the replies panel): "
         "`tavix channel message reply " + ch + " " + root +
         " --content-file ./reply.md --attachment ./result.pdf`. Repeat `--attachment` for each generated file — "
         "that is the channel file-delivery path. Do NOT use `tavix attachment upload` here: it only binds files to "
         "Tavix web-chat tasks and fails for channel tasks. Do NOT reply to the triggering message directly; that "
         "would create a nested thread. Use `tavix channel message send " + ch +
         " --content-file ./reply.md --attachment ./result.pdf` only when the triggering message or recent "
         "conversation explicitly asks for an answer on the main timeline. When no visible reply is warranted, "
         "finish silently after doing the required work.\n";
  } else {
    b += "To share a final result, post on the main channel timeline (the user @-mentioned you from the main message "
         "area): `tavix channel message send " + ch +
         " --content-file ./reply.md --attachment ./result.pdf`. Repeat `--attachment` for each generated file — "
         "that is the channel file-delivery path. Do NOT use `tavix attachment upload` here: it only binds files to "
         "Tavix web-chat tasks and fails for channel tasks. Do NOT use `message reply` unless the triggering message "
         "or recent conversation explicitly asks for an answer in a thread. When no visible reply is warranted, "
         "finish silently.\n";
  }
  return b;
}

}  // namespace tavix::daemon
