/*
 * Reads the server's repository decision out of a channel task's context snapshot, writes
 * decisions back as JSON, and keeps the per-task records of the local routes.
 * channelRepoDecisionFromSnapshot finds the decision in the snapshot, has
 * decodeChannelRepoDecision fill a fresh record, then checks its version and status. The
 * LocalRoutes methods share four maps keyed by task ID: each recordTask method writes one of them,
 * and forgetRunningTask clears the task's entry in all four.
 */
#include "daemon/control/task_maps.h"

#include "base/strings.h"
#include "daemon/control/control_routes.h"
#include "protocol/record_json.h"

namespace tavix::daemon {
namespace {

constexpr std::string_view kDecisionUnavailableQuestion =
    "服务端仓库决策不可用，请重新获取频道上下文后再继续。";

// A null leaves the candidate at its defaults and is no error, so a list of [null] still adds one
// empty candidate to the record; any other value that is not an object is refused.
Error decodeCandidate(const Json& v, channelRepoDecisionCandidate& c) {
  if (!v.is_object()) return v.is_null() ? Error() : NewError("json: cannot unmarshal into a candidate object");
  // Only the first entry spells out the pair type; it fixes the type of the list, and the braced
  // entries after it convert to it.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"project_id", &c.ProjectID},
                            {"project_title", &c.ProjectTitle},
                            {"repo_url", &c.RepoURL},
                            {"ref", &c.Ref},
                            {"source", &c.Source}}) {
    if (Error err = ReadField(v, key, *field)) return err;
  }
  return ReadField(v, "evidence_message_ids", c.EvidenceMessageIDs);
}

}  // namespace

void to_json(OrderedJson& j, const channelRepoDecisionCandidate& c) {
  j = OrderedJson::object();
  protocol::PutOmitEmpty(j, "project_id", c.ProjectID);
  protocol::PutOmitEmpty(j, "project_title", c.ProjectTitle);
  j["repo_url"] = c.RepoURL;
  protocol::PutOmitEmpty(j, "ref", c.Ref);
  j["source"] = c.Source;
  protocol::PutOmitEmpty(j, "evidence_message_ids", c.EvidenceMessageIDs);
}

void to_json(OrderedJson& j, const channelRepoDecisionRecord& r) {
  j = OrderedJson::object();
  j["schema_version"] = r.SchemaVersion;
  j["status"] = r.Status;
  j["workspace_id"] = r.WorkspaceID;
  j["channel_id"] = r.ChannelID;
  j["trigger_message_id"] = r.TriggerMessageID;
  protocol::PutOmitEmpty(j, "thread_root_message_id", r.ThreadRootMessageID);
  protocol::PutOmitEmpty(j, "context_revision", r.ContextRevision);
  protocol::PutOmitEmpty(j, "project_id", r.ProjectID);
  protocol::PutOmitEmpty(j, "project_title", r.ProjectTitle);
  protocol::PutOmitEmpty(j, "repo_url", r.RepoURL);
  protocol::PutOmitEmpty(j, "ref", r.Ref);
  protocol::PutOmitEmpty(j, "source", r.Source);
  protocol::PutOmitEmpty(j, "evidence_message_ids", r.EvidenceMessageIDs);
  j["confidence"] = r.Confidence;
  if (!r.Candidates.empty()) {
    j["candidates"] = OrderedJson::array();
    for (const auto& c : r.Candidates) j["candidates"].push_back(c);
  }
  protocol::PutOmitEmpty(j, "question", r.Question);
}

