// The server jobs of heartbeat acknowledgements: each runs as a short task of its
// own, at most once at a time per request, and reports one result to its route with
// a short retry schedule.
#include "daemon/server_jobs.h"

#include "base/quote.h"
#include "daemon/daemon.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/serverlink/retry.h"
#include "daemon/state/agent_discovery.h"
#include "protocol/record_json.h"

namespace tavix::daemon {

namespace {

// An empty vector gives [] and not null; each item is converted by its own to_json overload.
template <class T>
OrderedJson jsonList(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(OrderedJson(item));
  return list;
}

OrderedJson completedJobResult() {
  OrderedJson j = OrderedJson::object();
  j["status"] = "completed";
  return j;
}

// Takes the statuses 400 to 499 as a refusal: 404 is one, 503 is not, and an error that holds no
// requestError counts as not refused.
bool isRejection(const Error& err) {
  const requestError* re = As<requestError>(err);
  return re != nullptr && re->StatusCode >= 400 && re->StatusCode <= 499;
}

// The agent program of the runtime's provider, healed when its pinned path vanished;
// nothing when no such program is known.
std::optional<std::string> agentPathFor(Daemon& d, const Context& ctx, const std::string& provider) {
  // Holding the snapshot keeps the map, and with it the iterator, valid even if rediscovery
  // publishes a new one meanwhile. The configured agents serve only when the pointer is empty.
  std::shared_ptr<const AgentMap> available = d.agents();
  const AgentMap& map = available ? *available : d.config().Agents;
  auto it = map.find(provider);
  if (it == map.end()) return std::nullopt;
  return d.resolveAgentEntry(ctx, provider, it->second).first.Path;
}

std::string noAgentText(const std::string& provider) {
  return fmt::format("no agent configured for provider {}", Quote(provider));
}

}  // namespace

void to_json(OrderedJson& j, const thinkingLevelWire& v) {
  j = OrderedJson::object();
  j["value"] = v.Value;
  j["label"] = v.Label;
  protocol::PutOmitEmpty(j, "description", v.Description);
}

void to_json(OrderedJson& j, const modelThinkingWire& v) {
  j = OrderedJson::object();
  j["supported_levels"] = jsonList(v.SupportedLevels);
  protocol::PutOmitEmpty(j, "default_level", v.DefaultLevel);
}

void to_json(OrderedJson& j, const modelWire& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["label"] = v.Label;
  protocol::PutOmitEmpty(j, "provider", v.Provider);
  if (v.Default) j["default"] = true;
  if (v.Thinking) j["thinking"] = OrderedJson(*v.Thinking);
}

void to_json(OrderedJson& j, const externalAgentWire& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  // An agent without an avatar sends an explicit null, so the key is present in every record.
  j["avatar_url"] = v.AvatarURL ? OrderedJson(*v.AvatarURL) : OrderedJson(nullptr);
  j["source_system"] = v.SourceSystem;
}

void to_json(OrderedJson& j, const runtimeLocalSkillSummary& v) {
  j = OrderedJson::object();
  j["key"] = v.Key;
  j["name"] = v.Name;
  protocol::PutOmitEmpty(j, "description", v.Description);
  j["source_path"] = v.SourcePath;
  j["provider"] = v.Provider;
  protocol::PutOmitEmpty(j, "root", v.Root);
  protocol::PutOmitEmpty(j, "plugin", v.Plugin);
  j["file_count"] = v.FileCount;
}

void to_json(OrderedJson& j, const runtimeLocalMcpServerSummary& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  protocol::PutOmitEmpty(j, "transport", v.Transport);
  protocol::PutOmitEmpty(j, "source", v.Source);
  j["enabled"] = v.Enabled;
}

void to_json(OrderedJson& j, const runtimeLocalSkillFile& v) {
  j = OrderedJson::object();
  j["path"] = v.Path;
  j["content"] = v.Content;
  protocol::PutOmitEmpty(j, "sha256", v.SHA256);
  // A size of 0 is left out, so a missing size_bytes does not tell an empty file from one whose
  // size was not set; content is written either way.
  if (v.SizeBytes != 0) j["size_bytes"] = v.SizeBytes;
}

void to_json(OrderedJson& j, const runtimeLocalSkillBundle& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  protocol::PutOmitEmpty(j, "description", v.Description);
  j["content"] = v.Content;
  j["source_path"] = v.SourcePath;
  j["provider"] = v.Provider;
  if (!v.Files.empty()) j["files"] = jsonList(v.Files);
}

OrderedJson failedJobResult(std::string_view text) {
  OrderedJson j = OrderedJson::object();
  j["status"] = "failed";
  j["error"] = std::string(text);
  return j;
}

// Call it before the first job can start, since the handlers read serverJobs_ without a lock. A
// service may be left empty: its handler then has a fallback answer.
void Daemon::setServerJobServices(serverJobServices services) { serverJobs_ = std::move(services); }

// Marks the request as running, then hands the job to goAsync. True means this call started it;
// false means the same request is still running and this job was dropped.
bool Daemon::startServerJob(const Context& ctx, const std::string& kind, const std::string& runtimeID,
                            const std::string& requestID, std::function<void(const Context&)> job) {
  // The separator keeps different requests apart: runtime "a1" with request "2" and runtime "a"
  // with request "12" would otherwise share one key and block each other.
  std::string key = kind + '\x1f' + runtimeID + '\x1f' + requestID;
  {
    // The insert is check and mark in one step, so of two callers at once exactly one starts the
    // job. The lock ends before goAsync, because the finishing task takes the same mutex.
    std::lock_guard lk(serverJobsMu_);
    if (!serverJobsInFlight_.insert(key).second) {
      // The server repeats a pending job in every acknowledgement until its result
      // arrives; a second run would race the first for the same result.
      logger_.Debug("heartbeat: server job already running; not starting it again",
                    {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}});
      return false;
    }
  }
  goAsync("server job " + kind + " " + requestID, [this, ctx, key = std::move(key), job = std::move(job)] {
    // The destructor frees the key however the job is left, by return or by an exception unwinding
    // through here; a key left behind would turn this request down from then on. Once it is gone,
    // a request that the server still repeats runs again from the start.
    struct Finished {
      Daemon* d;
      const std::string& key;
      ~Finished() {
        std::lock_guard lk(d->serverJobsMu_);
        d->serverJobsInFlight_.erase(key);
      }
    } finished{this, key};
    job(ctx);
  });
  return true;
}

