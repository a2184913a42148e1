// The routes the daemon mounts on its control server besides /health and /shutdown:
// the task trace routes below /traces/tasks/ and POST /repo/checkout, with the guards
// of a channel task's checkout, and the per-task records they read.
//
// LocalRoutes owns the records of the running tasks (provider, channel context,
// repository decision, work directory); the task runner writes them for the life of
// a task, the control server's handler threads read them. It reads the trace store
// and calls the watched workspaces and the repository cache only through
// CheckoutWorkspaces; it knows nothing else of the daemon.
//
// Threads. The record* and forget calls come from task workers, the handlers run on
// the control server's threads and a trace stream's writer runs on its connection's
// thread. Each record map carries its own lock (ConcurrentMap), never two held
// together; everything else is fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "daemon/control/control_server.h"
#include "daemon/control/stream_slots.h"
#include "daemon/control/task_maps.h"
#include "daemon/repocache/cache.h"
#include "daemon/trace/store.h"
#include "net/http_server.h"
#include "protocol/channel_context_marker.h"

namespace tavix::daemon {

// "repo is not configured for this workspace": the repository is neither in the
// workspace's list nor brought by a task. Compare with Is; the checkout route answers
// it with 400.
extern const Error ErrRepoNotConfigured;

// What the checkout route needs of the watched workspaces and the repository cache.
class CheckoutWorkspaces {
 public:
  virtual ~CheckoutWorkspaces() = default;
  // The ref a task's repository was given; "" when none.
  virtual std::string taskRepoDefaultRef(const std::string& workspaceID, const std::string& taskID,
                                         const std::string& url) const = 0;
  virtual bool workspaceCoAuthoredByEnabled(const std::string& workspaceID) const = 0;
  // Nothing once the repository is in the cache; ErrRepoNotConfigured for one the
  // workspace does not list.
  virtual Error ensureRepoReady(const Context& ctx, const std::string& workspaceID, const std::string& url) = 0;
  // False while the daemon has no repository cache.
  virtual bool hasRepoCache() const = 0;
  virtual Result<repocache::WorktreeResult> createWorktree(const repocache::WorktreeParams& params) = 0;
  // The allowed URL behind a URL as the brief shows it (user-info masked); the URL
  // itself when nothing better is known.
  virtual std::string unmaskRepoURL(const std::string& workspaceID, const std::string& url) const {
    (void)workspaceID;
    return url;
  }
};

struct LocalRoutesDeps {
  // The allowed trace origins follow the instance's environment and CLI configuration.
  Env env;
  std::string profile;
  std::string configPath;
  std::shared_ptr<Clock> clock;
  Logger logger;
  std::shared_ptr<trace::TraceStore> traceStore;  // none: the trace routes answer 503
  std::shared_ptr<CheckoutWorkspaces> workspaces;
};

class LocalRoutes {
 public:
  explicit LocalRoutes(LocalRoutesDeps deps);

  // What the task runner records while it runs a task and forgets when the task
  // ends; the trace stream reads the provider, the checkout route the rest.
  void recordTaskProvider(const std::string& taskID, const std::string& provider);
  void recordTaskChannelContext(const std::string& taskID,
                                const protocol::ChannelContextReadMarker& expected);
  void recordTaskChannelRepoDecision(const std::string& taskID, channelRepoDecisionAuthorization auth);
  // The workspace the task belongs to and the directory its agent works in: the only
  // workspace whose repositories a checkout for the task may use, and the only place
  // it may write to.
  void recordTaskWorkDir(const std::string& taskID, const std::string& workspaceID, const std::string& workDir);
  void forgetRunningTask(const std::string& taskID);

  // GET (and OPTIONS) below /traces/tasks/ and POST /repo/checkout.
  net::ServerResponse traceHandler(const net::ServerRequest& req);
  net::ServerResponse repoCheckoutHandler(const net::ServerRequest& req);
  // Mounts the two routes above on a control server, before it serves.
  void mountLocalRoutes(ControlServer& server);

 private:
  friend class LocalRoutesTestAccess;

  bool traceOriginAllowed(std::string_view origin) const;
  net::ServerResponse streamTrace(const net::ServerRequest& req, const std::string& taskID);
  // Nothing when `workDir` is the recorded work directory of the running task and
  // `workspaceID` its workspace, else the refusal.
  Error checkRunningTaskPlace(const std::string& taskID, const std::string& workspaceID,
                              const std::string& workDir) const;

  const Env env_;
  const std::string profile_;
  const std::string configPath_;
  const std::shared_ptr<Clock> clock_;
  const Logger logger_;
  const std::shared_ptr<trace::TraceStore> traceStore_;
  const std::shared_ptr<CheckoutWorkspaces> workspaces_;

  ConcurrentMap<std::string> taskProviders_;  // task id to provider of a running task
  ConcurrentMap<protocol::ChannelContextReadMarker> taskChannelContexts_;
  ConcurrentMap<channelRepoDecisionAuthorization> taskChannelRepoDecisions_;
  struct taskPlace {
    std::string workspaceID;
    std::string workDir;
  };
  ConcurrentMap<taskPlace> taskPlaces_;  // task id to its workspace and work directory
  // The trace streams held open, by peer and in all.
  const std::shared_ptr<StreamSlots> streamSlots_;
};

// At most this many trace streams per peer (the local user at the other end) and in
// all; a stream ends after kTraceStreamLifetime (the page reconnects from where it was).
inline constexpr std::size_t kTraceStreamsPerPeer = 8;
inline constexpr std::size_t kTraceStreamsInAll = 32;
inline constexpr Duration kTraceStreamLifetime = std::chrono::minutes(30);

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
