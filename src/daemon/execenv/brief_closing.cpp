// The closing sections: Skills, Mentions, Attachments, Important: Always Use the
// `tavix` CLI, Output with the file delivery rules, and the delivery invariant.
#include "agent/kinds.h"
#include "base/strings.h"
#include "daemon/execenv/brief_sections.h"
#include "daemon/execenv/skill_visibility.h"

namespace tavix::execenv {

namespace {

// Agent programs that discover installed skills by themselves.
bool discoversSkills(std::string_view provider) {
  // Asks for the ability through a pointer to member, so this file compares no provider names and
  // a new agent kind needs no change here.
  return agent::kindIs(provider, &agent::agentKind::discoversSkills);
}

// Ends without a newline, as do the chat and failure texts below. The full writer adds one newline
// and the slim writer two, because the slim one goes straight on to the delivery line.
constexpr std::string_view kAutopilotOutput =
    "This is a run-only autopilot task, so there may be no issue comment to post. Your final assistant output is "
    "captured automatically as the autopilot run result. Keep it concise and state the outcome.";
// Ends with a blank line because the bullets of the quick-create list follow directly.
constexpr std::string_view kQuickCreateOutputIntro =
    "This is a quick-create task. There is NO existing issue to comment on. Your final stdout is captured "
    "automatically and the platform writes the user's success/failure inbox notification based on whether `tavix "
    "issue create` succeeded.\n\n";
// Kept apart from the intro and the failure text since the `Created ...` bullet goes between them,
// and that bullet is worded differently in the slim and full briefs.
constexpr std::string_view kQuickCreateNoComment =
    "- Do NOT call `tavix issue comment add` — the issue you just created has no conversation context for this "
    "run.\n";
constexpr std::string_view kQuickCreateOnFailure =
    "- On CLI failure, exit with the CLI error as the only output. The platform translates that into a "
    "`quick_create_failed` inbox item carrying the original prompt for the user.";
constexpr std::string_view kChatOutput =
    "This is a chat session. Your reply is delivered directly to the chat window the user is reading.";
// Replaces the plain text for a squad leader, who may finish without a comment when the outcome is
// `no_action`. The plain wording calls a run without a comment invisible, which would push the
// leader into posting noise.
constexpr std::string_view kSquadLeaderDelivery =
    "⚠️ **Final results MUST be delivered via `tavix issue comment add`** — unless your outcome is `no_action`. "
    "When you evaluate a trigger and no action is needed, calling `tavix squad activity <issue-id> no_action "
    "--reason \"...\"` alone is sufficient and you MUST exit without posting any comment. A comment that announces "
    "no_action, acknowledges another agent, or says you are exiting silently is noise. For all other outcomes "
    "(`action`, `failed`), a comment is still mandatory.\n\n";
constexpr std::string_view kPlainDelivery =
    "⚠️ **Final results MUST be delivered via `tavix issue comment add`.** The user does NOT see your terminal "
    "output, assistant chat text, or run logs — only comments on the issue. A task that finishes without a result "
    "comment is invisible to the user, even if the work itself was correct.\n\n";
// Follows either delivery text. For a squad leader it limits the comments of a run that does post;
// the `no_action` exception stands in the paragraph before it.
constexpr std::string_view kOneComment =
    "**Post exactly ONE comment per run — your final result, before this turn exits.** Do NOT post progress "
    "updates, plans, or \"here's what I'm about to do next\" as comments while you work; keep all planning and "
    "progress in your own reasoning.\n\n";

// The delivery rules of each surface, one line each.
constexpr std::string_view kDeliverAutopilot =
    "**Delivering files here:** this surface is text-only — the run result carries no attachments. Describe what "
    "you produced; do not link its path.\n";
// The file has to travel on the create call, since the quick-create rules forbid a comment on the
// new issue afterwards.
constexpr std::string_view kDeliverQuickCreate =
    "**Delivering files here:** your stdout is text-only. A file that belongs to the new issue goes on the `tavix "
    "issue create` call itself via `--attachment <path>`; never put its path in the description or in your stdout "
    "line.\n";
// Meant for chats with an empty ChatChannelType. It recommends the very command that the bridged
// text below rules out, so the two must not be swapped or printed together.
constexpr std::string_view kDeliverWebChat =
    "**Delivering files here:** run `tavix attachment upload <local-path>` — it binds the file to your reply and it "
    "renders as an attachment card. That command is the ONLY way a file reaches the user; a path written into your "
    "reply text is not.\n";
constexpr std::string_view kDeliverIssue =
    "**Delivering files here:** pass `--attachment <path>` to `tavix issue comment add` (repeatable). The file "
    "uploads and renders on the comment; that is the only way a screenshot or artifact reaches the reader.\n";

// A function and not a constant because the sentence contains the name that ChannelDisplayName
// gives for the channel type. Like the constants above, the result ends in one newline, so callers
// can treat them alike.
std::string deliverBridgedChat(std::string_view chatChannelType) {
  return "**Delivering files here:** this " + ChannelDisplayName(chatChannelType) +
         " conversation is text-only — Tavix cannot push a file you produced back into it. `tavix attachment "
         "upload` does NOT apply: it binds to a Tavix chat reply, which this is not. Say in words what you "
         "produced and where it can be obtained; never upload and then write as though the file arrived, and "
         "never link its local path.\n";
}

// The part of the issue output that the slim and full briefs share. It ends with a blank line,
// after which each variant adds its own style rules.
void writeIssueDeliveryOpening(std::string& b, const TaskContextForEnv& task) {
  b += task.IsSquadLeader ? kSquadLeaderDelivery : kPlainDelivery;
  b += kOneComment;
}

}  // namespace

// Lists name and description, not the skill's instructions, so the brief stays short and the agent
// opens the details itself. The order is the one modelVisibleSkills returns.
void writeSkills(std::string& b, std::string_view provider, const TaskContextForEnv& task) {
  std::vector<SkillContextForEnv> visible = modelVisibleSkills(task.AgentSkills);
  // Checked after filtering, so a task whose skills are all hidden gets no empty Skills heading.
  if (visible.empty()) return;
  b += "## Skills\n\n";
  // An agent that does not find skills by itself has to be told the directory, or the list below
  // would name skills it cannot locate.
  if (discoversSkills(provider)) {
    b += "You have the following skills installed (discovered automatically):\n\n";
  } else {
    b += "Detailed skill instructions are in `.agent_context/skills/`. Each subdirectory contains a `SKILL.md`.\n\n";
  }
  for (const auto& s : visible) {
    // Trimmed before the test, so a description made of spaces counts as none. Name `lint` with
    // description ` checks style ` gives `- **lint** — checks style`; with a blank description it
    // gives `- **lint**`.
    std::string desc = TrimSpace(s.Description);
    b += "- **" + s.Name + "**";
    if (!desc.empty()) b += " — " + desc;
    b += "\n";
  }
  b += "\n";
}

// The short form for the slim brief, which calls it for channel tasks and for kinds with an issue
// context. The three link forms carry the same targets as in writeMentionsFull, so a change to the
// link syntax has to be made in both.
void writeMentions(std::string& b, bool channel) {
  b += "## Mentions\n\n";
  b += "Mention links are **side-effecting actions**:\n\n";
  b += "- `[PEL-123](mention://issue/<issue-id>)` — clickable link (no side effect)\n";
  b += "- `[@Name](mention://member/<user-id>)` — **notifies a human**\n";
  b += "- `[@Name](mention://agent/<agent-id>)` — **enqueues a new run for that agent**\n\n";
  b += "### When NOT to use a mention link\n\n";
  b += "Default: NO mention.\n";
  // The channel wording is a bullet about replies to agents, while the other is a plain paragraph
  // that also covers thanks and signing off. Both explain the cost, as an agent link starts a new
  // run that may mention back.
  if (channel) {
    b += "- **Replying to another agent that just spoke to you.** By default, do NOT put a `mention://agent/...` "
         "link anywhere in your reply. Everyone in the channel already sees your message; re-mentioning the other "
         "agent will make them run again, and if they reply with a mention back, you will be triggered again. That "
         "is a loop and it costs the user money.\n";
  } else {
    b += "Replying to another agent that just spoke to you, or thanking / acknowledging / signing off — **end with "
         "no mention at all**. An accidental `@mention` restarts an agent-to-agent loop and costs the user "
         "money.\n";
  }
  b += "\n";
  b += "### When a mention IS appropriate\n\n";
  b += "Escalating to a human owner not yet involved; delegating a concrete new sub-task to another agent for the "
       "first time; or when the user explicitly asks to loop someone in. Otherwise **don't mention**. Silence ends "
       "conversations.\n\n";
}

// The long form, written for every task that gets the full brief. Unlike the short one, it is the
// same for channels and issues except for a single clause.
void writeMentionsFull(std::string& b, bool channel) {
  b += "## Mentions\n\n";
  b += "Mention links are **side-effecting actions**, not just formatting:\n\n";
  b += "- `[PEL-123](mention://issue/<issue-id>)` — clickable link to an issue (safe, no side effect)\n";
  b += "- `[@Name](mention://member/<user-id>)` — **sends a notification to a human**\n";
  b += "- `[@Name](mention://agent/<agent-id>)` — **enqueues a new run for that agent**\n\n";
  b += "### When NOT to use a mention link\n\n";
  b += "- Referring to someone in prose (e.g. \"GPT-Boy is right\") — write the plain name, no link.\n";
  b += "- **Replying to another agent that just spoke to you.** By default, do NOT put a `mention://agent/...` link "
       "anywhere in your reply. ";
  // The middle of a bullet built from three appends: the text before ends in a space and the text
  // after starts with one, so neither alternative needs spacing or a newline of its own.
  b += channel ? "Everyone in the channel already sees your message;"
               : "The platform already shows your comment to everyone on the issue;";
  b += " re-mentioning the other agent will make them run again, and if they reply with a mention back, you will "
       "be triggered again. That is a loop and it costs the user money.\n";
  b += "- Thanking, acknowledging, wrapping up, or signing off. These are exactly the moments where an accidental "
       "`@mention` causes the other agent to reply \"you're welcome\" and restart the loop. If the work is done, "
       "**end with no mention at all**.\n\n";
  b += "### When a mention IS appropriate\n\n";
  b += "- Escalating to a human owner who is not yet involved.\n";
  b += "- Delegating a concrete sub-task to another agent for the first time, with a clear request.\n";
  b += "- The user explicitly asked you to loop someone in.\n\n";
  b += "If you are unsure whether a mention is warranted, **don't mention**. Silence ends conversations; `@` "
       "restarts them.\n\n";
  b += "If you need IDs for mention links, inspect the relevant CLI help path and request JSON output when "
       "available.\n\n";
}

// Shared by both variants; the flag changes the opening sentence alone. It is about files the
// agent receives, and it points to the Output section for sending files, so that heading has to
// keep its name.
void writeAttachments(std::string& b, bool channel) {
  b += "## Attachments\n\n";
  b += channel ? "Channel messages may include file attachments (images, documents, etc.).\n"
               : "Issues and comments may include file attachments (images, documents, etc.).\n";
  b += "When a task includes attachment IDs and you need the files, inspect `tavix attachment --help` and use the "
       "authenticated CLI path. Do not open Tavix resource URLs directly.\n";
  b += "An attachment you download lands in your own workdir: that local path is a private working copy, not "
       "something the reader can open. Never echo it back into a deliverable as a link — re-deliver the file "
       "itself if it needs to travel (see `## Output`).\n\n";
}

// The short form for the slim brief. It takes the kind where the full version takes a flag, but
// only the channel kind is treated differently.
void writeAlwaysUseCLI(std::string& b, taskKind kind) {
  b += "## Important: Always Use the `tavix` CLI\n\n";
  b += "Access Tavix platform resources (issues, comments, attachments, files) only through the `tavix` CLI — never "
       "`curl` / `wget`. For any operation the CLI doesn't cover, ";
  // The request for a missing command has to go where the run can speak: a channel task sends a
  // channel message, and the other kinds get the comment wording. The sentence begins in the
  // append above, so both alternatives start in lower case.
  b += kind == taskKindChannel ? "do NOT attempt to work around it. Instead, send a channel message mentioning the "
                                 "workspace owner to request the missing functionality.\n\n"
                               : "post a comment mentioning the workspace owner rather than working around it.\n\n";
}

// Says the same as writeAlwaysUseCLI at greater length, adding that resource URLs need the CLI's
// authentication. A change of policy has to be made in both.
void writeAlwaysUseCLIFull(std::string& b, bool channel) {
  b += "## Important: Always Use the `tavix` CLI\n\n";
  b += "All interactions with Tavix platform resources — including issues, comments, attachments, images, files, "
       "and any other platform data — **must** go through the `tavix` CLI. ";
  b += "Do NOT use `curl`, `wget`, or any other HTTP client to access Tavix URLs or APIs directly. ";
  b += "Tavix resource URLs require authenticated access that only the `tavix` CLI can provide.\n\n";
  b += "If you need to perform an operation that is not covered by any existing `tavix` command, ";
  b += channel ? "do NOT attempt to work around it. Instead, send a channel message mentioning the workspace owner "
                 "to request the missing functionality.\n\n"
               : "do NOT attempt to work around it. Instead, post a comment mentioning the workspace owner to "
                 "request the missing functionality.\n\n";
}

// Output section of the slim brief, with the file delivery line of the surface and the invariant
// included. In the full brief those two come from separate calls after writeOutputFull. Each case
// must end in exactly one newline, because the shared newline after the switch turns that into the
// blank line before the invariant.
void writeOutput(std::string& b, taskKind kind, const TaskContextForEnv& task) {
  b += "## Output\n\n";
  switch (kind) {
    case taskKindAutopilot:
      b += kAutopilotOutput;
      b += "\n\n";
      b += kDeliverAutopilot;
      break;
    case taskKindQuickCreate:
      b += kQuickCreateOutputIntro;
      b += kQuickCreateNoComment;
      // Asks for the identifier from the command's JSON output, since an agent that guessed the
      // prefix would report a wrong key in a workspace with a custom one. writeOutputFull has its
      // own wording of this bullet.
      b += "- Print exactly one final line: `Created <identifier-or-id>: <title>` after a successful `tavix issue "
           "create`. Use the created issue's `identifier` from JSON output when available; otherwise use its `id`. "
           "Do not assume any workspace issue prefix such as `PEL-`; workspaces can use custom prefixes.\n";
      b += kQuickCreateOnFailure;
      b += "\n\n";
      b += kDeliverQuickCreate;
      break;
    case taskKindChat:
      b += kChatOutput;
      b += "\n\n";
      // An empty channel type means Tavix's own chat, where uploading works; any other value gets
      // the text-only rule. The explicit std::string gives both alternatives one type, as a
      // string_view constant and a returned string would otherwise not match cleanly.
      b += task.ChatChannelType.empty() ? std::string(kDeliverWebChat) : deliverBridgedChat(task.ChatChannelType);
      break;
    case taskKindChannel:
      // No delivery line is added here, because the channel text contains its own rules for
      // attachments.
      writeChannelOutput(b, task);
      break;
    // Takes the kinds without a case above, which are told to deliver through an issue comment. A
    // new kind that has no issue needs its own case.
    default:
      writeIssueDeliveryOpening(b, task);
      b += "Keep comments concise and natural — state the outcome, not the process (good: \"Fixed the login "
           "redirect loop — PR: https://github.com/acme/app/pull/42\"; bad: \"1. Read the issue 2. Found the file 3. "
           "Made the change 4. Ran the tests\").\n\n";
      b += kDeliverIssue;
      break;
  }
  b += "\n";
  writeDeliveryInvariant(b);
}

// Output section of the full brief. It tests the task's fields directly, in the order autopilot,
// quick-create, channel, chat, and falls back to the issue rules. It leaves out the file delivery
// line and the invariant, so the caller has to add them through writeLegacyDeliveryPolicy and
// writeDeliveryInvariant.
void writeOutputFull(std::string& b, const TaskContextForEnv& task) {
  b += "## Output\n\n";
  if (!task.AutopilotRunID.empty()) {
    b += kAutopilotOutput;
    b += "\n";
  } else if (!task.QuickCreatePrompt.empty()) {
    b += kQuickCreateOutputIntro;
    b += kQuickCreateNoComment;
    b += "- Print exactly one final line: `Created <identifier-or-id>: <title>` after a successful `tavix issue "
         "create`. Use the created issue's `identifier` from the JSON output when available, otherwise its `id`; do "
         "not assume any issue-key prefix such as `PEL-`, because workspaces can use custom prefixes.\n";
    b += kQuickCreateOnFailure;
    b += "\n";
  } else if (!task.ChannelID.empty()) {
    writeChannelOutput(b, task);
  } else if (!task.ChatSessionID.empty()) {
    // Does not look at the chat's channel type; that difference matters for files alone and is
    // settled in writeLegacyDeliveryPolicy.
    b += kChatOutput;
    b += "\n";
  } else {
    writeIssueDeliveryOpening(b, task);
    // The full brief spells out formatting, description and comment rules as subsections, where
    // the slim one keeps a single paragraph on style.
    b += "### Formatting Rules\n\n";
    b += "All agent output (comments and issue updates) **must** use well-structured Markdown:\n\n";
    b += "- Use headings (`##`, `###`) to organize sections\n";
    b += "- Use bullet lists or numbered lists for multiple items\n";
    b += "- Use code blocks (` ``` `) for code snippets, commands, and file paths\n";
    b += "- Use bold (`**text**`) for emphasis on key terms\n";
    b += "- Use blockquotes (`>`) for referencing other content\n";
    b += "- Do NOT output raw HTML — use Markdown syntax only\n";
    b += "- Do NOT mix plain text with unformatted lists — always use proper Markdown list syntax\n\n";
    b += "### Issue Description Updates\n\n";
    b += "When updating an issue description (via `tavix issue update --description`), the platform automatically "
         "annotates each update with the author and timestamp. ";
    b += "Simply provide the content — attribution is handled server-side.\n\n";
    b += "### Comment Style\n\n";
    b += "Keep comments concise and natural — state the outcome, not the process.\n";
    b += "Good: \"Fixed the login redirect loop — PR: https://github.com/acme/app/pull/42\"\n";
    b += "Bad: \"1. Read the issue 2. Found the file 3. Made the change 4. Ran the tests\"\n";
    // Encourages issue links while the Mentions section discourages the others, so the bracketed
    // remark repeats which kinds have side effects.
    b += "When referencing an issue in a comment, use the issue mention format `[PEL-123](mention://issue/<issue-id>)` "
         "so it renders as a clickable link. (Issue mentions have no side effect; only member/agent mentions do — "
         "see the Mentions section above.)\n";
  }
}

// Adds the delivery line that writeOutputFull leaves out, and has to be called right after it. The
// fields are tested in the same order as there, so both settle on the same surface. A task with no
// such field gets the issue rule, which matches the issue branch there.
void writeLegacyDeliveryPolicy(std::string& b, const TaskContextForEnv& task) {
  if (!task.AutopilotRunID.empty()) {
    b += kDeliverAutopilot;
  } else if (!task.QuickCreatePrompt.empty()) {
    b += kDeliverQuickCreate;
  } else if (!task.ChannelID.empty()) {
    // The channel output already says how files travel.
  } else if (!task.ChatSessionID.empty() && !task.ChatChannelType.empty()) {
    // Tested ahead of the plain chat branch, which would otherwise catch bridged chats as well and
    // tell the agent to use an upload that does not apply. Session `s1` with an empty channel type
    // fails this test and gets the web chat line.
    b += deliverBridgedChat(task.ChatChannelType);
  } else if (!task.ChatSessionID.empty()) {
    b += kDeliverWebChat;
  } else {
    b += kDeliverIssue;
  }
}

// Takes no task because the rule is the same on each surface; how a file does travel is said by
// the surface's own delivery line. It closes both the slim and the full brief, through writeOutput
// and buildFullRuntimeBrief respectively.
void writeDeliveryInvariant(std::string& b) {
  b += "**Runtime-local paths are never deliverables.** Your working directory exists only on the machine running "
       "you. Readers do not have it, so a local path in a deliverable is dead for everyone but you.\n\n";
  // The samples are wrapped in backticks so that they read as text and do not themselves become
  // the kind of link they forbid.
  b += "- NEVER write an absolute path or a `file://` URL as a clickable link or an embedded image — e.g. "
       "`[report](/Users/alice/project/report.pdf)` or `![chart](file:///tmp/chart.png)`. This is wrong on every "
       "surface, including when the file really does exist on your machine right now.\n";
  // Gives the agent a permitted way to name a place in the code, so that the ban on path links
  // does not stop it from citing one.
  b += "- To reference a code location, use inline code and never a link: `path/to/file.ts:42`.\n";
  b += "- To deliver a file you produced, use this surface's mechanism (below). If this surface has no file "
       "mechanism, say so in words — never link the path and imply the file was delivered.\n\n";
}

}  // namespace tavix::execenv
