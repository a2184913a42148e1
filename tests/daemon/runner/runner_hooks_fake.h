// The runner's hooks as the runner tests set them, one member at a time: each
// capability and agent-environment function a test sets replaces that one member of
// the runner's interfaces, and every member it leaves unset keeps the runner's own
// default (noCapabilityRuns, defaultAgentEnvRules). As before the interfaces, a
// runner that was told how to read a code-atlas context passes every task through
// the gate unless the test sets the gate too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/runner/task_runner.h"

namespace tavix::daemon {

// An empty function means the test did not set that member. The first seven belong to
// capabilityRuns and the other five to agentEnvRules, while plain hooks are inherited and set
// directly. A function added here also needs an override in the matching fake below and a place in
// the condition in hooks(); without the latter, a test that sets nothing else in the group would
// silently get the runner's default.
struct fakeRunnerHooks : taskRunnerHooks {
  std::function<Error(const Task&)> validateCapabilityTask;
  // The task is passed as non-const, so a fake can change the runner's task just as the real
  // member can.
  std::function<Result<TaskResult>(const Context&, Task&, const std::string& provider, int slot)>
      executeMeeting;
  std::function<std::optional<codeAtlasTaskContext>(const Task&)> codeAtlasContext;
  std::function<Result<TaskResult>(const Context&, const Task&)> verifyAtlasRepository;
  std::function<Result<codeAtlasSnapshot>(const Context&, const Task&)> prepareCodeAtlasSnapshot;
  std::function<Error(const std::string& envRoot, const std::string& workspacesRoot,
                      const std::string& workspaceID, const std::string& taskID)>
      cleanupCodeAtlasEnvironment;
  std::function<Error(const std::string& snapshotDir, const std::string& revision,
                      const std::string& output)>
      validateQuestionReferences;

  // Takes no logger, unlike the interface member it replaces; the override drops that argument for
  // a fake and passes it on to the default.
  std::function<std::pair<std::string, execenv::OpenclawGatewayPin>(
      const std::string& runtimeConfig)>
      decodeOpenclawRuntimeConfig;
  std::function<std::optional<execenv::CodexGatewayProvider>(
      const std::map<std::string, std::string>& customEnv)>
      codexGatewayProviderFromCustomEnv;
  std::function<Result<hermesProfile>(const AgentData&)> resolveHermesProfile;
  std::function<std::string(const std::string& profile, const std::string& agentID,
                            const std::string& issueID)>
      codexSessionStorePath;
  // The interface also hands over the task's Env, which a fake does not see.
  std::function<Result<std::string>(const std::string& envRoot, const std::string& workspaceID,
                                    const std::string& taskID)>
      ensureTaskTempDir;

