/*
 * Opens the Codex thread a run works in, by resuming a prior one or starting a fresh one, and
 * builds the approval, sandbox and config values sent along. startOrResumeThread sends the request
 * through the client and reads the thread id and effective settings from the reply; a failed
 * resume ends the call or falls through to a start, depending on the goal option and the kind of
 * error. The sandbox helpers serve execution turns: they turn a run mode or a config/read reply
 * into a policy object, with no value meaning that the thread's own sandbox stays.
 */
#include "agent/codex/codex.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// An empty option goes out as JSON null, so the request does not present an empty string as a
// chosen value.
Json nilIfEmpty(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// An empty allowlist gives null instead of a policy with an empty include_only, so the request
// then carries no shell policy at all.
Json threadShellEnvConfig(const std::vector<std::string>& includeOnly) {
  if (includeOnly.empty()) return nullptr;
  return Json{{"shell_environment_policy",
               {{"inherit", "all"}, {"ignore_default_excludes", true}, {"include_only", includeOnly}}}};
}

struct effectiveConfig {
  std::string id, model, provider, effort, tier;
};

// Members that are missing or not strings read as empty, and so does the whole struct when the
// reply has no thread object. Callers therefore test the id to learn whether a thread came back.
effectiveConfig readThread(const Json& result) {
  effectiveConfig c;
  if (!result.is_object()) return c;
  auto t = result.find("thread");
  if (t == result.end() || !t->is_object()) return c;
  auto s = [&](const char* k) {
    auto it = t->find(k);
    return it != t->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.id = s("id");
  c.model = s("model");
  c.provider = s("modelProvider");
  c.effort = s("reasoningEffort");
  c.tier = s("serviceTier");
  return c;
}

void logThreadEffectiveConfig(const tavix::Logger& log, const std::string& op, const effectiveConfig& c) {
  tavix::Logger l = log.With("thread_id", c.id);
  for (const auto& [k, v] : {std::pair<const char*, const std::string*>{"model", &c.model},
                             {"model_provider", &c.provider},
                             {"reasoning_effort", &c.effort},
                             {"service_tier", &c.tier}}) {
    // Settings the reply did not name are left out of the log line rather than logged as empty.
    if (!v->empty()) l = l.With(k, *v);
  }
  l.Info("codex thread " + op);
}

}  // namespace

Json codexApprovalPolicy(bool hasApprover) { return hasApprover ? Json("on-request") : Json(nullptr); }
Json codexApprovalsReviewer(bool hasApprover) { return hasApprover ? Json("user") : Json(nullptr); }

Json codexSandboxPolicyForRunMode(bool planMode) {
  if (planMode) return Json{{"type", "readOnly"}, {"networkAccess", false}};
  return Json{{"type", "dangerFullAccess"}};
}

// Translates the snake_case config keys into the camelCase policy of a turn. An absent, non-string
// or unknown sandbox_mode gives no value, never a guessed policy.
std::optional<Json> codexSandboxPolicyFromConfig(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  const Json* mode = FindKey(config, "sandbox_mode");
  if (!mode || !mode->is_string()) return std::nullopt;
  const std::string m = mode->get<std::string>();
  if (m == "read-only") return Json{{"type", "readOnly"}, {"networkAccess", false}};
  if (m == "danger-full-access") return Json{{"type", "dangerFullAccess"}};
  if (m != "workspace-write") return std::nullopt;
  // These defaults stand unless the config overrides them with a value of the right type. With
  // network_access true and writable_roots ["/a", 3], the policy gets networkAccess true and
  // writableRoots ["/a"]; a network_access of "yes" is a string, so the network stays off.
  Json policy = {{"type", "workspaceWrite"},
                 {"writableRoots", Json::array()},
                 {"networkAccess", false},
                 {"excludeTmpdirEnvVar", false},
                 {"excludeSlashTmp", false}};
  const Json* ws = FindKey(config, "sandbox_workspace_write");
  if (!ws || !ws->is_object()) return policy;
  if (const Json* roots = FindKey(*ws, "writable_roots"); roots && roots->is_array()) {
    for (const Json& r : *roots) {
      if (r.is_string()) policy["writableRoots"].push_back(r);
    }
  }
  for (auto [from, to] : {std::pair{"network_access", "networkAccess"},
                          {"exclude_tmpdir_env_var", "excludeTmpdirEnvVar"},
                          {"exclude_slash_tmp", "excludeSlashTmp"}}) {
    if (const Json* b = FindKey(*ws, from); b && b->is_boolean()) policy[to] = *b;
  }
  return policy;
}

// A failed read or a config without a usable mode is a warning and not an error: the caller gets
// no value and the turn goes on under the thread's sandbox.
std::optional<Json> readCodexExecutionSandbox(codexClient& client, const Context& ctx, const std::string& cwd,
                                              const tavix::Logger& log) {
  auto r = client.request(ctx, "config/read", Json{{"includeLayers", false}, {"cwd", nilIfEmpty(cwd)}});
  if (!r) {
    log.Warn("codex config/read failed; the execution turn keeps the thread's sandbox", {{"error", r.error()}});
    return std::nullopt;
  }
  const Json* config = r->is_object() ? FindKey(*r, "config") : nullptr;
  std::optional<Json> policy = config ? codexSandboxPolicyFromConfig(*config) : std::nullopt;
  if (!policy) log.Warn("codex config names no sandbox mode; the execution turn keeps the thread's sandbox");
  return policy;
}

// The place of the effort depends on the request: params with an "input" member take it as a
// top-level "effort", while the thread requests, which have none, take it inside "config" as
// model_reasoning_effort.
void applyCodexReasoningEffort(Json& params, const std::string& level) {
  if (level.empty()) return;
  if (params.contains("input")) {
    params["effort"] = level;
    return;
  }
  Json& cfg = params["config"];
  // The config is null when there is no shell allowlist and must become an object before a key can
  // be set. An object already there is kept, so the shell policy survives; for that, "config" has
  // to be in params before this call.
  if (!cfg.is_object()) cfg = Json::object();
  cfg["model_reasoning_effort"] = level;
}

void applyCodexServiceTier(Json& params, const std::string& tier) {
  if (!tier.empty()) params["serviceTier"] = tier;
}

namespace {

// Best effort: a blank name sends nothing, and a refused one is logged while the thread stays
// usable.
void trySetThreadName(codexClient& client, const Context& ctx, const std::string& thread, const std::string& name,
                      const tavix::Logger& log) {
  std::string n = TrimSpace(name);
  if (n.empty()) return;
  auto r = client.request(ctx, "thread/name/set", Json{{"threadId", thread}, {"name", n}});
  if (!r) {
    log.Warn("codex thread/name/set failed; continuing without provider-native thread title",
             {{"thread_id", thread}, {"error", r.error()}});
  }
}

}  // namespace

// The flag in the returned value is true for a resumed thread and false for a fresh one. Take the
// id from there too, since it may differ from the requested one.
tavix::Result<codexThreadStart> startOrResumeThread(codexClient& client, const Context& ctx, const tavix::Logger& log,
                                                    const ExecOptions& opts) {
  const bool hasApprover = static_cast<bool>(client.approver());
  const Json sandbox = client.isPlanMode() ? Json("read-only") : Json(nullptr);
  const Json config = threadShellEnvConfig(opts.CodexShellEnvIncludeOnly);

  if (!opts.ResumeSessionID.empty()) {
    Json params = {{"threadId", opts.ResumeSessionID},
                   {"cwd", opts.Cwd},
                   {"model", nilIfEmpty(opts.Model)},
                   {"developerInstructions", nilIfEmpty(opts.SystemPrompt)},
                   {"approvalPolicy", codexApprovalPolicy(hasApprover)},
                   {"approvalsReviewer", codexApprovalsReviewer(hasApprover)},
                   {"sandbox", sandbox},
                   {"config", config}};
    applyCodexReasoningEffort(params, opts.ThinkingLevel);
    applyCodexServiceTier(params, opts.ServiceTier);
    auto r = client.request(ctx, "thread/resume", params);
    const std::string& prior = opts.ResumeSessionID;
    // A goal run must continue exactly the thread it asked for, so any error, a missing id or a
    // different id fails the call. A fresh thread would lack the prior conversation.
    if (opts.Goal) {
      if (!r) return Fail(Errorf("codex goal thread/resume failed; refusing a fresh thread: {}", r.error().Message()));
      effectiveConfig c = readThread(*r);
      if (c.id != prior) return Fail(NewError("codex goal thread/resume failed; refusing a fresh thread"));
      logThreadEffectiveConfig(log, "resumed", c);
      return codexThreadStart{c.id, true};
    }
    // After a transport error the start request would have to travel over the same client, so the
    // error is returned. Other errors mean the resume itself was refused, and a start may still
    // work.
    if (!r && isCodexTransportError(r.error())) {
      log.Warn("codex thread/resume failed due to transport error; not falling back to thread/start",
               {{"prior_thread_id", prior}, {"error", r.error()}});
      return Fail(Wrap(r.error(), "codex thread/resume failed"));
    }
    if (!r) {
      log.Warn("codex thread/resume failed; falling back to thread/start",
               {{"prior_thread_id", prior}, {"error", r.error()}});
    } else {
      // Without a goal, any non-empty id is accepted, even one that differs from the prior id.
      effectiveConfig c = readThread(*r);
      if (!c.id.empty()) {
        logThreadEffectiveConfig(log, "resumed", c);
        return codexThreadStart{c.id, true};
      }
      log.Warn("codex thread/resume returned no thread ID; falling back to thread/start", {{"prior_thread_id", prior}});
    }
  }

  Json params = {{"modelProvider", nullptr},
                 {"profile", nullptr},
                 {"baseInstructions", nullptr},
                 {"compactPrompt", nullptr},
                 {"includeApplyPatchTool", nullptr},
                 {"model", nilIfEmpty(opts.Model)},
                 {"cwd", opts.Cwd},
                 {"approvalPolicy", codexApprovalPolicy(hasApprover)},
                 {"approvalsReviewer", codexApprovalsReviewer(hasApprover)},
                 {"sandbox", sandbox},
                 {"config", config},
                 {"developerInstructions", nilIfEmpty(opts.SystemPrompt)},
                 {"experimentalRawEvents", false},
                 {"persistExtendedHistory", true}};
  applyCodexReasoningEffort(params, opts.ThinkingLevel);
  applyCodexServiceTier(params, opts.ServiceTier);
  auto r = client.request(ctx, "thread/start", params);
  if (!r) return Fail(Wrap(r.error(), "codex thread/start failed"));
  effectiveConfig c = readThread(*r);
  // Without an id no later request could name the thread, so a reply lacking one is a failure even
  // though the request succeeded.
  if (c.id.empty()) return Fail(NewError("codex thread/start returned no thread ID"));
  logThreadEffectiveConfig(log, "started", c);
  // The title is set on fresh threads alone; the resume paths return earlier and leave the
  // existing title untouched.
  trySetThreadName(client, ctx, c.id, opts.ThreadName, log);
  return codexThreadStart{c.id, false};
}

}  // namespace tavix::agent