// Wraps the free function of the same name, which runs the attempts, and works out from their
// count and last error how it ended: success, rejection, cancellation or an exhausted schedule.
void Daemon::reportRuntimeResultWithRetry(const Context& ctx, std::string_view kind, const std::string& runtimeID,
                                          const std::string& requestID,
                                          const std::function<Error(const Context&)>& report) {
  int attempts = 0;
  bool rejected = false;
  // The daemon:: prefix is needed because the member's name hides the free function. The lambda
  // counts the attempts and remembers a rejection, since the returned error alone would not show
  // which ending to log.
  const Error last =
      daemon::reportRuntimeResultWithRetry(ctx, *clock_, logger_, kind, runtimeID, requestID, [&]() -> Error {
        ++attempts;
        Error err = report(ctx);
        if (!err) return err;
        if (isRejection(err)) {
          rejected = true;
          return err;
        }
        logger_.Warn("runtime async report failed — will retry",
                     {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID},
                      {"attempt", attempts}, {"error", err}});
        return err;
      });
  if (!last) {
    if (attempts > 1) {
      logger_.Info("runtime async report succeeded after retry",
                   {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"attempt", attempts}});
    }
    return;
  }
  if (rejected) return;  // logged by the retry itself
  // Fewer attempts than schedule entries means the retries were cut short: with four entries, say,
  // an end after attempt 2 is logged as cancelled, after attempt 4 as exhausted. Rejections must
  // be sorted out first, as they can end early too.
  if (attempts < static_cast<int>(runtimeResultRetrySchedule.size())) {
    logger_.Error("runtime async report cancelled",
                  {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"attempt", attempts},
                   {"error", ctx.Err() ? ctx.Err() : last}});
    return;
  }
  logger_.Error("runtime async report exhausted retries",
                {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"error", last}});
}

