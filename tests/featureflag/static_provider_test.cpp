#include "featureflag/static_provider.h"

#include <gtest/gtest.h>

// Rules are written with designated initializers that name only the fields a case
// sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavix::featureflag {
namespace {

TEST(BucketTest, MatchesTheSharedVectors) {
  EXPECT_EQ(bucketFor("abc", "user-1"), 72u);
  EXPECT_EQ(bucketFor("abc", ""), 33u);
  EXPECT_EQ(bucketFor("runtime_brief_slim", ""), 52u);
  // The zero byte separates key and identifier: moving bytes across it changes the hash.
  EXPECT_NE(bucketFor("ab", "c"), bucketFor("a", "bc"));
}

TEST(BucketTest, PercentBounds) {
  // bucket("abc", "") is 33.
  EXPECT_FALSE(inPercent(33, "abc", ""));
  EXPECT_TRUE(inPercent(34, "abc", ""));
  EXPECT_FALSE(inPercent(0, "abc", ""));
  EXPECT_FALSE(inPercent(-5, "abc", ""));
  EXPECT_TRUE(inPercent(100, "abc", ""));
  EXPECT_TRUE(inPercent(250, "abc", ""));
}

struct RuleCase {
  const char* name;
  Rule rule;
  EvalContext ec;
  bool enabled;
  std::string variant;
  Reason reason;
};

TEST(EvaluateRuleTest, Table) {
  const RuleCase cases[] = {
      {"default_off", Rule{}, {}, false, "off", Reason::Static},
      {"default_on", Rule{.Default = true}, {}, true, "on", Reason::Static},
      {"default_on_variant", Rule{.Default = true, .Variant = "slim"}, {}, true, "slim", Reason::Static},
      {"deny_wins_over_allow", Rule{.Default = true, .Allow = {"u1"}, .Deny = {"u1"}}, {"u1", "", {}}, false, "off",
       Reason::Static},
      {"allow_gives_variant", Rule{.Variant = "v2", .Allow = {"u0", "u1"}}, {"u1", "", {}}, true, "v2",
       Reason::Static},
      {"allow_is_case_sensitive", Rule{.Allow = {"U1"}}, {"u1", "", {}}, false, "off", Reason::Static},
      // An empty subject matches no list entry, not even an empty one.
      {"allow_empty_subject_falls_through", Rule{.Allow = {""}, .Percent = PercentRollout{100, ""}}, {}, true, "on",
       Reason::Percent},
      {"allow_by_workspace", Rule{.Allow = {"w1"}, .AllowBy = "workspace_id"}, {"u1", "w1", {}}, true, "on",
       Reason::Static},
      {"deny_by_attribute", Rule{.Default = true, .Deny = {"qa"}, .DenyBy = "team"}, {"u1", "", {{"team", "qa"}}},
       false, "off", Reason::Static},
      {"deny_other_subject", Rule{.Default = true, .Deny = {"u2"}}, {"u1", "", {}}, true, "on", Reason::Static},
      // bucket("abc", "user-1") is 72.
      {"percent_below", Rule{.Variant = "x", .Percent = PercentRollout{73, ""}}, {"user-1", "", {}}, true, "x",
       Reason::Percent},
      {"percent_at_bucket", Rule{.Variant = "x", .Percent = PercentRollout{72, "user_id"}}, {"user-1", "", {}}, false,
       "off", Reason::Percent},
      {"percent_by_workspace", Rule{.Percent = PercentRollout{73, "workspace_id"}}, {"u9", "user-1", {}}, true, "on",
       Reason::Percent},
      // With no subject the bucket of the empty identifier (33) decides.
      {"percent_missing_subject", Rule{.Default = true, .Percent = PercentRollout{33, "team"}}, {"u1", "", {}}, false,
       "off", Reason::Percent},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = evaluateRule("abc", c.rule, c.ec);
    EXPECT_EQ(d, (Decision{"abc", c.enabled, c.variant, c.reason, "static"}));
  }
}

TEST(StaticProviderTest, RulesAreCopiedAndLookedUpWithTheContextsSubject) {
  auto p = NewStaticProvider();
  RuleMap rules{{"zeta", Rule{.Default = true}}, {"Alpha", Rule{}}, {"abc", Rule{.Allow = {"u1"}}}};
  p->LoadRules(rules);
  rules["abc"].Allow.clear();  // the caller's later changes do not reach the provider
  p->Set("mid", Rule{.Default = true, .Variant = "m"});
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"Alpha", "abc", "mid", "zeta"}));

  const Context ctx = WithEvalContext(Context::Background(), EvalContext{"u1", "", {}});
  EXPECT_TRUE(p->Lookup(ctx, "abc")->Enabled);
  EXPECT_FALSE(p->Lookup(Context::Background(), "abc")->Enabled);
  EXPECT_EQ(p->Lookup(ctx, "mid")->Variant, "m");
  EXPECT_FALSE(p->Lookup(ctx, "missing").has_value());

  p->LoadRules({});
  EXPECT_TRUE(p->Keys().empty()) << "loading replaces the whole rule map";
}

}  // namespace
}  // namespace tavix::featureflag
