// The jobs that the server hands a runtime with a heartbeat acknowledgement, as the
// daemon answers them: the records their results carry, the services that do the
// work and `ServerJobs`, which starts them and reports their results. Each service is
// a seam: the model catalogue, the external-agent lists and the local skill inventory
// live outside the daemon, and an unset service answers the way an agent program
// without that feature would.
//
// ServerJobs owns the set of jobs running now. It calls the server through the REST
// client and the rest of the daemon only through ServerJobsDeps: the runtime index,
// the agent lookup, the agent rediscovery and registration after an install, the
// server-requested update and the daemon's short tasks.
//
// Threads. startServerJobs runs on a heartbeat loop or on the WebSocket reader; every
// job runs as a short task of the daemon (daemonServices::goAsync), joined by the daemon's stop.
//
// Locks:
//  - serverJobsMu_: serverJobsInFlight_ (the jobs running now, by kind, runtime and
//    request id). Never held across a call out.
//  - services_ and the deps are fixed before the first acknowledgement and only read
//    after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/jobs/ws_zcode_bridge.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/registration.h"
#include "daemon/ports/job_neighbours.h"

namespace tavix::daemon {

// One thinking level a model accepts.
struct thinkingLevelWire {
  std::string Value;
  std::string Label;
  std::string Description;  // omitted when empty
};

struct modelThinkingWire {
  std::vector<thinkingLevelWire> SupportedLevels;
  std::string DefaultLevel;  // omitted when empty
};

// One model of a runtime's catalogue.
struct modelWire {
  std::string ID;
  std::string Label;
  std::string Provider;  // omitted when empty
  bool Default = false;  // omitted when false
  std::optional<modelThinkingWire> Thinking;
};

// One agent that a desktop agent program lists.
struct externalAgentWire {
  std::string ID;
  std::string Name;
  std::optional<std::string> AvatarURL;  // JSON null when none
  std::string SourceSystem;
};

struct runtimeLocalSkillSummary {
  std::string Key;
  std::string Name;
  std::string Description;  // omitted when empty
  std::string SourcePath;
  std::string Provider;
  std::string Root;    // omitted when empty
  std::string Plugin;  // omitted when empty
  std::int64_t FileCount = 0;
};

struct runtimeLocalMcpServerSummary {
  std::string Name;
  std::string Transport;  // omitted when empty
  std::string Source;     // omitted when empty
  bool Enabled = false;
};

struct runtimeLocalSkillFile {
  std::string Path;
  std::string Content;
  std::string SHA256;          // omitted when empty
  std::int64_t SizeBytes = 0;  // omitted when 0
};

struct runtimeLocalSkillBundle {
  std::string Name;
  std::string Description;  // omitted when empty
  std::string Content;
  std::string SourcePath;
  std::string Provider;
  std::vector<runtimeLocalSkillFile> Files;  // omitted when empty
};

void to_json(OrderedJson& j, const thinkingLevelWire& v);
void to_json(OrderedJson& j, const modelThinkingWire& v);
void to_json(OrderedJson& j, const modelWire& v);
void to_json(OrderedJson& j, const externalAgentWire& v);
void to_json(OrderedJson& j, const runtimeLocalSkillSummary& v);
void to_json(OrderedJson& j, const runtimeLocalMcpServerSummary& v);
void to_json(OrderedJson& j, const runtimeLocalSkillFile& v);
void to_json(OrderedJson& j, const runtimeLocalSkillBundle& v);

// A job's failed result: {"status":"failed","error":text}, the text unshortened.
OrderedJson failedJobResult(std::string_view text);

struct serverJobServices {
  template <class T>
  struct listing {
    std::vector<T> items;
    bool supported = false;
  };

