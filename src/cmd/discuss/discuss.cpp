/*
 * Defines the flags and the action of the `discuss` command. Flag parsing writes into one shared
 * options object, which the action completes with the positional arguments, profile, config path
 * and a record of which flags were given. With a substitute `runF` the action ends there;
 * otherwise it hands the options to the discussion session, along with callbacks that look up the
 * server, token, app URL and workspaces when called.
 */
#include "cmd/discuss/discuss.h"

#include <unistd.h>

#include "cmd/bootstrap.h"
#include "cmd/auth/login.h"
#include "cmd/verb_env.h"
#include "cmd/workspace/manage.h"
#include "discuss/session.h"

namespace tavix::cmd {

using cmdkit::Command;
using Args = std::vector<std::string>;

void addDiscussCommand(Command& d, cmdkit::RunFunc<discuss::DiscussOptions> runF) {
  // The flags are bound to raw pointers into this object, so it must outlive this function; the
  // shared pointer captured by the action keeps it alive.
  auto o = std::make_shared<discuss::DiscussOptions>();
  discuss::localDiscussionFormFlags& fl = o->Form;
  auto& f = d.Flags();
  f.String(&o->Cwd, "cwd", "", "Working directory for the local command (default: current directory)");
  f.Bool(&fl.NoStatusUpdate, "no-status-update", false,
         "Skip moving the created Issue to in_progress when current CLI execution starts");
  f.String(&fl.Comments, "comments", "thread", "Issue comment mode after execution starts: thread or off");
  f.String(&fl.Title, "title", "", "Pre-fill the final Issue title");
  f.String(&fl.Project, "project", "", "Pre-fill the final project (name, UUID, or UUID prefix)");
  f.String(&fl.Assignee, "assignee", "", "Pre-fill the final assignee by name");
  f.String(&fl.AssigneeID, "assignee-id", "", "Pre-fill the final assignee by canonical UUID");
  f.StringArray(&fl.Labels, "label", {}, "Pre-fill an Issue label; repeat for multiple labels");
  f.String(&fl.Execution, "execution", "", "Pre-fill execution: current, assignee, or create-only");
  f.String(&fl.Status, "status", "", "Pre-fill Issue status (default: todo)");
  f.String(&fl.Priority, "priority", "", "Pre-fill Issue priority (default: none)");
  f.String(&fl.StartDate, "start-date", "", "Pre-fill start date (YYYY-MM-DD)");
  f.String(&fl.DueDate, "due-date", "", "Pre-fill due date (YYYY-MM-DD)");
  f.String(&fl.Parent, "parent", "", "Pre-fill parent Issue");
  d.run = [o, runF](Command& c, const Args& args) -> Error {
    o->Command = args;
    o->Profile = resolveProfile(c);
    o->ConfigPath = resolveConfigPath(c);
    discuss::localDiscussionFormFlags& fl = o->Form;
    // The value alone cannot tell a flag left out from one given empty: `--status ""` leaves
    // Status empty but sets StatusGiven.
    fl.LabelsGiven = c.Changed("label");
    fl.StatusGiven = c.Changed("status");
    fl.PriorityGiven = c.Changed("priority");
    fl.StartDateGiven = c.Changed("start-date");
    fl.DueDateGiven = c.Changed("due-date");
    fl.ParentGiven = c.Changed("parent");
    if (runF) return runF(*o);

    discuss::DiscussResolvers r;
    // These callbacks hold the command by reference, so they must not be kept beyond this run.
    r.serverURL = [&c] { return resolveServerURL(c); };
    r.token = [&c] { return resolveTokenStrict(c); };
    r.appURL = [&c] { return tryResolveAppURL(c); };
    r.listWorkspaces = [&c](const Context& ctx) { return fetchWorkspaces(ctx, workspaceEnv(c)); };
    const cmdkit::IOStreams& io = c.Inv().io;
    r.terminalIn = io.inFd >= 0 ? io.inFd : STDIN_FILENO;
    r.terminalOut = io.outFd >= 0 ? io.outFd : STDOUT_FILENO;
    // Pushes out buffered text before the session gets the terminal descriptors, or it could
    // appear late, amid the session's own output.
    c.Inv().io.out->flush();
    return discuss::runLocalDiscussion(commandEnv(c), *o, r);
  };
}

}  // namespace tavix::cmd
