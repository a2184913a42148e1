/*
 * Finds the agent command-line programs installed for the daemon's user and the path to start each
 * by. probeAgentCLIs walks the table of agent kinds and passes command names to probeCommand,
 * which tries PATH, then the login shell's answer, then desktop app bundles, and stops at the
 * first hit. For bare names, the PATH and shell lookups pass over the user's .tavix/hooks
 * directory in favour of another PATH entry. The login shell's answers for the default names are
 * cached in AgentDiscovery under one mutex, while reresolveAgentCommand asks the shell afresh.
 */
#include "daemon/state/agent_discovery.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/state/abs_path.h"
#include "daemon/state/settings.h"
#include "daemon/state/shell_words.h"

namespace tavix::daemon {

namespace {

// Only this much of a candidate wrapper is read, so its marker and command line must lie within
// it, and a large binary costs no more than this.
constexpr std::size_t kWrapperReadLimit = 8192;

bool hasPathSeparator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

std::string hooksDir(const std::string& home) { return JoinPath(home, ".tavix", "hooks"); }

// Names are placed unquoted in the login shell script's `for` list, so a blank or shell
// metacharacter would change the script. "a b" and "a;b" are refused.
bool isSafeCommandName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// --- executable lookups ---

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable counts and a dangling one does not.
  // One execute bit, whether owner, group or other, is enough.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool samePathDir(const std::string& a, const std::string& b) {
  auto absA = absPath(a), absB = absPath(b);
  if (!absA || !absB) return false;
  // A directory that does not exist has no real path, so its cleaned absolute form is compared
  // instead.
  std::string ra = realPath(*absA).value_or(*absA);
  std::string rb = realPath(*absB).value_or(*absB);
  return ra == rb;
}

bool isTavixHooksDir(const Env& env, const std::string& dir) {
  std::string home = env.Get("HOME");
  // Without HOME there is no hooks directory to name, so no directory is treated as one.
  if (home.empty()) return false;
  return samePathDir(dir, hooksDir(home));
}

bool isInTavixHooksDir(const Env& env, const std::string& path) {
  if (path.empty()) return false;
  // Only the direct parent is compared: a file in a subdirectory of the hooks directory does not
  // count.
  return isTavixHooksDir(env, PathDir(path));
}

std::string canonicalExecutablePath(const std::string& path) {
  auto abs = absPath(path);
  if (!abs) return path;
  struct stat st {};
  // Volta's launchers are links to one shared shim that picks its tool by the name it was called
  // with. Following such a link would lose that name, so for ~/.volta/bin/codex only the directory
  // is resolved and "codex" is kept.
  if (::lstat(abs->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX);
    ssize_t n = ::readlink(abs->c_str(), target.data(), target.size());
    // readlink writes no terminating zero, so the target's length comes from `n`.
    if (n > 0 && PathBase(std::string_view(target.data(), static_cast<std::size_t>(n))) == "volta-shim") {
      std::string dir = PathDir(*abs);
      return JoinPath(realPath(dir).value_or(dir), PathBase(*abs));
    }
  }
  return realPath(*abs).value_or(*abs);
}

Result<std::string> lookPathExcludingTavixHooks(const Env& env, std::string_view command) {
  std::string pathList = env.Get("PATH");
  if (!pathList.empty()) {
    for (std::string entry : Split(pathList, ":")) {
      // By POSIX convention an empty PATH entry means the current directory.
      if (entry.empty()) entry = ".";
      if (isTavixHooksDir(env, entry)) continue;
      std::string candidate = JoinPath(entry, command);
      if (isExecutableFile(candidate)) return canonicalExecutablePath(candidate);
    }
  }
  return Fail(ErrExecNotFound);
}

// A command with a separator names one file and is returned as found, neither canonicalised nor
// checked against the hooks directory. A bare name that lands in the hooks directory is searched
// again over the other PATH entries.
Result<std::string> resolveAgentExecutablePath(const Env& env, std::string_view command) {
  auto found = LookPathIn(command, env.Get("PATH"));
  if (!found) return found;
  if (hasPathSeparator(command)) return found;
  if (!isInTavixHooksDir(env, *found)) return canonicalExecutablePath(*found);
  return lookPathExcludingTavixHooks(env, command);
}

bool agentExecutablePresent(const Env& env, const std::string& path) {
  return !path.empty() && LookPathIn(path, env.Get("PATH")).has_value();
}

// --- the managed wrapper ---

std::string canonicalZiverERExecutable(const Env& env, const std::string& path) {
  auto found = LookPathIn(path, env.Get("PATH"));
  if (!found) return path;
  // Links are resolved first, so a link to a managed wrapper is still recognised by the file it
  // leads to. A command not found at all keeps its given path.
  std::string resolved = realPath(*found).value_or(*found);
  if (auto target = resolveZiverERManagedWrapperTarget(resolved)) return *target;
  return resolved;
}

std::optional<std::string> resolveZiverERManagedWrapperTarget(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head(kWrapperReadLimit, '\0');
  std::size_t got = 0;
  bool failed = false;
  // read may return fewer bytes than asked, so the loop gathers until the buffer is full or the
  // file ends. An interrupted read is retried; other errors discard what was read.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // Drops the unused zero bytes, which would otherwise be parsed as part of the last line.
  head.resize(got);

  auto target = parseZiverERManagedWrapperTarget(head);
  // The wrapper's text alone is not enough: the target must be absolute, carry the expected base
  // name in either case, and exist as something other than a directory.
  if (!target || !HasPrefix(*target, "/") || !EqualFold(PathBase(*target), "ziverer")) return std::nullopt;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return realPath(*target).value_or(*target);
}

// Reads the line right after the marker in one of two forms. A shell wrapper's `exec
// '/opt/z/ziverer' "$@"` splits into exactly three words and the second is the target. A batch
// wrapper's `"/opt/z/ziverer" %*` loses its suffix and then its quotes.
std::optional<std::string> parseZiverERManagedWrapperTarget(std::string_view content) {
  const std::vector<std::string> lines = Split(ReplaceAll(content, "\r\n", "\n"), "\n");
  std::size_t marker = lines.size();
  bool batch = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = TrimSpace(lines[i]);
    if (line == "# tavixai-managed-cli-wrapper") {
      marker = i;
      break;
    }
    if (EqualFold(line, "REM tavixai-managed-cli-wrapper")) {
      marker = i;
      batch = true;
      break;
    }
  }
  // `marker` still equals lines.size() when no marker was found, so this one test covers both a
  // missing marker and a marker on the last line.
  if (marker + 1 >= lines.size()) return std::nullopt;
  const std::string command = TrimSpace(lines[marker + 1]);

