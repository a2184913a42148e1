// `tavix connect <link>`: finishes a browser onboarding session on this machine. The
// web app hands out a link naming the server and a one-time ticket; the command
// claims the connection, checks that the selected profile may serve that server and
// account, reuses its credential or obtains one through a device authorization the
// browser confirms, saves it, starts or restarts the profile's daemon and reports the
// outcome to the server.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/auth/login.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// What a connect run reaches beyond the server and the files: the installed executable
// and the way the daemon command is run. Tests replace them.
struct ConnectServices {
  // The installed executable; empty: this program.
  std::function<Result<std::string>()> executable;
  // Runs `program` with `args` and the whole environment `env` under `ctx` (which ends
  // the child when it is cancelled) and waits for it; a non-zero exit is an error.
  // Empty: a child process whose output is discarded.
  std::function<Error(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env)>
      runDaemon;
};

// An invocation that carries its own ConnectServices (and, as a LoginInvocation, the
// login services whose clock, sleep and host name the run uses).
struct ConnectInvocation : LoginInvocation {
  ConnectServices connect;
};

std::unique_ptr<cmdkit::Command> newConnectCmd();

Error runConnect(cmdkit::Command& cmd, const std::vector<std::string>& args);

// The server (written back out without trailing "/") and the ticket of a connection
// link "tavix-connect://connect?server=<url>&ticket=<52 base32 letters>". Failures:
// "invalid connection link", "invalid connection parameters", "invalid server URL",
// "connection requires HTTPS", "invalid connection ticket".
struct ConnectionLink {
  std::string server;
  std::string ticket;
};
Result<ConnectionLink> parseConnectionLink(std::string_view link);

// Whether two server URLs are the same once trailing "/" are removed (exact, case
// sensitive).
bool sameConnectionServer(std::string_view a, std::string_view b);

// The daemon's own copy of the installed executable, "connector-daemon/tavix" in the
// instance's state directory: made once and reused as it is by later runs.
Result<std::string> prepareConnectionDaemonExecutable(const Env& env, std::string_view profile,
                                                      std::string_view configPath,
                                                      const std::string& installed);

// The entries of `environ` (name=value) without those whose name starts with "TAVIX_"
// or "PELLUMO_", so the daemon reads its settings from the profile only.
std::vector<std::string> connectionEnvironment(const std::vector<std::string>& environ);

// Whether a process with this id may still exist: only "no such process" says it is gone.
bool connectionProcessExists(pid_t pid);

}  // namespace tavix::cmd
