#include "daemon/state/login_shell.h"

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"

namespace tavix::daemon {

namespace {
// Greetings in rc files are fine; an rc file that pours out data is not read without end.
constexpr std::size_t kOutputLimit = 1 << 20;
}  // namespace

bool isSupportedLoginShell(std::string_view shellName) {
  for (std::string_view s : {"bash", "zsh", "sh", "dash", "ksh"}) {
    if (shellName == s) return true;
  }
  return false;
}

std::optional<std::string> loginShellFor(const Env& env) {
  std::string shell = TrimSpace(env.Get("SHELL"));
  if (shell.empty() || !isSupportedLoginShell(PathBase(shell))) return std::nullopt;
  return shell;
}

std::vector<std::string> probeChildEnv(const Env& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env.List()) {
    if (HasPrefix(entry, "TAVIX_") || HasPrefix(entry, "PELLUMO_")) continue;
    out.push_back(entry);
  }
  return out;
}

std::optional<std::string> runLoginShellScript(const Env& env, const std::string& script,
                                               const LoginShellLimits& limits, const Context& ctx) {
  auto shell = loginShellFor(env);
  if (!shell) return std::nullopt;
  ProcessSpec spec;
  spec.program = *shell;
  spec.args = {"-ilc", script};
  spec.env = probeChildEnv(env);
  // No controlling terminal: an interactive shell would otherwise stop on, or take, the
  // terminal of a daemon started in the foreground, and put rc-file jobs in groups of
  // their own that the kill on time-out would miss.
  spec.newSession = true;
  spec.timeout = limits.timeout;
  // Interactive shells ignore SIGTERM; a probe that ran out of time is killed outright.
  spec.killGrace = Duration::zero();
  spec.outputLimit = kOutputLimit;
  auto result = RunProcess(ctx, spec);
  if (!result || !result->Success() || result->outTruncated) return std::nullopt;
  return std::move(result->out);
}

}  // namespace tavix::daemon
