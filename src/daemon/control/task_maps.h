// What the daemon keeps per running task for its local routes, and the server's
// repository decision of a channel task as the checkout route checks it.
//
// The task runner records a task's provider, its channel context, its repository
// decision and its work directory for as long as it runs the task (LocalRoutes'
// recordTask* and forgetRunningTask); the trace and checkout routes only read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::daemon {

struct channelRepoDecisionCandidate {
  std::string ProjectID;
  std::string ProjectTitle;
  std::string RepoURL;
  std::string Ref;
  std::string Source;
  std::vector<std::string> EvidenceMessageIDs;
};

// The server's choice of project, repository and ref for a channel task.
struct channelRepoDecisionRecord {
  std::int64_t SchemaVersion = 0;
  std::string Status;  // "confirmed" lets a checkout through
  std::string WorkspaceID;
  std::string ChannelID;
  std::string TriggerMessageID;
  std::string ThreadRootMessageID;
  std::string ContextRevision;
  std::string ProjectID;
  std::string ProjectTitle;
  std::string RepoURL;
  std::string Ref;  // empty: no explicit ref is allowed
  std::string Source;
  std::vector<std::string> EvidenceMessageIDs;
  double Confidence = 0;
  std::vector<channelRepoDecisionCandidate> Candidates;
  std::string Question;  // asked of the user while the decision is not confirmed
};

void to_json(OrderedJson& j, const channelRepoDecisionCandidate& c);
void to_json(OrderedJson& j, const channelRepoDecisionRecord& r);
Error decodeChannelRepoDecision(const Json& value, channelRepoDecisionRecord& out);

// What the daemon keeps of a channel task's decision: the decision and the task's
// decision token, which the agent must present with its checkout.
struct channelRepoDecisionAuthorization {
  channelRepoDecisionRecord Decision;
  std::string Token;
};

// The decision inside a task's channel-context snapshot ({"repo_decision": {...}});
// nullopt when the snapshot holds none or cannot be read. A decision of another schema
// version or without a status comes back with status "invalid" and a question that
// asks for the context to be read again.
std::optional<channelRepoDecisionRecord> channelRepoDecisionFromSnapshot(std::string_view snapshot);

}  // namespace tavix::daemon
