// The channel-task sections: command list, reply formatting, workflow and output. A
// mention from a thread's replies panel (a thread root is known) is answered in that
// thread; one from the main message area on the timeline.
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

namespace {

// Writes the sections that are specific to a channel task, using one test throughout: whether the
// thread root message ID is filled in. That test picks the context command, the default way to
// reply and the fallback, so the sections have to agree on it or the agent would read conflicting
// orders. The command list and the formatting section show placeholders, while the workflow and
// output sections insert the task's real IDs. Both brief variants place the formatting section
// ahead of the workflow, which refers back to it by its heading.
bool isThreadTask(const TaskContextForEnv& task) { return !task.ChannelThreadRootMsgID.empty(); }

}  // namespace

// Appends below a heading that the caller has already written. The task is used for the thread
// test alone; its IDs are not inserted here, so the commands keep placeholders such as
// `<channel-id>` and the workflow section gives the ready-to-run forms.
void writeChannelCommands(std::string& b, const TaskContextForEnv& task) {
  b += "This is a channel-origin task. The commands below are the ones you will normally need; run `tavix channel "
       "--help` or `tavix <command> --help` for anything else.\n\n";
  b += "### Core\n";
  // The flag belongs on the last message alone: by this text it frees the channel's queue slot, so
  // an agent that put it on a progress update would release the slot while still working.
  b += "- Add `--final` exactly once to the terminal `tavix channel message send` or `reply` command. It binds "
       "delivery to the current task, makes retries idempotent, and immediately releases the serialized channel "
       "queue slot; omit it on progress updates.\n";
  // The two branches offer the same pair of commands with different scope. A thread run reads the
  // root and its replies with `--recent 0`, leaving the timeline out; a timeline run anchors on
  // the triggering message and asks for 20 recent messages as well. writeChannelWorkflow repeats
  // the same numbers, so change both together.
  if (isThreadTask(task)) {
    b += "- `tavix channel context <channel-id> --message <thread-root-message-id> --include-replies --recent 0 "
         "--output json` — Read the thread: the root message + all its replies (in the `replies` field). `--recent "
         "0` skips the main timeline. **Mandatory before any code/repository/local-project work or when continuing "
         "a prior discussion.**\n";
    b += "- `tavix channel message list <channel-id> --output json` — List recent top-level messages on the main "
         "timeline only when the thread lacks the background you need.\n";
  } else {
    b += "- `tavix channel context <channel-id> --message <message-id> --include-replies --recent 20 --output "
         "json` — Fetch channel info, members, the triggering message, its replies, and recent channel messages. "
         "**Mandatory before any code/repository/local-project work or when continuing a prior discussion.**\n";
    b += "- `tavix channel message list <channel-id> --output json` — List recent top-level messages in the "
         "channel timeline when the context response is insufficient.\n";
  }
  // Send and reply are both listed whichever branch was taken above, since the user may ask for an
  // answer in the other place. The bold defaults tell the agent which one fits where it was
  // mentioned.
  b += "- `tavix channel message send <channel-id> [--content \"...\" | --content-stdin | --content-file <path>] "
       "[--attachment <local-path>]` — Post a top-level message on the channel timeline. Repeat `--attachment` to "
       "deliver generated files directly; attachment paths must be inside the task's working directory unless "
       "`--allow-external-file` is set. Write agent-authored bodies to a UTF-8 file and post them with "
       "`--content-file <path>` (see ## Channel Reply Formatting). **Default when the user @-mentioned you from "
       "the main message area.**\n";
  // Asks for the thread root's ID, matching the reply command that writeChannelWorkflow fills in
  // for a thread task.
  b += "- `tavix channel message reply <channel-id> <message-id> [--content \"...\" | --content-stdin | "
       "--content-file <path>] [--attachment <local-path>]` — Reply inside a message's thread (a thread is created "
       "when the target is a top-level message). The same attachment and body rules apply. **Default when the "
       "user @-mentioned you from the replies panel** — use the thread root message ID, not the triggering reply "
       "ID.\n";
  b += "- `tavix channel member list <channel-id> --output json` — List the channel's members (people and agents) "
       "when you need to know who is in the conversation.\n";
  b += "- `tavix repo checkout <url> [--ref <branch-or-sha>]` — Check out a repository into the working directory "
       "when the task needs code (creates a git worktree with a dedicated branch).\n";
  // The two source options are what tie a new issue to its message. The workflow section repeats
  // this demand, so the option names have to stay the same in both places.
  b += "- `tavix issue create --title \"...\" [--description \"...\" | --description-stdin | --description-file "
       "<path>] [--priority X] [--status X] [--assignee X | --assignee-id <uuid>] [--project <project-id>]` — "
       "Create an issue **only if the channel conversation explicitly asks you to open one**; never for an "
       "ordinary channel question. An issue created from the channel MUST carry `--source-channel <channel-id> "
       "--source-message <triggering-message-id>` so it links back to the triggering message — these are the "
       "same source fields the channel's right-click \"转换为 Issue\" command sets, and they keep the two-way link "
       "between channel and issue and the status reflow working.\n\n";
}

