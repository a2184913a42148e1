/*
 * Drives the command tree in-process and compares exit code, stdout and stderr with literal text,
 * so a change of wording, order or padding in a checked message shows up here. Most tests call
 * runTavix, which makes a new invocation with its own streams for each run; argv[0] is the program
 * name, and the environment is empty unless a test passes one. One test builds the root itself,
 * because it must look at the command groups before and after they are built.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/run_helper.h"
#include "cmd/build_stamps.h"
#include "cmd/root.h"

namespace tavix::cmd {
namespace {

using testing::runTavix;

// The FLAGS block of the root help, spliced into the expected page. Rows are sorted by long name,
// and the descriptions start two or more spaces past the widest entry, now "--workspace-id
// string"; a longer flag would shift the column in all rows, not just its own.
const char* kFlags =
    "      --config string         Explicit CLI config file path — also isolates daemon state by "
    "instance\n"
    "      --debug                 Print full error details on failure (env: TAVIX_DEBUG)\n"
    "  -h, --help                  help for tavix\n"
    "      --profile string        Configuration profile name (e.g. dev) — isolates config, daemon "
    "state, and workspaces\n"
    "      --server-url string     Tavix server URL (env: TAVIX_SERVER_URL)\n"
    "  -v, --version               version for tavix\n"
    "      --workspace-id string   Workspace ID (env: TAVIX_WORKSPACE_ID)\n";

// A run without a command is a request for help, not a mistake: exit code 0, the page on stdout,
// stderr empty. Rows are sorted by name inside each group, and each group pads to its own longest
// name, so adding a command can move the descriptions of its neighbours.
TEST(RootTest, BareInvocationPrintsRootHelpWithTheThreeGroups) {
  auto r = runTavix({"tavix"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // The first run of literals is wrapped in std::string because kFlags is a plain pointer, and two
  // pointers cannot be joined with +.
  std::string want = std::string(
                         "Work seamlessly with Tavix from the command line.\n"
                         "\n"
                         "USAGE\n"
                         "  tavix <command> <subcommand> [flags]\n"
                         "\n"
                         "CORE COMMANDS\n"
                         "  agent:      Work with agents\n"
                         "  autopilot:  Manage autopilots (scheduled/triggered agent automations)\n"
                         "  channel:    Work with channels (human+agent discussion)\n"
                         "  chat:       Work with the current chat conversation\n"
                         "  discuss:    Discuss a plan before creating and optionally executing an Issue\n"
                         "  issue:      Work with issues\n"
                         "  knowledge:  Search workspace knowledge\n"
                         "  label:      Work with issue labels\n"
                         "  local-run:  Manage local run sync state\n"
                         "  logs:       Query PAM logs for the current Agent task\n"
                         "  notify:     Manage notification bindings, preferences, and agent sends\n"
                         "  project:    Work with projects\n"
                         "  property:   Manage workspace custom issue properties\n"
                         "  release:    Plan and run an Issue-scoped PAM release\n"
                         "  repo:       Work with repositories\n"
                         "  run:        Run a local CLI command bound to an issue\n"
                         "  skill:      Work with skills\n"
                         "  squad:      Work with squads\n"
                         "  wiki:       Work with wiki pages\n"
                         "  workspace:  Work with workspaces\n"
                         "\n"
                         "RUNTIME COMMANDS\n"
                         "  daemon:   Control the local agent runtime daemon\n"
                         "  preview:  Manage daemon-hosted local previews\n"
                         "  runtime:  Work with agent runtimes\n"
                         "\n"
                         "ADDITIONAL COMMANDS\n"
                         "  attachment:   Work with attachments\n"
                         "  auth:         Authenticate tavix with Tavix\n"
                         "  config:       Manage configuration for tavix\n"
                         "  integration:  Manage Gitee PR webhook integration\n"
                         "  login:        Authenticate with Tavix\n"
                         "  setup:        Configure the CLI, authenticate, and start the daemon\n"
                         "  update:       Update tavix to the latest version\n"
                         "  user:         Work with your user account\n"
                         "  version:      Print version information\n"
                         "\n"
                         "FLAGS\n") +
                     kFlags +
                     "\n"
                     "EXAMPLES\n"
                     "  $ tavix login\n"
                     "  $ tavix issue list --output json\n"
                     "  $ tavix daemon start\n"
                     "  $ tavix --config ~/.tavix/instances/local/config.json daemon start\n"
                     "  $ tavix agent list --output json\n"
                     "\n"
                     "ENVIRONMENT VARIABLES\n"
                     "  TAVIX_SERVER_URL    Override the default server URL\n"
                     "  TAVIX_WORKSPACE_ID  Set the active workspace\n"
                     "\n"
                     "LEARN MORE\n"
                     "  Use `tavix <command> <subcommand> --help` for more information about a "
                     "command.\n";
  EXPECT_EQ(r.out, want);
  // The help flag and the help command show the same page.
  EXPECT_EQ(runTavix({"tavix", "--help"}).out, want);
  EXPECT_EQ(runTavix({"tavix", "help"}).out, want);
}

// The root help lists a group built later without building it, as available: each such
// group, once built, must have something to run, or the page would promise a command
// that then says it is not in this build.
TEST(RootTest, TheRootHelpBuildsNoGroupAndEachGroupItListsHasCommands) {
  // Built directly instead of through runTavix, since the test needs the same root object after
  // the page is printed.
  auto root = NewRootCmd();
  cmdkit::Invocation inv;
  std::istringstream in;
  std::ostringstream out, err;
  inv.io = {&in, &out, &err};
  // Execute returns an error value that is true on failure, so ASSERT_FALSE means the help was
  // printed without one.
  ASSERT_FALSE(root->Execute(inv, {"--help"}));
  const std::string page = out.str();
  int later = 0;
  for (const auto& c : root->Commands()) {
    // Checked after the help ran: a group still unbuilt here shows that printing the page did not
    // build it. Groups that are built by now are skipped.
    if (c->Built()) continue;
    ++later;
    // The line break, indent and colon tie the match to a whole row. With "run:" alone, the row "
    // local-run:" would also count as a listing of run.
    bool listed = page.find("\n  " + c->Name() + ":") != std::string::npos;
    // An unbuilt group is on the page exactly when it is not hidden and has a group ID; a group
    // without an ID must be missing from it.
    EXPECT_EQ(listed, !c->hidden && !c->groupID.empty()) << c->Name();
    EXPECT_TRUE(c->HasSubCommands() || c->Runnable()) << c->Name();  // builds it
    // Asked after the line above has built the group, so the answer rests on its real subcommands
    // and must agree with what the page assumed from the hidden mark alone.
    EXPECT_EQ(c->IsAvailable(), !c->hidden) << c->Name();
  }
  // Guards the loop itself: if the groups were built at once, each would be skipped above and the
  // test would pass without checking one.
  EXPECT_GE(later, 20) << "the root builds its groups at once again";
  // Emptied so that the second page is compared alone. The groups are built by now, and the page
  // must not differ because of that.
  out.str("");
  ASSERT_FALSE(root->Execute(inv, {"--help"}));
  EXPECT_EQ(out.str(), page);
}

TEST(RootTest, OutsideCommandsRunButAreNotListed) {
  auto r = runTavix({"tavix"});
  // "help:" needs its colon: the flags block holds "  help for tavix", which the bare word with
  // its indent would match.
  for (const char* name : {"connect", "ops", "__claude-session-hook", "completion", "help:"}) {
    EXPECT_EQ(r.out.find(std::string("  ") + name), std::string::npos) << name;
  }
  // discuss (and its alias) runs: without a provider command it says what is missing
  // before it needs a server.
  for (const char* name : {"discuss", "ds"}) {
    auto r = runTavix({"tavix", name});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.err, "discuss needs a provider command after --\n") << name;
  }
}

// Errors found while reading the command line go to stderr with exit code 1 and leave stdout
// empty, so a script reading the output does not take a message for data.
TEST(RootTest, FrameworkErrorsPrintOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // The cases cover an unknown command at the root and below a group, unknown long and short
  // flags, a flag at the end without its value, and a value that does not parse.
  const std::vector<Case> cases = {
      {{"tavix", "nosuch"}, "unknown command \"nosuch\" for \"tavix\"\n"},
      // A sign-in typed under `auth` is pointed at the command that signs in.
      {{"tavix", "auth", "login"}, "unknown command \"login\" for \"tavix auth\"\n\nDid you mean this?\n\ttavix login\n"},
      {{"tavix", "--nosuch"}, "unknown flag: --nosuch\n"},
      {{"tavix", "version", "-x"}, "unknown shorthand flag: 'x' in -x\n"},
      {{"tavix", "version", "--output"}, "flag needs an argument: --output\n"},
      {{"tavix", "--debug=maybe", "version"},
       "invalid argument \"maybe\" for \"--debug\" flag: expected true or false\n"},
      // --version belongs to the root only.
      {{"tavix", "version", "--version"}, "unknown flag: --version\n"},
  };
  for (const auto& c : cases) {
    auto r = runTavix(c.argv);
    EXPECT_EQ(r.code, 1) << c.argv.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Exact equality on stderr shows that the warning is printed once, and the command still runs and
// exits 0.
TEST(RootTest, FormerNameWarnsOnceBeforeTheOutput) {
  const std::string warning =
      "warning: 'pellumo' is deprecated and will be removed in the next release; use 'tavix'\n";
  // The name is compared after dropping the directory and an .exe ending, without regard to case:
  // "/usr/local/bin/PELLUMO" comes down to "pellumo".
  for (const char* argv0 : {"pellumo", "/usr/local/bin/PELLUMO", "pellumo.exe", "Pellumo.exe"}) {
    auto r = runTavix({argv0, "version"});
    EXPECT_EQ(r.err, warning) << argv0;
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("tavix "), std::string::npos);
  }
  // Near misses that must stay quiet: the old name as a directory only, a longer name that starts
  // with it, and a bare ".exe".
  for (const char* argv0 : {"tavix", "tavix.exe", "/opt/pellumo/tavix", "pellumo2", ".exe"}) {
    EXPECT_EQ(runTavix({argv0, "version"}).err, "") << argv0;
  }
}

TEST(RootTest, VersionFlagPrintsTwoLines) {
  auto r = runTavix({"tavix", "--version"});
  EXPECT_EQ(r.code, 0);
  // Built from the stamps of the running binary, so the check holds for whatever values the build
  // carries.
  EXPECT_EQ(r.out, "tavix " + versionLines(resolvedStamps()) + "\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_EQ(runTavix({"tavix", "-v"}).out, r.out);
  // The bare flag is answered before the command tree exists; with another flag the
  // tree answers it, and the two must agree.
  EXPECT_EQ(runTavix({"tavix", "--debug", "--version"}).out, r.out);
}

// With debug on, the message is followed by a blank line and a [debug] line with the detail, which
// for this error is the same text. The flag and TAVIX_DEBUG must give the same result, and "yes"
// counts as on in the variable.
TEST(RootTest, DebugShowsDetailForCommandErrors) {
  const std::string plain = "unknown shorthand flag: 'x' in -x\n";
  const std::string detailed =
      "unknown shorthand flag: 'x' in -x\n\n[debug] unknown shorthand flag: 'x' in -x\n";
  EXPECT_EQ(runTavix({"tavix", "version", "-x"}).err, plain);
  EXPECT_EQ(runTavix({"tavix", "--debug", "version", "-x"}).err, detailed);
  EXPECT_EQ(runTavix({"tavix", "version", "-x"}, {"TAVIX_DEBUG=yes"}).err, detailed);
}

}  // namespace
}  // namespace tavix::cmd