  // The models of the agent program at `path`; unset, the model-list job fails
  // saying that this build cannot list models.
  std::function<Result<std::vector<modelWire>>(const Context& ctx, const std::string& provider,
                                               const std::string& path)>
      listModels;
  // The agents a desktop agent program lists; unset, no provider offers any.
  std::function<Result<listing<externalAgentWire>>(const Context& ctx, const std::string& provider,
                                                   const std::string& path)>
      discoverExternalAgents;
  // The provider's local skills and configured MCP servers; unset, none is supported.
  std::function<Result<listing<runtimeLocalSkillSummary>>(const std::string& provider)> listLocalSkills;
  std::function<Result<listing<runtimeLocalMcpServerSummary>>(const std::string& provider)> listLocalMcpServers;
  // One local skill by key: nothing when the provider exposes no local skills, an
  // error when the key names none. Unset, no provider exposes any.
  std::function<Result<std::optional<runtimeLocalSkillBundle>>(const std::string& provider, const std::string& key)>
      loadLocalSkillBundle;
  // The dependency installer; unset, the bridge over the daemon's environment.
  std::optional<ZcodeBridge> zcodeBridge;
  // The document connectors: answers one DingTalk ("dingtalk_docs") or Feishu
  // ("feishu_docs") request itself. Unset, such requests are dropped unanswered.
  std::function<void(const Context& ctx, std::string_view kind, const DaemonHeartbeatPendingDocs& docs,
                     const Runtime& rt)>
      documents;
  // Runtime sharing's full refresh, started in the background when an acknowledgement
  // asks for it; unset, such a request is only logged.
  std::function<void()> refreshShareConfig;
};

struct ServerJobsDeps {
  Env env;  // what the default dependency installer runs in
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Client> client;
  Logger logger;
  // The daemon's short tasks (daemon_services.h); outlives the jobs.
  daemonServices* services = nullptr;
  // The runtime index (a runtime's record; the registration of new built-in runtimes
  // after an install) and the agent programs (a provider's program; the rediscovery
  // after an install), job_neighbours.h; both outlive the jobs.
  jobRuntimes* runtimes = nullptr;
  jobAgents* agents = nullptr;
  // The server-requested update.
  std::function<void(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatPendingUpdate& update)>
      handleUpdate;
};

class ServerJobs {
 public:
  explicit ServerJobs(ServerJobsDeps deps);
  ServerJobs(const ServerJobs&) = delete;
  ServerJobs& operator=(const ServerJobs&) = delete;

  // The services behind the jobs; set before the first acknowledgement.
  void setServerJobServices(serverJobServices services);
  // Edits the services in place, so that each provider of services sets only its own
  // members; before the first acknowledgement.
  void updateServerJobServices(const std::function<void(serverJobServices&)>& edit);
  // Starts the jobs of one acknowledgement.
  void startServerJobs(const Context& ctx, const std::string& runtimeID, const DaemonHeartbeatAckPayload& ack);
  // Starts `job` as a short task unless the same job (kind, runtime, request id) is
  // still running; false when it was not started.
  bool startServerJob(const Context& ctx, const std::string& kind, const std::string& runtimeID,
                      const std::string& requestID, std::function<void(const Context&)> job);

  // One server job each; they report their own result and return nothing.
  void handleModelList(const Context& ctx, const std::string& requestID, const Runtime& rt);
  void handleExternalAgentDiscovery(const Context& ctx, const std::string& requestID, const Runtime& rt);
  void handleLocalSkillList(const Context& ctx, const std::string& requestID, const Runtime& rt);
  void handleLocalSkillImport(const Context& ctx, const std::string& requestID, const std::string& skillKey,
                              const Runtime& rt);
  void handleDependencyInstall(const Context& ctx, const std::string& requestID, const std::string& dependency,
                               const Runtime& rt);
  // A document request, handed to the document connectors.
  void handleDocsRequest(const Context& ctx, std::string_view kind, const std::string& requestID,
                         const DaemonHeartbeatPendingDocs& docs, const Runtime& rt);
  // Up to four attempts of `report` on the daemon's clock (waits of 0, 0.5, 2 and
  // 4 s); a 4xx answer ends it at once. Every outcome is logged.
  void reportRuntimeResultWithRetry(const Context& ctx, std::string_view kind, const std::string& runtimeID,
                                    const std::string& requestID, const std::function<Error(const Context&)>& report);

 private:
  const ServerJobsDeps deps_;
  const Logger& logger_;
  serverJobServices services_;  // fixed before the first acknowledgement
  std::mutex serverJobsMu_;
  std::set<std::string> serverJobsInFlight_;
};

}  // namespace tavix::daemon
