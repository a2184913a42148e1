// Opening a web page in the user's browser. The launchers are programs outside this
// system, so the layer only builds their command lines and reports whether one of
// them could be run; the starter is injectable so that tests never open a browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace tavix::platform {

// One way of opening a URL: a program and its arguments.
struct browserCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const browserCommand&) const = default;
};

// The launchers for a platform ("darwin", "linux", "windows"), in the order they are
// tried; any other platform fails with "unsupported platform: <os>".
Result<std::vector<browserCommand>> browserCommandsForOS(std::string_view os, std::string_view url);

// Whether any of SSH_CONNECTION, SSH_CLIENT and SSH_TTY is non-empty after trimming.
bool runningInSSHSession(const Env& env);

// Runs one launcher; an error when it could not be started or reported failure.
using BrowserStarter = std::function<Error(const browserCommand&)>;
// The real starter: runs the program with no input and a short time limit.
Error startBrowserCommand(const browserCommand& command);

// Tries the launchers of `os` in order with `start`; the first that works ends the
// call. When none does: "failed to open browser (<program>: <error>; ...)". In an SSH
// session a browser would open on the remote machine, out of the user's sight, so
// nothing is started and the caller prints the URL instead.
Error openBrowser(std::string_view url, const Env& env, std::string_view os,
                  const BrowserStarter& start);
// The running platform with the real starter.
Error openBrowser(std::string_view url, const Env& env);

}  // namespace tavix::platform
