#include "cmd/discuss/discuss.h"

#include <unistd.h>

#include "cmd/bootstrap.h"
#include "cmd/command_env.h"
#include "cmd/auth/login.h"
#include "cmd/workspace.h"
#include "discuss/session.h"

namespace tavix::cmd {

using cmdkit::Command;
using Args = std::vector<std::string>;

void addDiscussCommand(Command& d) {
  auto& f = d.Flags();
  f.String("cwd", "", "Working directory for the local command (default: current directory)");
  f.Bool("no-status-update", false, "Skip moving the created Issue to in_progress when current CLI execution starts");
  f.String("comments", "thread", "Issue comment mode after execution starts: thread or off");
  f.String("title", "", "Pre-fill the final Issue title");
  f.String("project", "", "Pre-fill the final project (name, UUID, or UUID prefix)");
  f.String("assignee", "", "Pre-fill the final assignee by name");
  f.String("assignee-id", "", "Pre-fill the final assignee by canonical UUID");
  f.StringArray("label", {}, "Pre-fill an Issue label; repeat for multiple labels");
  f.String("execution", "", "Pre-fill execution: current, assignee, or create-only");
  f.String("status", "", "Pre-fill Issue status (default: todo)");
  f.String("priority", "", "Pre-fill Issue priority (default: none)");
  f.String("start-date", "", "Pre-fill start date (YYYY-MM-DD)");
  f.String("due-date", "", "Pre-fill due date (YYYY-MM-DD)");
  f.String("parent", "", "Pre-fill parent Issue");
  d.run = [](Command& c, const Args& args) -> Error {
    discuss::DiscussOptions o;
    o.Command = args;
    o.Cwd = c.GetString("cwd");
    o.Profile = resolveProfile(c);
    o.ConfigPath = resolveConfigPath(c);
    discuss::localDiscussionFormFlags& fl = o.Form;
    fl.Comments = c.GetString("comments");
    fl.NoStatusUpdate = c.GetBool("no-status-update");
    fl.Title = c.GetString("title");
    fl.Project = c.GetString("project");
    fl.Assignee = c.GetString("assignee");
    fl.AssigneeID = c.GetString("assignee-id");
    fl.Labels = c.GetStrings("label");
    fl.LabelsGiven = c.Changed("label");
    fl.Execution = c.GetString("execution");
    fl.Status = c.GetString("status");
    fl.StatusGiven = c.Changed("status");
    fl.Priority = c.GetString("priority");
    fl.PriorityGiven = c.Changed("priority");
    fl.StartDate = c.GetString("start-date");
    fl.StartDateGiven = c.Changed("start-date");
    fl.DueDate = c.GetString("due-date");
    fl.DueDateGiven = c.Changed("due-date");
    fl.Parent = c.GetString("parent");
    fl.ParentGiven = c.Changed("parent");

    discuss::DiscussResolvers r;
    r.serverURL = [&c] { return resolveServerURL(c); };
    r.token = [&c] { return resolveTokenStrict(c); };
    r.appURL = [&c] { return tryResolveAppURL(c); };
    r.listWorkspaces = [&c](const Context& ctx) { return cli::fetchWorkspaces(ctx, workspaceEnv(c)); };
    const cmdkit::IOStreams& io = c.Inv().io;
    r.terminalIn = io.inFd >= 0 ? io.inFd : STDIN_FILENO;
    r.terminalOut = io.outFd >= 0 ? io.outFd : STDOUT_FILENO;
    c.Inv().io.out->flush();
    return discuss::runLocalDiscussion(commandEnv(c), o, r);
  };
}

}  // namespace tavix::cmd
