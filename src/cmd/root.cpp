#include "cmd/root.h"

#include <cerrno>
#include <ostream>

#include "base/strings.h"
#include "cli/client_version.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/output_format.h"
#include "cmd/agent/agent.h"
#include "cmd/attachment/attachment.h"
#include "cmd/autopilot/autopilot.h"
#include "cmd/channel/channel.h"
#include "cmd/chat/chat.h"
#include "cmd/help.h"
#include "cmd/issue/issue.h"
#include "cmd/knowledge/knowledge.h"
#include "cmd/label/label.h"
#include "cmd/project/project.h"
#include "cmd/property/property.h"
#include "cmd/skill/skill.h"
#include "cmd/squad/squad.h"
#include "cmd/user/user.h"
#include "cmd/auth/auth.h"
#include "cmd/config/config.h"
#include "cmd/connect/connect.h"
#include "cmd/daemon/daemon.h"
#include "cmd/local_run/local_run.h"
#include "cmd/auth/login.h"
#include "cmd/integration/integration.h"
#include "cmd/notify/notify.h"
#include "cmd/ops/ops.h"
#include "cmd/preview/preview.h"
#include "cmd/logs/logs.h"
#include "cmd/release/release.h"
#include "cmd/repo/repo.h"
#include "cmd/discuss/discuss.h"
#include "cmd/run/run.h"
#include "cmd/runtime/runtime.h"
#include "cmd/setup/setup.h"
#include "cmd/update/update.h"
#include "cmd/build_stamps.h"
#include "cmd/version/version.h"
#include "cmd/workspace/workspace.h"
#include "cmd/wiki/wiki.h"

