// The approval hooks of a task run. When an agent asks for permission (to run a
// command, change a file, leave plan mode) its backend calls the hook in its execution
// options. The prompting hook turns the request into an interaction on the server,
// where a person decides, and polls it every 2 s on the client's clock until decided;
// within one run it remembers the requests the person chose to accept similar ones
// for. Around it: a fixed denying hook, a plan-aware hook that posts an approved plan
// into the task's messages, and a tracer that writes each request and its decision to
// the task's trace.
//
// Hooks may be called by several backend workers at once: the memory of similar
// requests is a locked set, and every call polls on its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/capability.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/serverlink/client.h"
#include "daemon/trace/store.h"

namespace tavix::daemon {

// The reply of an answer given without asking anyone; the tracer never records it.
inline constexpr std::string_view kCachedApprovalMark = "__tavix_cached_approval__";
inline constexpr Duration kApprovalPollInterval = std::chrono::seconds(2);

// A hook's answer in full: the chosen option (with the person's reply joined by
// EncodeApprovalChoice), whether it approves, and an error.
struct approvalOutcome {
  std::string choice;
  bool approved = false;
  Error err;
};

// The approval policy of an agent's runtime configuration: "prompt" or "deny" as
// written, "auto" when written or when valid JSON lacks the key (or there is no
// configuration at all). A configuration that cannot be read, or a value that is not
// one of the three, counts as "prompt": an unreadable setting must not let an agent
// act without asking.
std::string resolveTaskApprovalPolicy(std::string_view runtimeConfig);

// The similarity key of a request: its type (or "approval"), "|" and the first of its
// target signature, normalised detail and normalised title that is non-empty.
std::string approvalSimilarKey(const agent::ApprovalRequest& req);
std::string approvalTargetSignature(const agent::ApprovalRequest& req);
// The cleaned "path", "file_path" or "notebook_path" of a JSON detail; "" when none.
std::string approvalPathFromDetail(std::string_view detail);
// Trimmed, with its words joined by single blanks.
std::string normalizedApprovalText(std::string_view text);

// Creates the interaction and polls it until the person decided, it was cancelled or
// timed out on the server, or the context ended.
approvalOutcome promptViaServer(const Context& ctx, const std::string& taskID, const std::string& provider,
                                const Client& client, const agent::ApprovalRequest& req);
// Posts "**Plan:**", two newlines and the plan as a task message of its own.
Error reportPlanAsMessage(const Context& ctx, const std::string& taskID, const Client& client, const std::string& plan);

// The hook of a policy: the denying hook for "deny", a prompting hook with its own
// memory for "prompt", none (empty) for anything else.
agent::ApprovalCallback BuildApprovalCallback(const std::string& policy, const std::string& taskID,
                                              const std::string& provider, std::shared_ptr<const Client> client);
// Plan approvals always go to the person; other requests to a base hook built for the
// policy, or, without one, are denied at once.
agent::ApprovalCallback BuildPlanAwareApprovalCallback(const std::string& policy, const std::string& taskID,
                                                       const std::string& provider,
                                                       std::shared_ptr<const Client> client);

using approvalFilter = std::function<bool(const agent::ApprovalRequest&)>;
// Writes "approval_request" and "approval_response" lines for every answer that was
// not cached and that the filter (when given) passes; answers pass unchanged.
agent::ApprovalCallback WithApprovalTraceFilter(agent::ApprovalCallback hook, std::shared_ptr<trace::TraceStore> store,
                                                const std::string& taskID, const std::string& runID,
                                                const std::string& provider, approvalFilter filter);
agent::ApprovalCallback WithApprovalTrace(agent::ApprovalCallback hook, std::shared_ptr<trace::TraceStore> store,
                                          const std::string& taskID, const std::string& runID,
                                          const std::string& provider);

// Providers whose own plan mode asks for plan approval.
bool providerSupportsNativePlan(std::string_view provider);

// What the task runner knows when it installs the hooks of a run.
struct approvalSetup {
  std::string policy;  // resolveTaskApprovalPolicy of the agent's runtime configuration
  std::string taskID;
  std::string provider;
  std::string runMode;  // "plan" or "normal"
  std::string runID;    // the trace run id
  agent::Capability capability;
  bool traceEnabled = false;
  bool codeAtlas = false;
  std::shared_ptr<const Client> client;
  std::shared_ptr<trace::TraceStore> traceStore;  // none: nothing is traced
};
// Fills ApprovalPolicy, NormalApproval and OnApproval of a run's options.
void installApprovalHooks(agent::ExecOptions& opts, const approvalSetup& setup);

}  // namespace tavix::daemon