  // The record the runner takes: the plain members as they are, and an interface of
  // fakes for each group of which the test set a member.
  taskRunnerHooks hooks() const;
};

// Stands in for the whole interface once a test sets one member of the group: each override tests
// its function at the time of the call and otherwise forwards the same arguments to base().
struct fakeCapabilityRuns final : capabilityRuns {
  explicit fakeCapabilityRuns(const fakeRunnerHooks& f) : f(f) {}
  Error validateCapabilityTask(const Task& task) const override {
    // The order matters. A gate set by the test decides alone; failing that, a fake
    // codeAtlasContext lets each task through, since the default gate knows nothing of that fake;
    // only then is the default asked. A test that sets just executeMeeting therefore still goes
    // through the default gate.
    if (f.validateCapabilityTask) return f.validateCapabilityTask(task);
    if (f.codeAtlasContext) return {};
    return base().validateCapabilityTask(task);
  }
  Result<TaskResult> executeMeeting(const Context& ctx, Task& task, const std::string& provider,
                                    int slot) const override {
    return f.executeMeeting ? f.executeMeeting(ctx, task, provider, slot)
                            : base().executeMeeting(ctx, task, provider, slot);
  }
  std::optional<codeAtlasTaskContext> codeAtlasContext(const Task& task) const override {
    return f.codeAtlasContext ? f.codeAtlasContext(task) : base().codeAtlasContext(task);
  }
  Result<TaskResult> verifyAtlasRepository(const Context& ctx, const Task& task) const override {
    return f.verifyAtlasRepository ? f.verifyAtlasRepository(ctx, task)
                                   : base().verifyAtlasRepository(ctx, task);
  }
  Result<codeAtlasSnapshot> prepareCodeAtlasSnapshot(const Context& ctx,
                                                     const Task& task) const override {
    return f.prepareCodeAtlasSnapshot ? f.prepareCodeAtlasSnapshot(ctx, task)
                                      : base().prepareCodeAtlasSnapshot(ctx, task);
  }
  Error cleanupCodeAtlasEnvironment(const std::string& envRoot, const std::string& workspacesRoot,
                                    const std::string& workspaceID,
                                    const std::string& taskID) const override {
    return f.cleanupCodeAtlasEnvironment
               ? f.cleanupCodeAtlasEnvironment(envRoot, workspacesRoot, workspaceID, taskID)
               : base().cleanupCodeAtlasEnvironment(envRoot, workspacesRoot, workspaceID, taskID);
  }
  Error validateQuestionReferences(const std::string& snapshotDir, const std::string& revision,
                                   const std::string& output) const override {
    return f.validateQuestionReferences
               ? f.validateQuestionReferences(snapshotDir, revision, output)
               : base().validateQuestionReferences(snapshotDir, revision, output);
  }
  // What an unset member falls back to, so setting one function does not change how the others
  // behave.
  static const capabilityRuns& base() { return noCapabilityRuns(); }
  // A copy, so the runner can keep this object after the test's fakeRunnerHooks is gone, and
  // functions set after hooks() was called have no effect. Whatever those functions capture by
  // reference must still outlive the runner.
  fakeRunnerHooks f;
};

// The same scheme for the agent-environment group, with defaultAgentEnvRules behind it; no
// override here depends on another member being set.
struct fakeAgentEnvRules final : agentEnvRules {
  explicit fakeAgentEnvRules(const fakeRunnerHooks& f) : f(f) {}
  std::pair<std::string, execenv::OpenclawGatewayPin> decodeOpenclawRuntimeConfig(
      const std::string& runtimeConfig, const Logger& taskLog) const override {
    return f.decodeOpenclawRuntimeConfig
               ? f.decodeOpenclawRuntimeConfig(runtimeConfig)
               : base().decodeOpenclawRuntimeConfig(runtimeConfig, taskLog);
  }
  std::optional<execenv::CodexGatewayProvider> codexGatewayProviderFromCustomEnv(
      const std::map<std::string, std::string>& customEnv) const override {
    return f.codexGatewayProviderFromCustomEnv
               ? f.codexGatewayProviderFromCustomEnv(customEnv)
               : base().codexGatewayProviderFromCustomEnv(customEnv);
  }
  Result<hermesProfile> resolveHermesProfile(const AgentData& agent) const override {
    return f.resolveHermesProfile ? f.resolveHermesProfile(agent)
                                  : base().resolveHermesProfile(agent);
  }
  std::string codexSessionStorePath(const std::string& profile, const std::string& agentID,
                                    const std::string& issueID) const override {
    return f.codexSessionStorePath ? f.codexSessionStorePath(profile, agentID, issueID)
                                   : base().codexSessionStorePath(profile, agentID, issueID);
  }
  Result<std::string> ensureTaskTempDir(const std::string& envRoot, const std::string& workspaceID,
                                        const std::string& taskID, const Env& env) const override {
    // The default gets env as well, so only a fake works from the ids and the root alone.
    return f.ensureTaskTempDir ? f.ensureTaskTempDir(envRoot, workspaceID, taskID)
                               : base().ensureTaskTempDir(envRoot, workspaceID, taskID, env);
  }
  static const agentEnvRules& base() { return defaultAgentEnvRules(); }
  // Also a copy, taken when hooks() runs, for the same reason as in fakeCapabilityRuns.
  fakeRunnerHooks f;
};

// Defined down here because make_shared needs both fakes complete, and inline because the header
// may be included by several test sources.
inline taskRunnerHooks fakeRunnerHooks::hooks() const {
  // Copies only the base part on purpose: the plain hooks come along, and the std::function
  // members reach the runner solely through the fakes built below.
  taskRunnerHooks h = *this;
  // One set member is enough to install the fake for the whole group, replacing a capabilities
  // object the test may have assigned itself. With none set, h keeps what the base part held.
  if (validateCapabilityTask || executeMeeting || codeAtlasContext || verifyAtlasRepository ||
      prepareCodeAtlasSnapshot || cleanupCodeAtlasEnvironment || validateQuestionReferences) {
    h.capabilities = std::make_shared<const fakeCapabilityRuns>(*this);
  }
  // Judged apart from the first group: a test that sets only ensureTaskTempDir gets a fake
  // envRules and leaves capabilities as it was.
  if (decodeOpenclawRuntimeConfig || codexGatewayProviderFromCustomEnv || resolveHermesProfile ||
      codexSessionStorePath || ensureTaskTempDir) {
    h.envRules = std::make_shared<const fakeAgentEnvRules>(*this);
  }
  return h;
}

}  // namespace tavix::daemon
