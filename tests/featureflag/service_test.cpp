/*
 * Exercises the flag service over providers with fixed answers, then the provider chain and the
 * evaluation context that carries the subject. A provider returns a decision or nothing: on
 * nothing the service uses the caller's default, and a chain tries its next provider. The service
 * writes the asked key into the decision and logs a warning when the reason is an error.
 */
#include "featureflag/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"

namespace tavix::featureflag {
namespace {

using testing::HasSubstr;

// A provider that knows exactly one flag and answers with a fixed decision.
class FixedProvider : public Provider {
 public:
  FixedProvider(std::string key, Decision d) : key_(std::move(key)), d_(std::move(d)) {}
  // Returning nullopt means the flag is unknown, which is not the same as a decision that turns it
  // off.
  std::optional<Decision> Lookup(const Context&, std::string_view key) const override {
    if (key != key_) return std::nullopt;
    return d_;
  }
  std::string Name() const override { return "fixed"; }

 private:
  std::string key_;
  Decision d_;
};

// The decision's own key is "ignored" whatever key the provider answers to, so a test that finds
// the asked key in a result knows the service put it there.
std::shared_ptr<const Provider> Fixed(std::string key, bool on, std::string source,
                                      Reason reason = Reason::Static) {
  return std::make_shared<FixedProvider>(std::move(key),
                                         Decision{"ignored", on, on ? "on" : "off", reason, std::move(source)});
}

TEST(ServiceTest, UnknownFlagGivesTheCallersDefault) {
  const Context ctx = Context::Background();
  auto svc = NewService(Fixed("known", true, "static"));
  // Both defaults are tried, since a service with one constant answer would pass with a single
  // value.
  for (bool def : {false, true}) {
    SCOPED_TRACE(def);
    const Decision want{"other", def, def ? "on" : "off", Reason::Default, "default"};
    EXPECT_EQ(svc->Decision(ctx, "other", def), want);
    // No service at all, and a service without provider, answer the same.
    EXPECT_EQ(Evaluate(nullptr, ctx, "other", def), want);
    EXPECT_EQ(Service(nullptr).Decision(ctx, "other", def), want);
    EXPECT_EQ(IsEnabled(nullptr, ctx, "other", def), def);
  }
}

TEST(ServiceTest, DecisionCarriesTheAskedKey) {
  auto svc = NewService(Fixed("known", true, "static"));
  const Decision d = svc->Decision(Context::Background(), "known", false);
  EXPECT_EQ(d, (Decision{"known", true, "on", Reason::Static, "static"}));
  EXPECT_TRUE(svc->IsEnabled(Context::Background(), "known", false));
}

TEST(ServiceTest, ErrorDecisionIsLoggedAsWarning) {
  auto sink = std::make_shared<StringLogSink>();
  Logger logger(std::make_shared<TerminalHandler>(sink, TerminalHandlerOptions{LogLevel::Debug, false, {}}));
  auto svc = NewService(Fixed("flag", false, "env", Reason::Error), {WithLogger(logger)});

  // The caller asks for true as the default and still gets off: an error decision is an answer, so
  // the default does not replace it.
  const Decision d = svc->Decision(Context::Background(), "flag", true);
  EXPECT_EQ(d, (Decision{"flag", false, "off", Reason::Error, "env"}));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0],
              HasSubstr("WRN feature flag provider returned an error decision key=flag source=env"));

  svc->Decision(Context::Background(), "unknown", true);
  EXPECT_EQ(sink->Lines().size(), 1u) << "only error decisions are logged";
}

TEST(ChainProviderTest, FirstProviderThatKnowsTheFlagDecides) {
  // Two of the five entries are null, which leaves three. Flag "a" has two providers with opposite
  // answers, so order alone decides; "b" is reached after the first two return nothing.
  auto chain = NewChainProvider({nullptr, Fixed("a", true, "first"), Fixed("a", false, "second"),
                                 Fixed("b", false, "second"), nullptr});
  EXPECT_EQ(chain->Name(), "chain");
  EXPECT_EQ(chain->Providers().size(), 3u) << "absent providers are dropped";

  const Context ctx = Context::Background();
  EXPECT_EQ(chain->Lookup(ctx, "a")->Source, "first");
  EXPECT_EQ(chain->Lookup(ctx, "b")->Source, "second");
  // A key that no provider knows gives nothing from the chain too, so a service over it can still
  // use the caller's default.
  EXPECT_FALSE(chain->Lookup(ctx, "c").has_value());
}

TEST(EvalContextTest, TravelsInTheContextAndLooksUpAttributes) {
  EXPECT_EQ(EvalContextFrom(Context::Background()).UserID, "");

  EvalContext ec{"u1", "w1", {{"team", "core"}, {"blank", ""}}};
  const Context ctx = WithEvalContext(Context::Background(), ec);
  const EvalContext got = EvalContextFrom(ctx);
  EXPECT_EQ(got.UserID, "u1");
  // The names user_id and workspace_id are answered from the struct's own fields, other names from
  // the attributes.
  EXPECT_EQ(got.Lookup("user_id"), "u1");
  EXPECT_EQ(got.Lookup("workspace_id"), "w1");
  EXPECT_EQ(got.Lookup("team"), "core");
  EXPECT_EQ(got.Lookup("blank"), std::nullopt) << "an empty value counts as absent";
  EXPECT_EQ(got.Lookup("missing"), std::nullopt);
  EXPECT_EQ(EvalContext{}.Lookup("user_id"), std::nullopt);
}

}  // namespace
}  // namespace tavix::featureflag