// Each check guards the next: the path is dereferenced only once it is known, and listModels is
// called only when set. Every branch leaves a result, so a failure is reported as well.
void Daemon::handleModelList(const Context& ctx, const std::string& requestID, const Runtime& rt) {
  logger_.Info("model list requested", {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}});
  OrderedJson result;
  if (std::optional<std::string> path = agentPathFor(*this, ctx, rt.Provider); !path) {
    result = failedJobResult(noAgentText(rt.Provider));
  } else if (!serverJobs_.listModels) {
    result = failedJobResult("this daemon build cannot list models");
  } else if (auto models = serverJobs_.listModels(ctx, rt.Provider, *path); !models) {
    result = failedJobResult(models.error().Message());
  } else {
    result = completedJobResult();
    result["models"] = jsonList(*models);
    result["supported"] = true;
  }
  // The result is built once and captured by reference, which holds because this call returns only
  // after the last attempt; a retry sends the same answer without listing the models again.
  reportRuntimeResultWithRetry(ctx, "model_list", rt.ID, requestID, [&](const Context& c) {
    return client_->ReportModelListResult(c, rt.ID, requestID, result);
  });
}

void Daemon::handleExternalAgentDiscovery(const Context& ctx, const std::string& requestID, const Runtime& rt) {
  logger_.Info("external-agent discovery requested",
               {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}});
  OrderedJson result;
  if (std::optional<std::string> path = agentPathFor(*this, ctx, rt.Provider); !path) {
    result = failedJobResult(noAgentText(rt.Provider));
  } else {
    // Without the service a default listing is reported as completed, not as failed, and its
    // supported flag goes out beside the list.
    Result<serverJobServices::listing<externalAgentWire>> found =
        serverJobs_.discoverExternalAgents ? serverJobs_.discoverExternalAgents(ctx, rt.Provider, *path)
                                           : serverJobServices::listing<externalAgentWire>{};
    if (!found) {
      result = failedJobResult(found.error().Message());
    } else {
      result = completedJobResult();
      result["agents"] = jsonList(found->items);
      result["supported"] = found->supported;
    }
  }
  reportRuntimeResultWithRetry(ctx, "external_agent_discovery", rt.ID, requestID, [&](const Context& c) {
    return client_->ReportExternalAgentDiscoveryResult(c, rt.ID, requestID, result);
  });
}

void Daemon::handleLocalSkillList(const Context& ctx, const std::string& requestID, const Runtime& rt) {
  logger_.Info("runtime local skills requested",
               {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}});
  OrderedJson result;
  Result<serverJobServices::listing<runtimeLocalSkillSummary>> skills =
      serverJobs_.listLocalSkills ? serverJobs_.listLocalSkills(rt.Provider)
                                  : serverJobServices::listing<runtimeLocalSkillSummary>{};
  if (!skills) {
    result = failedJobResult(skills.error().Message());
  } else {
    Result<serverJobServices::listing<runtimeLocalMcpServerSummary>> mcp =
        serverJobs_.listLocalMcpServers ? serverJobs_.listLocalMcpServers(rt.Provider)
                                        : serverJobServices::listing<runtimeLocalMcpServerSummary>{};
    if (!mcp) {
      // The skills are still worth showing without the MCP servers.
      logger_.Warn("runtime local MCP discovery failed",
                   {{"runtime_id", rt.ID}, {"provider", rt.Provider}, {"error", mcp.error()}});
      // An empty listing replaces the error because mcp is dereferenced below whatever happened
      // here.
      mcp = serverJobServices::listing<runtimeLocalMcpServerSummary>{};
    }
    result = completedJobResult();
    // For skills, null stands for a provider that does not support them and [] for one that does
    // but has none now; mcp_servers is a list in both cases.
    result["skills"] = skills->supported ? jsonList(skills->items) : OrderedJson(nullptr);
    result["supported"] = skills->supported;
    result["mcp_servers"] = jsonList(mcp->items);
    result["mcp_supported"] = mcp->supported;
  }
  reportRuntimeResultWithRetry(ctx, "local_skill_list", rt.ID, requestID, [&](const Context& c) {
    return client_->ReportLocalSkillListResult(c, rt.ID, requestID, result);
  });
}