// Takes no task, because the advice is the same for a thread and for the timeline; the sample
// therefore shows both commands with placeholders. Other channel sections point here by the words
// `## Channel Reply Formatting`, so renaming the heading means changing those references too.
void writeChannelReplyFormatting(std::string& b) {
  b += "## Channel Reply Formatting\n\n";
  b += "When you post a channel message or reply, write well-structured Markdown and keep it natural and concise - "
       "state the outcome, not the process.\n";
  // Each prohibition comes with its reason, so that the agent does not fall back on a shorter
  // form. The file has to be inside the working directory because, as the text says, the command
  // rejects other paths; the sample below uses `./reply.md` to match.
  b += "For channel messages, **always write the message body to a UTF-8 file with your file-write tool first, "
       "then post it with `--content-file <path>`**. Never use inline `--content`: the shell rewrites backticks, "
       "`$()` and quotes, which is what drops code blocks and inline code from an agent's first message. Never "
       "use `--content-stdin` with a heredoc alongside other flags either — flags get silently swallowed. Write "
       "the file inside your working directory (`./reply.md`), never in `/tmp` or shared paths: the command "
       "rejects a `--content-file` path outside the working directory so that another run's stale file cannot "
       "leak in. Delete the file (`rm ./reply.md`) after posting. Do not rely on `\\n` escapes.\n\n";
  b += "Use this form:\n\n";
  // The four leading spaces make these lines a Markdown code block, so the hash marks read as
  // shell comments and not as headings. Each line of the sample needs the same indent.
  b += "    # 1. Write the message body to a UTF-8 file (e.g. reply.md) with your file-write tool.\n";
  b += "    # 2. Post the message:\n";
  b += "    tavix channel message send <channel-id> --content-file ./reply.md --attachment ./result.pdf\n";
  b += "    # or reply in a thread:\n";
  b += "    tavix channel message reply <channel-id> <message-id> --content-file ./reply.md --attachment "
       "./result.pdf\n";
  b += "    # 3. Remove the temp file so a later run does not pick up stale content:\n";
  b += "    rm ./reply.md\n\n";
  // The doubled backslash in the source puts a visible backslash and the letter n into the brief.
  // A single one would insert a real line break and spoil the sentence.
  b += "Do NOT write literal `\\n` escapes to simulate line breaks; the file preserves real newlines.\n\n";
}

