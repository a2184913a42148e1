/*
 * Widens the daemon's PATH with the one the user's login shell sets up, and prepares a zsh
 * start-up directory that puts the daemon's own executable first. For the PATH, a login shell
 * prints the variable between two markers, the parser picks it out of whatever rc files print, and
 * the merged list replaces the process PATH. Failures are logged and leave the PATH as it was,
 * with a hint that depends on how the daemon was launched. The zsh part writes small files that
 * source the user's own and then prepend the executable's directory. Both parts signal "nothing
 * obtained" with an empty string.
 */
#include "daemon/state/shell_path.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/config_file.h"

namespace tavix::daemon {

namespace {

constexpr std::string_view kPathBegin = "__TAVIX_DAEMON_PATH_BEGIN__";
constexpr std::string_view kPathEnd = "__TAVIX_DAEMON_PATH_END__";
constexpr std::string_view kZdotdirName = "agent-zdotdir";

std::vector<std::string> pathEntries(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& e : Split(list, ":")) {
    std::string t = TrimSpace(e);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// As the retry waits of augmentPathFromLoginShell, two entries mean at most three captures and 15
// seconds of sleeping.
const std::vector<Duration>& loginShellPathRetryWaits() {
  static const std::vector<Duration> waits{std::chrono::seconds(5), std::chrono::seconds(10)};
  return waits;
}

std::string resolvePATHViaLoginShell(const Env& env, const LoginShellLimits& limits, const Context& ctx) {
  // Prints three lines: marker, PATH, marker. The leading backslash keeps an alias named printf
  // from being used, and the double quotes keep a PATH with spaces in one argument.
  std::string script = "\\printf '%s\\n%s\\n%s\\n' ";
  script += kPathBegin;
  script += " \"$PATH\" ";
  script += kPathEnd;
  auto out = runLoginShellScript(env, script, limits, ctx);
  // Every kind of failure becomes "", the value the retry loop tests for.
  if (!out) return {};
  return parseLoginShellPathOutput(*out);
}

std::string parseLoginShellPathOutput(std::string_view output) {
  const std::vector<std::string> lines = Split(output, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The marker must have a line to itself. In "Hi\n<begin>\n/a:/b\n<end>\n" it is found at index
    // 1, and index 2 is the candidate.
    if (TrimSpace(lines[i]) != kPathBegin) continue;
    if (i + 2 >= lines.size()) return {};
    std::string candidate = TrimSpace(lines[i + 1]);
    // The first begin marker decides; there is no search for a later one. A PATH that contains a
    // line feed pushes the end marker down and is refused, and so is a PATH of a single entry,
    // which has no colon.
    if (TrimSpace(lines[i + 2]) != kPathEnd || !Contains(candidate, ":")) return {};
    return candidate;
  }
  return {};
}

std::string mergePathLists(std::string_view login, std::string_view current) {
  std::vector<std::string> merged;
  std::set<std::string> seen;
  // Login entries come first and so win lookups: "/a:/b" merged with "/b:/c" gives "/a:/b:/c".
  // Blank entries and repeats are dropped from both lists.
  for (std::string_view list : {login, current}) {
    for (std::string& e : pathEntries(list)) {
      if (seen.insert(e).second) merged.push_back(std::move(e));
    }
  }
  return JoinStrings(merged, ":");
}

DaemonLaunch daemonLaunchOf(const Env& env, std::string_view cgroup) {
  // The label of the login entries (launchd) and the name of their systemd unit.
  constexpr std::string_view kEntryLabel = "com.tavix.daemon";
  // Checked first, so the desktop mark wins even when a service name or unit would match as well.
  if (TrimSpace(env.Get("TAVIX_LAUNCHED_BY")) == "desktop") return DaemonLaunch::Desktop;
  if (HasPrefix(env.Get("XPC_SERVICE_NAME"), kEntryLabel)) return DaemonLaunch::Autostart;
  for (const std::string& line : Split(cgroup, "\n")) {
    // A line such as "0::/user.slice/app.slice/<label>.service" is cut to its last element.
    // Testing prefix and suffix separately also accepts a unit with more text after the label.
    const std::string unit = PathBase(TrimSpace(line));
    if (HasPrefix(unit, kEntryLabel) && HasSuffix(unit, ".service")) return DaemonLaunch::Autostart;
  }
  return DaemonLaunch::Command;
}

std::string loginShellPathHint(DaemonLaunch launch) {
  const std::string consequence = "agent CLIs whose interpreters live on rc-file PATHs will not be discoverable; ";
  switch (launch) {
    case DaemonLaunch::Autostart:
      return consequence +
             "run 'tavix daemon install' again from a shell with the full PATH to snapshot it into the autostart "
             "entry";
    case DaemonLaunch::Desktop:
      return consequence + "the desktop application started the daemon with its own PATH";
    case DaemonLaunch::Command:
      break;
  }
  return consequence + "the daemon keeps the PATH of the shell that ran 'tavix daemon start', so start it from a "
                       "shell with the full PATH";
}

void AugmentProcessPathFromLoginShell(const Logger& logger) {
  const Env env = Env::FromProcess();
  // This file exists on Linux only. Elsewhere the read fails and the empty text matches no unit.
  auto cgroup = ReadFile("/proc/self/cgroup");
  PathAugmentHooks hooks;
  hooks.shell = TrimSpace(env.Get("SHELL"));
  hooks.shellSupported = loginShellFor(env).has_value();
  hooks.launch = daemonLaunchOf(env, cgroup ? *cgroup : "");
  // Reads the environment afresh for each attempt and uses the default time limit of
  // LoginShellLimits.
  hooks.capture = [] { return resolvePATHViaLoginShell(Env::FromProcess()); };
  hooks.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  struct processPath final : pathVariable {
    std::string get() const override { return Getenv("PATH"); }
    Error set(const std::string& path) override {
      Setenv("PATH", path);
      return Error();
    }
  } path;
  // Points at a local object, which is enough because the hooks are used only during the call
  // below.
  hooks.path = &path;
  augmentPathFromLoginShell(logger, hooks);
}

void augmentPathFromLoginShell(const Logger& logger, const PathAugmentHooks& hooks) {
  if (!hooks.shellSupported) {
    logger.Warn("login-shell PATH capture skipped: SHELL is not bash, zsh, sh, dash or ksh; keeping process PATH",
                {{"shell", hooks.shell}, {"hint", loginShellPathHint(hooks.launch)}});
    return;
  }
  std::string captured = hooks.capture();
  // Runs only while captures come back empty; without any waits there is just the first capture.
  // Sleeping blocks the calling thread, so start-up waits for it.
  for (std::size_t i = 0; i < hooks.retryWaits.size() && captured.empty(); ++i) {
    logger.Warn("login-shell PATH capture came back empty; retrying",
                {{"attempt", static_cast<int>(i + 1)}, {"retry_in", hooks.retryWaits[i]}});
    hooks.sleep(hooks.retryWaits[i]);
    captured = hooks.capture();
  }
  if (captured.empty()) {
    logger.Warn("login-shell PATH capture failed; keeping process PATH", {{"hint", loginShellPathHint(hooks.launch)}});
    return;
  }
  const std::string current = hooks.path->get();
  const std::string merged = mergePathLists(captured, current);
  // An exact text comparison: a current PATH with repeats or blank entries differs from its merged
  // form and is rewritten even if no directory is new.
  if (merged == current) return;
  if (Error err = hooks.path->set(merged)) {
    logger.Warn("login-shell PATH augmentation failed; keeping process PATH", {{"error", err}});
    return;
  }
  const std::vector<std::string> before = Split(current, ":");
  const std::set<std::string> previous(before.begin(), before.end());
  int added = 0;
  for (const std::string& e : Split(merged, ":")) {
    // Counts entries the old PATH did not have: "/a:/b" merged over "/b" counts 1, while a mere
    // change of order logs 0.
    if (!previous.count(e)) ++added;
  }
  logger.Info("daemon process PATH augmented from login shell", {{"added_dirs", added}});
}

std::string sourceUserRC(std::string_view userZdotdir, std::string_view fileName) {
  if (userZdotdir.empty()) return {};
  // The path goes through shellQuote because zsh parses this line again.
  const std::string file = shellQuote(JoinPath(userZdotdir, fileName));
  return "[ -f " + file + " ] && source " + file + "\n";
}

std::map<std::string, std::string> renderZdotdirFiles(std::string_view exeDir, std::string_view userZdotdir) {
  // Placed after the user's file in each script, so that a PATH set there still ends up behind the
  // executable's directory. Which files zsh reads depends on the kind of shell: a script reads
  // .zshenv but not .zshrc, so one file would not do.
  const std::string pathLine = "export PATH=" + shellQuote(exeDir) + ":$PATH\n";
  return {
      {".zshenv", sourceUserRC(userZdotdir, ".zshenv") + pathLine},
      {".zprofile", sourceUserRC(userZdotdir, ".zprofile") + pathLine},
      {".zshrc", sourceUserRC(userZdotdir, ".zshrc") + pathLine},
      {".zlogin", sourceUserRC(userZdotdir, ".zlogin")},
  };
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  // Replaced as a whole, so a zsh starting at that moment does not read a half-written file.
  return WriteFileAtomic(path, data, 0600, ".agent-zdotdir-*.tmp");
}

std::string setupManagedZdotdir(const Env& env, std::string_view profile, std::string_view configPath,
                                const Result<std::string>& executable, const Logger& logger) {
  if (PathBase(TrimSpace(env.Get("SHELL"))) != "zsh") return {};
  if (!executable || executable->empty()) return {};
  const std::string exeDir = PathDir(*executable);

  auto stateDir = cli::StateDirForInstance(env, profile, configPath);
  if (!stateDir) {
    logger.Warn("managed zdotdir: resolve state dir failed", {{"error", stateDir.error()}});
    return {};
  }
  const std::string dir = JoinPath(*stateDir, kZdotdirName);
  // The state directory is created first, on its own, to get mode 0700; the next call would
  // otherwise create a missing parent as 0755.
  Error err = MkdirAll(*stateDir, 0700);
  if (!err) err = MkdirAll(dir, 0755);
  if (err) {
    logger.Warn("managed zdotdir: mkdir failed", {{"dir", dir}, {"error", err}});
    return {};
  }
  std::string userZdotdir = env.Get("ZDOTDIR");
  // The same fallback zsh uses. If both are empty, the scripts source nothing and just set the
  // PATH.
  if (userZdotdir.empty()) userZdotdir = env.Get("HOME");
  for (const auto& [name, content] : renderZdotdirFiles(exeDir, userZdotdir)) {
    if (Error werr = writeFileAtomic(JoinPath(dir, name), content)) {
      logger.Warn("managed zdotdir: write failed", {{"file", name}, {"error", werr}});
      // One failed write gives up the directory. With ZDOTDIR pointing there, zsh would look for
      // the user's files only in it and miss those without a script.
      return {};
    }
  }
  return dir;
}

std::string ManagedZdotdir::Get(const std::function<std::string()>& setup) {
  // The first call runs its `setup` while concurrent callers wait; later calls ignore theirs. An
  // empty result is kept as well, so a failed setup is not tried again.
  std::call_once(once_, [&] { path_ = setup(); });
  return path_;
}

}  // namespace tavix::daemon
