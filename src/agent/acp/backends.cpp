// The four direct ACP backends as variants of the shared run, ZCode's lookup of its
// app script, and the Hermes profile selection among a user's custom arguments.
#include <re2/re2.h>
#include <sys/stat.h>

#include <string>

#include "agent/acp/acp.h"
#include "agent/capability.h"
#include "agent/child_env.h"
#include "agent/patterns.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"

namespace tavix::agent {

// Each Execute fills an acpVariant with the points where its agent differs and hands it to
// runACPBackend; whatever it leaves unset keeps the struct's default. ZCode's also passes on a
// changed copy of the configuration, so that the child can find its app script. The profile
// functions work on argument lists alone: parsing reports where the selection lies, and stripping
// cuts out exactly that range.
tavix::Result<std::shared_ptr<Session>> hermesBackend::Execute(const Context& ctx, const std::string& prompt,
                                                               ExecOptions opts) {
  acpVariant v;
  v.label = "hermes";
  v.program = "hermes";
  v.startLabel = "hermes";
  v.fixedArgs = {"acp"};
  v.blocked = &hermesBlockedArgs();
  v.systemPrompt = acpVariant::SystemPrompt::Ignored;
  v.modelInNewSession = true;
  v.trimmedUsageKey = true;
  v.extraEnv = {{"HERMES_YOLO_MODE", "1"}};
  return runACPBackend(v, cfg, ctx, prompt, std::move(opts));
}

// Leaves the resume method and the system prompt's place at their defaults, "session/resume" and
// Before.
tavix::Result<std::shared_ptr<Session>> kimiBackend::Execute(const Context& ctx, const std::string& prompt,
                                                             ExecOptions opts) {
  acpVariant v;
  v.label = "kimi";
  v.program = "kimi";
  v.startLabel = "kimi";
  v.fixedArgs = {"acp"};
  v.blocked = &kimiBlockedArgs();
  v.toolName = kimiToolNameFromTitle;
  return runACPBackend(v, cfg, ctx, prompt, std::move(opts));
}

tavix::Result<std::shared_ptr<Session>> zcodeBackend::Execute(const Context& ctx, const std::string& prompt,
                                                              ExecOptions opts) {
  acpVariant v;
  v.label = "zcode";
  v.program = "zcode-acp-server";
  v.startLabel = "zcode-acp-server";
  v.blocked = &zcodeBlockedArgs();
  v.systemPrompt = acpVariant::SystemPrompt::After;
  v.configOptions = true;
  v.toolName = zcodeToolNameFromTitle;
  // The lookup changes a copy, so the backend's own cfg stays as configured and the script is
  // looked for afresh on each run.
  Config withBin = cfg;
  withBin.Env = withDiscoveredZcodeBin(cfg.Env);
  return runACPBackend(v, withBin, ctx, prompt, std::move(opts));
}

tavix::Result<std::shared_ptr<Session>> kiroBackend::Execute(const Context& ctx, const std::string& prompt,
                                                             ExecOptions opts) {
  acpVariant v;
  v.label = "kiro";
  v.program = "kiro-cli";
  v.startLabel = "kiro";
  v.fixedArgs = {"acp", "--trust-all-tools"};
  v.blocked = &kiroBlockedArgs();
  // Replaces the default "session/resume" when an earlier session is taken up again.
  v.resumeMethod = "session/load";
  v.promptUnderContent = true;
  v.toolName = kiroToolNameFromTitle;
  v.kiroRescue = true;
  return runACPBackend(v, cfg, ctx, prompt, std::move(opts));
}

// --- ZCode's app script ------------------------------------------------------------------

std::string discoverZcodeCjs() {
  // Order is preference: the system-wide install is tried before the one in the user's home, and
  // the first match wins.
  std::vector<std::string> candidates = {"/Applications/ZCode.app/Contents/Resources/glm/zcode.cjs"};
  const std::string home = Getenv("HOME");
  if (!home.empty()) {
    candidates.push_back(JoinPath(home, "Applications", "ZCode.app", "Contents", "Resources", "glm", "zcode.cjs"));
  }
  for (const std::string& c : candidates) {
    struct stat st {};
    // stat follows symbolic links, so a link to the script counts. A directory of that name, or
    // any stat failure, moves on to the next candidate.
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c;
  }
  return "";
}

// A blank value counts as unset: "ZCODE_BIN" holding only spaces is replaced when the script is
// found. When it is not found, the map comes back as it was, blank entry included.
std::map<std::string, std::string> withDiscoveredZcodeBin(const std::map<std::string, std::string>& env) {
  if (auto it = env.find("ZCODE_BIN"); it != env.end() && !TrimSpace(it->second).empty()) return env;
  const std::string path = discoverZcodeCjs();
  if (path.empty()) return env;
  std::map<std::string, std::string> out = env;
  // Assignment through the index is needed here, because insert or emplace would keep an existing
  // blank entry.
  out["ZCODE_BIN"] = path;
  return out;
}

// Asks the process's own environment, not a configured map, and gives at most one "NAME=value"
// entry; the list is empty when the variable is already set or no script is found.
std::vector<std::string> zcodeBinExtraEnv() {
  if (!TrimSpace(Getenv("ZCODE_BIN")).empty()) return {};
  const std::string path = discoverZcodeCjs();
  if (path.empty()) return {};
  return {"ZCODE_BIN=" + path};
}

// --- Hermes profile arguments -----------------------------------------------------------------

namespace {

// Inside "... mcp ... add ... --args": what follows belongs to the MCP server.
bool hermesInsideMcpAdd(const std::vector<std::string>& args, std::size_t at) {
  // Order matters, and the argument at `at` itself is not looked at: "mcp add x --args" with `at`
  // 3 gives true, while "add mcp --args" with `at` 2 gives false.
  bool sawMcp = false;
  for (std::size_t i = 0; i < at; ++i) {
    const std::string a = unshellQuoteArg(args[i]);
    if (a == "mcp") sawMcp = true;
    if (sawMcp && a == "add") return true;
  }
  return false;
}

}  // namespace

// Scans from the left and stops at the first profile flag, so a later one has no effect. For "chat
// -p work", a name the pattern accepts gives ArgFrom 1 and ArgLen 2. Every failure returns `none`,
// with Found false and ArgFrom -1.
HermesProfileSelection ParseHermesProfileArgs(const std::vector<std::string>& args) {
  HermesProfileSelection none;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string a = unshellQuoteArg(args[i]);
    const bool hasNext = i + 1 < args.size();
    if (a == "--") return none;
    if (a == "--args" && hermesInsideMcpAdd(args, i)) return none;
    if (a == "-p" || a == "--profile") {
      if (!hasNext) return none;
      const std::string name = unshellQuoteArg(args[i + 1]);
      // A name that does not match ends the whole search; the scan does not go on to a later flag.
      if (!RE2::FullMatch(name, hermesArgProfileRe())) return none;
      return {name, true, false, static_cast<std::int64_t>(i), 2};
    }
    // The prefix is 10 characters long, so "--profile=work" gives "work" and takes up one
    // argument. A bare "--profile=" is found with an empty name.
    if (a.size() >= 10 && HasPrefix(a, "--profile=")) {
      return {a.substr(10), true, true, static_cast<std::int64_t>(i), 1};
    }
    // The value is skipped with its flag, so that a value that happens to read "-p" is not taken
    // for a profile flag. As the last argument, the flag falls through to the single step below.
    if (hermesValueFlags.count(a) && hasNext) {
      i += 2;
      continue;
    }
    if (hermesOptionalValueFlags.count(a) && hasNext) {
      const std::string next = unshellQuoteArg(args[i + 1]);
      // A following argument that starts with '-' is a flag of its own and is examined next;
      // anything else, even an empty string, is skipped as the value.
      i += (!next.empty() && next[0] == '-') ? 1 : 2;
      continue;
    }
    ++i;
  }
  return none;
}

// Removes only the selection that parsing found and copies the other arguments as they were given,
// still quoted: "-p work chat" becomes "chat". Without a selection the list is returned unchanged.
std::vector<std::string> StripHermesProfileArgs(const std::vector<std::string>& args) {
  const HermesProfileSelection sel = ParseHermesProfileArgs(args);
  if (!sel.Found || sel.ArgFrom < 0 || sel.ArgLen <= 0) return args;
  std::vector<std::string> out;
  const auto from = static_cast<std::size_t>(sel.ArgFrom);
  // `to` is one past the last removed argument and is capped at the list's size.
  const auto to = std::min(args.size(), from + static_cast<std::size_t>(sel.ArgLen));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i < from || i >= to) out.push_back(args[i]);
  }
  return out;
}

}  // namespace tavix::agent
