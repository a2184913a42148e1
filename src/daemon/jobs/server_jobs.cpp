// The server jobs of heartbeat acknowledgements: each runs as a short task of its
// own, at most once at a time per request, and reports one result to its route with
// a short retry schedule.
#include "daemon/jobs/server_jobs.h"

#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/serverlink/request_error.h"
#include "daemon/serverlink/retry.h"
#include "daemon/state/agent_discovery.h"
#include "protocol/record_json.h"

namespace tavix::daemon {

namespace {

// Starts from an explicit array, so an empty vector is sent as [] and not as null. Each element
// goes through the to_json overload for its type.
template <class T>
OrderedJson jsonList(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(OrderedJson(item));
  return list;
}

// Holds the status alone; each handler adds its own keys afterwards.
OrderedJson completedJobResult() {
  OrderedJson j = OrderedJson::object();
  j["status"] = "completed";
  return j;
}

// True only for an error that carries a request status from 400 to 499, both ends included: 404 is
// a rejection, 503 is not. An error of another type has no status to judge, so it counts as
// retryable too.
bool isRejection(const Error& err) {
  const requestError* re = As<requestError>(err);
  return re != nullptr && re->StatusCode >= 400 && re->StatusCode <= 499;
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
  // Written only when true, so a reader must take a missing key as false.
  if (v.Default) j["default"] = true;
  if (v.Thinking) j["thinking"] = OrderedJson(*v.Thinking);
}

void to_json(OrderedJson& j, const externalAgentWire& v) {
  j = OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  // The key is present even without an avatar, as null, unlike the optional fields that are left
  // out when empty.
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
  // Written even when it is 0, unlike size_bytes of a single file.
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
  // A file of size 0 carries no size_bytes key, so absence can mean either an empty file or a size
  // that was not set.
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

// Copies the text into the JSON, because callers pass views of messages that may be temporaries
// while the result must last through all report attempts.
OrderedJson failedJobResult(std::string_view text) {
  OrderedJson j = OrderedJson::object();
  j["status"] = "failed";
  j["error"] = std::string(text);
  return j;
}

// logger_ is a reference into deps_, so deps_ must stay declared before it. It is also a reason to
// keep the class non-copyable: a copied reference would still point at the logger of the first
// object.
ServerJobs::ServerJobs(ServerJobsDeps deps) : deps_(std::move(deps)), logger_(deps_.logger) {}

void ServerJobs::setServerJobServices(serverJobServices services) { services_ = std::move(services); }
// The edit runs at once on the caller's thread and takes no lock; serverJobsMu_ does not cover
// services_, which is why this must finish before jobs can read them.
void ServerJobs::updateServerJobServices(const std::function<void(serverJobServices&)>& edit) { edit(services_); }


// The pending fields are checked independently, so one acknowledgement can start several jobs at
// once. The task lambdas copy the ids and payloads they need, because `ack` is only borrowed and a
// task may run after this call has returned.
void ServerJobs::startServerJobs(const Context& ctx, const std::string& runtimeID,
                                 const DaemonHeartbeatAckPayload& ack) {
  // Goes straight to goAsync instead of through startServerJob, so the duplicate check by request
  // id does not apply to it.
  if (ack.PendingShareConfig) {
    if (services_.refreshShareConfig) {
      deps_.services->goAsync("share config refresh", services_.refreshShareConfig);
    } else {
      logger_.Debug("heartbeat: share configuration refresh requested; no share runtime",
                    {{"runtime_id", runtimeID}});
    }
  }
  // Needs only the runtime's id, so it skips the index lookup that the other jobs go through and
  // starts even when the runtime has no record there. The handler and the update are both copied
  // into the task.
  if (const auto& update = ack.PendingUpdate) {
    startServerJob(ctx, "update", runtimeID, update->ID,
                   [handle = deps_.handleUpdate, runtimeID, update = *update](const Context& c) {
                     handle(c, runtimeID, update);
                   });
  }
  // Every other job needs the runtime's record, looked up for each job: a runtime that
  // left the index meanwhile gets none of them.
  auto start = [&](const char* kind, const std::string& requestID,
                   std::function<void(const Context&, const Runtime&)> job) {
    // The record is copied into the job, which then works on this snapshot and does not notice
    // later changes to the index. `start` captures by reference, so it may be called only within
    // this function and must not be stored.
    std::optional<Runtime> rt = deps_.runtimes->findRuntime(runtimeID);
    if (!rt) return;
    startServerJob(ctx, kind, runtimeID, requestID,
                   [rt = *rt, job = std::move(job)](const Context& c) { job(c, rt); });
  };
  if (const auto& j = ack.PendingModelList) {
    start("model_list", j->ID, [this, id = j->ID](const Context& c, const Runtime& rt) { handleModelList(c, id, rt); });
  }
  if (const auto& j = ack.PendingExternalAgentDiscovery) {
    start("external_agent_discovery", j->ID,
          [this, id = j->ID](const Context& c, const Runtime& rt) { handleExternalAgentDiscovery(c, id, rt); });
  }
  if (const auto& j = ack.PendingDependencyInstall) {
    start("dependency_install", j->ID, [this, id = j->ID, dep = j->Dependency](const Context& c, const Runtime& rt) {
      handleDependencyInstall(c, id, dep, rt);
    });
  }
  if (const auto& j = ack.PendingLocalSkills) {
    start("local_skill_list", j->ID,
          [this, id = j->ID](const Context& c, const Runtime& rt) { handleLocalSkillList(c, id, rt); });
  }
  // The DingTalk and Feishu requests are both converted to DaemonHeartbeatPendingDocs, so one
  // handler serves them. From here on only the kind string tells them apart, and it must match
  // what the document connectors expect.
  if (const auto& j = ack.PendingDingtalkDocs) {
    start("dingtalk_docs", j->ID,
          [this, docs = DaemonHeartbeatPendingDocs(*j)](const Context& c, const Runtime& rt) {
            handleDocsRequest(c, "dingtalk_docs", docs.ID, docs, rt);
          });
  }
  if (const auto& j = ack.PendingFeishuDocs) {
    start("feishu_docs", j->ID,
          [this, docs = DaemonHeartbeatPendingDocs(*j)](const Context& c, const Runtime& rt) {
            handleDocsRequest(c, "feishu_docs", docs.ID, docs, rt);
          });
  }
  // The single import field counts only when the list is empty, so an acknowledgement that fills
  // both does not add an extra import. With the list [a, b] and the single field a, the jobs are a
  // and b; with an empty list and the single field a, the job is a.
  std::vector<DaemonHeartbeatPendingLocalSkillImport> imports = ack.PendingLocalSkillImports;
  if (imports.empty() && ack.PendingLocalSkillImport) imports.push_back(*ack.PendingLocalSkillImport);
  // Each import has its own request id and so its own in-flight key, which lets several run side
  // by side. An id repeated within the list is refused while its first job is still running.
  for (const DaemonHeartbeatPendingLocalSkillImport& j : imports) {
    start("local_skill_import", j.ID, [this, id = j.ID, key = j.SkillKey](const Context& c, const Runtime& rt) {
      handleLocalSkillImport(c, id, key, rt);
    });
  }
}

bool ServerJobs::startServerJob(const Context& ctx, const std::string& kind, const std::string& runtimeID,
                            const std::string& requestID, std::function<void(const Context&)> job) {
  // The separator keeps the three parts from running together: without it, the runtime "r1" with
  // request "2" and the runtime "r" with request "12" would give the same key.
  std::string key = kind + '\x1f' + runtimeID + '\x1f' + requestID;
  {
    // Check and claim are one insert under the lock, so a heartbeat loop and the WebSocket reader
    // handling the same request cannot both start it. The block ends the lock before goAsync,
    // which leaves the mutex free for a task that finishes at once.
    std::lock_guard lk(serverJobsMu_);
    if (!serverJobsInFlight_.insert(key).second) {
      // The server repeats a pending job in every acknowledgement until its result
      // arrives; a second run would race the first for the same result.
      logger_.Debug("heartbeat: server job already running; not starting it again",
                    {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}});
      return false;
    }
  }
  // The key is already in the set when the task is handed over, so the erase at its end cannot
  // come before the insert.
  deps_.services->goAsync("server job " + kind + " " + requestID, [this, ctx, key = std::move(key), job = std::move(job)] {
    // Declared before the job runs, so the key is released after the job has returned, also when
    // it leaves by an exception. Without that, the request would be refused until the daemon
    // restarts. The span includes the job's report retries: an acknowledgement that repeats the
    // request during a wait does not start it again, but one that comes after the release does.
    ScopeExit finished([this, &key] {
      std::lock_guard lk(serverJobsMu_);
      serverJobsInFlight_.erase(key);
    });
    job(ctx);
  });
  // True means only that the task was handed over, not that the job has finished or succeeded.
  return true;
}

// Wraps the free function of the same name, which hands back just the last error. The counter and
// the flag set inside the callback are what let the code below tell success, rejection,
// cancellation and exhaustion apart. The daemon:: qualifier is needed because the member name
// hides the free function here.
void ServerJobs::reportRuntimeResultWithRetry(const Context& ctx, std::string_view kind, const std::string& runtimeID,
                                          const std::string& requestID,
                                          const std::function<Error(const Context&)>& report) {
  int attempts = 0;
  bool rejected = false;
  const Error last =
      daemon::reportRuntimeResultWithRetry(ctx, *deps_.clock, logger_, kind, runtimeID, requestID, [&]() -> Error {
        ++attempts;
        Error err = report(ctx);
        if (!err) return err;
        // Recorded before returning so that the outcome is not taken for a cancellation below,
        // since a rejection also ends with fewer attempts than the schedule has. It also skips the
        // warning, which announces a retry that will not come.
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
    // Logged only when earlier attempts left warnings behind, to close them off; a success at the
    // first attempt adds no line here.
    if (attempts > 1) {
      logger_.Info("runtime async report succeeded after retry",
                   {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"attempt", attempts}});
    }
    return;
  }
  if (rejected) return;  // logged by the retry itself
  // Stopping early without a rejection means the context ended. With a schedule of four, two
  // failures and a cancel during the next wait give attempts = 2, logged as cancelled with the
  // context's error preferred over the last report error. A fourth failed attempt makes attempts =
  // 4 and falls through to the exhausted case.
  if (attempts < static_cast<int>(runtimeResultRetrySchedule.size())) {
    logger_.Error("runtime async report cancelled",
                  {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"attempt", attempts},
                   {"error", ctx.Err() ? ctx.Err() : last}});
    return;
  }
  logger_.Error("runtime async report exhausted retries",
                {{"kind", kind}, {"runtime_id", runtimeID}, {"request_id", requestID}, {"error", last}});
}

// Every branch fills `result` and then reaches the single report at the end, so the server gets an
// answer for failures as well. A new branch must not return early, or the server would keep
// repeating the request.
void ServerJobs::handleModelList(const Context& ctx, const std::string& requestID, const Runtime& rt) {
  logger_.Info("model list requested", {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}});
  OrderedJson result;
  // `path` is declared in the if statement and stays in scope for the else branches, which run
  // only once it is known to hold a value.
  if (std::optional<std::string> path = deps_.agents->agentPath(ctx, rt.Provider); !path) {
    result = failedJobResult(noAgentText(rt.Provider));
  } else if (!services_.listModels) {
    // Must come before the branch that calls the service, since calling an empty std::function
    // throws.
    result = failedJobResult("this daemon build cannot list models");
  } else if (auto models = services_.listModels(ctx, rt.Provider, *path); !models) {
    result = failedJobResult(models.error().Message());
  } else {
    result = completedJobResult();
    result["models"] = jsonList(*models);
    // A constant here, because listModels returns a plain vector without a supported flag; a
    // provider that cannot list models shows up as a failed result.
    result["supported"] = true;
  }
  // The result is built once and only the sending is repeated, so a retry does not query the agent
  // program again. Capturing by reference works because the retries finish before this function
  // returns.
  reportRuntimeResultWithRetry(ctx, "model_list", rt.ID, requestID, [&](const Context& c) {
    return deps_.client->ReportModelListResult(c, rt.ID, requestID, result);
  });
}