  if (!batch) {
    auto words = SplitShellWords(command);
    if (!words || words->size() != 3 || (*words)[0] != "exec" || (*words)[2] != "$@" || (*words)[1].empty()) {
      return std::nullopt;
    }
    return (*words)[1];
  }
  if (!HasSuffix(command, " %*")) return std::nullopt;
  // The three characters removed are the " %*" just checked.
  std::string quoted = TrimSpace(std::string_view(command).substr(0, command.size() - 3));
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  return unescapeZiverERWindowsBatchPath(std::string_view(quoted).substr(1, quoted.size() - 2));
}

std::optional<std::string> unescapeZiverERWindowsBatchPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // In a batch file "%%" stands for one literal percent sign, while a lone "%" starts a variable
    // or argument. So "a%%b" gives "a%b", and "%TEMP%" is refused because its expansion is not
    // known here.
    if (i + 1 >= text.size() || text[i + 1] != '%') return std::nullopt;
    out.push_back('%');
    ++i;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// --- the login shell ---

const std::vector<std::string>& defaultAgentCommandNames() {
  // Built once, on the first call. Holding both the current and the alternate names lets a single
  // shell run answer for the whole table.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const agent::agentKind& row : agent::agentKinds()) {
      out.emplace_back(row.executable);
      if (!row.alternateExecutable.empty()) out.emplace_back(row.alternateExecutable);
    }
    return out;
  }();
  return names;
}

