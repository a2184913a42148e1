// The built-in adapter for Claude Code: the user's own command line under the
// pseudo-terminal runner, with a settings file that installs the session hooks, the
// loopback receiver for them, and an appended system prompt naming the bound issue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localrun/dispatch.h"
#include "localrun/providers/claude_hooks.h"

namespace tavix::localrun {

class claudeLocalRunProvider final : public localRunProvider {
 public:
  std::string Name() const override { return "claude"; }
  ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd, const localCLIEnv& env,
                     const localRunReporter& reporter, const localRunUsageReporter& usage) override;
};

// Refuses a user's own --settings: the run's hooks live in the settings it adds.
Error validateClaudeLocalRunArgs(const std::vector<std::string>& args);
std::vector<std::string> claudeLocalRunChildArgs(const std::vector<std::string>& args, const std::string& settingsPath,
                                                 const std::string& systemPrompt, bool discussion);
std::string claudeLocalRunSystemPrompt(const std::string& issueID);
// The bound-issue context every local run's agent is told about; `withoutIssue` is a
// paragraph added when no issue is bound.
std::string localRunIssueContextPrompt(const std::string& issueID, std::string_view withoutIssue);

// The plan hook's handler in a discussion: the plan is posted, then the controller
// turns it into an Issue while Claude Code waits on the hook; the returned action
// schedules the Issue-created notice once the hook has been answered.
claudePlanHandoffHandler claudeDiscussionPlanHandler(localDiscussionController* controller, localRunReporter reporter);

}  // namespace tavix::localrun
