// The small rules of the task runner and the defaults of its neighbours.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/strings.h"
#include "agent/acp/acp.h"
#include "daemon/execenv/brief_flag.h"
#include "daemon/execenv/hermes_home.h"
#include "daemon/runner/agent_env.h"
#include "daemon/prompts/prompt.h"
#include "daemon/execenv/codex_config.h"
#include "daemon/runner/session_continuity.h"
#include "daemon/runner/run_rules.h"
#include "daemon/goals/goals.h"
#include "daemon/runner/task_runner.h"

namespace tavix::daemon {
namespace {

// Settles what a task run needs before its agent starts: whether its issue snapshot may be used,
// which brief mode it keeps, and the context record that environment preparation reads.
// pinRuntimeBriefMode has to come before buildTaskContextForEnv, because the builder only copies
// the flag the task already carries. defaultTaskRunnerHooks fills the hooks a caller left unset
// with two stateless objects that last as long as the process. cleanupStack::Run stands apart and
// undoes registered steps, newest first.
bool snapshotSupportsReconstruction(const Task& task) {
  return protocol::Matches(task.IssueContextSnapshot, task.WorkspaceID, task.IssueID, task.ID);
}

}  // namespace

// Takes actions from the back, so the last one registered runs first. The probe fires before each
// action and once after the last: three actions give four probes, an empty stack gives none. The
// stack is empty afterwards, so a second call does nothing. Both catch blocks matter because an
// exception leaving a noexcept function ends the process.
void cleanupStack::Run() noexcept {
  auto probe = [this] {
    try {
      if (probe_) probe_();
    } catch (...) {
      // Watching the cleanups must never stop them.
    }
  };
  bool ran = false;
  while (!actions_.empty()) {
    probe();
    // The action leaves the stack before it is called, so one that throws is not run again, and
    // one that registers a further cleanup does not disturb the entry being run; the loop picks up
    // the new one next.
    std::function<void()> action = std::move(actions_.back());
    actions_.pop_back();
    ran = true;
    try {
      if (action) action();
    } catch (...) {
      // A cleanup that throws must not leave the ones before it undone.
    }
  }
  if (ran) probe();
}

// True also means that there is nothing to check: a task without a snapshot, or one that belongs
// to a channel or chat, passes at once. Only an issue task with a snapshot is compared, by
// workspace, issue and task ID.
bool issueSnapshotUsable(const Task& task) {
  if (!task.IssueContextSnapshot || !task.ChannelID.empty() || !task.ChatSessionID.empty()) return true;
  return snapshotSupportsReconstruction(task);
}

// Fixes the mode on the task itself, so that what is built from the task later sees the same
// choice. A null task or one whose flag already tests true is left alone.
void pinRuntimeBriefMode(Task* task) {
  if (task == nullptr || task->RuntimeBriefSlim) return;
  task->RuntimeBriefSlim = execenv::CaptureRuntimeBriefSlim();
}

// Copies the task without changing it. With runtimeOwned set, the connected apps are left out and
// the context is marked as belonging to a runtime-owned agent.
execenv::TaskContextForEnv buildTaskContextForEnv(const Task& task, bool runtimeOwned) {
  execenv::TaskContextForEnv c;
  c.WorkspaceID = task.WorkspaceID;
  c.TaskID = task.ID;
  c.IssueID = task.IssueID;
  c.TriggerCommentID = task.TriggerCommentID;
  c.TriggerThreadID = task.TriggerThreadID;
  c.NewCommentCount = task.NewCommentCount;
  c.NewCommentsSince = task.NewCommentsSince;
  c.CommentReplyTargets = commentReplyThreads(task);
  c.PriorSessionResumed = !task.PriorSessionID.empty();
  c.SessionContinuityState = initialSessionContinuityState(task);
  c.PriorSessionResumeUnavailable = false;
  // This name survives only when the task has no agent record; a record with an empty name
  // overwrites it with the empty one.
  c.AgentName = "agent";
  if (task.Agent) {
    const AgentData& a = *task.Agent;
    c.AgentID = a.ID;
    c.AgentName = a.Name;
    c.AgentDescription = a.Description;
    c.AgentInstructions = a.Instructions;
    // Only Skills is read, not SkillRefs. ensureTaskSkillBundles must therefore have turned the
    // references into bundles before this runs, or the skills they name do not reach the context.
    for (const SkillData& s : a.Skills) {
      execenv::SkillContextForEnv skill{s.ID, s.Source, s.Name, s.Description, s.Content, {}};
      for (const SkillFileData& f : s.Files) skill.Files.push_back({f.Path, f.Content});
      c.AgentSkills.push_back(std::move(skill));
    }
    c.RuntimeConfig = a.RuntimeConfig;
    // The leader role is derived from this heading in the instructions, so rewording the heading
    // there without changing it here clears the flag.
    c.IsSquadLeader = Contains(a.Instructions, "## Squad Operating Protocol");
  }
  for (const RepoData& r : task.Repos) c.Repos.push_back({r.URL, r.Description, r.Ref});
  c.ProjectID = task.ProjectID;
  c.ProjectTitle = task.ProjectTitle;
  c.ProjectDescription = task.ProjectDescription;
  for (const ProjectResourceData& r : task.ProjectResources) {
    c.ProjectResources.push_back({r.ID, r.ResourceType, r.ResourceRef, r.Label});
  }
  for (const KnowledgeContext& k : task.KnowledgeContexts) {
    c.KnowledgeContext.push_back(
        {k.ID, k.Title, k.Summary, k.RecommendedAction, k.AntiPatterns, k.SourceIssue, k.Score, k.Reason});
  }
  if (!runtimeOwned) c.ConnectedApps = task.ConnectedApps;
  c.ChatSessionID = task.ChatSessionID;
  c.ChatChannelType = task.ChatChannelType;
  c.ChannelID = task.ChannelID;
  c.ChannelName = task.ChannelName;
  c.ChannelMessageID = task.ChannelMessageID;
  c.ChannelThreadID = task.ChannelThreadID;
  c.ChannelReplyToID = task.ChannelReplyToID;
  c.ChannelThreadRootMsgID = task.ChannelThreadRootMsgID;
  c.ChannelTriggerContent = task.ChannelTriggerContent;
  c.ChannelMentionType = task.ChannelMentionType;
  c.IssueContextSnapshot = task.IssueContextSnapshot;
  c.ChannelContextSnapshot = task.ChannelContextSnapshot;
  c.AutopilotRunID = task.AutopilotRunID;
  c.AutopilotID = task.AutopilotID;
  c.AutopilotTitle = task.AutopilotTitle;
  c.AutopilotDescription = task.AutopilotDescription;
  c.AutopilotSource = task.AutopilotSource;
  // Trimmed so that a payload of nothing but white space counts as empty.
  c.AutopilotTriggerPayload = TrimSpace(task.AutopilotTriggerPayload);
  c.QuickCreatePrompt = task.QuickCreatePrompt;
  c.HandoffNote = task.HandoffNote;
  c.WorkspaceContext = task.WorkspaceContext;
  c.RequestingUserName = task.RequestingUserName;
  c.RequestingUserProfileDescription = task.RequestingUserProfileDescription;
  c.InitiatorType = task.InitiatorType;
  c.InitiatorID = task.InitiatorID;
  c.InitiatorName = task.InitiatorName;
  c.InitiatorEmail = task.InitiatorEmail;
  c.RuntimeBriefSlim = task.RuntimeBriefSlim;
  c.RuntimeOwnedAgent = runtimeOwned;
  if (task.CodeWikiContext) {
    const CodeWikiContextData& w = *task.CodeWikiContext;
    // The values are matched by position, so their order must follow the target type. The last two
    // start as empty and false because the task's wiki data supplies nothing for them.
    c.CodeWiki = execenv::CodeWikiContextForEnv{w.WikiProjectID, w.SkillsRepo, w.SkillsRef, w.Skills, w.SyncedAt,
                                                "", false};
  }
  return c;
}

namespace {

class noCapabilities final : public capabilityRuns {
 public:
  // Without the capability subsystem a code-atlas run must fail rather than be taken
  // for issue work.
  Error validateCapabilityTask(const Task& task) const override {
    // The qualified name is needed: inside this class the plain name means the member below, which
    // returns nothing for every task, and an atlas run would then pass as ordinary work.
    if (tavix::daemon::codeAtlasContext(task)) {
      return NewError("code atlas runs need the capability tasks, which this runner was not given");
    }
    return {};
  }
  Result<TaskResult> executeMeeting(const Context&, Task&, const std::string&, int) const override {
    return Fail(NewError("meeting minutes need the capability tasks, which this runner was not given"));
  }
  std::optional<codeAtlasTaskContext> codeAtlasContext(const Task&) const override { return std::nullopt; }
  Result<TaskResult> verifyAtlasRepository(const Context&, const Task&) const override {
    return Fail(NewError("code atlas runs need the capability tasks, which this runner was not given"));
  }
  // Succeeds with an empty snapshot instead of failing, so a caller learns that atlas work is
  // refused from validateCapabilityTask or verifyAtlasRepository, not from here.
  Result<codeAtlasSnapshot> prepareCodeAtlasSnapshot(const Context&, const Task&) const override {
    return codeAtlasSnapshot{};
  }
  Error cleanupCodeAtlasEnvironment(const std::string&, const std::string&, const std::string&,
                                    const std::string&) const override {
    return {};
  }
  Error validateQuestionReferences(const std::string&, const std::string&, const std::string&) const override {
    return NewError("invalid_agent_output");
  }
};

class execenvRules final : public agentEnvRules {
 public:
  std::pair<std::string, execenv::OpenclawGatewayPin> decodeOpenclawRuntimeConfig(
      const std::string& runtimeConfig, const Logger& taskLog) const override {
    // Without the namespace this would call the member itself and recurse without end;
    // ensureTaskTempDir below is qualified for the same reason.
    return tavix::daemon::decodeOpenclawRuntimeConfig(runtimeConfig, taskLog);
  }
  std::optional<execenv::CodexGatewayProvider> codexGatewayProviderFromCustomEnv(
      const std::map<std::string, std::string>& customEnv) const override {
    return execenv::CodexGatewayProviderFromCustomEnv(&customEnv);
  }
  // The Hermes home (or profile) the task's overlay mirrors: the agent's own
  // HERMES_HOME and profile arguments decide; the preparation expands paths with the
  // agent's allowed variables and HERMES_HOME set to that source.
  Result<hermesProfile> resolveHermesProfile(const AgentData& agent) const override {
    std::string customHome;
    if (auto it = agent.CustomEnv.find("HERMES_HOME"); it != agent.CustomEnv.end()) customHome = it->second;
    const agent::HermesProfileSelection sel = agent::ParseHermesProfileArgs(agent.CustomArgs);
    execenv::HermesProfileResolution r = execenv::ResolveHermesProfile(customHome, sel.Name, sel.Found);
    if (r.Err) return Fail(r.Err);
    hermesProfile p;
    p.sourceHome = r.SourceHome;
    p.sourceMustExist = r.MustExist;
    if (auto env = sanitizeAgentEnv(agent.CustomEnv)) p.env = *env;
    // Has to follow the copy of the sanitised variables, which replaces the whole map. The
    // resolved home thus wins over any HERMES_HOME the agent set.
    p.env["HERMES_HOME"] = p.sourceHome;
    return p;
  }
  std::string codexSessionStorePath(const std::string& profile, const std::string& agentID,
                                    const std::string& issueID) const override {
    return execenv::CodexSessionStorePath(profile, agentID, issueID);
  }
  Result<std::string> ensureTaskTempDir(const std::string& envRoot, const std::string& workspaceID,
                                        const std::string& taskID, const Env& env) const override {
    return tavix::daemon::ensureTaskTempDir(envRoot, workspaceID, taskID, env);
  }
};

}  // namespace

const capabilityRuns& noCapabilityRuns() {
  static const noCapabilities none;
  return none;
}

const agentEnvRules& defaultAgentEnvRules() {
  static const execenvRules rules;
  return rules;
}

// Hooks the caller has set are kept; only empty ones receive a default.
taskRunnerHooks defaultTaskRunnerHooks(taskRunnerHooks h) {
  // The defaults live as long as the process; the hooks only point at them.
  if (!h.capabilities) {
    // The empty deleter is required: the object is a function-local static, and an ordinary delete
    // on the last release would be undefined behaviour.
    h.capabilities = std::shared_ptr<const capabilityRuns>(&noCapabilityRuns(), [](const capabilityRuns*) {});
  }
  if (!h.envRules) {
    h.envRules = std::shared_ptr<const agentEnvRules>(&defaultAgentEnvRules(), [](const agentEnvRules*) {});
  }
  if (!h.mergeRuntimeAndAgentMcpConfig) {
    // By default the runtime's configuration is ignored and the agent's is returned unchanged,
    // even when it is empty.
    h.mergeRuntimeAndAgentMcpConfig = [](const std::string&, const std::string& agentMcp) -> Result<std::string> {
      return agentMcp;
    };
  }
  return h;
}

}  // namespace tavix::daemon
