/*
 * Checks the environment that a local run hands its child program, and how a program name is
 * matched to a provider. The child gets the parent's list without the product's variables,
 * followed by the run's own values under two prefixes. A name lookup can succeed and still hold no
 * provider; running such a name gives exit code 1 and an error message.
 */
#include "localrun/child_env.h"

#include <gtest/gtest.h>

#include "localrun/dispatch.h"
#include "localrun/reporter.h"
#include "localrun/usage.h"
#include "support/temp_home.h"

namespace tavix::localrun {
namespace {

// The prefixes are matched without regard to case, so tavix_debug and Pellumo_x are dropped as
// well. The order of the result is fixed: kept parent entries first, then the TAVIX_ values, then
// their PELLUMO_ mirrors.
TEST(LocalCLIProcessEnv, DropsProductVariablesAndAddsTheRunsWithMirrors) {
  std::vector<std::string> base = {"PATH=/usr/bin", "TAVIX_TOKEN=parent-secret", "tavix_debug=1",
                                   "PELLUMO_SERVER_URL=http://old", "HOME=/home/u", "Pellumo_x=y"};
  localCLIEnv env;
  env.RunID = "run-1";
  env.IssueID = "iss-1";
  env.WorkspaceID = "ws-1";
  env.ServerURL = "http://srv";
  env.Token = "tok";
  // The profile and the config path have no entry in the expected list, so setting them adds no
  // variable.
  env.Profile = "dev";
  env.ConfigPath = "/c.json";
  std::vector<std::string> want = {"PATH=/usr/bin",
                                   "HOME=/home/u",
                                   "TAVIX_RUN_ID=run-1",
                                   "TAVIX_ISSUE_ID=iss-1",
                                   "TAVIX_WORKSPACE_ID=ws-1",
                                   "TAVIX_SERVER_URL=http://srv",
                                   "TAVIX_TOKEN=tok",
                                   "PELLUMO_RUN_ID=run-1",
                                   "PELLUMO_ISSUE_ID=iss-1",
                                   "PELLUMO_WORKSPACE_ID=ws-1",
                                   "PELLUMO_SERVER_URL=http://srv",
                                   "PELLUMO_TOKEN=tok"};
  EXPECT_EQ(localCLIProcessEnv(base, env), want);
  auto explicitEnv = localCLIExplicitEnv(env);
  // Five values under two prefixes make ten entries; this map holds the run's additions without
  // the parent's variables.
  EXPECT_EQ(explicitEnv.size(), 10u);
  EXPECT_EQ(explicitEnv["PELLUMO_TOKEN"], "tok");
}

// No built-in token stands in for a missing one: the child gets none at all.
TEST(LocalCLIProcessEnv, NoTokenLeavesTheTokenVariablesUnset) {
  localCLIEnv env;
  env.SessionID = "sess";
  auto out = localCLIProcessEnv({"TAVIX_TOKEN=inherited"}, env);
  // An empty field yields no entry at all, not a variable with an empty value. The inherited token
  // is dropped even though nothing replaces it, so the child cannot pick up the parent's.
  EXPECT_EQ(out, (std::vector<std::string>{"TAVIX_LOCALRUN_SESSION_ID=sess", "PELLUMO_LOCALRUN_SESSION_ID=sess"}));
  EXPECT_FALSE(localCLIExplicitEnv(env).count("TAVIX_TOKEN"));
}

TEST(ProviderLookup, BuiltInNamesCompareExactlyAfterTrimAndLowerCase) {
  testsupport::TempHome home;
  for (const char* name : {"claude", "Claude", "  claude "}) {
    auto r = localRunProviderForCLIWithInstance(home.env, name, "", "");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->provider) << name;
    EXPECT_EQ(r->provider->Name(), "claude");
  }
  // After trimming and lower-casing, the whole name must match: "claude.exe" is refused despite
  // its beginning, and "kiro" does not stand for kiro-cli.
  for (const char* name : {"", "kiro", "claude.exe", "vim"}) {
    auto r = localRunProviderForCLIWithInstance(home.env, name, "", "");
    // An unknown name is no failure of the lookup itself, so callers must test the provider as
    // well as the result.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->provider) << name;
  }
  localCLIEnv env;
  env.BaseEnv = home.env.List();
  auto res = executeLocalCLI({"vim"}, "/tmp", "vim", {}, {}, env);
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.err.Message(), "unsupported local CLI provider \"vim\"");
}

TEST(ProviderLookup, TranscriptProgramsAndTheirRefusedCommandLines) {
  testsupport::TempHome home;
  // The first entry spells out std::pair because the element type is deduced from it; the braced
  // entries after it take that type.
  for (auto [name, want] : {std::pair{"cursor", "cursor"}, {"Cursor-Agent", "cursor-agent"}, {" kiro-cli", "kiro-cli"},
                            {"AGY", "agy"}}) {
    auto r = localRunProviderForCLIWithInstance(home.env, name, "", "");
    ASSERT_TRUE(r && r->provider) << name;
    EXPECT_EQ(r->provider->Name(), want);
  }
  // Refused before any child starts (none of these programs exists here).
  struct Case {
    // The arguments start with the program's name, while cli picks the provider, so an empty list
    // can still name the program in its error.
    std::vector<std::string> args;
    std::string cli, err;
  } cases[] = {
      {{}, "cursor", "missing cursor command"},
      {{}, "kiro-cli", "missing kiro-cli command"},
      {{"kiro-cli"}, "kiro-cli", "tavix run supports Kiro through `kiro-cli chat`; pass `kiro-cli chat` after --"},
      {{"kiro-cli", "acp"}, "kiro-cli", "tavix run supports Kiro through `kiro-cli chat`; pass `kiro-cli chat` after --"},
      {{}, "agy", "missing agy command"},
      {{"agy", "--prompt-interactive", "x"}, "agy",
       "tavix run already starts agy interactively; remove --prompt-interactive from the command"},
  };
  localCLIEnv env;
  env.BaseEnv = home.env.List();
  for (const Case& c : cases) {
    auto res = executeLocalCLI(c.args, "/tmp", c.cli, {}, {}, env);
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_EQ(res.err.Message(), c.err);
  }
}

}  // namespace
}  // namespace tavix::localrun
