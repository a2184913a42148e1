/*
 * Checks how a flag key becomes a variable name and how that variable's text becomes a decision. A
 * fake lookup serves values from a map and records each name it is asked for, so no case depends
 * on the real environment. The provider's function points back at the fake, so the fake must
 * outlive the provider. Percentage cases rest on the fixed buckets 52 and 72 and try the values on
 * both sides of them.
 */
#include "featureflag/env_provider.h"

#include <gtest/gtest.h>

#include <map>

#include "featureflag/static_provider.h"

namespace tavix::featureflag {
namespace {

// Letters turn to upper case, a run of other characters becomes one underscore, and underscores at
// the ends are dropped. The two bytes of é count as separators and merge with the underscore after
// them, which gives CAF_AU_LAIT.
TEST(FlagKeyToEnvTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"runtime_brief_slim", "RUNTIME_BRIEF_SLIM"},
      {"a..b-c", "A_B_C"},
      {"__edge__", "EDGE"},
      {"v2 beta.1", "V2_BETA_1"},
      {"caf\xc3\xa9_au lait", "CAF_AU_LAIT"},
      {"--", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(flagKeyToEnv(key), want) << key;
}

// The variables the provider sees, and the names it asked for.
struct FakeEnv {
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<std::string> asked;

  // The lambda captures this object by pointer, so later changes to vars are seen by a provider
  // that already exists.
  EnvLookupFunc Func() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(EnvProviderTest, UnsetVariableIsNotFound) {
  FakeEnv env;
  EnvProvider p("FF_", env.Func());
  EXPECT_FALSE(p.Lookup(Context::Background(), "runtime_brief_slim").has_value());
  EXPECT_EQ(env.asked, std::vector<std::string>{"FF_RUNTIME_BRIEF_SLIM"});
  EXPECT_EQ(p.Name(), "env");
}

struct ValueCase {
  std::string value;
  bool enabled;
  std::string variant;
  Reason reason;
};

// A percentage enables the flag when the bucket is below it: 52 is not below 52 but is below 53.
// Text that is no valid percentage from 0 to 100 still gives a decision, disabled and with
// Reason::Error.
TEST(EnvProviderTest, ValuesWithoutSubject) {
  // runtime_brief_slim with no subject falls in bucket 52.
  const ValueCase cases[] = {
      {" TRUE\t", true, "on", Reason::Static},
      {"yes", true, "on", Reason::Static},
      {"On", true, "on", Reason::Static},
      {"1", true, "on", Reason::Static},
      {"", false, "off", Reason::Static},
      {"   ", false, "off", Reason::Static},
      {"No", false, "off", Reason::Static},
      {"FALSE", false, "off", Reason::Static},
      {"0", false, "off", Reason::Static},
      {" Beta ", true, "Beta", Reason::Static},
      {"52%", false, "off", Reason::Percent},
      {"53%", true, "on", Reason::Percent},
      {" +53 % ", true, "on", Reason::Percent},
      {"0%", false, "off", Reason::Percent},
      {"100%", true, "on", Reason::Percent},
      {"101%", false, "off", Reason::Error},
      {"-1%", false, "off", Reason::Error},
      {"x%", false, "off", Reason::Error},
      {"%", false, "off", Reason::Error},
      {"5%%", false, "off", Reason::Error},
      {"+-5%", false, "off", Reason::Error},
      {"99999999999999999999%", false, "off", Reason::Error},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    FakeEnv env;
    env.vars["FF_RUNTIME_BRIEF_SLIM"] = c.value;
    EnvProvider p("FF_", env.Func());
    auto d = p.Lookup(Context::Background(), "runtime_brief_slim");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Enabled, c.enabled);
    EXPECT_EQ(d->Variant, c.variant);
    EXPECT_EQ(d->Reason, c.reason);
    EXPECT_EQ(d->Source, "env");
  }
}

TEST(EnvProviderTest, PercentageUsesTheSubjectsUserID) {
  // Key "abc" and user "user-1" fall in bucket 72.
  FakeEnv env;
  EnvProvider p("FF_", env.Func());
  const Context ctx = WithEvalContext(Context::Background(), EvalContext{"user-1", "ws-9", {}});
  env.vars["FF_ABC"] = "72%";
  EXPECT_FALSE(p.Lookup(ctx, "abc")->Enabled);
  // The same provider sees the new value, because the variable is read at each lookup.
  env.vars["FF_ABC"] = "73%";
  EXPECT_TRUE(p.Lookup(ctx, "abc")->Enabled);
}

}  // namespace
}  // namespace tavix::featureflag