// Stops at the first field that fails, with earlier ones already written into r, so the caller
// must drop r on an error. Candidates are appended, so r has to be a fresh record.
Error decodeChannelRepoDecision(const Json& v, channelRepoDecisionRecord& r) {
  if (!v.is_object()) return NewError("json: cannot unmarshal a non-object into the repository decision");
  if (Error err = ReadField(v, "schema_version", r.SchemaVersion)) return err;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"status", &r.Status},
                            {"workspace_id", &r.WorkspaceID},
                            {"channel_id", &r.ChannelID},
                            {"trigger_message_id", &r.TriggerMessageID},
                            {"thread_root_message_id", &r.ThreadRootMessageID},
                            {"context_revision", &r.ContextRevision},
                            {"project_id", &r.ProjectID},
                            {"project_title", &r.ProjectTitle},
                            {"repo_url", &r.RepoURL},
                            {"ref", &r.Ref},
                            {"source", &r.Source},
                            {"question", &r.Question}}) {
    if (Error err = ReadField(v, key, *field)) return err;
  }
  if (Error err = ReadField(v, "evidence_message_ids", r.EvidenceMessageIDs)) return err;
  if (Error err = ReadField(v, "confidence", r.Confidence)) return err;
  // An absent or null key means no candidates; to_json likewise leaves the key out for an empty
  // list.
  if (const Json* cands = FindKey(v, "candidates"); cands && !cands->is_null()) {
    if (!cands->is_array()) return NewError("json: cannot unmarshal candidates: not an array");
    for (const Json& c : *cands) {
      channelRepoDecisionCandidate cand;
      if (Error err = decodeCandidate(c, cand)) return err;
      r.Candidates.push_back(std::move(cand));
    }
  }
  return {};
}

std::optional<channelRepoDecisionRecord> channelRepoDecisionFromSnapshot(std::string_view snapshot) {
  const std::string text = TrimSpace(snapshot);
  if (text.empty() || text == "null") return std::nullopt;
  auto envelope = DecodeFirstJSON(text);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  const Json* raw = FindKey(*envelope, "repo_decision");
  if (!raw || raw->is_null()) return std::nullopt;
  channelRepoDecisionRecord r;
  // A set error counts as true: a decision that cannot be decoded gives nullopt, and the partly
  // filled record is dropped.
  if (decodeChannelRepoDecision(*raw, r)) return std::nullopt;
  // For example, schema_version 2 with status "confirmed" comes back as "invalid" with the fixed
  // question, and so does version 1 with an empty status. The other fields keep what was decoded.
  if (r.SchemaVersion != 1 || r.Status.empty()) {
    r.Status = "invalid";
    r.Question = std::string(kDecisionUnavailableQuestion);
  }
  return r;
}

// ---- The per-task records of the local routes ----

LocalRoutes::LocalRoutes(LocalRoutesDeps deps)
    : env_(std::move(deps.env)),
      profile_(std::move(deps.profile)),
      configPath_(std::move(deps.configPath)),
      clock_(std::move(deps.clock)),
      logger_(std::move(deps.logger)),
      traceStore_(std::move(deps.traceStore)),
      workspaces_(std::move(deps.workspaces)),
      streamSlots_(std::make_shared<StreamSlots>(kTraceStreamsPerPeer, kTraceStreamsInAll)) {}


void LocalRoutes::recordTaskProvider(const std::string& taskID, const std::string& provider) {
  taskProviders_.Store(taskID, provider);
}

void LocalRoutes::recordTaskChannelContext(const std::string& taskID, const protocol::ChannelContextReadMarker& expected) {
  taskChannelContexts_.Store(taskID, expected);
}

void LocalRoutes::recordTaskChannelRepoDecision(const std::string& taskID, channelRepoDecisionAuthorization auth) {
  taskChannelRepoDecisions_.Store(taskID, std::move(auth));
}

// Both values go under one key as one entry, so they are recorded and dropped together.
void LocalRoutes::recordTaskWorkDir(const std::string& taskID, const std::string& workspaceID,
                                    const std::string& workDir) {
  taskPlaces_.Store(taskID, taskPlace{workspaceID, workDir});
}

// A new per-task map needs its own Delete here, or its entries outlive the task.
void LocalRoutes::forgetRunningTask(const std::string& taskID) {
  taskProviders_.Delete(taskID);
  taskChannelContexts_.Delete(taskID);
  taskChannelRepoDecisions_.Delete(taskID);
  taskPlaces_.Delete(taskID);
}

}  // namespace tavix::daemon
