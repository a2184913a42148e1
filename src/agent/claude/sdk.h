// The SDK mode of the Claude backend: the run goes through the Claude Code driver,
// which adds the interactive plan hand-off, questions and "allow similar" approvals.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/claude/driver.h"

namespace tavix::agent {

// Starts the run through the driver and returns its Session at once; every failure is
// reported through the Result.
std::shared_ptr<Session> executeWithSDKBridge(const Config& cfg, const Context& ctx, const std::string& prompt,
                                              ExecOptions opts);

// The driver options of a run; the permission callback is added by the run itself.
claudeSDKOptions buildSDKBridgeOptions(const Config& cfg, const ExecOptions& opts);

// Per-model usage from the result message's usage map of any shape, into `usage`.
void sdkBridgeParseUsage(const Json& usageMap, const std::string& defaultModel,
                         std::map<std::string, TokenUsage>& usage);

// The text of a tool result block: a string unchanged, anything else as JSON.
std::string toolResultContent(const claudeSDKBlock& block);

}  // namespace tavix::agent