namespace tavix::cmd {

namespace {

std::string rootVersionText() { return "tavix " + versionLines(resolvedStamps()) + "\n"; }

struct TopLevel {
  const char* use;
  const char* summary;
  const char* group;  // empty: reachable but not listed in the root help
  std::vector<std::string> aliases = {};
  bool hidden = false;
};

// Top-level commands whose subcommands are built elsewhere in the tree; they stay
// out of the root help until they have something to run.
std::unique_ptr<cmdkit::Command> newGroup(const TopLevel& t) {
  auto c = std::make_unique<cmdkit::Command>(t.use, t.summary);
  c->aliases = t.aliases;
  c->groupID = t.group;
  c->hidden = t.hidden;
  return c;
}

// --profile names a directory of its own: one path element, never empty when given.
Error checkProfileFlag(cmdkit::Command& cmd) {
  cmdkit::Flag* flag = cmd.GlobalFlag("profile");
  if (!flag) return {};
  std::string profile = cmdkit::FlagString(*flag);
  if (profile.empty() && flag->changed) {
    return NewError("invalid profile name \"\": a profile name must not be empty; leave --profile "
                    "out for the default profile");
  }
  return cli::validateProfileName(profile);
}

// The output-form flag of a command that prints a listing or a record (where the
// --output of another command names a file) refuses a form the command does not have
// before anything is done, the same way on every command.
Error checkOutputFormFlag(cmdkit::Command& cmd) {
  const cmdkit::Flag* flag = cmd.Flags().Lookup("output");
  if (!flag || flag->plainForm.empty()) return {};
  return cli::checkOutputFlag(cmdkit::FlagString(*flag), flag->plainForm);
}

// Runs once the tree is complete. A command that has nothing to run in this build (no
// action and no available subcommand) says so and fails instead of showing a help page
// that promises what is not there; it stays out of the help listings. Every action
// checks the profile name first.
void finishTree(cmdkit::Command& c, bool isRoot) {
  if (!c.Built()) return;  // finished when it is built
  for (const auto& child : c.Commands()) finishTree(*child, false);
  if (isRoot || c.IsHelpCommand()) return;
  if (c.Runnable()) {
    c.run = [action = std::move(c.run)](cmdkit::Command& cmd, const std::vector<std::string>& args) {
      if (Error err = checkProfileFlag(cmd)) return err;
      if (Error err = checkOutputFormFlag(cmd)) return err;
      return action(cmd, args);
    };
  } else if (!c.IsAvailable()) {
    c.hidden = true;
    c.args = nullptr;
    c.disableFlagParsing = false;
    c.run = [](cmdkit::Command& cmd, const std::vector<std::string>&) -> Error {
      std::string path = cmd.CommandPath();
      if (auto space = path.find(' '); space != std::string::npos) path = path.substr(space + 1);
      return Errorf("{} is not available in this build", path);
    };
  }
}

}  // namespace

std::unique_ptr<cmdkit::Command> NewRootCmd() {
  auto root = std::make_unique<cmdkit::Command>(
      "tavix", "Tavix CLI — local agent runtime and management tool");
  root->longDesc = "Work seamlessly with Tavix from the command line.";
  root->version = rootVersionText;
  // A group built later is finished and given its pages as the whole tree is below.
  root->afterBuild = [](cmdkit::Command& built) {
    finishTree(built, false);
    applyTemplatesFrom(built);
  };

  auto& pf = root->PersistentFlags();
  pf.String("server-url", "", "Tavix server URL (env: TAVIX_SERVER_URL)");
  pf.String("workspace-id", "", "Workspace ID (env: TAVIX_WORKSPACE_ID)");
  pf.String("profile", "",
            "Configuration profile name (e.g. dev) — isolates config, daemon state, and "
            "workspaces");
  pf.String("config", "", "Explicit CLI config file path — also isolates daemon state by instance");
  pf.Bool("debug", false, "Print full error details on failure (env: TAVIX_DEBUG)");

  const TopLevel groups[] = {
      {"run <issue> -- <command...>", "Run a local CLI command bound to an issue", "core"},
      {"discuss -- <command...>", "Discuss a plan before creating and optionally executing an Issue",
       "core", {"ds"}},
      {"project", "Work with projects", "core"},
      {"label", "Work with issue labels", "core"},
      {"property", "Manage workspace custom issue properties", "core"},
      {"agent", "Work with agents", "core"},
      {"autopilot", "Manage autopilots (scheduled/triggered agent automations)", "core"},
      {"workspace", "Work with workspaces", "core"},
      {"repo", "Work with repositories", "core"},
      {"preview", "Manage daemon-hosted local previews", "runtime"},
      {"skill", "Work with skills", "core"},
      {"knowledge", "Search workspace knowledge", "core"},
      {"squad", "Work with squads", "core"},
      {"wiki", "Work with wiki pages", "core"},
      {"channel", "Work with channels (human+agent discussion)", "core"},
      {"local-run", "Manage local run sync state", "core", {"localrun"}},
      {"chat", "Work with the current chat conversation", "core"},
      {"runtime", "Work with agent runtimes", "runtime"},
      {"user", "Work with your user account", "additional"},
  };
  for (const TopLevel& t : groups) root->AddCommand(newGroup(t));
  // Each group is built when a command line reaches it (a root help page reaches none).
  const std::pair<const char*, void (*)(cmdkit::Command&)> builds[] = {
      {"run", [](cmdkit::Command& run) { addRunCommand(run); }},
      {"discuss", [](cmdkit::Command& discuss) { addDiscussCommand(discuss); }},
      {"repo", addRepoCommands},
      {"agent", addAgentCommands},
      {"autopilot", addAutopilotCommands},
      {"skill", addSkillCommands},
      {"squad", addSquadCommands},
      {"workspace", addWorkspaceCommands},
      {"user", addUserCommands},
      {"project", addProjectCommands},
      {"label", addLabelCommands},
      {"property", addPropertyCommands},
      {"knowledge", addKnowledgeCommands},
      {"wiki", addWikiCommands},
      {"channel", addChannelCommands},
      {"chat", addChatCommands},
      {"local-run", addLocalRunCommands},
      {"preview", addPreviewCommands},
      {"runtime",
       [](cmdkit::Command& runtime) {
         addRuntimeCommands(runtime);
         runtime.AddCommand(newRuntimeMergeCmd());
       }},
  };
  for (const auto& [name, build] : builds) {
    if (cmdkit::Command* group = root->FindChild(name)) group->BuildLater(build);
  }

  root->AddCommand(newAttachmentCmd());
  root->AddCommand(newAuthCmd());
  root->AddCommand(newConfigCmd());
  root->AddCommand(newDaemonCmd());
  auto issue = newIssueCmd();
  issue->AddCommand(newIssuePropertyCmd());
  root->AddCommand(std::move(issue));
  root->AddCommand(newLoginCmd());
  root->AddCommand(newNotifyCmd());
  root->AddCommand(newLogsCmd());
  root->AddCommand(newReleaseCmd());
  auto version = newVersionCmd();
  version->groupID = "additional";
  root->AddCommand(std::move(version));
  root->AddCommand(newUpdateCmd());
  root->AddCommand(newSetupCmd());
  root->AddCommand(newConnectCmd());

  const TopLevel outside[] = {
      {"__claude-session-hook", "", "", {}, true},
  };
  for (const TopLevel& t : outside) root->AddCommand(newGroup(t));
  if (cmdkit::Command* hook = root->FindChild("__claude-session-hook")) addClaudeSessionHookCommand(*hook);
  root->AddCommand(newIntegrationCmd());
  root->AddCommand(newOpsCmd());  // after all others, outside the help groups

  finishTree(*root, true);
  initHelp(*root);
  return root;
}

namespace {

// The warning for a program still started under the product's former name.
void warnFormerName(const std::string& argv0, std::ostream& err) {
  std::string base = argv0;
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  if (base.size() > 3 && HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  if (EqualFold(base, "pellumo")) {
    err << "warning: 'pellumo' is deprecated and will be removed in the next release; use "
           "'tavix'\n";
  }
}

}  // namespace

namespace {

// The command's error once its output has been flushed: output that could not be
// written fails the command (naming why) unless it failed on its own account first; a
// reader that went away ends it quietly.
Error outputLost(const cmdkit::IOStreams& io, Error err) {
  io.out->flush();
  if (*io.out || (err && !Is(err, cli::ErrOutputStream))) return err;
  int cause = io.outWriteErrno ? *io.outWriteErrno : 0;
  if (cause == EPIPE) return silentExit(cli::ExitBrokenPipe);
  std::string why = cause != 0 ? ErrnoErr(cause).Message() : cli::ErrOutputStream.Message();
  return Errorf("write standard output: {}", why);
}

}  // namespace

int Run(cmdkit::Invocation& inv, const std::vector<std::string>& argv) {
  if (!argv.empty()) warnFormerName(argv[0], *inv.io.err);
  cli::SetClientVersionSource([] { return resolvedStamps().version; });
  // A bare `tavix --version` prints the stamp lines and nothing else; answering it
  // before the command tree is built spares most of what that start would cost.
  if (argv.size() == 2 && (argv[1] == "--version" || argv[1] == "-v")) {
    *inv.io.out << rootVersionText();
    Error err = outputLost(inv.io, {});
    if (err && !isSilent(err)) *inv.io.err << cli::FormatError(err, false, inv.env) << "\n";
    return cli::ExitCodeFor(err);
  }
  auto root = NewRootCmd();
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  Error err = outputLost(inv.io, root->Execute(inv, args));
  int code = 0;
  if (err) {
    if (!isSilent(err)) {
      bool debug = root->GetBool("debug");
      *inv.io.err << cli::FormatError(err, debug, inv.env) << "\n";
    }
    code = cli::ExitCodeFor(err);
  }
  // The command tree is left for the process's end to take rather than taken down
  // here: freeing its thousands of pieces was a fifth of a `tavix --help`. Only the
  // last one is kept, for a process that runs several commands (a test).
  static auto* const spent = new std::unique_ptr<cmdkit::Command>;  // never destroyed
  *spent = std::move(root);
  return code;
}

}  // namespace tavix::cmd