void ServerJobs::handleExternalAgentDiscovery(const Context& ctx, const std::string& requestID, const Runtime& rt) {
  logger_.Info("external-agent discovery requested",
               {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}});
  OrderedJson result;
  if (std::optional<std::string> path = deps_.agents->agentPath(ctx, rt.Provider); !path) {
    result = failedJobResult(noAgentText(rt.Provider));
  } else {
    // An unset service gives a default listing, which is reported as completed with agents [] and
    // supported false. That differs from a missing agent program, which is a failure.
    Result<serverJobServices::listing<externalAgentWire>> found =
        services_.discoverExternalAgents ? services_.discoverExternalAgents(ctx, rt.Provider, *path)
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
    return deps_.client->ReportExternalAgentDiscoveryResult(c, rt.ID, requestID, result);
  });
}

void ServerJobs::handleLocalSkillList(const Context& ctx, const std::string& requestID, const Runtime& rt) {
  logger_.Info("runtime local skills requested",
               {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}});
  OrderedJson result;
  // Works from the provider name alone, without looking up the agent program, so skills can be
  // listed even when that program is not found.
  Result<serverJobServices::listing<runtimeLocalSkillSummary>> skills =
      services_.listLocalSkills ? services_.listLocalSkills(rt.Provider)
                                  : serverJobServices::listing<runtimeLocalSkillSummary>{};
  if (!skills) {
    result = failedJobResult(skills.error().Message());
  } else {
    Result<serverJobServices::listing<runtimeLocalMcpServerSummary>> mcp =
        services_.listLocalMcpServers ? services_.listLocalMcpServers(rt.Provider)
                                        : serverJobServices::listing<runtimeLocalMcpServerSummary>{};
    if (!mcp) {
      // The skills are still worth showing without the MCP servers.
      logger_.Warn("runtime local MCP discovery failed",
                   {{"runtime_id", rt.ID}, {"provider", rt.Provider}, {"error", mcp.error()}});
      // Replaces the error with an empty listing, because the lines below read through `mcp` and
      // need a value there. The server then sees mcp_servers [] and mcp_supported false.
      mcp = serverJobServices::listing<runtimeLocalMcpServerSummary>{};
    }
    result = completedJobResult();
    // Null stands for a provider without local skills, [] for one that supports them but has none.
    // mcp_servers makes no such difference and stays an array.
    result["skills"] = skills->supported ? jsonList(skills->items) : OrderedJson(nullptr);
    result["supported"] = skills->supported;
    result["mcp_servers"] = jsonList(mcp->items);
    result["mcp_supported"] = mcp->supported;
  }
  reportRuntimeResultWithRetry(ctx, "local_skill_list", rt.ID, requestID, [&](const Context& c) {
    return deps_.client->ReportLocalSkillListResult(c, rt.ID, requestID, result);
  });
}

