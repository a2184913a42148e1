// Closing the gap between the daemon's short PATH and the user's terminal PATH: at
// start the login shell's PATH is put in front of the process's, and zsh shells that
// agents open get a managed start-up directory that loads the user's own zsh files
// and then puts the running tavix executable's directory first.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/shell_quote.h"
#include "daemon/state/login_shell.h"

namespace tavix::daemon {

// The waits before the second and the third capture.
const std::vector<Duration>& loginShellPathRetryWaits();

// The login shell's PATH, or "" when there is no supported shell, it fails or runs
// out of time, or its output holds no usable PATH.
std::string resolvePATHViaLoginShell(const Env& env, const LoginShellLimits& limits = {},
                                     const Context& ctx = Context::Background());
// The line between the first begin marker and the end marker right after it, when
// it holds at least one ":"; "" otherwise. Anything rc files print before is ignored.
std::string parseLoginShellPathOutput(std::string_view output);
// The login entries, then the current ones, trimmed, without empty entries and
// repeats (the first occurrence keeps its place), joined with ":".
std::string mergePathLists(std::string_view login, std::string_view current);

// How the running daemon was started, which decides what a user can do about a PATH
// that lacks their agent programs.
enum class DaemonLaunch {
  Command,    // `tavix daemon start` from a shell (in the foreground or in the background)
  Autostart,  // the login entry that `tavix daemon install` wrote
  Desktop,    // the desktop application
};

// From the daemon's environment and the text of its control-group file: the desktop
// application says so in TAVIX_LAUNCHED_BY; the login entries run under launchd with
// the entry's label, or as the systemd user unit of that name.
DaemonLaunch daemonLaunchOf(const Env& env, std::string_view cgroup);

// The advice logged when the login shell's PATH could not be added.
std::string loginShellPathHint(DaemonLaunch launch);

// The PATH the augmentation reads and changes: the process's by default.
class pathVariable {
 public:
  virtual ~pathVariable() = default;
  virtual std::string get() const = 0;
  virtual Error set(const std::string& path) = 0;
};

// What the augmentation reads and changes; the process by default.
struct PathAugmentHooks {
  std::function<std::string()> capture;                      // resolvePATHViaLoginShell
  std::function<void(Duration)> sleep;                       // waits between captures
  pathVariable* path = nullptr;                              // PATH now and its change
  std::vector<Duration> retryWaits = loginShellPathRetryWaits();
  // SHELL names a shell the capture is written for; when not, nothing is tried (a
  // retry could not succeed either).
  bool shellSupported = true;
  std::string shell;  // SHELL as set, for the log
  DaemonLaunch launch = DaemonLaunch::Autostart;
};

// Captures the login shell's PATH (up to three tries, 5 s and 10 s apart) and puts
// its missing directories in front of PATH. Never fails: every problem is a warning
// and PATH stays as it was. Runs at start, before any other thread reads the
// environment.
void AugmentProcessPathFromLoginShell(const Logger& logger);
void augmentPathFromLoginShell(const Logger& logger, const PathAugmentHooks& hooks);

// --- the managed zsh start-up directory ---

// `s` in single quotes for the shell, a quote inside written as '\''.
inline std::string shellQuote(std::string_view s) { return ShellQuote(s); }
// "[ -f <file> ] && source <file>\n" for the user's file; "" without a user directory.
std::string sourceUserRC(std::string_view userZdotdir, std::string_view fileName);
// ".zshenv", ".zprofile" and ".zshrc" load the user's file of the same name and then
// put `exeDir` first on PATH; ".zlogin" only loads the user's file.
std::map<std::string, std::string> renderZdotdirFiles(std::string_view exeDir, std::string_view userZdotdir);
// Replaces the file atomically through ".agent-zdotdir-*.tmp", owner-only.
Error writeFileAtomic(const std::string& path, std::string_view data);

// Builds "agent-zdotdir" in the instance's state directory for the running executable
// `executable` (the directory when SHELL is zsh; "" otherwise, or when anything fails,
// which is logged as a warning).
std::string setupManagedZdotdir(const Env& env, std::string_view profile, std::string_view configPath,
                                const Result<std::string>& executable, const Logger& logger);

// The directory computed once per daemon and then reused, an empty answer included.
// Callers from any thread wait for the first computation.
class ManagedZdotdir {
 public:
  std::string Get(const std::function<std::string()>& setup);

 private:
  std::once_flag once_;
  std::string path_;  // written once inside call_once, read after it
};

}  // namespace tavix::daemon
