/*
 * Builds the heartbeat a runtime sends and decodes the acknowledgement that comes back, which
 * carries the work the server has waiting for it. NewHeartbeatRequest fills the request and
 * to_json puts it on the wire; the FromJSON overloads read it and the records nested in the
 * acknowledgement. Each overload checks that the value is a record before reading fields, and
 * where several reads share one FirstError list they all run, so a struct returned with an error
 * may be partly filled.
 */
#include "daemon/serverlink/heartbeat.h"

#include "daemon/serverlink/wire_json.h"

namespace tavix::daemon {

using wire::CheckRecordJSON;
using wire::FirstError;
using wire::ReadOptionalRecord;
using wire::ReadRecordList;

// Both support flags are switched on here, so a request built any other way must set them itself
// to announce them.
DaemonHeartbeatRequestPayload NewHeartbeatRequest(std::string runtimeID) {
  DaemonHeartbeatRequestPayload p;
  p.RuntimeID = std::move(runtimeID);
  p.SupportsBatchImport = true;
  p.SupportsNotificationDeliveryResult = true;
  return p;
}

// A flag that is off is left out and not written as false. Runtime "r1" with both flags off gives
// just {"runtime_id":"r1"}.
void to_json(OrderedJson& j, const DaemonHeartbeatRequestPayload& v) {
  j = OrderedJson::object();
  j["runtime_id"] = v.RuntimeID;
  if (v.SupportsBatchImport) j["supports_batch_import"] = true;
  if (v.SupportsNotificationDeliveryResult) j["supports_notification_delivery_result"] = true;
}

// Reads the same three keys that to_json writes, so a renamed key must change in both places.
Error FromJSON(const Json& j, DaemonHeartbeatRequestPayload& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatRequestPayload")) return err;
  return FirstError({ReadField(j, "runtime_id", out.RuntimeID),
                     ReadField(j, "supports_batch_import", out.SupportsBatchImport),
                     ReadField(j, "supports_notification_delivery_result",
                               out.SupportsNotificationDeliveryResult)});
}

Error FromJSON(const Json& j, DaemonHeartbeatPendingUpdate& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatPendingUpdate")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "target_version", out.TargetVersion)});
}

// Such a job is nothing but an id; the key it arrives under in the acknowledgement tells what kind
// of work it is.
Error FromJSON(const Json& j, DaemonHeartbeatPendingJob& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatPendingJob")) return err;
  return ReadField(j, "id", out.ID);
}

Error FromJSON(const Json& j, DaemonHeartbeatPendingLocalSkillImport& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatPendingLocalSkillImport")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "skill_key", out.SkillKey)});
}

Error FromJSON(const Json& j, DaemonHeartbeatPendingDocs& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatPendingDocs")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "kind", out.Kind),
                     ReadField(j, "node_id", out.NodeID)});
}

Error FromJSON(const Json& j, DaemonHeartbeatPendingDependencyInstall& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatPendingDependencyInstall")) return err;
  return FirstError({ReadField(j, "id", out.ID), ReadField(j, "dependency", out.Dependency)});
}

// The pending entries are independent of each other, so one acknowledgement can carry several
// kinds of work. Local skill imports can come as a single record and as a list, and each form goes
// to its own member without being merged, so a consumer has to look at both.
Error FromJSON(const Json& j, DaemonHeartbeatAckPayload& out) {
  if (Error err = CheckRecordJSON(j, "DaemonHeartbeatAckPayload")) return err;
  return FirstError({
      ReadField(j, "runtime_id", out.RuntimeID),
      ReadField(j, "status", out.Status),
      ReadField(j, "server_capabilities", out.ServerCapabilities),
      ReadField(j, "runtime_gone", out.RuntimeGone),
      ReadOptionalRecord(j, "pending_update", out.PendingUpdate),
      ReadOptionalRecord(j, "pending_model_list", out.PendingModelList),
      ReadOptionalRecord(j, "pending_local_skills", out.PendingLocalSkills),
      ReadOptionalRecord(j, "pending_local_skill_import", out.PendingLocalSkillImport),
      ReadOptionalRecord(j, "pending_external_agent_discovery", out.PendingExternalAgentDiscovery),
      ReadOptionalRecord(j, "pending_dingtalk_docs", out.PendingDingtalkDocs),
      ReadOptionalRecord(j, "pending_feishu_docs", out.PendingFeishuDocs),
      ReadOptionalRecord(j, "pending_dependency_install", out.PendingDependencyInstall),
      ReadOptionalRecord(j, "feature_flags", out.FeatureFlags),
      ReadRecordList(j, "pending_local_skill_imports", out.PendingLocalSkillImports),
      ReadField(j, "pending_share_config", out.PendingShareConfig),
      ReadField(j, "latest_cli_version", out.LatestCLIVersion),
      ReadField(j, "update_manifest_url", out.UpdateManifestURL),
  });
}

}  // namespace tavix::daemon
