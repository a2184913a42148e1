// Grok on the gated ACP run: it must be told how to authenticate before a session
// opens (a key in its environment, else the token of an earlier login), and it keeps
// sending updates a little after its reply, so the run listens for a quiet period.
#include <algorithm>
#include <set>

#include "agent/acp/gated.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

// Walks the list from the back and lets the first match decide, so a later blank entry hides an
// earlier value: {"K=a", "K= "} is false for K. The "=" in the prefix keeps "KEY2=x" from matching
// KEY.
bool envHasNonEmpty(const std::vector<std::string>& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (HasPrefix(*it, prefix)) return !TrimSpace(std::string_view(*it).substr(prefix.size())).empty();
  }
  return false;
}

tavix::Result<std::string> selectGrokAuthMethod(const std::vector<std::string>& offered, bool apiKeyPresent,
                                                const grokAuthIDList& listIDs) {
  // The set removes duplicates and keeps the ids in order, which the error text below relies on.
  std::set<std::string> ids;
  for (const std::string& id : offered) {
    std::string t = TrimSpace(id);
    if (!t.empty()) ids.insert(std::move(t));
  }
  if (apiKeyPresent && ids.count("xai.api_key")) return std::string("xai.api_key");
  // Also the way out when the key method is offered but no key is present: {" cached_token ",
  // "xai.api_key"} without a key gives "cached_token", and with one "xai.api_key".
  if (ids.count("cached_token")) return std::string("cached_token");
  // Only reached with no key and no cached login on offer, so the message can name the one thing
  // that is lacking.
  if (ids.count("xai.api_key")) return Fail(NewError("Grok advertised only API-key authentication, but XAI_API_KEY is not set"));
  if (!ids.empty()) {
    const std::vector<std::string> sorted(ids.begin(), ids.end());
    std::string list;
    if (listIDs) {
      list = listIDs(sorted);
    } else {
      std::vector<std::string> quoted;
      for (const std::string& id : sorted) quoted.push_back(Quote(id));
      // For the offered ids "sso" and "oauth" this gives ["oauth" "sso"].
      list = "[" + JoinStrings(quoted, " ") + "]";
    }
    return Fail(NewError("Grok advertised unsupported authentication methods " + list +
                         "; update Tavix or authenticate with XAI_API_KEY / `grok login`"));
  }
  return Fail(NewError("Grok advertised no usable authentication methods; set XAI_API_KEY or run `grok login`"));
}

namespace {

// Returns an empty string on success and otherwise the text of the failure. The key is looked for
// in the env passed in, not in this process's own environment.
std::string grokAuthenticate(hermesClient& c, const Context& ctx, const Json& init, const std::vector<std::string>& env,
                             const tavix::Logger& log) {
  auto method = selectGrokAuthMethod(extractACPAuthMethods(init), envHasNonEmpty(env, "XAI_API_KEY"));
  if (!method) return "grok authentication setup failed: " + method.error().Message();
  auto r = c.request(ctx, "authenticate", {{"methodId", *method}, {"_meta", {{"headless", true}}}});
  if (!r) return "grok authenticate (" + *method + ") failed: " + r.error().Message();
  log.Info("grok authenticated", {{"method", *method}});
  return "";
}

}  // namespace

// Picks the transport from the configured environment; trimming and lowercasing make " ACP " the
// same as "acp", and unset or blank means ACP. An unknown value is an error before any process is
// started, not a silent fallback.
tavix::Result<std::shared_ptr<Session>> grokBackend::Execute(const Context& ctx, const std::string& prompt,
                                                             ExecOptions opts) {
  std::string transport;
  if (auto it = cfg.Env.find("TAVIX_GROK_TRANSPORT"); it != cfg.Env.end()) transport = ToLower(TrimSpace(it->second));
  if (transport.empty() || transport == "acp") return executeACP(ctx, prompt, std::move(opts));
  if (transport == "streaming-json") return executeStreamingJSON(ctx, prompt, std::move(opts));
  return Fail(Errorf("grok: unsupported {} value {} (expected {} or {})", "TAVIX_GROK_TRANSPORT", Quote(transport),
                     Quote("acp"), Quote("streaming-json")));
}

tavix::Result<std::shared_ptr<Session>> grokBackend::executeACP(const Context& ctx, const std::string& prompt,
                                                                ExecOptions opts) {
  const tavix::Logger log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  acpVariant v;
  v.label = "grok";
  v.startLabel = "grok";
  v.program = "grok";
  v.systemPrompt = acpVariant::SystemPrompt::Before;
  v.trimmedUsageKey = true;
  v.toolName = kimiToolNameFromTitle;
  v.blocked = &grokBlockedArgs();
  v.resumeMethod = "session/load";
  v.boundedShutdown = grokReaderDrainGrace;
  v.fixedArgs = {"--no-auto-update", "agent", "--always-approve"};
  // The order of arguments matters, as the options follow the "agent" subcommand. With level
  // "high" the fixed part is --no-auto-update agent --always-approve --effort high, then the
  // filtered extra arguments; "stdio" is kept apart as a trailing argument.
  if (!opts.ThinkingLevel.empty()) {
    v.fixedArgs.push_back("--effort");
    v.fixedArgs.push_back(opts.ThinkingLevel);
  }
  for (std::string& a : filterCustomArgs(opts.ExtraArgs, grokBlockedArgs(), log)) v.fixedArgs.push_back(std::move(a));
  v.trailingArgs = {"stdio"};
  // The logger is captured by value because the callback is stored in the variant and must not
  // refer to a local of this function.
  v.authenticate = [log](hermesClient& c, const Context& runCtx, const Json& init, const std::vector<std::string>& env) {
    return grokAuthenticate(c, runCtx, init, env, log);
  };
  v.statusOnSession = true;
  // The quiet period is paired with a cap, which uses the same grace value as the bounded
  // shutdown.
  v.quietPeriod = grokNotificationQuietTime;
  v.quietCap = grokReaderDrainGrace;
  v.displayTitle = "grok";
  return runACPBackend(v, cfg, ctx, prompt, std::move(opts));
}

}  // namespace tavix::agent
