// What the agent may look at: Relevant Knowledge, Local Preview, Repositories,
// Project Context, Code Wiki, Issue Metadata and Instruction Precedence.
#include <fmt/format.h>

#include "base/strings.h"
#include "daemon/execenv/brief_sections.h"
#include "net/url.h"

namespace tavix::execenv {

namespace {

// The daemon's own local-preview skill, which replaces the long instructions below.
constexpr std::string_view kLocalPreviewSkillID = "builtin:tavix-local-preview";
constexpr std::string_view kBuiltinSkillSource = "builtin";

}  // namespace

// Writes one bullet per item with its filled-in details nested below, under an introduction that
// shows how to cite. An empty list writes nothing, heading included.
void writeRelevantKnowledgeSection(std::string& b, const std::vector<KnowledgeContextForEnv>& items) {
  if (items.empty()) return;
  // The citation sample uses the first item's real ID, so the agent sees a value it can match in
  // the list. The fixed UUID stands in when that ID is blank. Trimming affects the sample alone;
  // the bullets print each ID as stored.
  std::string example = TrimSpace(items.front().ID);
  if (example.empty()) example = "123e4567-e89b-12d3-a456-426614174000";
  b += "## Relevant Knowledge\n\n";
  b += "The server selected these reviewed knowledge items for this task. Each item below shows its full "
       "Knowledge UUID. Apply them only when relevant. When you use one in your work or final comment, cite that "
       "full UUID, for example `Used knowledge: " +
       example + "`.\n\n";
  for (const auto& item : items) {
    std::string title = TrimSpace(item.Title);
    if (title.empty()) title = "Untitled knowledge";
    b += "- `" + item.ID + "` — **" + title + "**";
    // A score of zero or below is left out instead of being shown as a rating. Others are rounded
    // to two places, so 0.876 prints as "(score 0.88)".
    if (item.Score > 0) b += fmt::format(" (score {:.2f})", item.Score);
    b += "\n";
    // The table holds pointers into the current item, which avoids copying the strings and is
    // valid for this pass of the loop. Its order is the order in the brief, so a new detail needs
    // one more entry here.
    const std::pair<const char*, const std::string*> details[] = {
        {"Summary", &item.Summary},         {"Recommended action", &item.RecommendedAction},
        {"Avoid", &item.AntiPatterns},      {"Source issue", &item.SourceIssue},
        {"Reason", &item.Reason},
    };
    for (const auto& [label, value] : details) {
      // Blank values are skipped after trimming. The two leading spaces nest the detail under its
      // item's bullet.
      if (std::string v = TrimSpace(*value); !v.empty()) b += fmt::format("  - {}: {}\n", label, v);
    }
  }
  b += "\n";
}

// Writes either a short pointer to the built-in skill or the full instructions with ready-made
// commands, not both.
void writeLocalPreviewInstructions(std::string& b, const TaskContextForEnv& task) {
  // The issue ID is required because it is pasted into the commands below. The task's class must
  // also carry issue context, and channel tasks are excluded even when they have an issue ID.
  if (task.IssueID.empty() || !hasIssueContext(classifyTask(task)) || isChannelTask(task)) return;
  b += "## Local Preview\n\n";
  bool builtin = false;
  for (const auto& s : task.AgentSkills) {
    // Both ID and source have to match. A skill from another source that reuses the ID does not
    // count, and the task then gets the long instructions.
    if (s.ID == kLocalPreviewSkillID && s.Source == kBuiltinSkillSource) builtin = true;
  }
  if (builtin) {
    b += "If this issue needs a long-running local dev/test server, load `tavix-local-preview`; do not launch "
         "that server directly in the background.\n\n";
    return;
  }
  const std::string& id = task.IssueID;
  b += "When you need to start a long-running local test/dev server for this issue, do not run the server command "
       "directly in the background. Start it through `tavix preview start` so Tavix can attach it to the issue "
       "preview.\n\n";
  b += "Use this form:\n\n";
  // The `--` separates the options of `tavix preview start` from the server command, so that the
  // server's own flags are not read as preview options.
  b += "```bash\ntavix preview start --issue " + id + " --cwd <project-dir> --port <port> -- <start-command...>\n```\n\n";
  b += "Examples:\n\n";
  // The npm sample has two separators: the first ends the preview options, and the second is npm's
  // own, needed to hand `--host` to the script. The pnpm sample does without the second. The code
  // fence opened here is closed by the next append, so the two lines must stay together.
  b += "```bash\ntavix preview start --issue " + id + " --cwd /path/to/app --port 5173 -- npm run dev -- --host 0.0.0.0\n";
  b += "tavix preview start --issue " + id + " --cwd /path/to/app --port 3000 -- pnpm dev --host 0.0.0.0\n```\n\n";
  b += "After starting a preview, include the Preview ID or URL in your final issue comment.\n\n";
}

// Short form, with the checkout usage placed in the introduction. It lists URL and description but
// not the default ref, which writeRepositoriesFull shows.
void writeRepositories(std::string& b, const TaskContextForEnv& task) {
  if (task.Repos.empty()) return;
  b += "## Repositories\n\n";
  b += "Available in this workspace — `tavix repo checkout <url> [--ref <branch-or-sha>]` to fetch (creates a git "
       "worktree on a dedicated branch).\n\n";
  for (const auto& repo : task.Repos) {
    // Credentials in the URL stay out of the brief; checkout maps the masked form back.
    b += "- " + net::RedactUserInfo(repo.URL);
    if (!repo.Description.empty()) b += " — " + repo.Description;
    b += "\n";
  }
  b += "\n";
}

// Long form, with advice both before and after the list. Without repositories neither form writes
// a heading.
void writeRepositoriesFull(std::string& b, const TaskContextForEnv& task) {
  if (task.Repos.empty()) return;
  b += "## Repositories\n\n";
  b += "The following code repositories are available in this workspace.\n";
  b += "Use `tavix repo checkout <url>` to check out a repository into your working directory. Add `--ref "
       "<branch-or-sha>` when you need an exact branch, tag, or commit.\n\n";
  for (const auto& repo : task.Repos) {
    // Credentials in the URL stay out of the brief; checkout maps the masked form back.
    b += "- " + net::RedactUserInfo(repo.URL);
    // The two suffixes are independent, and the ref comes first. With ref "main" and description
    // "Web app" a line ends in "(default ref: `main`) — Web app"; with neither, it is the URL
    // alone.
    if (!repo.Ref.empty()) b += " (default ref: `" + repo.Ref + "`)";
    if (!repo.Description.empty()) b += " — " + repo.Description;
    b += "\n";
  }
  // Ends the list, so that the paragraph below is not taken as part of its last bullet.
  b += "\n";
  b += "The checkout command creates a git worktree with a dedicated branch. You can check out one or more repos as "
       "needed, and can pass `--ref` for review/QA on a non-default branch or commit.\n\n";
}

void writeProjectContext(std::string& b, const TaskContextForEnv& task) {
  // Either a project ID or a resource is enough to open the section. A title or description
  // without one of them writes nothing.
  if (task.ProjectID.empty() && task.ProjectResources.empty()) return;
  b += "## Project Context\n\n";
  if (!task.ProjectTitle.empty()) b += "This issue belongs to **" + task.ProjectTitle + "**.\n\n";
  // The description is trimmed before the test, so one made of whitespace does not leave its
  // introduction standing with nothing after it.
  if (std::string desc = TrimSpace(task.ProjectDescription); !desc.empty()) {
    b += "Project description — durable context the project owner set for every task in this project:\n\n";
    b += desc + "\n\n";
  }
  // Given the check at the top, this branch means that a project ID is set. It says outright that
  // there are no resources, and returns before the text that names the resources file.
  if (task.ProjectResources.empty()) {
    b += "This project has no resources attached yet.\n\n";
    return;
  }
  b += "Project resources (also written to `.tavix/project/resources.json`):\n\n";
  for (const auto& r : task.ProjectResources) b += "- " + formatProjectResource(r) + "\n";
  b += "\nResources are pointers — open them only when relevant to the task. For `github_repo` resources, use "
       "`tavix repo checkout <url>` to fetch the code. Add `--ref <branch-or-sha>` when a task or handoff names "
       "an exact revision.\n\n";
}

// Needs a bound wiki: the test on CodeWiki comes first because CacheDir is read through it below.
void writeCodeWiki(std::string& b, const TaskContextForEnv& task) {
  if (!task.CodeWiki) return;
  b += "## Code Wiki\n\n";
  b += "This issue's project is bound to a Code Wiki. Compiled wiki pages are shared for every issue in this "
       "workspace that binds the same wiki project. They are read-only: do not clone the wiki repo, do not run "
       "wiki-maintain, and do not commit those files.\n";
  // A blank cache directory means no snapshot path can be given, so the agent is told to skip the
  // query if the linked directory is missing too. The closing advice on `wiki-query` is written in
  // both cases.
  if (std::string dir = TrimSpace(task.CodeWiki->CacheDir); !dir.empty()) {
    b += "Read pages from `" + dir + "` (also linked at `.tavix/code-wiki/`).\n";
  } else {
    b += "No snapshot was available on this machine yet. If `.tavix/code-wiki/` is missing, skip wiki-query.\n";
  }
  b += "When you need business-structure answers, use the `wiki-query` skill and read those local pages first.\n\n";
}

// Fixed text with no task to look at, so whether a run should see the metadata rules at all is up
// to the caller.
void writeIssueMetadata(std::string& b) {
  b += "## Issue Metadata\n\n";
  b += "Each issue has a small key-value `metadata` bag — a high-signal scratchpad for facts that future runs on "
       "the same issue will read more than once (PR URL, deploy URL, current blocker). Most runs pin **zero** new "
       "keys; that is the expected case.\n\n";
  b += "- **Read on entry.** Metadata is hints, not truth: the latest comment or code wins on conflict. An empty "
       "`{}` is normal.\n";
  b += "- **Write on exit.** Pin only if BOTH (a) materially important to this issue AND (b) a future run is "
       "likely to re-read it; otherwise leave the bag alone. Overwrite stale keys with the new value or remove "
       "them with `tavix issue metadata delete`.\n";
  b += "- **What NOT to pin.** No secrets, tokens, or API keys; no logs or comment summaries; no runtime "
       "bookkeeping (attempts, run timestamps, agent ids); no single-run details — those belong in the result "
       "comment.\n";
  // The same eight keys, in the same order, appear in writeIssueMetadataFull. They are meant to be
  // reused across runs, so a key renamed in one list alone would split the stored data between two
  // names.
  b += "- **Recommended keys** (snake_case ASCII, reused so queries stay consistent): `pr_url`, `pr_number`, "
       "`pipeline_status`, `deploy_url`, `external_issue_url`, `waiting_on`, `blocked_reason`, `decision`.\n\n";
}

// Long form of the same rules. It puts the bar for writing in a bullet of its own ahead of the
// read and write steps, and the write step refers back to it with "clears the bar", so that order
// has to stay.
void writeIssueMetadataFull(std::string& b) {
  b += "## Issue Metadata\n\n";
  b += "Each issue carries a small KV `metadata` bag — a high-signal scratchpad where agents pin the handful of "
       "facts that future runs on this same issue will look up over and over (the PR URL, the deploy URL, what "
       "the work is blocked on). It is not a place for every fact: those belong in comments and the description. "
       "Most runs write **zero** new keys; that's the expected case, not a failure.\n\n";
  b += "- **The bar for writing is high.** Pin a value only when BOTH (a) it is materially important to this "
       "issue's progress AND (b) future runs on this same issue are likely to read it more than once instead of "
       "re-deriving it from the latest comment, code, or PR. A key without a concrete future read is not pinned. "
       "When in doubt, **do not write**.\n";
  // CLI failures are called normal here so that a failed metadata read does not stop the run or
  // turn into a question to the user.
  b += "- **Read on entry.** Metadata is hints, not authoritative truth: when it conflicts with the latest comment "
       "or the code, the latest fact wins — update or delete the stale key before exiting. Empty `{}` and CLI "
       "failures are normal — do not stop or ask the user.\n";
  b += "- **Write on exit.** Sparingly. Pin only a fact that clears the bar (an opened PR, a deploy URL, an "
       "external ticket, a current blocker that will outlast this run) with `tavix issue metadata set`. A key "
       "that became stale (for example `pipeline_status=waiting_review` after the PR merged) is overwritten, or "
       "removed with `tavix issue metadata delete`; stale-key cleanup is expected even when you add nothing "
       "new.\n";
  b += "- **What NOT to pin.** No secrets, tokens, or API keys; no logs, long quotes, or description and comment "
       "summaries; no runtime bookkeeping (`attempts`, run timestamps, agent ids); no single-run details — those "
       "belong in the result comment.\n";
  b += "- **Recommended keys** — reuse these names so queries stay consistent across the workspace, and add a new "
       "key only when none of them fits: `pr_url`, `pr_number`, `pipeline_status`, `deploy_url`, "
       "`external_issue_url`, `waiting_on`, `blocked_reason`, `decision`. Use snake_case ASCII. Most issues need "
       "only one or two of them.\n\n";
}

// The text speaks of the workflow "below", so the caller must write this section before the
// assignment workflow. The three appends form one paragraph, which is why the first two end in a
// space.
void writeInstructionPrecedence(std::string& b) {
  b += "## Instruction Precedence\n\n";
  b += "Agent Identity instructions have priority over the assignment workflow below. ";
  b += "If a workflow step conflicts with Agent Identity, skip the conflicting action and continue with the "
       "remaining compatible steps. ";
  b += "Never treat this runtime workflow as permission to change issue status, investigate, implement, or "
       "otherwise act beyond your Agent Identity.\n\n";
}

}  // namespace tavix::execenv