void ServerJobs::handleLocalSkillImport(const Context& ctx, const std::string& requestID, const std::string& skillKey,
                                    const Runtime& rt) {
  logger_.Info("runtime local skill import requested",
               {{"runtime_id", rt.ID}, {"request_id", requestID}, {"provider", rt.Provider}, {"skill_key", skillKey}});
  OrderedJson result;
  Result<std::optional<runtimeLocalSkillBundle>> bundle =
      services_.loadLocalSkillBundle ? services_.loadLocalSkillBundle(rt.Provider, skillKey)
                                       : std::optional<runtimeLocalSkillBundle>{};
  // Two layers are checked in turn: the outer Result fails when loading went wrong, the inner
  // optional is empty when the provider has no local skills. An unset service takes the second
  // path. Only past both checks may the bundle be read with **.
  if (!bundle) {
    result = failedJobResult(bundle.error().Message());
  } else if (!*bundle) {
    result = failedJobResult(fmt::format("provider {} does not expose runtime local skills", Quote(rt.Provider)));
  } else {
    result = completedJobResult();
    result["skill"] = OrderedJson(**bundle);
  }
  reportRuntimeResultWithRetry(ctx, "local_skill_import", rt.ID, requestID, [&](const Context& c) {
    return deps_.client->ReportLocalSkillImportResult(c, rt.ID, requestID, result);
  });
}

