/*
 * Gathers three independent helpers for agent backends: sorting an agent's source fields into a
 * number, handling a child's whole process group, and rewriting the browser servers of an MCP
 * configuration for Windows. The rewriting reads the system, environment and files through the
 * replaceable browserMcp hooks. It edits an entry only when the arguments do not already choose a
 * browser or a connection, and hands back what it cannot parse.
 */
#include "agent/source_identity.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::agent {

int ClassifySourceIdentity(std::string_view sourceType, std::string_view sourceSystem,
                           std::string_view externalAgentID, std::string_view promptOwnership) {
  if (sourceType == "native" && (promptOwnership == "platform" || promptOwnership == "pellumo") &&
      sourceSystem.empty() && externalAgentID.empty()) {
    return 0;
  }
  // Comparing the id with its trimmed form rejects surrounding blanks: "a1" can give 1, while "
  // a1" falls through to 2.
  if (sourceType == "runtime_imported" && promptOwnership == "runtime" && sourceSystem == "ziverer" &&
      !externalAgentID.empty() && TrimSpace(externalAgentID) == externalAgentID) {
    return 1;
  }
  return 2;
}

void configureProcessGroup(SubprocessSpec& spec) { spec.ownProcessGroup = true; }

void signalProcessGroup(Subprocess* proc, int sig) {
  if (!proc) return;
  (void)proc->SignalGroup(sig);
}

bool confirmGoalProcessStopped(Subprocess* proc) { return proc && confirmGoalProcessStopped(proc->Pid()); }

bool confirmGoalProcessStopped(pid_t group) {
  // A group of 0 would make kill address the caller's own group, and a negative one a single
  // process, so neither may reach it.
  if (group <= 0) return false;
  // Signal 0 only tests for existence. ESRCH alone counts as gone, since a failure such as EPERM
  // means that members still exist.
  auto gone = [group] { return ::kill(-group, 0) != 0 && errno == ESRCH; };
  if (gone()) return true;
  ::kill(-group, SIGKILL);
  // The steady clock keeps the limit at two seconds even when the system time is changed
  // meanwhile.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    // Polling is the only way to see a group end: there is nothing to wait on for
    // members that are not our children.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (gone()) return true;
  }
  return false;
}

std::string browserMcpGOOS = "linux";
std::function<std::optional<std::string>(std::string_view)> browserMcpEnv = [](std::string_view name) {
  return LookupEnv(name);
};
std::function<bool(const std::string&)> browserMcpStat = [](const std::string& path) { return PathExists(path); };

tavix::Result<std::string> hardenBrowserMcpConfig(const std::string& raw, const std::string& tempDir) {
  if (browserMcpGOOS != "windows") return raw;
  return hardenWindowsBrowserMcpConfig(raw, tempDir);
}

namespace {

bool hasFlag(const std::vector<std::string>& args, std::initializer_list<const char*> flags) {
  for (const std::string& a : args) {
    for (const char* f : flags) {
      // The "=" is part of the prefix, so "-e" matches "-e" and "-e=x" but not "-extra".
      if (a == f || HasPrefix(a, std::string(f) + "=")) return true;
    }
  }
  return false;
}

bool anyArgContains(const std::vector<std::string>& args, std::initializer_list<const char*> needles) {
  for (const std::string& a : args) {
    std::string lower = ToLower(a);
    for (const char* n : needles) {
      if (Contains(lower, n)) return true;
    }
  }
  return false;
}

// A non-blank override is returned without checking that the file exists. Otherwise the install
// roots are tried in order and the first that holds the program wins; an empty result means none
// was found.
std::string edgeExecutable() {
  if (auto v = browserMcpEnv("TAVIX_CHROME_DEVTOOLS_EXECUTABLE_PATH")) {
    std::string t = TrimSpace(*v);
    if (!t.empty()) return t;
  }
  for (const char* rootVar : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    auto root = browserMcpEnv(rootVar);
    if (!root || TrimSpace(*root).empty()) continue;
    std::string path = TrimRight(*root, "/\\") + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (browserMcpStat(path)) return path;
  }
  return {};
}

}  // namespace

tavix::Result<std::string> hardenWindowsBrowserMcpConfig(const std::string& raw, const std::string& tempDir) {
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return raw;
  Json cfg = std::move(*parsed);
  auto servers = cfg.find("mcpServers");
  if (servers == cfg.end() || !servers->is_object()) return raw;
  bool changed = false;
  for (auto& [name, entry] : servers->items()) {
    if (!entry.is_object()) continue;
    auto argsIt = entry.find("args");
    if (argsIt == entry.end() || !argsIt->is_array()) continue;
    std::vector<std::string> args;
    bool allText = true;
    for (const Json& a : *argsIt) {
      if (!a.is_string()) {
        allText = false;
        break;
      }
      args.push_back(a.get<std::string>());
    }
    // Only text arguments were collected, so writing the list back for a mixed one would lose
    // values; such an entry stays as it is.
    if (!allText) continue;
    std::string lowerName = ToLower(name);
    if (lowerName == "playwright" || anyArgContains(args, {"@playwright/mcp", "@playwright\\mcp"})) {
      if (hasFlag(args, {"--config", "--cdp-endpoint", "--extension"})) continue;
      Json browser = {{"browser", {{"launchOptions", {{"args", Json::array({"--disable-gpu"})}}}}}};
      std::string path = JoinPath(tempDir, "playwright-windows-browser.json");
      // Each matching entry writes the same content to the same path, so several Playwright
      // servers can share the file. tempDir has to last until those servers have read it.
      if (Error err = WriteFileAtomic(path, MarshalGo(browser), 0600)) {
        return Fail(Wrap(err, "write playwright mcp browser config"));
      }
      args.push_back("--config");
      args.push_back(path);
    } else if (lowerName == "chrome-devtools" || anyArgContains(args, {"chrome-devtools-mcp"})) {
      std::string exe = edgeExecutable();
      if (exe.empty() ||
          hasFlag(args, {"--executablePath", "--executable-path", "-e", "--channel", "--browserUrl", "--browser-url",
                         "-u", "--wsEndpoint", "--ws-endpoint", "-w", "--autoConnect", "--auto-connect"})) {
        continue;
      }
      args.push_back("--executablePath=" + exe);
    } else {
      continue;
    }
    *argsIt = args;
    changed = true;
  }
  // Returning the original text keeps its spacing and layout, which encoding it again could
  // change.
  if (!changed) return raw;
  return MarshalGo(cfg);
}

}  // namespace tavix::agent