// The user's aliases and functions of the builtins it uses are kept out of the answer
// (a backslash stops alias expansion; `command cd` would not do, as zsh then looks for
// an external cd). Parameter expansion splits PATH because zsh does not split unquoted
// parameters. ksh quotes an answer with blanks in it.
std::string buildLoginShellResolveScript(const std::vector<std::string>& names) {
  std::string script = "\\unset -f cd pwd printf command >/dev/null 2>&1\n";
  script += "for __tavix_n in " + JoinStrings(names, " ") + "; do\n";
  // For each name, the user's alias and function are removed so that `command -v` can report a
  // file; answers that are not absolute paths are skipped. Only the directory is resolved with
  // `pwd -P`, and the file name stays as found, so a shim still sees its own name. If that
  // directory is the hooks one, PATH is walked for another executable of the same name. A root
  // directory becomes empty before printing, giving "/codex" and not "//codex".
  script += R"SH(  \unalias "$__tavix_n" >/dev/null 2>&1
  \unset -f "$__tavix_n" >/dev/null 2>&1
  __tavix_p=$(\command -v "$__tavix_n" 2>/dev/null) || continue
  case "$__tavix_p" in \'/*\') __tavix_p=${__tavix_p#\'}; __tavix_p=${__tavix_p%\'} ;; esac
  case "$__tavix_p" in /*) ;; *) continue ;; esac
  __tavix_f=${__tavix_p##*/}
  __tavix_d=${__tavix_p%/*}
  [ -n "$__tavix_d" ] || __tavix_d=/
  __tavix_d=$(\cd "$__tavix_d" >/dev/null 2>&1 && \pwd -P) || continue
  [ -n "$__tavix_d" ] || continue
  if [ -n "$HOME" ]; then
    __tavix_h=$(\cd "$HOME/.tavix/hooks" >/dev/null 2>&1 && \pwd -P) || __tavix_h=
    if [ -n "$__tavix_h" ] && [ "$__tavix_h" = "$__tavix_d" ]; then
      __tavix_d=
      __tavix_rest=
      [ -n "$PATH" ] && __tavix_rest="$PATH:"
      while [ -n "$__tavix_rest" ]; do
        __tavix_e=${__tavix_rest%%:*}
        __tavix_rest=${__tavix_rest#*:}
        [ -n "$__tavix_e" ] || __tavix_e=.
        __tavix_c=$(\cd "$__tavix_e" >/dev/null 2>&1 && \pwd -P) || continue
        [ "$__tavix_c" = "$__tavix_h" ] && continue
        if [ -f "$__tavix_c/$__tavix_f" ] && [ -x "$__tavix_c/$__tavix_f" ]; then
          __tavix_d=$__tavix_c
          break
        fi
      done
      [ -n "$__tavix_d" ] || continue
    fi
  fi
  [ "$__tavix_d" = / ] && __tavix_d=
  \printf '%s\t%s\n' "$__tavix_n" "$__tavix_d/$__tavix_f"
done
)SH";
  return script;
}

ShellResolved parseLoginShellResolveOutput(const Env& env, std::string_view output) {
  ShellResolved found;
  for (const std::string& line : Split(TrimSpace(output), "\n")) {
    std::size_t tab = line.find('\t');
    // Startup files may print text of their own, so lines without a tab are ignored. The rest must
    // also give an absolute path that the lookup accepts; a repeated name keeps its last path.
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    std::string path = TrimSpace(std::string_view(line).substr(tab + 1));
    if (!HasPrefix(path, "/") || !LookPathIn(path, env.Get("PATH"))) continue;
    found[name] = path;
  }
  return found;
}

ShellResolved resolveAgentsViaLoginShell(const Env& env, const std::vector<std::string>& names,
                                         const LoginShellLimits& limits, const Context& ctx) {
  // Having no names, no login shell or a failed run all give an empty map, so callers cannot tell
  // a failure from finding nothing.
  if (names.empty() || !loginShellFor(env)) return {};
  std::vector<std::string> safe;
  for (const std::string& n : names) {
    if (isSafeCommandName(n)) safe.push_back(n);
  }
  if (safe.empty()) return {};
  auto out = runLoginShellScript(env, buildLoginShellResolveScript(safe), limits, ctx);
  if (!out) return {};
  return parseLoginShellResolveOutput(env, *out);
}

// Environment values cannot contain a zero byte, so using it as separator keeps different
// environments from joining into the same key.
std::string shellResolveEnvKey(const Env& env) {
  std::string key = env.Get("PATH");
  key.push_back('\0');
  key += env.Get("SHELL");
  key.push_back('\0');
  key += env.Get("HOME");
  return key;
}

// --- the discovery ---

AgentDiscovery::AgentDiscovery() : AgentDiscovery(Options{}) {}

// Fills in each hook the options leave unset, so the other methods can call them without a null
// check. The default resolver copies the limits and so does not depend on this object's address;
// `daemon::` is needed because the member of the same name hides the free function.
AgentDiscovery::AgentDiscovery(Options options) : opts_(std::move(options)) {
  if (!opts_.resolveViaLoginShell) {
    LoginShellLimits limits = opts_.shellLimits;
    opts_.resolveViaLoginShell = [limits](const Env& env, const std::vector<std::string>& names) {
      return daemon::resolveAgentsViaLoginShell(env, names, limits);
    };
  }
  if (!opts_.applicationFolders) opts_.applicationFolders = platform::ApplicationFolders;
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
}

ShellResolved AgentDiscovery::resolveAgentsViaLoginShell(const Env& env,
                                                         const std::vector<std::string>& names) const {
  return opts_.resolveViaLoginShell(env, names);
}

ShellResolved AgentDiscovery::cachedShellResolvedAgents(const Env& env) {
  // The lock is held through the shell run, so callers arriving together wait for one run and
  // share its answer.
  std::lock_guard lock(shellResolveMu_);
  const std::string key = shellResolveEnvKey(env);
  const auto now = opts_.now();
  // The age is counted from before the shell run and must be strictly less than the limit, so a
  // limit of zero never reuses an answer. An empty answer is cached like any other.
  if (shellResolveCache_ && key == shellResolveKey_ && now - shellResolvedAt_ < opts_.shellResolveTTL) {
    return *shellResolveCache_;
  }
  shellResolveCache_ = opts_.resolveViaLoginShell(env, defaultAgentCommandNames());
  shellResolveKey_ = key;
  shellResolvedAt_ = now;
  return *shellResolveCache_;
}

void AgentDiscovery::invalidateShellResolveCache() {
  std::lock_guard lock(shellResolveMu_);
  // Clearing the cached value is what forces the next lookup to run the shell, whatever its key or
  // age.
  shellResolveCache_.reset();
  shellResolveKey_.clear();
  shellResolvedAt_ = {};
}

std::optional<std::string> AgentDiscovery::reresolveAgentCommand(const Env& env, std::string_view command) const {
  if (command.empty()) return std::nullopt;
  if (auto path = resolveAgentExecutablePath(env, command)) return *path;
  if (hasPathSeparator(command)) return std::nullopt;
  const std::string name(command);
  // The resolver is called directly, not through the cache, so a program installed or moved since
  // the last probe can be found.
  ShellResolved found = opts_.resolveViaLoginShell(env, {name});
  if (auto it = found.find(name); it != found.end()) return it->second;
  return std::nullopt;
}

// Lists candidates without checking that they exist. Folders form the outer loop: with folders A
// and B, codex gives A's ChatGPT, A's Codex, B's ChatGPT, then B's Codex, so an earlier folder
// wins over a preferred app in a later one.
std::vector<std::string> AgentDiscovery::bundlePaths(
    const Env& env, std::initializer_list<std::pair<const char*, const char*>> apps) const {
  std::vector<std::string> out;
  for (const std::string& folder : opts_.applicationFolders(env)) {
    for (const auto& [app, relative] : apps) out.push_back(platform::AppBundleResource(folder, app, relative));
  }
  return out;
}

std::vector<std::string> AgentDiscovery::codexDesktopAppBundlePaths(const Env& env) const {
  return bundlePaths(env, {{"ChatGPT", "codex"}, {"Codex", "codex"}});
}

std::vector<std::string> AgentDiscovery::vazazOdivDesktopAppBundlePaths(const Env& env) const {
  return bundlePaths(env, {{"ZiverER", "runtime/bin/vazazodiv"}});
}

std::vector<std::string> AgentDiscovery::ziverERDesktopAppBundlePaths(const Env& env) const {
  return bundlePaths(env, {{"ZiverER", "runtime/bin/ziverer"}});
}

std::optional<AgentEntry> AgentDiscovery::probeCommand(const Env& env, const std::string& command,
                                                       std::string_view modelVar) {
  const std::string model = TrimSpace(env.Get(modelVar));
  if (auto path = resolveAgentExecutablePath(env, command)) return AgentEntry{*path, command, model};
  // A command with a separator names one exact file, so neither the shell nor an app bundle may
  // stand in for it.
  if (hasPathSeparator(command)) return std::nullopt;

  // The cached answer covers only the default command names; another bare name has to be on PATH.
  ShellResolved viaShell = cachedShellResolvedAgents(env);
  if (auto it = viaShell.find(command); it != viaShell.end()) return AgentEntry{it->second, command, model};

  auto firstExisting = [](const std::vector<std::string>& paths) -> std::optional<std::string> {
    for (const std::string& p : paths) {
      if (PathExists(p)) return p;
    }
    return std::nullopt;
  };
  // Bundles come last, so an installed command wins over a desktop app's copy. The codex entry
  // keeps its command name, while the other two leave that field empty.
  if (command == "codex") {
    if (auto p = firstExisting(codexDesktopAppBundlePaths(env))) return AgentEntry{*p, command, model};
  } else if (command == "vazazodiv") {
    if (auto p = firstExisting(vazazOdivDesktopAppBundlePaths(env))) return AgentEntry{*p, "", model};
  } else if (command == "ziverer") {
    if (auto p = firstExisting(ziverERDesktopAppBundlePaths(env))) return AgentEntry{*p, "", model};
  }
  return std::nullopt;
}

AgentMap AgentDiscovery::probeAgentCLIs(const Env& env) {
  AgentMap found;
  auto probeNamed = [&](std::string_view key, const std::string& command, std::string_view modelVar) {
    auto entry = probeCommand(env, command, modelVar);
    // Moving the entry out leaves the optional engaged, so has_value() below still reports the
    // hit.
    if (entry) found[std::string(key)] = std::move(*entry);
    return entry.has_value();
  };
  // A path variable holds a command name or a path; blank means the default command.
  auto probe = [&](std::string_view key, std::string_view pathVar, std::string_view defaultCommand,
                   std::string_view modelVar) {
    return probeNamed(key, envOrDefault(env, pathVar, defaultCommand), modelVar);
  };

  for (const agent::agentKind& row : agent::agentKinds()) {
    // A set path variable is the only candidate; otherwise the current command name
    // wins over the older one when both are installed.
    bool hit;
    if (std::string path = TrimSpace(env.Get(row.pathVar)); !path.empty() || row.alternateExecutable.empty()) {
      hit = probe(row.name, row.pathVar, row.executable, row.modelVar);
    } else {
      // The older name is tried only when the current one fails every lookup in probeCommand,
      // including the shell and the bundles.
      hit = probeNamed(row.name, std::string(row.executable), row.modelVar) ||
            probeNamed(row.name, std::string(row.alternateExecutable), row.modelVar);
    }
    // A hit means probeNamed has already stored this key, so the lookup adds no blank entry.
    AgentEntry* e = hit ? &found[std::string(row.name)] : nullptr;
    if (e && row.followsManagedWrapper) e->Path = canonicalZiverERExecutable(env, e->Path);
    // The kind's former variables still count when the current ones find nothing.
    if (row.formerPathVar.empty()) continue;
    if (e) {
      // The former model variable only fills a gap; a model set through the current variable
      // stays.
      if (e->Model.empty()) e->Model = TrimSpace(env.Get(row.formerModelVar));
    } else {
      // A blank former path variable falls back to the default command, so that command is still
      // tried after a current path variable that led nowhere.
      probe(row.name, row.formerPathVar, row.executable, row.formerModelVar);
    }
  }
  return found;
}

AgentDiscovery& DefaultAgentDiscovery() {
  // Created on first use, which C++ makes thread-safe for a local static; its callers share one
  // shell cache.
  static AgentDiscovery discovery;
  return discovery;
}

}  // namespace tavix::daemon
