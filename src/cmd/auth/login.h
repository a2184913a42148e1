// `tavix login`: its flags bound into LoginOptions and handed, with the per-command
// resolvers, to the sign-in flows (cmd/auth/login_flows.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/auth/login_flows.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// An invocation that carries its own LoginServices; any other invocation gets the
// system ones.
struct LoginInvocation : cmdkit::Invocation {
  LoginServices login = LoginServices::System();
};

// A test's `runF` takes the place of the sign-in.
std::unique_ptr<cmdkit::Command> newLoginCmd(cmdkit::RunFunc<LoginOptions> runF = {});

// The session of a flow started from `cmd`: its streams, environment, instance and the
// bootstrap's resolvers.
LoginSession loginSession(cmdkit::Command& cmd);

// The sign-in of a caller that starts the daemon itself next (setup), with the
// --callback-host of its own record and the words after its verb: the sign-in does not
// tell the user to start the daemon.
Error runLoginBeforeDaemonStart(cmdkit::Command& cmd, std::string_view callbackHost,
                                const std::vector<std::string>& args);

// TAVIX_APP_URL, FRONTEND_ORIGIN, then the profile's app_url, without trailing "/";
// empty when none is known.
std::string tryResolveAppURL(cmdkit::Command& cmd);

}  // namespace tavix::cmd
