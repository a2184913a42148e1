// Shared billing: a task whose agent bills a workspace's shared account reaches its
// model through the local share router's gateway instead of the user's own login.
// The gateway pins come from the share service; without them the task must not fall
// back to the user's own account silently.
#include "agent/kinds.h"
#include "agent/version.h"
#include "daemon/runner/task_runner.h"

namespace tavix::daemon {

namespace {

// Codex talks to the gateway over the responses API from 0.131.0 on; a version that
// cannot be read counts as new enough.
bool codexSpeaksResponses(const std::string& version) {
  auto v = agent::parseSemver(version);
  return !v || *v >= agent::Semver{0, 131, 0};
}

bool pinned(const std::map<std::string, std::string>& env, const char* baseURL, const char* key) {
  auto a = env.find(baseURL), b = env.find(key);
  return a != env.end() && !a->second.empty() && b != env.end() && !b->second.empty();
}

}  // namespace

void TaskRunner::setSharedBillingService(std::shared_ptr<sharedBillingService> service) {
  sharedBilling_ = std::move(service);
}

Result<TaskRunner::sharedClaudeEnv> TaskRunner::prepareSharedClaudeEnv(const Context& ctx, const Task& task,
                                                               const std::string& provider,
                                                               const std::string& codexVersion,
                                                               const std::map<std::string, std::string>& customEnv) {
  if (!task.Agent || task.Agent->BillingAccount != "shared") return sharedClaudeEnv{customEnv, [] {}};
  const agent::agentKind* row = agent::findAgentKind(provider);
  const agent::sharedBillingGateway gateway = row ? row->sharedBilling : agent::sharedBillingGateway::none;
  if (gateway == agent::sharedBillingGateway::none) {
    return Fail(NewError("shared billing supports Claude or Codex only"));
  }
  if (gateway == agent::sharedBillingGateway::codex && !codexSpeaksResponses(codexVersion)) {
    return Fail(NewError("shared Codex subscription requires codex CLI >= 0.131.0"));
  }
  if (!sharedBilling_) {
    return Fail(NewError("shared directory unavailable: runtime sharing is not available in this build"));
  }
  if (Error err = sharedBilling_->refreshShareWorkspace(ctx, task.WorkspaceID)) {
    return Fail(Wrap(err, "shared directory unavailable"));
  }
  std::map<std::string, std::string> env = customEnv;
  Result<std::function<void()>> cleanup = sharedBilling_->applySharedBillingEnv(ctx, task, provider, env);
  if (!cleanup) return Fail(cleanup.error());
  std::function<void()> release = *cleanup ? std::move(*cleanup) : [] {};
  bool ok = gateway == agent::sharedBillingGateway::codex
                ? pinned(env, "TAVIX_CODEX_GATEWAY_BASE_URL", "TAVIX_CODEX_GATEWAY_KEY")
                : pinned(env, "TAVIX_CLAUDE_GATEWAY_BASE_URL", "TAVIX_CLAUDE_GATEWAY_KEY");
  if (!ok) {
    release();
    return Fail(NewError("shared gateway pins unavailable"));
  }
  return sharedClaudeEnv{std::move(env), std::move(release)};
}

}  // namespace tavix::daemon
