/*
 * Builds the `integration` command group with its list, create, test and replay leaves.
 * integrationLeaf gives each leaf the common parts: no positional arguments, --output and, except
 * on list, --repo. When a leaf runs, its lambda has options() copy the parsed flags into a
 * cli::IntegrationOptions, makes the environment with commandEnv and returns the Error of the
 * matching cli::runIntegration function. Replay adds --pr and refuses a value outside 32 bits
 * before any of that happens.
 */
#include "cmd/integration.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/quote.h"
#include "cli/integration_gitee.h"
#include "cmd/command_env.h"
#include "cmd/issue_common.h"

namespace tavix::cmd {
namespace {

using Args = std::vector<std::string>;
using cmdkit::Command;

// `run` reads its flags only when the command runs, so a caller may still add flags to the
// returned leaf, as replay does with --pr.
std::unique_ptr<Command> integrationLeaf(const char* use, const char* shortDesc, const char* longDesc,
                                         const char* output, cmdkit::Action run) {
  auto c = std::make_unique<Command>(use, shortDesc);
  c->longDesc = longDesc;
  c->args = cmdkit::NoArgs();
  c->run = std::move(run);
  c->Flags().String("output", output, kOutputHelp);
  // The whole usage string is compared, so only the bare `list` goes without --repo.
  if (std::string(use) != "list") {
    c->Flags().String("repo", "", std::string("Gitee repository as owner/repo (or a full ") + cli::kGiteeDomain +
                                      " URL)");
  }
  return c;
}

cli::IntegrationOptions options(Command& c) {
  cli::IntegrationOptions o;
  // list has no --repo, so the flag is looked up before it is read and Repo keeps its default
  // there; --output needs no such test, as integrationLeaf defines it on every leaf.
  if (c.LookupFlag("repo")) o.Repo = c.GetString("repo");
  o.Output = c.GetString("output");
  return o;
}

}  // namespace

std::unique_ptr<Command> newIntegrationCmd() {
  auto group = std::make_unique<Command>("integration", "Manage Gitee PR webhook integration");
  group->groupID = "additional";
  group->longDesc =
      "Create and manage Gitee webhook integration configs for a workspace. Any workspace member can create a "
      "config and receive its secret once; delete/test/replay are gated to the config creator or a workspace "
      "admin.";
  group->AddCommand(integrationLeaf("list", "List Gitee webhook configs", "", "table", [](Command& c, const Args&) {
    return cli::runIntegrationList(commandEnv(c), options(c));
  }));
  group->AddCommand(integrationLeaf(
      "create --repo <owner/repo>", "Create a Gitee webhook config and print the one-time secret",
      "Creates a Gitee webhook integration config for the current workspace. The shared webhook secret is "
      "returned ONLY in this command's output - it is never shown again (list does not echo it). Use it when "
      "configuring the webhook on the Gitee side.",
      "json", [](Command& c, const Args&) { return cli::runIntegrationCreate(commandEnv(c), options(c)); }));
  group->AddCommand(integrationLeaf(
      "test --repo <owner/repo>", "Self-test the Gitee webhook auth chain",
      "Runs a server-side probe of the webhook authentication chain for a config: correct secret + a non-MR "
      "event should return 200, a wrong token should be rejected with 401. Verifies the Tavix side is wired "
      "correctly; it does NOT verify the Gitee-side hook exists.",
      "json", [](Command& c, const Args&) { return cli::runIntegrationTest(commandEnv(c), options(c)); }));
  auto replay = integrationLeaf(
      "replay --repo <owner/repo> --pr <number>", "Replay a lost Gitee Merge Request event",
      "Fetches the given pull request from Gitee (using the gitee CLI's local auth token) and re-runs the "
      "webhook ingestion pipeline so the PR is linked to its issues. Idempotent: replaying the same PR twice "
      "updates the same rows, never duplicates. Replaying a merged event does NOT auto-advance issues (matches "
      "the live Gitee webhook).",
      "json", [](Command& c, const Args&) -> Error {
        std::int64_t pr = c.GetInt("pr");
        // The flag is a 32-bit number: a larger one is refused as the parser refuses it.
        if (pr > std::numeric_limits<std::int32_t>::max() || pr < std::numeric_limits<std::int32_t>::min()) {
          // The message quotes the flag's own value text; 2147483648 ends here, while 2147483647
          // passes.
          std::string given = c.LookupFlag("pr")->value->String();
          return Errorf("invalid argument {} for \"--pr\" flag: out of range", Quote(given));
        }
        cli::IntegrationOptions o = options(c);
        // The narrowing keeps the number intact because the range test has returned for anything
        // that would not fit.
        o.PR = static_cast<std::int32_t>(pr);
        return cli::runIntegrationReplay(commandEnv(c), o);
      });
  replay->Flags().Int("pr", 0, "Pull request number to replay");
  group->AddCommand(std::move(replay));
  return group;
}

}  // namespace tavix::cmd
