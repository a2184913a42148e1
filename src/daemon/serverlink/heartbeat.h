// The heartbeat the daemon sends for each runtime, over HTTP or the WebSocket, and
// the acknowledgement in which the server reports the runtime's state and hands out
// jobs. Decoding follows the same rules as the claimed task (daemon/task.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/daemon_feature_flags.h"

namespace tavix::daemon {

struct DaemonHeartbeatRequestPayload {
  std::string RuntimeID;
  bool SupportsBatchImport = false;               // optional
  bool SupportsNotificationDeliveryResult = false;  // optional
};

// The request the daemon sends on both transports: both capabilities on.
DaemonHeartbeatRequestPayload NewHeartbeatRequest(std::string runtimeID);

// Jobs handed out with an acknowledgement. Each ID is the request id that the
// answering result report carries in its path.
struct DaemonHeartbeatPendingUpdate {
  std::string ID;
  std::string TargetVersion;
};
// A job that carries nothing but its request id.
struct DaemonHeartbeatPendingJob {
  std::string ID;
};
struct DaemonHeartbeatPendingModelList : DaemonHeartbeatPendingJob {};
struct DaemonHeartbeatPendingLocalSkills : DaemonHeartbeatPendingJob {};
struct DaemonHeartbeatPendingLocalSkillImport {
  std::string ID;
  std::string SkillKey;
};
struct DaemonHeartbeatPendingExternalAgentDiscovery : DaemonHeartbeatPendingJob {};
// A document connector request; Kind is "connect", "cancel", "check", "spaces",
// "list" or "read".
struct DaemonHeartbeatPendingDocs {
  std::string ID;
  std::string Kind;
  std::string NodeID;  // optional: the document or folder concerned
};
struct DaemonHeartbeatPendingDingtalkDocs : DaemonHeartbeatPendingDocs {};
struct DaemonHeartbeatPendingFeishuDocs : DaemonHeartbeatPendingDocs {};
struct DaemonHeartbeatPendingDependencyInstall {
  std::string ID;
  std::string Dependency;
};

struct DaemonHeartbeatAckPayload {
  std::string RuntimeID;  // an acknowledgement over the WebSocket without it is ignored
  std::string Status;
  std::vector<std::string> ServerCapabilities;  // "rpc-v1": request/response calls
  // The server no longer knows the runtime: recover it and ignore the rest.
  bool RuntimeGone = false;
  std::optional<DaemonHeartbeatPendingUpdate> PendingUpdate;
  std::optional<DaemonHeartbeatPendingModelList> PendingModelList;
  std::optional<DaemonHeartbeatPendingLocalSkills> PendingLocalSkills;
  std::optional<DaemonHeartbeatPendingLocalSkillImport> PendingLocalSkillImport;
  std::optional<DaemonHeartbeatPendingExternalAgentDiscovery> PendingExternalAgentDiscovery;
  std::optional<DaemonHeartbeatPendingDingtalkDocs> PendingDingtalkDocs;
  std::optional<DaemonHeartbeatPendingFeishuDocs> PendingFeishuDocs;
  std::optional<DaemonHeartbeatPendingDependencyInstall> PendingDependencyInstall;
  // Applied on every acknowledgement; none clears the snapshot applied before.
  std::optional<protocol::DaemonFeatureFlagSnapshot> FeatureFlags;
  std::vector<DaemonHeartbeatPendingLocalSkillImport> PendingLocalSkillImports;
  bool PendingShareConfig = false;
  std::string LatestCLIVersion;
  std::string UpdateManifestURL;
};

// {"runtime_id":...} with each capability only when it is on.
void to_json(OrderedJson& j, const DaemonHeartbeatRequestPayload& v);

Error FromJSON(const Json& j, DaemonHeartbeatRequestPayload& out);
Error FromJSON(const Json& j, DaemonHeartbeatPendingUpdate& out);
Error FromJSON(const Json& j, DaemonHeartbeatPendingJob& out);
Error FromJSON(const Json& j, DaemonHeartbeatPendingLocalSkillImport& out);
Error FromJSON(const Json& j, DaemonHeartbeatPendingDocs& out);
Error FromJSON(const Json& j, DaemonHeartbeatPendingDependencyInstall& out);
Error FromJSON(const Json& j, DaemonHeartbeatAckPayload& out);

}  // namespace tavix::daemon
