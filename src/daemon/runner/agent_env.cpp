/*
 * Builds the variables one task's agent starts with, in two layers, and decides which names the
 * agent's own settings may touch. buildAgentEnv writes identity, request, PATH and home variables,
 * then lets custom variables through isBlockedEnvKey. applyAgentRunEnv has to run after it, so
 * that the credential from agentTaskCredential, the directory from ensureTaskTempDir and non-empty
 * gateway values replace what the first layer left. The remaining functions support the same run:
 * names to unset, log text, run ids, the reply language and the OpenClaw settings.
 */
#include "daemon/runner/agent_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/acp/acp.h"
#include "agent/kinds.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/rune_class.h"
#include "base/strings.h"
#include "protocol/task_token.h"
#include "selfexec/selfexec.h"

namespace tavix::daemon {

namespace {

// This list serves twice: isBlockedEnvKey lets custom variables use these TAVIX_ names, and
// applyAgentRunEnv copies exactly these from a shared-billing map. Adding a name therefore opens
// it on both sides.
constexpr std::string_view kGatewayNames[] = {"TAVIX_GATEWAY_TASK_ID", "TAVIX_CODEX_GATEWAY_KEY",
                                              "TAVIX_CLAUDE_GATEWAY_KEY", "TAVIX_CODEX_GATEWAY_BASE_URL",
                                              "TAVIX_CLAUDE_GATEWAY_BASE_URL"};

// Entries here and in the two lists below must be upper case, because they are compared with the
// output of asciiUpper; a lower-case entry would never match.
constexpr std::string_view kProtectedNames[] = {
    "HOME",       "PATH",          "SHELL",           "USER",
    "TERM",       "TMPDIR",        "TMP",             "TEMP",
    "ZDOTDIR",    "CODEX_HOME",    "CURSOR_DATA_DIR", "CURSOR_MCP_AUTH_SOURCE",
    "OPENCLAW_HOME", "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH", "OPENCLAW_CONFIG_FILE_NAME",
    "OPENCLAW_GATEWAY_PORT", "OPENCLAW_INCLUDE_ROOTS"};

// Variables that make the loader or an interpreter run code of the setter's choosing
// before the agent program starts (preloaded libraries, start-up scripts, injected
// options): a payload cannot set them. The agent programs' own settings and model base
// URLs stay settable.
constexpr std::string_view kStartupCodeNames[] = {"NODE_OPTIONS", "BASH_ENV", "ENV", "PYTHONSTARTUP", "PERL5OPT",
                                                  "RUBYOPT"};
// Matched as prefixes, so a whole family such as LD_PRELOAD and LD_LIBRARY_PATH is covered without
// naming each member.
constexpr std::string_view kStartupCodePrefixes[] = {"LD_", "DYLD_"};

// ASCII upper case: the protected names are ASCII, and a name with other letters must
// not turn into one of them through a Unicode case mapping.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Adds a directory at the end of PATH, so programs found earlier keep precedence. When the map has
// no PATH yet, or an empty one, it starts from the daemon's: with daemonPath "/usr/bin" and dir
// "/home/u/.local/bin" the entry becomes "/usr/bin:/home/u/.local/bin". Without that start the
// map's short PATH would hide the inherited one.
void appendPath(envMap& out, const std::string& daemonPath, const std::string& dir) {
  auto it = out.find("PATH");
  std::string current = (it == out.end() || it->second.empty()) ? daemonPath : it->second;
  out["PATH"] = current + ":" + dir;
}

// An entry that is present but empty counts as set and is kept.
void setIfAbsent(envMap& out, const std::string& name, const std::string& value) {
  if (out.find(name) == out.end()) out[name] = value;
}

}  // namespace

// Works on the upper-case name in a fixed order: former prefix, TAVIX_ names, start-up code names,
// protected names. Thus "ld_preload" and "Path" are blocked, TAVIX_CODEX_GATEWAY_KEY is allowed,
// and a name that matches no list is allowed.
bool isBlockedEnvKey(std::string_view name) {
  std::string upper = asciiUpper(name);
  // A tavix program the agent runs copies each former-prefix variable to its TAVIX_
  // name at start, so PELLUMO_TOKEN would arrive as TAVIX_TOKEN: judge it as that name.
  constexpr std::string_view kFormerPrefix = "PELLUMO_";
  // Has to come before the TAVIX_ test, which then judges both spellings by one rule:
  // "pellumo_token" becomes "TAVIX_TOKEN" and is blocked, while PELLUMO_CODEX_GATEWAY_KEY becomes
  // a gateway name and passes.
  if (HasPrefix(upper, kFormerPrefix)) upper = "TAVIX_" + upper.substr(kFormerPrefix.size());
  if (HasPrefix(upper, "TAVIX_")) {
    // The answer is final for TAVIX_ names; a new TAVIX_ variable is blocked by default until it
    // is added to kGatewayNames.
    return std::find(std::begin(kGatewayNames), std::end(kGatewayNames), upper) == std::end(kGatewayNames);
  }
  for (std::string_view prefix : kStartupCodePrefixes) {
    if (HasPrefix(upper, prefix)) return true;
  }
  if (std::find(std::begin(kStartupCodeNames), std::end(kStartupCodeNames), upper) != std::end(kStartupCodeNames)) {
    return true;
  }
  return std::find(std::begin(kProtectedNames), std::end(kProtectedNames), upper) != std::end(kProtectedNames);
}

std::optional<envMap> sanitizeAgentEnv(const envMap& customEnv) {
  // "None" means there was nothing to filter. A map holding only blocked names gives an empty map
  // instead, so callers can tell the two apart.
  if (customEnv.empty()) return std::nullopt;
  envMap out;
  for (const auto& [k, v] : customEnv) {
    if (!isBlockedEnvKey(k)) out[k] = v;
  }
  return out;
}

// The prepared root stays first and duplicates keep their first position: root "/a" with current
// "/b::/a:/b" gives "/a:/b". Without a root nothing is composed, and buildAgentEnv then leaves the
// variable out of its map.
std::optional<std::string> composeOpenclawIncludeRoots(std::string_view root, std::string_view current) {
  if (root.empty()) return std::nullopt;
  std::vector<std::string> roots{std::string(root)};
  for (std::string& part : Split(current, ":")) {
    if (part.empty() || std::find(roots.begin(), roots.end(), part) != roots.end()) continue;
    roots.push_back(std::move(part));
  }
  return JoinStrings(roots, ":");
}

envMap TaskHomeEnv(const std::string& taskHome) {
  return {{"HOME", taskHome},
          {"XDG_CACHE_HOME", JoinPath(taskHome, ".cache")},
          {"XDG_CONFIG_HOME", JoinPath(taskHome, ".config")},
          {"XDG_DATA_HOME", JoinPath(taskHome, ".local", "share")},
          {"XDG_STATE_HOME", JoinPath(taskHome, ".local", "state")},
          {"npm_config_cache", JoinPath(taskHome, ".npm")}};
}

std::string findDwsOnPath(const Env& env) {
  auto found = LookPathIn("dws", env.Get("PATH"));
  return found ? *found : std::string();
}

// Binds the lookups to the given environment: buildAgentEnv passes host.env to dwsPath, so the
// search follows that PATH and not necessarily the process's own. TaskRunner::agentEnvForRun
// replaces dwsPath after this call when a hook is set.
agentEnvHost agentEnvHost::From(Env env) {
  agentEnvHost host;
  host.env = std::move(env);
  host.executable = [] { return selfexec::Resolve(); };
  host.dwsPath = findDwsOnPath;
  return host;
}

agentEnvHost agentEnvHost::FromProcess() { return From(Env::FromProcess()); }

// Takes the host from the live process; agentEnvForRun uses the other overload with a host made
// from its own deps_.env.
envMap buildAgentEnv(const Task& task, std::string_view provider, const Config& cfg, std::string_view agentName,
                     std::string_view traceRunID, int slot, const execenv::Environment* env, const Logger& logger) {
  return buildAgentEnv(task, provider, cfg, agentName, traceRunID, slot, env, logger, agentEnvHost::FromProcess());
}

// Later writes replace earlier ones, so the order of the blocks is the precedence: task values,
// PATH, prepared homes, desktop defaults, include roots, custom variables, and last the Hermes
// home. A block moved across the custom variables changes who wins for each name that
// isBlockedEnvKey lets through.
envMap buildAgentEnv(const Task& task, std::string_view provider, const Config& cfg, std::string_view agentName,
                     std::string_view traceRunID, int slot, const execenv::Environment* env, const Logger& logger,
                     const agentEnvHost& host) {
  envMap out;
  // Identity.
  out["TAVIX_TOKEN"] = TrimSpace(task.AuthToken);
  out["TAVIX_SERVER_URL"] = cfg.ServerBaseURL;
  out["TAVIX_DAEMON_PORT"] = std::to_string(cfg.HealthPort);
  out["TAVIX_WORKSPACE_ID"] = task.WorkspaceID;
  out["TAVIX_AGENT_NAME"] = std::string(agentName);
  out["TAVIX_AGENT_ID"] = task.AgentID;
  out["TAVIX_TASK_ID"] = task.ID;
  out["TAVIX_TASK_RUN_ID"] = std::string(traceRunID);
  out["TAVIX_TASK_SLOT"] = std::to_string(slot);

  // What the request is about.
  if (!task.ChannelID.empty()) {
    // Within a channel the message and thread root ids are set even when empty, whereas the
    // decision token is left out when blank.
    out["TAVIX_CHANNEL_ID"] = task.ChannelID;
    out["TAVIX_CHANNEL_MESSAGE_ID"] = task.ChannelMessageID;
    out["TAVIX_CHANNEL_THREAD_ROOT_ID"] = task.ChannelThreadRootMsgID;
    if (std::string token = TrimSpace(task.ChannelRepoDecisionToken); !token.empty()) {
      out["TAVIX_CHANNEL_REPO_DECISION_TOKEN"] = token;
    }
  }
  if (!task.AutopilotRunID.empty()) out["TAVIX_AUTOPILOT_RUN_ID"] = task.AutopilotRunID;
  if (!task.AutopilotID.empty()) out["TAVIX_AUTOPILOT_ID"] = task.AutopilotID;
  if (!task.QuickCreatePrompt.empty()) {
    // Carries the same id as TAVIX_TASK_ID but exists only when the task has a quick-create
    // prompt.
    out["TAVIX_QUICK_CREATE_TASK_ID"] = task.ID;
    if (!task.QuickCreateAttachmentIDs.empty()) {
      // Encoding a list of strings cannot fail here: invalid UTF-8 is replaced.
      out["TAVIX_QUICK_CREATE_ATTACHMENT_IDS"] = MarshalGo(Json(task.QuickCreateAttachmentIDs));
    }
  }

  // PATH: the running tavix first, then the user's ~/.local/bin and the DingTalk
  // program's directory behind whatever PATH is by then.
  const std::string daemonPath = host.env.Get("PATH");
  // This stays the daemon's home even after TaskHomeEnv has put a task home into the map's HOME,
  // so ~/.local/bin and ~/.ziverer below belong to the user and not to the task.
  const std::string home = host.env.Get("HOME");
  if (host.executable) {
    // Putting the running program's directory in front makes the agent's tavix commands resolve
    // there first. With the program in "/opt/t" and daemonPath "/usr/bin", PATH is
    // "/opt/t:/usr/bin", and the later steps append to that. A failed or empty lookup leaves PATH
    // to appendPath.
    if (auto exe = host.executable(); exe && !exe->empty()) out["PATH"] = PathDir(*exe) + ":" + daemonPath;
  }
  if (!home.empty()) appendPath(out, daemonPath, JoinPath(home, ".local", "bin"));
  if (host.dwsPath) {
    if (std::string dws = host.dwsPath(host.env); !dws.empty()) appendPath(out, daemonPath, PathDir(dws));
  }

  // The per-agent homes of the prepared environment.
  if (env) {
    if (!env->CodexHome.empty()) out["CODEX_HOME"] = env->CodexHome;
    if (!env->TaskHome.empty()) {
      for (auto& [k, v] : TaskHomeEnv(env->TaskHome)) out[k] = v;
    }
    if (!env->CursorDataDir.empty()) out["CURSOR_DATA_DIR"] = env->CursorDataDir;
    if (!env->OpenclawConfigPath.empty()) out["OPENCLAW_CONFIG_PATH"] = env->OpenclawConfigPath;
  }

  // The desktop agents keep their state in ~/.ziverer, never in a shared OpenClaw home.
  const agent::agentKind* row = agent::findAgentKind(provider);
  // The home test matters because without it the state directory would be built from an empty
  // base; an unknown provider has no row and gets none of these defaults.
  if (row && row->desktopAgent && !home.empty()) {
    const std::string dir = JoinPath(home, ".ziverer");
    setIfAbsent(out, "OPENCLAW_HOME", dir);
    setIfAbsent(out, "OPENCLAW_STATE_DIR", dir);
    setIfAbsent(out, "OPENCLAW_CONFIG_FILE_NAME", "ziverer.json");
    // A config path from the prepared environment was written above and survives here; this
    // default only fills the gap.
    setIfAbsent(out, "OPENCLAW_CONFIG_PATH", JoinPath(dir, "ziverer.json"));
    if (row->quietEnvDiagnostics) out["TAVIX_NO_ENV_DIAGNOSTICS"] = "1";
  }

  if (env) {
    // Reads the daemon's own include roots and places the prepared one ahead of them, since the
    // map's value replaces the inherited variable and would otherwise lose them.
    if (auto roots = composeOpenclawIncludeRoots(env->OpenclawIncludeRoot, host.env.Get("OPENCLAW_INCLUDE_ROOTS"))) {
      out["OPENCLAW_INCLUDE_ROOTS"] = *roots;
    }
  }

  if (task.Agent) {
    for (const auto& [k, v] : task.Agent->CustomEnv) {
      // Skipping keeps whatever the daemon wrote above under that name; an allowed custom name
      // overwrites it.
      if (isBlockedEnvKey(k)) {
        logger.Warn("custom_env: blocked key skipped", {{"key", k}});
        continue;
      }
      out[k] = v;
    }
  }

  // After the custom variables, so the task's own Hermes home always wins.
  if (env && !env->HermesHome.empty()) out["HERMES_HOME"] = env->HermesHome;
  return out;
}

// Both refusals carry the task id and never the token, so the error can be logged. The prefix test
// keeps any other kind of credential from being handed to the agent.
Result<std::string> agentTaskCredential(const Task& task) {
  std::string token = TrimSpace(task.AuthToken);
  if (token.empty()) {
    return Fail(Errorf("refusing to spawn agent: task has no task-scoped auth_token (task_id={})", task.ID));
  }
  if (!HasPrefix(token, protocol::kTaskTokenPrefix)) {
    return Fail(Errorf("refusing to spawn agent: task auth_token is not a task token (task_id={})", task.ID));
  }
  return token;
}

// Uses the same trimming and prefix test as agentTaskCredential; the two must change together, or
// the log would name a different case than the one acted on.
std::string taskAuthTokenType(const Task& task) {
  std::string token = TrimSpace(task.AuthToken);
  if (token.empty()) return "missing";
  return HasPrefix(token, protocol::kTaskTokenPrefix) ? "task_token" : "non_task_token";
}

std::vector<std::string> customEnvKeys(const envMap& customEnv) {
  std::vector<std::string> keys;
  keys.reserve(customEnv.size());
  for (const auto& [k, v] : customEnv) keys.push_back(k);  // std::map keeps byte order
  return keys;
}

std::string taskAgentName(const Task& task) {
  if (!task.Agent) return "Agent";
  std::string name = TrimSpace(task.Agent->Name);
  return name.empty() ? "Agent" : name;
}

std::vector<std::string> inheritedCredentialEnvNames(const Env& daemonEnv) {
  std::vector<std::string> names;
  for (const std::string& entry : daemonEnv.List()) {
    // An entry without "=" is taken whole, because find then returns npos. The name is pushed in
    // its original spelling, since environment names are case-sensitive and an upper-case copy
    // would not match the variable to unset.
    std::string name = entry.substr(0, entry.find('='));
    std::string upper = asciiUpper(name);
    if (HasPrefix(upper, "TAVIX_") || HasPrefix(upper, "PELLUMO_")) names.push_back(std::move(name));
  }
  return names;
}

// Call after buildAgentEnv. Walking kGatewayNames rather than the billing map means other names in
// that map are ignored, and an empty billing value leaves an agent's custom gateway value in
// place.
void applyAgentRunEnv(envMap& out, const agentRunEnv& run) {
  if (run.sharedBillingEnv) {
    for (std::string_view name : kGatewayNames) {
      auto it = run.sharedBillingEnv->find(std::string(name));
      if (it != run.sharedBillingEnv->end() && !it->second.empty()) out[it->first] = it->second;
    }
  }
  // Replaces the token buildAgentEnv copied from the task without checking its prefix.
  out["TAVIX_TOKEN"] = run.credential;
  // Programs differ in which of the three names they read, so all of them point at the task's
  // directory.
  out["TMPDIR"] = run.tempDir;
  out["TMP"] = run.tempDir;
  out["TEMP"] = run.tempDir;
  if (!run.zdotdir.empty()) out["ZDOTDIR"] = run.zdotdir;
}

// Prefers the short "/tmp" because Unix socket addresses hold only around a hundred bytes of path,
// which a long TMPDIR could use up before the socket's own name.
std::string socketSafeTempBaseDir(const Env& daemonEnv) {
  if (auto isDir = IsDir("/tmp"); isDir && *isDir) return "/tmp";
  if (std::string tmp = daemonEnv.Get("TMPDIR"); !tmp.empty()) return tmp;
  return "/tmp";
}

// The three ids are only checked for being non-blank and do not enter the path, which stays short;
// the random suffix alone keeps tasks apart.
Result<std::string> ensureTaskTempDir(std::string_view envRoot, std::string_view workspaceID,
                                      std::string_view taskID, const Env& daemonEnv) {
  if (TrimSpace(envRoot).empty()) return Fail(NewError("env root is empty"));
  if (TrimSpace(workspaceID).empty()) return Fail(NewError("workspace id is empty"));
  if (TrimSpace(taskID).empty()) return Fail(NewError("task id is empty"));
  std::string pattern = JoinPath(socketSafeTempBaseDir(daemonEnv), "tavix-task-XXXXXX");
  // mkdtemp creates the directory and overwrites the six X characters in place, so from here on
  // pattern is the real path, both for the chmod and for the result.
  if (!::mkdtemp(pattern.data())) return Fail(PathErr("mkdirtemp", pattern, errno));
  // Sets the mode exactly, whatever the umask took away at creation.
  if (::chmod(pattern.c_str(), 0700) != 0) return Fail(PathErr("chmod", pattern, errno));
  return pattern;
}

// The limit does not count the mark, which takes three bytes in UTF-8: "hello world" with max 5
// gives "hello…", eight bytes. Trimming comes first, so outer blanks do not use up the limit.
std::string truncateLog(std::string_view text, std::size_t max) {
  std::string s = TrimSpace(ReplaceAll(text, "\n", " "));
  if (s.size() <= max) return s;
  return s.substr(0, max) + "…";
}

std::string newTraceRunID(SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rather than a plain cast keeps the fraction non-negative for times before 1970: half a
  // second before the epoch gives secs -1 and a fraction of 500000000.
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

namespace {

bool containsHan(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRuneInString(s);
    // A zero width would leave the view unchanged and loop forever.
    if (d.width == 0) break;
    if (IsHan(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

}  // namespace

std::string detectVisibleLanguage(const Task& task) {
  return containsHan(task.TriggerCommentContent) || containsHan(task.ChatMessage) ? "zh" : "en";
}

// Blank input gives an empty mode and pin without a warning. For a valid object without "mode" the
// mode is also empty, and a "gateway" object is read only when the mode is "gateway".
std::pair<std::string, execenv::OpenclawGatewayPin> decodeOpenclawRuntimeConfig(std::string_view raw,
                                                                               const Logger& logger) {
  if (TrimSpace(raw).empty()) return {};
  auto parsed = ParseJSON(raw);
  std::string mode;
  if (parsed && parsed->is_object()) {
    // A bad "mode" field and a non-object document are turned into a failed parse, so all three
    // cases share the one warning below.
    if (Error err = ReadField(*parsed, "mode", mode)) parsed = Fail(err);
  } else if (parsed) {
    parsed = Fail(NewError("runtime_config is not an object"));
  }
  if (!parsed) {
    logger.Warn("openclaw runtime_config: parse failed; falling back to local mode", {{"error", parsed.error()}});
    return {};
  }
  if (!mode.empty() && mode != "local" && mode != "gateway") {
    logger.Warn("openclaw runtime_config: unrecognized mode; falling back to local mode", {{"mode", mode}});
    // The unknown mode is still returned, but with an empty pin, so a caller has to compare the
    // mode and not just test it for being empty.
    return {mode, {}};
  }
  execenv::OpenclawGatewayPin pin;
  if (mode == "gateway") {
    const Json* gw = FindKey(*parsed, "gateway");
    if (gw && gw->is_object()) {
      std::int64_t port = 0;
      Error err = ReadField(*gw, "host", pin.Host);
      if (!err) err = ReadField(*gw, "port", port);
      if (!err) err = ReadField(*gw, "token", pin.Token);
      if (!err) err = ReadField(*gw, "tls", pin.TLS);
      if (err) {
        logger.Warn("openclaw runtime_config: parse failed; falling back to local mode", {{"error", err}});
        // Drops the mode along with the half-filled pin, so no host is returned without the rest
        // of its settings.
        return {};
      }
      pin.Port = static_cast<int>(port);
    }
  }
  return {mode, pin};
}

void emitDaemonDisplayTrace(const agent::TraceCallback& trace, std::string_view type, std::string_view title,
                            std::string_view content, const Json& metadata) {
  if (!trace) return;
  Json event = {{"type", type}, {"title", title}, {"content", content}};
  // Empty or non-object metadata is left out, so the key's presence means there is something in
  // it.
  if (metadata.is_object() && !metadata.empty()) event["metadata"] = metadata;
  trace("display_event", MarshalGo(event), "");
}

std::vector<std::string> hermesLaunchArgs(const std::vector<std::string>& args, bool overlayActive) {
  if (!overlayActive) return args;
  return agent::StripHermesProfileArgs(args);
}

}  // namespace tavix::daemon
