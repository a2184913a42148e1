/*
 * Builds the `ops` command tree, whose runs pass the parsed arguments and flags to the cli::runOps
 * functions. Flag values are not bound to variables: each run asks its command for them by name,
 * so a name registered here and the one read in the lambda must agree. Groups are filled first and
 * then moved into their parent.
 */
#include "cmd/ops.h"

#include <string>
#include <vector>

#include "cli/ops_console.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// `count` is the exact number of arguments, which the lambdas rely on when they index a[0] and
// a[1].
std::unique_ptr<Command> opsLeaf(const char* use, const char* shortDesc, int count, bool output,
                                 cmdkit::Action run) {
  auto c = std::make_unique<Command>(use, shortDesc);
  c->args = cmdkit::ExactArgs(count);
  c->run = std::move(run);
  // Verbs created with `output` false have no such flag, so their runs must not read "output".
  if (output) c->Flags().String("output", "table", kOutputHelp);
  return c;
}

std::unique_ptr<Command> group(const char* use, const char* shortDesc) {
  return std::make_unique<Command>(use, shortDesc);
}

}  // namespace

std::unique_ptr<Command> newOpsCmd() {
  auto ops = group("ops", "Ops console operations (config, grants, audit log)");
  ops->AddCommand(opsLeaf("whoami", "Show whether the current account has ops access", 0, true,
                          [](Command& c, const Args&) {
                            return cli::runOpsWhoami(commandEnv(c), c.GetString("output"));
                          }));

  auto config = group("config", "Read or write runtime-mutable ops configuration");
  config->AddCommand(opsLeaf("get", "Show the effective config snapshot (stored values or defaults)", 0, true,
                             [](Command& c, const Args&) {
                               return cli::runOpsConfigGet(commandEnv(c), c.GetString("output"));
                             }));
  config->AddCommand(opsLeaf("set <key> <json>",
                             "Write one config key (JSON value); effective immediately, no deploy", 2, false,
                             [](Command& c, const Args& a) {
                               return cli::runOpsConfigSet(commandEnv(c), a[0], a[1]);
                             }));
  config->AddCommand(opsLeaf("reset <key>", "Delete one config key, falling back to the compiled default", 1,
                             false, [](Command& c, const Args& a) {
                               return cli::runOpsConfigReset(commandEnv(c), a[0]);
                             }));
  // The move hands the group to its parent and leaves `config` empty, so its verbs have to be
  // added above.
  ops->AddCommand(std::move(config));

  auto grant = group("grant", "Grant or revoke ops access (host owner only)");
  grant->AddCommand(opsLeaf("add <email>", "Grant ops to a host-workspace member", 1, false,
                            [](Command& c, const Args& a) { return cli::runOpsGrantAdd(commandEnv(c), a[0]); }));
  grant->AddCommand(opsLeaf("revoke <email>", "Revoke explicit ops grant (host owner only)", 1, false,
                            [](Command& c, const Args& a) {
                              return cli::runOpsGrantRevoke(commandEnv(c), a[0]);
                            }));
  grant->AddCommand(opsLeaf("list", "List accounts with explicit ops grants", 0, true, [](Command& c, const Args&) {
    return cli::runOpsGrantList(commandEnv(c), c.GetString("output"));
  }));
  ops->AddCommand(std::move(grant));

  auto audit = group("audit", "Read the ops audit trail");
  auto list = opsLeaf("list", "Show audit entries (newest first)", 0, true, [](Command& c, const Args&) {
    // Filled by position: limit, action, output. The first two flags are registered below, before
    // the command is moved away; the third comes from opsLeaf.
    cli::OpsAuditListOptions o{c.GetInt("limit"), c.GetString("action"), c.GetString("output")};
    return cli::runOpsAuditList(commandEnv(c), o);
  });
  // The default of 50 applies when the user gives no --limit; no range is checked in this
  // function.
  list->Flags().Int("limit", 50, "Maximum entries");
  list->Flags().String("action", "", "Filter by action (e.g. ops.grant, ops_config.set)");
  audit->AddCommand(std::move(list));
  ops->AddCommand(std::move(audit));
  return ops;
}

}  // namespace tavix::cmd
