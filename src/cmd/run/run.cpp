#include "cmd/run/run.h"

#include <unistd.h>

#include "cmd/bootstrap.h"
#include "cmd/command_env.h"
#include "localrun/providers/claude_hooks.h"
#include "localrun/run.h"

namespace tavix::cmd {

using cmdkit::Command;
using Args = std::vector<std::string>;

void addRunCommand(Command& run) {
  run.args = cmdkit::MinimumNArgs(2);
  run.Flags().String("cwd", "", "Working directory for the local command (default: current directory)");
  run.Flags().Bool("no-status-update", false, "Skip automatically moving backlog/todo issues to in_progress");
  run.Flags().String("comments", "thread", "Issue comment mode: thread or off");
  run.run = [](Command& c, const Args& args) -> Error {
    localrun::RunOptions o;
    o.IssueRef = args[0];
    o.Command.assign(args.begin() + 1, args.end());
    o.Cwd = c.GetString("cwd");
    o.Comments = c.GetString("comments");
    o.NoStatusUpdate = c.GetBool("no-status-update");
    o.Profile = resolveProfile(c);
    o.ConfigPath = resolveConfigPath(c);
    localrun::RunResolvers r;
    r.serverURL = [&c] { return resolveServerURL(c); };
    r.token = [&c] { return resolveTokenStrict(c); };
    const cmdkit::IOStreams& io = c.Inv().io;
    r.terminalIn = io.inFd >= 0 ? io.inFd : STDIN_FILENO;
    r.terminalOut = io.outFd >= 0 ? io.outFd : STDOUT_FILENO;
    c.Inv().io.out->flush();
    return localrun::runLocalCLI(commandEnv(c), o, r);
  };
}

void addClaudeSessionHookCommand(Command& hook) {
  hook.Flags().Int("port", 0, "Claude hook receiver port");
  hook.Flags().String("event", "session-start", "Claude hook event");
  hook.Flags().String("secret-file", "", "Claude hook receiver secret file");
  hook.run = [](Command& c, const Args&) -> Error {
    cmdkit::Invocation& inv = c.Inv();
    return localrun::runClaudeHookForwarder(inv.ctx, static_cast<int>(c.GetInt("port")), c.GetString("event"),
                                            c.GetString("secret-file"), *inv.io.in, *inv.io.out);
  };
}

}  // namespace tavix::cmd
