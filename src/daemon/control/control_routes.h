// The routes the daemon mounts on its control server besides /health and /shutdown:
// the task trace routes below /traces/tasks/ and POST /repo/checkout, with the guards
// of a channel task's checkout. The handlers themselves are members of Daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "daemon/control/task_maps.h"

namespace tavix::daemon {

// The body of POST /repo/checkout.
struct repoCheckoutRequest {
  std::string URL;
  std::string WorkspaceID;
  std::string WorkDir;
  std::string Ref;
  std::string AgentName;
  std::string TaskID;
  std::string ChannelID;
  std::string ChannelMessageID;
  std::string ChannelThreadRootID;
  std::string DecisionToken;
};
Result<repoCheckoutRequest> decodeRepoCheckoutRequest(std::string_view body);

// Nothing when the checkout may go ahead under the decision, else the refusal whose
// message is the answer text. `checkoutRef` is the ref the checkout will use.
Error validateChannelRepoCheckout(const channelRepoDecisionAuthorization& auth, const repoCheckoutRequest& req,
                                  const std::string& checkoutRef);
// Same repository: equal after trimming and dropping one trailing ".git".
bool sameCheckoutRepoURL(std::string_view a, std::string_view b);
// "url@ref、url" of the candidates that have a URL.
std::string formatChannelRepoCandidates(const std::vector<channelRepoDecisionCandidate>& candidates);

// A task or run id as one safe path segment: not empty, not "." or "..", no "/" or
// "\", no control character.
bool safePathSegment(std::string_view id);

// The query numbers of the trace routes: a decimal 64-bit integer, a leading "+"
// allowed; nullopt for anything else or a negative value.
std::optional<std::int64_t> parseNonNegativeInt(std::string_view text);

}  // namespace tavix::daemon