void Daemon::handleLocalSkillImport(const Context& ctx, const std::string& requestID, const std::string& skillKey,
                                    const Runtime& rt) {
  logger_.Info("runtime local skill import requested",
               {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}, {"skill_key", skillKey}});
  OrderedJson result;
  // Three outcomes share this value: an error with its own text, an empty optional for a provider
  // without local skills, and the bundle itself. A missing service gives the empty optional, hence
  // the same refusal.
  Result<std::optional<runtimeLocalSkillBundle>> bundle =
      serverJobs_.loadLocalSkillBundle ? serverJobs_.loadLocalSkillBundle(rt.Provider, skillKey)
                                       : std::optional<runtimeLocalSkillBundle>{};
  if (!bundle) {
    result = failedJobResult(bundle.error().Message());
  } else if (!*bundle) {
    result = failedJobResult(fmt::format("provider {} does not expose runtime local skills", Quote(rt.Provider)));
  } else {
    result = completedJobResult();
    result["skill"] = OrderedJson(**bundle);
  }
  reportRuntimeResultWithRetry(ctx, "local_skill_import", rt.ID, requestID, [&](const Context& c) {
    return client_->ReportLocalSkillImportResult(c, rt.ID, requestID, result);
  });
}

void Daemon::handleDependencyInstall(const Context& ctx, const std::string& requestID,
                                     const std::string& dependency, const Runtime& rt) {
  logger_.Info("dependency install requested", {{"runtime_id", rt.ID},
                                                 {"request_id", requestID},
                                                 {"provider", rt.Provider},
                                                 {"dependency", dependency}});
  const ZcodeBridge bridge = serverJobs_.zcodeBridge ? *serverJobs_.zcodeBridge : ZcodeBridge{env_, {}, {}};
  const OrderedJson result = runDependencyInstall(ctx, bridge, dependency, logger_);
  if (result["status"] == "completed") {
    // The new program must be found by the next lookups and registered at once.
    DefaultAgentDiscovery().invalidateShellResolveCache();
    // This has to follow the cache reset, or the probe could answer from lookups made before the
    // install. The gained names only go to the log: the registration below runs even when there
    // are none.
    logger_.Info("post-install agent discovery", {{"gained", joinIDs(refreshAgentAvailability())}});
    // The background context lets the registration go on when the job's ctx ends. Running it
    // before the report means the server hears of the success only after the registration was
    // tried.
    convergeRuntimeRegistrations(Context::Background());
  }
  reportRuntimeResultWithRetry(ctx, "dependency_install", rt.ID, requestID, [&](const Context& c) {
    return client_->ReportDependencyInstallResult(c, rt.ID, requestID, result);
  });
}

// Answers with a failure instead of leaving the request without a result. As kind is only a view,
// its text must outlive the whole call, retries included.
void Daemon::handleDocsRequest(const Context& ctx, std::string_view kind, const std::string& requestID,
                               const DaemonHeartbeatPendingDocs& docs, const Runtime& rt) {
  logger_.Info("document connector request received; this daemon build has no document connectors",
               {{"kind", kind}, {"runtime_id", rt.ID}, {"request_id", requestID}, {"docs_kind", docs.Kind}});
  const OrderedJson result = failedJobResult("this daemon build has no document connectors");
  // Decides the route alone, the result being the same for both: every kind other than
  // "dingtalk_docs" is reported on the Feishu route.
  const bool dingtalk = kind == "dingtalk_docs";
  reportRuntimeResultWithRetry(ctx, kind, rt.ID, requestID, [&](const Context& c) {
    return dingtalk ? client_->ReportDingtalkDocsResult(c, rt.ID, requestID, result)
                    : client_->ReportFeishuDocsResult(c, rt.ID, requestID, result);
  });
}

}  // namespace tavix::daemon
