/*
 * Defines the list, add, remove and checkout commands and attaches them to the repo group. Their
 * callbacks read flag values back from the command by name when they run, pack them into an
 * options struct and call the matching run function. Add and remove first merge the --url values
 * with the arguments and stop if that fails.
 */
#include "cmd/repo.h"

#include "cmd/command_env.h"
#include "cmd/help.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

constexpr const char* kRepoOutputHelp = "Output format: table or json";

std::unique_ptr<Command> newRepoListCmd() {
  auto c = std::make_unique<Command>("list", "List workspace repositories");
  c->longDesc =
      "Lists the repository registry for the current workspace. These are workspace-level repos, separate "
      "from project resources.";
  c->args = cmdkit::NoArgs();
  // The flag is looked up only when the command runs, so it may be declared after this callback,
  // but the name here must match the declared one.
  c->run = [](Command& c, const Args&) { return runRepoList(commandEnv(c), {c.GetString("output")}); };
  c->Flags().String("output", "table", kRepoOutputHelp);
  return c;
}

std::unique_ptr<Command> newRepoAddCmd() {
  auto c = std::make_unique<Command>("add [url]...", "Add repositories to the workspace registry");
  c->longDesc =
      "Adds one or more repository URLs to the current workspace repository registry. Existing URLs are "
      "not duplicated. Use project resources when you need project-specific context instead.";
  c->run = [](Command& c, const Args& args) -> Error {
    auto urls = repoURLsFromArgsAndFlags(c.GetStrings("url"), args);
    if (!urls) return urls.error();
    RepoAddOptions o;
    o.URLs = std::move(*urls);
    o.Description = c.GetString("description");
    // Tells --description "" from no flag at all. The first clears the description of a registered
    // URL, the second leaves it alone.
    o.DescriptionGiven = c.Changed("description");
    o.Output = c.GetString("output");
    return runRepoAdd(commandEnv(c), o);
  };
  auto& f = c->Flags();
  f.StringArray("url", {}, "Repository URL to add (may be repeated)");
  f.String("description", "", "Optional description; only valid when adding one URL");
  // Add and remove print JSON by default, while list prints a table.
  f.String("output", "json", kRepoOutputHelp);
  return c;
}

std::unique_ptr<Command> newRepoRemoveCmd() {
  auto c = std::make_unique<Command>("remove [url]...", "Remove repositories from the workspace registry");
  c->longDesc = "Removes one or more repository URLs from the current workspace repository registry.";
  c->aliases = {"rm"};
  c->run = [](Command& c, const Args& args) -> Error {
    auto urls = repoURLsFromArgsAndFlags(c.GetStrings("url"), args);
    if (!urls) return urls.error();
    // The braces fill RepoRemoveOptions by position, so its fields must stay in the order URLs,
    // Output.
    return runRepoRemove(commandEnv(c), {std::move(*urls), c.GetString("output")});
  };
  c->Flags().StringArray("url", {}, "Repository URL to remove (may be repeated)");
  c->Flags().String("output", "json", kRepoOutputHelp);
  return c;
}

std::unique_ptr<Command> newRepoCheckoutCmd() {
  auto c = std::make_unique<Command>("checkout <url>", "Check out a repository into the working directory");
  c->longDesc =
      "Creates a git worktree from the daemon's bare clone cache. Used by agents to check out repos on demand.";
  // Requiring exactly one argument is what lets the callback read args[0] without a check.
  c->args = exactArgs(1);
  c->run = [](Command& c, const Args& args) {
    return runRepoCheckout(commandEnv(c), {args[0], c.GetString("ref")});
  };
  c->Flags().String("ref", "", "branch, tag, or commit to check out instead of the remote default branch");
  return c;
}

}  // namespace

void addRepoCommands(Command& repo) {
  repo.AddCommand(newRepoListCmd());
  repo.AddCommand(newRepoAddCmd());
  repo.AddCommand(newRepoRemoveCmd());
  repo.AddCommand(newRepoCheckoutCmd());
}

}  // namespace tavix::cmd