void ServerJobs::handleDependencyInstall(const Context& ctx, const std::string& requestID,
                                     const std::string& dependency, const Runtime& rt) {
  logger_.Info("dependency install requested", {{"runtime_id", rt.ID},
                                                 {"request_id", requestID},
                                                 {"provider", rt.Provider},
                                                 {"dependency", dependency}});
  // Without a configured bridge, one is built from the daemon's environment with its other members
  // empty, so it uses the real login shell and process runner.
  const ZcodeBridge bridge = services_.zcodeBridge ? *services_.zcodeBridge : ZcodeBridge{deps_.env, {}, {}};
  const OrderedJson result = runDependencyInstall(ctx, bridge, dependency, logger_);
  // The result is const, and indexing a const JSON object needs the key to exist;
  // runDependencyInstall puts a status in each object it returns, and must keep doing so.
  if (result["status"] == "completed") {
    // The new program must be found by the next lookups and registered at once.
    DefaultAgentDiscovery().invalidateShellResolveCache();
    // The refresh is called inside the log arguments and does real work, so this line cannot be
    // removed as mere logging. It has to follow the cache reset, or it could meet a lookup
    // remembered from before the install.
    logger_.Info("post-install agent discovery", {{"gained", JoinStrings(deps_.agents->refreshAgentAvailability(), ",")}});
    // Uses a background context, so a cancelled job context does not cut the registration short.
    // It runs before the report, so the call has returned by the time the server reads
    // "completed".
    deps_.runtimes->convergeRuntimeRegistrations(Context::Background());
  }
  reportRuntimeResultWithRetry(ctx, "dependency_install", rt.ID, requestID, [&](const Context& c) {
    return deps_.client->ReportDependencyInstallResult(c, rt.ID, requestID, result);
  });
}

// The exception among the handlers: it builds no result and does not use the report retry, since
// the connector answers by itself. requestID serves only the log line here.
void ServerJobs::handleDocsRequest(const Context& ctx, std::string_view kind, const std::string& requestID,
                                   const DaemonHeartbeatPendingDocs& docs, const Runtime& rt) {
  if (!services_.documents) {
    logger_.Warn("document connector request dropped: no connectors",
                 {{"kind", kind}, {"runtime_id", rt.ID}, {"request_id", requestID}});
    return;
  }
  services_.documents(ctx, kind, docs, rt);
}

}  // namespace tavix::daemon
