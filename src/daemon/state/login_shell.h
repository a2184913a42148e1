// Asking the user's login shell: a daemon started by launchd or a desktop application
// has a much shorter PATH than the user's terminal, so some answers only the user's
// own shell start-up files can give. Every question runs one interactive login shell
// as a child process under a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"

namespace tavix::daemon {

// The shells whose start-up behaviour and syntax the scripts are written for,
// compared with the last element of SHELL.
bool isSupportedLoginShell(std::string_view shellName);

// SHELL, trimmed, when it names a supported shell; nothing otherwise (unset, blank,
// fish, ...).
std::optional<std::string> loginShellFor(const Env& env);

// The environment of a probe child (a login shell, a version query): `env` without any
// variable of ours, so that the user's token and the daemon's secrets never reach a
// program that is only asked a question.
std::vector<std::string> probeChildEnv(const Env& env);

struct LoginShellLimits {
  // The whole run of the shell. A shell still running then is killed with its whole
  // process group at once (its own children included), and output held open by
  // processes outside the group is waited for only briefly.
  Duration timeout = std::chrono::seconds(3);
};

// Runs `<SHELL> -ilc <script>` with the probe environment and no input, and gives its
// standard output. Nothing when there is no supported shell, it cannot be started,
// fails, runs out of time or `ctx` ends (partial output is dropped). Standard error
// is ignored.
std::optional<std::string> runLoginShellScript(const Env& env, const std::string& script,
                                               const LoginShellLimits& limits = {},
                                               const Context& ctx = Context::Background());

}  // namespace tavix::daemon
