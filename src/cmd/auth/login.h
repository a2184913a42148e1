// `tavix login`: reads its flags and hands them, with the per-command resolvers, to the
// sign-in flows (cmd/auth/login_flows.h).
#pragma once

#include <memory>
#include <string>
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

std::unique_ptr<cmdkit::Command> newLoginCmd();

// The session of a flow started from `cmd`: its streams, environment, instance,
// --callback-host and the bootstrap's resolvers.
LoginSession loginSession(cmdkit::Command& cmd);

// The action of `login` (and of the setup commands, which sign in the same way).
Error runLogin(cmdkit::Command& cmd, const std::vector<std::string>& args);
// The same for a caller that starts the daemon itself next (setup): the sign-in does
// not tell the user to start it.
Error runLoginBeforeDaemonStart(cmdkit::Command& cmd, const std::vector<std::string>& args);

// TAVIX_APP_URL, FRONTEND_ORIGIN, then the profile's app_url, without trailing "/";
// empty when none is known.
std::string tryResolveAppURL(cmdkit::Command& cmd);

}  // namespace tavix::cmd
