// Available Commands (general, quick-create and the full brief's list) and Comment
// Formatting.
#include "daemon/execenv/brief_sections.h"

namespace tavix::execenv {

namespace {

// Shared tail of the short and the full command list, so the heading and the usage line exist in
// one place and the two callers differ just in the sentence after the dash. The blank line that
// closes the section is added here, so the description passed in must not end with a newline of
// its own.
void writeSquadMaintenance(std::string& b, const char* description) {
  b += "### Squad maintenance\n";
  b += "- `tavix squad member set-role <squad-id> --member-id <id> --member-type <agent|member> --role <role> "
       "[--output json]` — ";
  b += description;
  b += "\n\n";
}

}  // namespace

// Appends the short list as fixed text. It takes no task, so unlike writeAvailableCommandsFull it
// cannot branch to the channel commands; a caller with a channel task has to make that choice
// itself.
void writeAvailableCommands(std::string& b) {
  b += "## Available Commands\n\n";
  // The pointer to `--help` carries weight here because the usage lines below are cut down. The
  // update line, for example, lists neither `--description-stdin` nor `--assignee-id`, which
  // writeAvailableCommandsFull does list.
  b += "Prefer `--output json` for structured data. The default brief lists only the core agent loop and common "
       "issue create/update tasks; for everything else run `tavix --help` or `tavix <command> --help`.\n\n";
  // Each bullet ends in one newline so that the bullets form a single Markdown list; the last one,
  // `repo checkout`, ends in two to close it. A bullet added after that one has to take over the
  // blank line.
  b += "### Core\n";
  b += "- `tavix issue get <id> --output json` — full issue.\n";
  b += "- `tavix knowledge search \"<query>\" --issue <issue-id> --limit 5 --output json` — search reviewed "
       "workspace knowledge when injected context is missing or insufficient; cite used knowledge IDs.\n";
  // Folding depends on the flags together: `--thread X` may come back folded, while `--thread X
  // --tail 5` does not. The cursors are announced on stderr, so an agent that captures just the
  // JSON on stdout would not learn how to page further. The same rules stand at greater length in
  // writeAvailableCommandsFull, and the two texts must agree.
  b += "- `tavix issue comment list <issue-id> [--thread <comment-id> [--tail N] | --recent N] [--before <ts> "
       "--before-id <uuid>] [--since <RFC3339>] [--full] --output json` — thread-aware comment reads. Resolved "
       "threads come back folded by default on complete-thread reads (default list, `--recent`, `--thread` "
       "without `--tail`); `--full` expands them. Page older replies and threads with `--before`/`--before-id`, "
       "using the cursors printed on stderr as `Next reply cursor` and `Next thread cursor`. `--help` has the "
       "full semantics.\n";
  // The working-directory rule explains a refusal the agent would otherwise meet without warning.
  // It is repeated in writeAvailableCommandsQuickCreate and, for comment bodies, in
  // writeCommentFormatting, so a change to the rule has to reach all three.
  b += "- `tavix issue create --title \"...\" [--description-file <path>] [--priority X] [--status X] [--assignee "
       "X | --assignee-id <uuid>] [--parent <issue-id>] [--stage N] [--project <project-id>] [--due-date "
       "<RFC3339>] [--attachment <path>]` — create an issue. For long agent-authored descriptions prefer "
       "`--description-file <path>`, because heredoc input can swallow trailing flags. Write that file inside "
       "your working directory (for example `./description.md`), never in `/tmp` or shared paths, and treat a "
       "failed write as fatal: the command rejects a path outside the working directory so a stale file from "
       "another run cannot leak in.\n";
  b += "- `tavix issue update <id> [--title X] [--description-file <path>] [--priority X] [--status X] "
       "[--assignee X] [--parent <issue-id>] [--stage N] [--project <project-id>] [--due-date <RFC3339>]` — "
       "update fields; `--parent \"\"` clears the parent.\n";
  // The same seven status words, in the same order, stand in writeAvailableCommandsFull. Change
  // both together, or the two briefs will teach different states.
  b += "- `tavix issue status <id> <status>` — flip status (todo / in_progress / in_review / done / blocked / "
       "backlog / cancelled).\n";
  b += "- `tavix issue children <id> [--output json]` — list a parent's sub-issues grouped by stage.\n";
  // The usage line shows three ways to pass a body, and the sentence after it narrows them to one
  // for agents. The reasons are left to writeCommentFormatting.
  b += "- `tavix issue comment add <issue-id> [--content \"...\" | --content-file <path> | --content-stdin] "
       "[--parent <comment-id>] [--attachment <path>]` — post a comment. Agent-authored bodies MUST use "
       "`--content-file`. Run `tavix issue comment add --help` for full flags.\n";
  b += "- `tavix issue metadata list <issue-id> [--output json]` — list KV metadata.\n";
  b += "- `tavix issue metadata set <issue-id> --key <k> --value <v> [--type string|number|bool]` — pin or "
       "overwrite a key.\n";
  b += "- `tavix issue metadata delete <issue-id> --key <k>` — remove a key.\n";
  b += "- `tavix repo checkout <url> [--ref <branch-or-sha>]` — git worktree on a dedicated branch.\n\n";
  writeSquadMaintenance(b, "change role in place (use this instead of remove+add).");
}

// Variant whose Core list holds `issue create` alone, with no comment, metadata or squad commands.
// Everything else is left to `--help`, as the opening paragraph tells the agent.
void writeAvailableCommandsQuickCreate(std::string& b) {
  b += "## Available Commands\n\n";
  b += "**Use `--output json` for structured data.** For anything beyond `issue create`, run `tavix --help` or "
       "`tavix <command> --help`.\n\n";
  b += "### Core\n";
  // This bullet is the whole list, so it carries the closing blank line itself. The heredoc
  // warning follows from how a shell reads input: the line after the terminator starts a new
  // command, so a flag written there does not reach `issue create`.
  b += "- `tavix issue create --title \"...\" [--description \"...\" | --description-file <path> | "
       "--description-stdin] [--priority X] [--status X] [--assignee X | --assignee-id <uuid>] [--parent "
       "<issue-id>] [--stage N] [--project <project-id>] [--due-date <RFC3339>] [--attachment <path>]` — Create a "
       "new issue; `--attachment` may be repeated. Prefer `--description-file <path>` over `--description-stdin`: "
       "flags after a heredoc terminator can be silently swallowed. Write that file inside your working directory "
       "(for example `./description.md`), never in `/tmp` or shared paths, and treat a failed write as fatal: the "
       "command rejects a path outside the working directory so a stale file from another run cannot leak in.\n\n";
}

// Long form of the list. The task serves to pick between two bodies under one heading: the channel
// commands, or the issue commands with squad maintenance at the end.
void writeAvailableCommandsFull(std::string& b, const TaskContextForEnv& task) {
  b += "## Available Commands\n\n";
  b += "**Use `--output json` for structured data.** Human table output now prints routable issue keys (for "
       "example `PEL-123`) and short UUID prefixes for workspace resources; use `--full-id` on list commands when "
       "you need canonical UUIDs.\n\n";
  // The test comes after the heading and the `--output json` paragraph, so a channel task gets
  // those too. The early return then keeps the issue, metadata, repo and squad lines of this
  // function out of its brief.
  if (isChannelTask(task)) {
    writeChannelCommands(b, task);
    return;
  }
  b += "The default brief includes the commands needed for the core agent loop and common issue create/update "
       "tasks. For everything else, run `tavix --help`, `tavix <command> --help`, or `tavix <command> "
       "<subcommand> --help`; prefer `--output json` when the command supports it.\n\n";
  b += "### Core\n";
  b += "- `tavix issue get <id> --output json` — Get full issue details.\n";
  // "Relevant Knowledge" is the heading that writeRelevantKnowledgeSection writes. That function
  // writes nothing for an empty item list, which is the "missing" case meant here. The sample UUID
  // is also the one it falls back to.
  b += "- `tavix knowledge search \"<query>\" --issue <issue-id> --limit 5 --output json` — Search reviewed "
       "workspace knowledge for reusable experience when the injected Relevant Knowledge is missing or not "
       "enough. Cite used items by full UUID, for example `Used knowledge: "
       "123e4567-e89b-12d3-a456-426614174000`.\n";
  // Worked case for the flags: in a thread with a root and six replies, `--thread <id> --tail 2`
  // returns three comments, the root and the last two replies, and `--tail 0` returns the root
  // alone. `--recent 2` counts threads, not comments, so it may return many more than two entries.
  b += "- `tavix issue comment list <issue-id> [--thread <comment-id> [--tail N] | --recent N] [--before <ts> "
       "--before-id <uuid>] [--since <RFC3339>] [--full] --output json` — List comments on an issue. The default "
       "returns the full flat timeline (server cap 2000); on busy issues prefer the thread-aware reads: `--thread "
       "<comment-id>` returns one conversation (the root and every reply), `--thread <id> --tail N` keeps the N "
       "most recent replies (the root is always included, even at `--tail 0`), and `--recent N` returns the N "
       "most recently active threads. **Resolve-aware folding is on by default for the complete-thread reads "
       "(default list, `--recent`, `--thread` without `--tail`): a resolved thread collapses to its root and "
       "conclusion comment (reply-resolved) or to its root only (root-resolved), with the dropped count on the "
       "root as `folded_count` and `thread_resolved: true`; `--full` gives a folded thread's complete discussion. "
       "Folding never applies to `--since`, `--tail`, or `--roots-only` reads, where `--full` is a no-op.** "
       "`--before` / `--before-id` walk older replies under `--thread --tail` (stderr label `Next reply cursor`) "
       "or older threads under `--recent` (label `Next thread cursor`); `--since` is for incremental polling and "
       "combines with `--thread` (with or without `--tail`) or `--recent`.\n";
  // What `--stage` changes, by example: four sub-issues split over stages 1 and 2 wake the parent
  // per stage, so twice and not four times.
  b += "- `tavix issue create --title \"...\" [--description \"...\" | --description-file <path> | "
       "--description-stdin] [--priority X] [--status X] [--assignee X | --assignee-id <uuid>] [--parent "
       "<issue-id>] [--stage N] [--project <project-id>] [--due-date <RFC3339>] [--attachment <path>]` — Create a "
       "new issue; `--attachment` may be repeated. `--stage N` (N ≥ 1) puts a sub-issue into an ordered barrier "
       "group under its parent, so the parent wakes per stage, not per child. Send long agent-authored "
       "descriptions through `--description-file <path>`, because flags after a heredoc terminator can be "
       "silently swallowed.\n";
  // "For the same reason" points back to the heredoc warning that ends the create bullet, so this
  // bullet has to stay directly after it or spell the reason out.
  b += "- `tavix issue update <id> [--title X] [--description X | --description-file <path> | --description-stdin] "
       "[--priority X] [--status X] [--assignee X | --assignee-id <uuid>] [--parent <issue-id>] [--stage N] "
       "[--project <project-id>] [--due-date <RFC3339>]` — Update issue fields; use `--parent \"\"` to clear "
       "parent. Prefer `--description-file <path>` over `--description-stdin` for long descriptions, for the same "
       "reason.\n";
  b += "- `tavix repo checkout <url> [--ref <branch-or-sha>]` — Check out a repository into the working directory "
       "(creates a git worktree with a dedicated branch; use `--ref` for review/QA on a specific branch, tag, or "
       "commit)\n";
  b += "- `tavix issue status <id> <status>` — Shortcut for `issue update --status` when you only need to flip "
       "status (todo, in_progress, in_review, done, blocked, backlog, cancelled)\n";
  b += "- `tavix issue children <id> [--output json]` — List a parent's sub-issues grouped by stage (table or "
       "JSON), so you can see how many children there are, which stage each is in, and which stage to promote "
       "next.\n";
  // "See ## Comment Formatting below" ties this list to the order of the sections: the caller must
  // write the comment formatting section after this one, and its heading must keep that wording.
  b += "- `tavix issue comment add <issue-id> [--content \"...\" | --content-file <path> | --content-stdin] "
       "[--parent <comment-id>] [--attachment <path>]` — Post a comment. **Write agent-authored bodies to a UTF-8 "
       "file and post them with `--content-file <path>`.** Inline `--content` is forbidden because the shell "
       "rewrites backticks, `$()`, quotes, or newlines before the command sees them, and `--content-stdin` with a "
       "heredoc is forbidden because extra flags around it can be silently swallowed. See ## Comment Formatting "
       "below. Run `tavix issue comment add --help` for details.\n";
  b += "- `tavix issue metadata list <issue-id> [--output json]` — List every metadata key pinned to an issue. "
       "Empty `{}` is normal.\n";
  b += "- `tavix issue metadata set <issue-id> --key <k> --value <v> [--type string|number|bool]` — Pin (or "
       "overwrite) a single metadata key. The CLI auto-infers JSON primitives, so URLs and plain text are stored "
       "as strings — pass `--type number` or `--type bool` only when the semantic type matters.\n";
  b += "- `tavix issue metadata delete <issue-id> --key <k>` — Remove a metadata key.\n\n";
  writeSquadMaintenance(b, "Change a squad member role in place; use this instead of remove+add when only the "
                           "role changes.");
}

// Short form of the comment rules. Unlike the full form it names the working-directory limit on
// `--content-file`. The sample name `./reply.md` appears both where the file is written and where
// it is deleted, and the two must match.
void writeCommentFormatting(std::string& b) {
  b += "## Comment Formatting\n\n";
  // The doubled backslash near the end puts the two characters `\n` into the brief. With a single
  // one the sentence would break across lines and lose the very escape it warns about.
  b += "For issue comments, **always write the comment body to a UTF-8 file with your file-write tool first, then "
       "post it with `--content-file <path>`**. Never use inline `--content` for agent-authored comments: the "
       "shell rewrites backticks, `$()` and quotes in the body. Never use `--content-stdin` with a heredoc "
       "alongside other flags: the heredoc and flag boundary is fragile and flags get silently swallowed. Write "
       "that file inside your working directory (`./reply.md`), never in `/tmp` or shared paths — the command "
       "rejects a `--content-file` path outside the working directory so another run's stale file cannot leak "
       "in. Keep the same `--parent` value from the trigger comment when replying. Delete the temp file (`rm "
       "./reply.md`) after posting. Do not rely on `\\n` escapes.\n\n";
}

// Long form of the comment rules, built from several appends that make one paragraph. Each piece
// before the last ends in a space and the last in a blank line, so a new piece in the middle needs
// its own trailing space.
void writeCommentFormattingFull(std::string& b) {
  b += "## Comment Formatting\n\n";
  // `$VAR` is named because a shell expands it inside double quotes: a body that mentions `$HOME`
  // would be posted with the directory in its place. The exit code 0 matters since an agent that
  // checks the status alone would not notice the lost flags.
  b += "For issue comments, **always write the comment body to a UTF-8 file with your file-write tool first, then "
       "post it with `--content-file <path>`**. Never use inline `--content` for agent-authored comments: the "
       "shell rewrites backticks, `$()`, `$VAR` or quotes in the body before the command receives them. Do NOT "
       "use `--content-stdin` with a heredoc either: when extra flags accompany the command (for example "
       "`--assignee`, `--project` on `tavix issue create`), the heredoc and flag boundary is fragile and flags "
       "can be silently swallowed into the input stream while the command still exits 0. ";
  b += "Keep the same `--parent` value from the trigger comment when replying. ";
  // The clean-up guards the next run: a reply file left behind under the same name could be posted
  // again as if it were new.
  b += "After posting, remove the temp file with `rm ./reply.md` (or your chosen path) so a later run does not "
       "pick up stale content. ";
  b += "Do not compress a multi-paragraph answer into one line and do not rely on `\\n` escapes.\n\n";
}

}  // namespace tavix::execenv
