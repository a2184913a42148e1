/*
 * Fills in two commands that the root has already created: `run`, which starts a local program
 * bound to an issue, and the hook command that forwards Claude hook events. Flags are parsed into
 * a shared options object, and the action completes it and passes it to the localrun functions, or
 * to runF when one is given.
 */
#include "cmd/run/run.h"

#include <unistd.h>

#include "cmd/bootstrap.h"
#include "cmd/verb_env.h"
#include "localrun/providers/claude_hooks.h"
#include "localrun/run.h"

namespace tavix::cmd {

using cmdkit::Command;
using Args = std::vector<std::string>;

void addRunCommand(Command& run, cmdkit::RunFunc<localrun::RunOptions> runF) {
  // Shared with the action below, which runs long after this function has returned.
  auto o = std::make_shared<localrun::RunOptions>();
  // The issue and at least one word of the command to run.
  run.args = cmdkit::MinimumNArgs(2);
  run.Flags().String(&o->Cwd, "cwd", "", "Working directory for the local command (default: current directory)");
  run.Flags().Bool(&o->NoStatusUpdate, "no-status-update", false,
                   "Skip automatically moving backlog/todo issues to in_progress");
  run.Flags().String(&o->Comments, "comments", "thread", "Issue comment mode: thread or off");
  run.run = [o, runF](Command& c, const Args& args) -> Error {
    o->IssueRef = args[0];
    o->Command.assign(args.begin() + 1, args.end());
    o->Profile = resolveProfile(c);
    o->ConfigPath = resolveConfigPath(c);
    if (runF) return runF(*o);
    localrun::RunResolvers r;
    // Server URL and token are looked up when the run asks for them; both resolvers refer to c,
    // which must outlive the run.
    r.serverURL = [&c] { return resolveServerURL(c); };
    r.token = [&c] { return resolveTokenStrict(c); };
    const cmdkit::IOStreams& io = c.Inv().io;
    r.terminalIn = io.inFd >= 0 ? io.inFd : STDIN_FILENO;
    r.terminalOut = io.outFd >= 0 ? io.outFd : STDOUT_FILENO;
    // Text still buffered must go out before the run writes to the terminal descriptor directly,
    // or the two would appear out of order.
    c.Inv().io.out->flush();
    return localrun::runLocalCLI(commandEnv(c), *o, r);
  };
}

void addClaudeSessionHookCommand(Command& hook, cmdkit::RunFunc<ClaudeSessionHookOptions> runF) {
  auto o = std::make_shared<ClaudeSessionHookOptions>();
  hook.Flags().Int(&o->Port, "port", 0, "Claude hook receiver port");
  hook.Flags().String(&o->Event, "event", "session-start", "Claude hook event");
  hook.Flags().String(&o->SecretFile, "secret-file", "", "Claude hook receiver secret file");
  hook.run = [o, runF](Command& c, const Args&) -> Error {
    if (runF) return runF(*o);
    cmdkit::Invocation& inv = c.Inv();
    return localrun::runClaudeHookForwarder(inv.ctx, static_cast<int>(o->Port), o->Event, o->SecretFile,
                                            *inv.io.in, *inv.io.out);
  };
}

}  // namespace tavix::cmd
