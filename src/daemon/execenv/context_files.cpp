/*
 * Turns one task description into the files an agent finds in its work directory.
 * writeContextFiles drives the run: it checks the task marker, has the summary rendered, places
 * the skills, then writes the project and channel JSON and finally the marker. The render
 * functions here only build strings, while the directories and files go through the caller's
 * manifest. An error returned by a step ends the run and carries the name of that step.
 */
#include "daemon/execenv/context_files.h"

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/execenv/brief.h"
#include "daemon/execenv/json_value.h"
#include "daemon/execenv/markers.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/skills_dir.h"

namespace tavix::execenv {

namespace {

// With no skills nothing is appended, not even the heading, so callers need not test first.
// Filtering is the caller's job: this prints the name of each skill it is given. The closing empty
// line keeps whatever is appended next out of the list.
void appendSkillList(std::string& out, const std::vector<SkillContextForEnv>& skills, bool withIntro) {
  if (skills.empty()) return;
  out += "## Agent Skills\n\n";
  if (withIntro) out += "The following skills are available to you:\n\n";
  for (const SkillContextForEnv& s : skills) out += "- **" + s.Name + "**\n";
  out += "\n";
}

// Writes one of the daemon's own files: a regular file already at the path is replaced
// for this task (and restored by the clean-up); anything else there is left alone.
Error writeOwnedFile(const std::string& path, std::string_view data, sidecarManifest* manifest) {
  // errPathPreExists is turned into success, so a caller cannot tell from the result that its file
  // was left unwritten; other errors pass through.
  Error err = recordReplaceFile(path, data, 0644, manifest);
  return Is(err, errPathPreExists) ? Error() : err;
}

}  // namespace

// The form used when no other fits, so it cannot count on an issue ID being set: the ID is then
// left blank and the Quick Start is dropped.
std::string renderTaskAssignmentContext(const TaskContextForEnv& t) {
  std::string out = "# Task Assignment\n\n";
  out += "**Issue ID:** " + t.IssueID + "\n\n";
  if (!t.TriggerCommentID.empty()) {
    out += "**Trigger:** Comment Reply\n";
    out += "**Triggering comment ID:** `" + t.TriggerCommentID + "`\n\n";
  } else {
    out += "**Trigger:** New Assignment\n\n";
  }
  if (!t.HandoffNote.empty()) {
    out += "## Handoff Note\n\n";
    out += "The person who assigned this issue left this instruction for the run. Treat it as scope guidance and "
           "follow it before doing anything broader:\n\n";
    out += "> " + t.HandoffNote + "\n\n";
  }
  // Without an issue there is nothing to fetch, and a command without its argument
  // would only send the agent after a wrong one.
  if (!t.IssueID.empty()) {
    out += "## Quick Start\n\n";
    out += "Run `tavix issue get " + t.IssueID + " --output json` to fetch the full issue details.\n\n";
  }
  appendSkillList(out, modelVisibleSkills(t.AgentSkills), true);
  return out;
}

std::string renderChannelMentionContext(const TaskContextForEnv& t) {
  std::string out = "# Channel Mention\n\n";
  out += "**Trigger:** Channel message mention\n\n";
  // The channel ID is printed without a test because renderIssueContext comes here only when it is
  // set; the name and the other IDs leave no line when empty.
  out += "**Channel ID:** `" + t.ChannelID + "`\n";
  if (!t.ChannelName.empty()) out += "**Channel:** " + t.ChannelName + "\n";
  if (!t.ChannelMessageID.empty()) out += "**Triggering message ID:** `" + t.ChannelMessageID + "`\n";
  if (!t.ChannelThreadID.empty()) out += "**Thread ID:** `" + t.ChannelThreadID + "`\n";
  if (!t.ChannelReplyToID.empty()) out += "**Reply-to message ID:** `" + t.ChannelReplyToID + "`\n";
  out += "\n## Triggering Message (User's Request)\n\n";
  out += "> " + t.ChannelTriggerContent + "\n\n";
  appendSkillList(out, t.AgentSkills, false);
  return out;
}

std::string renderQuickCreateContext(const TaskContextForEnv& t) {
  std::string out = "# Quick Create\n\n";
  out += "**Trigger:** Quick-create modal\n\n";
  out += "## User input\n\n";
  out += "> " + t.QuickCreatePrompt + "\n\n";
  appendSkillList(out, modelVisibleSkills(t.AgentSkills), false);
  return out;
}

std::string renderAutopilotContext(const TaskContextForEnv& t) {
  std::string out = "# Autopilot Run\n\n";
  out += "**Autopilot run ID:** " + t.AutopilotRunID + "\n\n";
  if (!t.AutopilotID.empty()) out += "**Autopilot ID:** " + t.AutopilotID + "\n\n";
  if (!t.AutopilotTitle.empty()) out += "**Title:** " + t.AutopilotTitle + "\n\n";
  if (!t.AutopilotSource.empty()) out += "**Trigger source:** " + t.AutopilotSource + "\n\n";
  if (!t.AutopilotTriggerPayload.empty()) {
    out += "## Trigger Payload\n\n```json\n" + t.AutopilotTriggerPayload + "\n```\n\n";
  }
  out += "## Quick Start\n\n";
  out += "This is a run-only autopilot task with no assigned issue. Do not run `tavix issue get` unless the autopilot "
         "instructions explicitly ask you to create or update an issue.\n\n";
  // The command takes the autopilot's own ID, not the run ID printed above, and a run may come
  // without one.
  if (!t.AutopilotID.empty()) {
    out += "Run `tavix autopilot get " + t.AutopilotID + " --output json` if you need the full autopilot "
           "configuration.\n\n";
  }
  if (!TrimSpace(t.AutopilotDescription).empty()) {
    out += "## Autopilot Instructions\n\n" + t.AutopilotDescription + "\n\n";
  }
  appendSkillList(out, modelVisibleSkills(t.AgentSkills), true);
  return out;
}

// The order of the tests decides when a task carries several fields: one with both an
// AutopilotRunID and a ChannelID gets the autopilot form. Capability goes first, and the
// assignment form needs no field at all. The provider does not influence the choice.
std::string renderIssueContext(std::string_view /*provider*/, const TaskContextForEnv& t) {
  if (t.Capability) return renderCapabilityContext(t);
  if (!t.AutopilotRunID.empty()) return renderAutopilotContext(t);
  if (!t.QuickCreatePrompt.empty()) return renderQuickCreateContext(t);
  if (!t.ChannelID.empty()) return renderChannelMentionContext(t);
  return renderTaskAssignmentContext(t);
}

// A task with resources but no project ID still gets a file, just without project_id; "resources"
// is present either way, as [] when there are none. The JSON is built completely before the
// directory is made, so a resource that cannot be converted stops the step before it writes.
Error writeProjectResources(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& t) {
  if (t.ProjectID.empty() && t.ProjectResources.empty()) return {};
  OrderedJson j = OrderedJson::object();
  if (!t.ProjectID.empty()) j["project_id"] = t.ProjectID;
  if (!t.ProjectTitle.empty()) j["project_title"] = t.ProjectTitle;
  if (!t.ProjectDescription.empty()) j["project_description"] = t.ProjectDescription;
  OrderedJson resources = OrderedJson::array();
  for (const ProjectResourceForEnv& r : t.ProjectResources) {
    auto rj = projectResourceJSON(r);
    if (!rj) return rj.error();
    resources.push_back(std::move(*rj));
  }
  j["resources"] = std::move(resources);
  std::string dir = JoinPath(workDir, ".tavix", "project");
  if (Error err = recordMkdirAll(dir, 0755, manifest)) return err;
  return writeOwnedFile(JoinPath(dir, "resources.json"), marshalIndented(j), manifest);
}

Error writeChannelContextSnapshot(const std::string& workDir, sidecarManifest* manifest, const TaskContextForEnv& t) {
  if (t.ChannelID.empty()) return {};
  std::string snapshot = TrimSpace(t.ChannelContextSnapshot);
  // Blank text and a bare JSON null both mean that there is no snapshot, which is not an error.
  if (snapshot.empty() || snapshot == "null") return {};
  // Parsing is only a check: the trimmed text is what gets written, so number formats and member
  // order stay as received.
  if (!ParseJSON(snapshot)) return NewError("server channel context snapshot is not valid JSON");
  std::string dir = JoinPath(workDir, ".tavix", "channel");
  if (Error err = recordMkdirAll(dir, 0755, manifest)) return err;
  return writeOwnedFile(JoinPath(dir, "context.json"), snapshot, manifest);
}

Error writeContextFiles(const std::string& workDir, std::string_view provider, sidecarManifest* manifest,
                        const TaskContextForEnv& t) {
  // Runs before the first directory is created, so a failure here means that none of the context
  // files has been started.
  if (Error err = preflightAgentTaskMarker(workDir)) return Wrap(err, "preflight agent task marker");
  std::string ctxDir = JoinPath(workDir, ".agent_context");
  if (Error err = recordMkdirAll(ctxDir, 0755, manifest)) return Wrap(err, "create .agent_context dir");
  std::string summary = JoinPath(ctxDir, t.Capability ? "capability_context.md" : "issue_context.md");
  if (Error err = writeOwnedFile(summary, renderIssueContext(provider, t), manifest)) {
    return Wrap(err, "write issue_context.md");
  }
  const agent::agentKind* row = agent::findAgentKind(provider);
  // A provider without a row in the kind table still gets its skills; the null test must come
  // first because writesTaskSkills is read through row.
  if (!t.AgentSkills.empty() && (!row || row->writesTaskSkills)) {
    auto skillsDir = resolveSkillsDir(workDir, provider, manifest);
    if (!skillsDir) return Wrap(skillsDir.error(), "resolve skills dir");
    // Codex reads its skills from the task's Codex home, written there by Prepare.
    if (!row || !row->codexHome) {
      if (Error err = writeSkillFiles(*skillsDir, t.AgentSkills, manifest)) return Wrap(err, "write skill files");
    }
  }
  if (Error err = writeProjectResources(workDir, manifest, t)) return Wrap(err, "write project resources");
  if (Error err = writeChannelContextSnapshot(workDir, manifest, t)) return Wrap(err, "write channel context snapshot");
  // Comes last, so the marker is written only after the steps above have reported success.
  if (Error err = writeAgentTaskMarker(workDir, manifest, t)) return Wrap(err, "write agent task marker");
  return {};
}

}  // namespace tavix::execenv