// Fills the Workflow heading that the brief builders write just before the call. The bullets run
// from facts (IDs, snapshot) through what to read first, the repository gate and issue creation to
// where the answer goes, so the agent meets the reading duties before the delivery commands.
void writeChannelWorkflow(std::string& b, const TaskContextForEnv& task) {
  const std::string& ch = task.ChannelID;
  const std::string& root = task.ChannelThreadRootMsgID;
  b += "**This task was triggered by a channel message mention.** There is no assigned Tavix issue for this run. "
       "The triggering message content in the prompt IS the user's request — act on it directly.\n\n";
  b += "- Channel ID: `" + ch + "`\n";
  // The name and the message ID are optional: an empty one drops its whole bullet and leaves no
  // blank label behind.
  if (!task.ChannelName.empty()) b += "- Channel: " + task.ChannelName + "\n";
  if (!task.ChannelMessageID.empty()) b += "- Triggering message ID: `" + task.ChannelMessageID + "`\n";
  // The snapshot is tested for presence alone. Its content is not copied into the brief; the agent
  // is sent to the file, and these bullets tell it how to treat the `repo_decision` record there.
  if (!task.ChannelContextSnapshot.empty()) {
    b += "- The daemon has provided a server-generated authoritative snapshot at `.tavix/channel/context.json`. "
         "Read this file before choosing a local project, repository, or ref; its `repo_decision` record contains "
         "the server's status, candidates, evidence message IDs, and any required confirmation question. Do not "
         "replace it with guesses from the current directory or a previous checkout.\n";
    // Any status other than `confirmed` stops the checkout, so a missing or unfamiliar value also
    // ends in a question to the user.
    b += "- If `repo_decision.status` is not `confirmed`, do not invoke `tavix repo checkout`; surface the record's "
         "question and candidates to the user and wait for an explicit confirmation in the Channel.\n";
  }
  if (isThreadTask(task)) {
    // The root is known to be non-empty in this branch, so it can be inserted into the bullet and
    // the commands without a further check.
    b += "- Thread root message ID: `" + root + "` (reply here to keep your response in the same thread)\n";
    b += "- The triggering reply in the prompt is your primary input. Your secondary context is the **thread** it "
         "belongs to (root message + replies), NOT the main timeline. **Before any code/repository/local-project "
         "work, you MUST read this thread first:**\n";
    // The two leading spaces keep the command inside the bullet above. With channel `c1` and root
    // `m5` the agent reads `tavix channel context c1 --message m5 --include-replies --recent 0
    // --output json`.
    b += "  `tavix channel context " + ch + " --message " + root +
         " --include-replies --recent 0 --output json` (focus on the `replies` field; `--recent 0` skips the main "
         "timeline)\n";
    b += "- Only if the thread is still insufficient, consult the main timeline: `tavix channel message list " + ch +
         " --output json`.\n";
  } else {
    b += "- The triggering message in the prompt is your primary input. **If this task involves modifying code, "
         "finding a local project, selecting a repository, running tests, starting a preview, or continuing an "
         "earlier discussion, you MUST run the channel context CLI before doing any of that:**\n";
    b += "  `tavix channel context " + ch + " --message " + task.ChannelMessageID +
         " --include-replies --recent 20 --output json`\n";
  }
  // Written for both thread and timeline tasks and regardless of a snapshot, so the agent is still
  // told to confirm the target when no `repo_decision` record was announced.
  b += "- **Repository safety gate:** before `tavix repo checkout`, confirm the target Project / Repo / Ref from the "
       "fetched Channel context. Do not guess from repository names, Issue prefixes, the current working "
       "directory, or a previous checkout. If the context leaves multiple candidates or the Ref unresolved, ask "
       "the user for confirmation and stop before checkout.\n";
  b += "- Do NOT run `tavix issue get`, `tavix issue metadata list`, `tavix issue comment list`, `tavix issue "
       "comment add`, or `tavix issue status` unless you explicitly decide to create or update an issue as part of "
       "the work.\n";
  // Refers back to the ID bullets at the top of this section, which therefore have to stay ahead
  // of it.
  b += "- **If you create an issue during this task**, pass the channel/message IDs you were given as the issue's "
       "source so it links back here. Use the literal Channel ID and Triggering message ID listed above: `tavix "
       "issue create --title \"...\" --source-channel <channel-id> --source-message <message-id> ...`. Omitting "
       "them severs the two-way link between channel and issue and the status reflow, so never omit them for an "
       "issue born from the channel.\n";
  // Tested a second time because the shared bullets sit between the reading duties and the
  // delivery defaults. Each branch names one default command and the condition for leaving it.
  if (isThreadTask(task)) {
    // The second ID is the root and not the triggering reply. With channel `c1`, root `m5` and a
    // triggering reply `m9`, the command is `tavix channel message reply c1 m5 --content-file
    // ./reply.md`.
    b += "- **Default (replies panel):** reply in the same thread: `tavix channel message reply " + ch + " " + root +
         " --content-file ./reply.md` (the second ID is the thread root; write the body to a UTF-8 file first - see "
         "## Channel Reply Formatting). Do NOT reply to the triggering message directly — that would create a "
         "nested thread.\n";
    b += "- Use `tavix channel message send " + ch +
         " --content-file ./reply.md` only when the triggering message or recent conversation explicitly asks for "
         "a main-timeline answer.\n\n";
  } else {
    b += "- **Default (main message area):** post on the channel timeline: `tavix channel message send " + ch +
         " --content-file ./reply.md` (write the body to a UTF-8 file first - see ## Channel Reply Formatting). Do "
         "NOT use `message reply` unless the triggering message or recent conversation explicitly asks you to "
         "answer in a thread instead.\n\n";
  }
  // Placed last because it overrides the defaults just given: a delivery wish found in the
  // conversation wins over both branches.
  b += "- If the triggering message or channel context you fetch (`--include-replies --recent N`) states a "
       "different delivery preference, follow that instead of the defaults above.\n\n";
}

// Called by both output writers after they have written the Output heading. It repeats the
// delivery default from the workflow with the real IDs, because this section is near the end of
// the brief, and it ends with a single newline so that the caller can add the blank line.
void writeChannelOutput(std::string& b, const TaskContextForEnv& task) {
  const std::string& ch = task.ChannelID;
  b += "This is a channel-origin task, not an Issue task. When a visible reply is useful, post it where the user "
       "invoked you — main timeline for a main-area @-mention, the same thread for a replies-panel @-mention — "
       "unless recent conversation explicitly states otherwise.\n\n";
  // These are the file delivery rules for a channel in both variants. writeLegacyDeliveryPolicy
  // adds nothing for a channel task, so removing this paragraph would leave the full brief without
  // them.
  b += "**Channel file delivery:** attach generated files directly with the selected `tavix channel message send` "
       "or `tavix channel message reply` command using repeatable `--attachment <local-path>` flags. Do NOT run "
       "`tavix attachment upload`; that command is only for Tavix web-chat tasks and returns `task_id upload "
       "requires a chat task` here.\n\n";
  // Has to choose the same way as writeChannelWorkflow, which has already named a default command
  // earlier in the brief.
  if (isThreadTask(task)) {
    b += "- Default: reply in the same thread: `tavix channel message reply " + ch + " " +
         task.ChannelThreadRootMsgID + " --content-file ./reply.md`.\n";
    b += "- Use `tavix channel message send " + ch +
         " --content-file ./reply.md` only when explicitly asked for a main-timeline answer.\n";
  } else {
    b += "- Default: post on the main timeline: `tavix channel message send " + ch + " --content-file ./reply.md`.\n";
    b += "- Use `tavix channel message reply` only when explicitly asked to answer in a thread.\n";
  }
  b += "- Do NOT call `tavix issue comment add` for this task unless you explicitly created or selected a real issue "
       "that needs a comment.\n";
}

}  // namespace tavix::execenv
