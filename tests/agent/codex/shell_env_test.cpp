/*
 * Checks how the variables for Codex shell commands are chosen and written out. One test runs a
 * table of inherited NAME=value entries and explicit variables through the allowlist; the other
 * renders a list of names as a TOML inline table and parses it back.
 */
#include "agent/codex/shell_env.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"

namespace tavix::agent {
namespace {

TEST(CodexShellEnv, AllowlistAdmitsCaseFoldsAndFilters) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> inherited;
    Env explicitEnv;
    bool excludeProxies;
    std::vector<std::string> want;
  };
  // Names match without regard to case, and credential words match anywhere in a name: MONKEY
  // contains KEY, so it is dropped along with GH_TOKEN, leaving HOME.
  const Case cases[] = {
      {"explicit form wins", {"PATH=/bin"}, {{"Path", "/x"}}, true, {"Path"}},
      {"first inherited form wins", {"Lang=a", "LANG=b"}, {}, true, {"Lang"}},
      {"product names only explicit",
       {"TAVIX_SERVER_URL=x", "TAVIX_OTHER=y"},
       {{"TAVIX_SERVER_URL", "x"}, {"TAVIX_TOKEN", "t"}},
       true,
       {"TAVIX_SERVER_URL", "TAVIX_TOKEN"}},
      {"credentials never",
       {"GH_TOKEN=x", "MY_SECRET_DIR=y", "MONKEY=z", "HOME=/h"},
       {{"OPENAI_API_KEY", "k"}},
       true,
       {"HOME"}},
      {"inherited proxies left out", {"https_proxy=p", "NO_PROXY=x"}, {{"HTTPS_PROXY", "p"}}, true, {"HTTPS_PROXY"}},
      {"proxies kept without the flag", {"https_proxy=p"}, {{"HTTPS_PROXY", "p"}}, false, {"HTTPS_PROXY"}},
      {"entries without = and with several", {"NOEQUALS", "A=b=c", "=x"}, {}, true, {"A"}},
      {"sorted by upper case", {"b=1", "A=1", "c=1"}, {}, true, {"A", "b", "c"}},
      {"empty", {}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors compare in order and by exact spelling, so b, A, c must come back as A, b, c.
    EXPECT_EQ(codexShellEnvAllowlist(c.inherited, &c.explicitEnv, c.excludeProxies), c.want);
  }
}

TEST(CodexShellEnvOverride, ParsesBackToThePolicy) {
  auto v = CodexShellEnvPolicyOverride({"HOME", "it's"});
  ASSERT_TRUE(v) << v.error().Message();
  // A name holding an apostrophe needs double quotes, since a single-quoted TOML literal cannot
  // escape one.
  EXPECT_EQ(*v, "{inherit = 'all', ignore_default_excludes = true, include_only = ['HOME', \"it's\"]}");
  // The override is a bare value, so it needs a key to parse as a document.
  toml::table t = toml::parse("shell_environment_policy = " + *v);
  EXPECT_EQ(t["shell_environment_policy"]["include_only"][1].value_or(std::string()), "it's");
  auto empty = CodexShellEnvPolicyOverride({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Contains(*empty, "include_only = []"));
}

}  // namespace
}  // namespace tavix::agent
