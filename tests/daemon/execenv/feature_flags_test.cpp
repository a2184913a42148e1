/*
 * Covers feature flags from the server's reply to the decision a caller gets. A snapshot is
 * decoded from JSON and applied to a provider, which holds one snapshot at a time. The daemon's
 * service asks the environment first, then that provider, then the rules file, and falls back to
 * the caller's default. The active provider and service are process-wide pointers, so tests that
 * set them share a fixture that resets them. The service tests run on the environment of a
 * temporary home and a captured log.
 */
#include "daemon/execenv/feature_flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "protocol/daemon_feature_flags.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using featureflag::Decision;
using featureflag::Reason;
using testing::HasSubstr;
using testing::StartsWith;

protocol::DaemonFeatureFlagSnapshot Snap(std::uint64_t version, std::map<std::string, std::string> flags) {
  return protocol::DaemonFeatureFlagSnapshot{version, std::move(flags)};
}

TEST(ServerSnapshotProviderTest, OffOnlyForTheFourOffTexts) {
  auto p = NewServerSnapshotProvider();
  const Context ctx = Context::Background();
  // No value is different from a flag that is off: it lets the next source in the chain answer.
  EXPECT_FALSE(p->Lookup(ctx, "a").has_value()) << "no snapshot yet";

  const std::map<std::string, std::string> flags{{"empty", ""},   {"zero", "0"},  {"off", "off"},
                                                 {"false", "false"}, {"False", "False"}, {"no", "no"},
                                                 {"beta", "beta"}};
  p->Apply(Snap(7, flags));
  for (const auto& [key, value] : flags) {
    // The comparison is exact, so "False" and "no" count as on, just like any other text. The
    // original text is passed along as the variant.
    const bool off = key == "empty" || key == "zero" || key == "off" || key == "false";
    EXPECT_EQ(p->Lookup(ctx, key), (Decision{key, !off, value, Reason::Static, "server_snapshot"})) << key;
  }
  EXPECT_FALSE(p->Lookup(ctx, "missing").has_value());
}

TEST(ServerSnapshotProviderTest, ApplyCopiesAndReplacesWhateverTheVersion) {
  auto p = NewServerSnapshotProvider();
  EXPECT_FALSE(p->Snapshot().has_value());

  auto wire = Snap(9, {{"a", "1"}});
  p->Apply(wire);
  wire.Flags["a"] = "0";  // the provider kept its own copy
  EXPECT_EQ(p->Snapshot(), (ServerSnapshot{9, {{"a", "1"}}}));

  p->Apply(Snap(3, {{"b", "on"}}));  // an older version still replaces
  EXPECT_EQ(p->Snapshot(), (ServerSnapshot{3, {{"b", "on"}}}));
  // The flag from version 9 is gone, so a snapshot replaces the old one as a whole and is not
  // merged into it.
  EXPECT_FALSE(p->Lookup(Context::Background(), "a").has_value());

  p->Clear();
  EXPECT_FALSE(p->Snapshot().has_value());
}

// The package pointers are process-wide; every test that sets them resets them.
class ActivePointersTest : public testing::Test {
 protected:
  void TearDown() override {
    SetServerSnapshotProvider(nullptr);
    SetFeatureFlags(nullptr);
  }
};

TEST_F(ActivePointersTest, HeartbeatRepliesApplyAndClearTheServerFlags) {
  ApplyFeatureFlagSnapshot(nullptr);  // no active provider: nothing happens
  auto snap = Snap(1, {{"x", "on"}});
  ApplyFeatureFlagSnapshot(&snap);

  auto p = NewServerSnapshotProvider();
  SetServerSnapshotProvider(p);
  EXPECT_EQ(ActiveServerSnapshotProvider(), p);

  // A reply that carries the flags, as the heartbeat handler decodes it.
  auto ack = ParseJSON(R"({"runtime_id":"r1","feature_flags":{"version":2,"flags":{"x":"on"}}})");
  ASSERT_TRUE(ack);
  protocol::DaemonFeatureFlagSnapshot decoded;
  // FromJSON returns an error value, so a false result means the record was decoded.
  ASSERT_FALSE(protocol::FromJSON(*FindKey(*ack, "feature_flags"), decoded));
  ApplyFeatureFlagSnapshot(&decoded);
  EXPECT_EQ(p->Snapshot(), (ServerSnapshot{2, {{"x", "on"}}}));

  // A reply without "feature_flags" makes them disappear.
  ApplyFeatureFlagSnapshot(nullptr);
  EXPECT_FALSE(p->Snapshot().has_value());
}

TEST(DaemonFeatureFlagSnapshotTest, DecodesLikeTheServersEncoder) {
  // Member names match whatever their case, the largest unsigned 64-bit number is kept exactly, a
  // null flag becomes an empty string and an unknown member is ignored.
  auto j = ParseJSON(R"({"Version":18446744073709551615,"FLAGS":{"a":"1","b":null},"extra":[1]})");
  ASSERT_TRUE(j);
  protocol::DaemonFeatureFlagSnapshot s;
  ASSERT_FALSE(protocol::FromJSON(*j, s));
  EXPECT_EQ(s, Snap(18446744073709551615ull, {{"a", "1"}, {"b", ""}}));
  ASSERT_FALSE(protocol::FromJSON(Json(nullptr), s));
  EXPECT_EQ(s.Version, 18446744073709551615ull) << "null leaves the record unchanged";

  // Each text is valid JSON, so the error has to come from decoding: a negative or fractional
  // version, a flag that is not a string, or the wrong kind of container.
  for (const char* bad : {R"({"version":-1})", R"({"version":1.5})", R"({"flags":{"a":1}})", R"({"flags":[]})",
                          R"("text")"}) {
    auto b = ParseJSON(bad);
    ASSERT_TRUE(b);
    protocol::DaemonFeatureFlagSnapshot out;
    EXPECT_TRUE(protocol::FromJSON(*b, out)) << bad;
  }
}

TEST(DaemonFeatureFlagSnapshotTest, EncodesVersionThenFlags) {
  const auto s = Snap(4, {{"b", "x"}, {"a", "<y>"}});
  const std::string text = MarshalGo(OrderedJson(s));
  // Flags come out sorted by key, although b was given first, and angle brackets are written as
  // escapes.
  EXPECT_EQ(text, R"({"version":4,"flags":{"a":"\u003cy\u003e","b":"x"}})");
  protocol::DaemonFeatureFlagSnapshot back;
  ASSERT_FALSE(protocol::FromJSON(*ParseJSON(text), back));
  EXPECT_EQ(back, s);
  // An empty map is encoded as null and not as an empty object.
  EXPECT_EQ(MarshalGo(OrderedJson(Snap(0, {}))), R"({"version":0,"flags":null})");
}

// The daemon's service over the environment of a temporary home, with the rules file
// in that home.
class DaemonServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    logger_ = Logger(std::make_shared<TerminalHandler>(sink_, TerminalHandlerOptions{LogLevel::Debug, false, {}}));
  }

  std::string WriteRules(std::string_view text) {
    const std::string path = home_.Join("flags.yaml");
    EXPECT_FALSE(WriteFileAtomic(path, text, 0600));
    return path;
  }

  // The lookup reads home_.env at the time of the call, so a variable set after Build still has an
  // effect. It captures the fixture, so the service must not be used once the fixture is gone.
  Result<DaemonFeatureFlags> Build() {
    return NewDaemonFeatureFlagServiceFromEnv(logger_,
                                              [this](std::string_view name) { return home_.env.Lookup(name); });
  }

  testsupport::TempHome home_;
  std::shared_ptr<StringLogSink> sink_ = std::make_shared<StringLogSink>();
  Logger logger_;
};

TEST_F(DaemonServiceTest, EnvironmentOverServerOverFile) {
  // Blanks and a line break around the path are trimmed before the file is opened.
  home_.env.Set("TAVIX_FEATURE_FLAGS_FILE", "  " + WriteRules(R"(
runtime_brief_slim: {default: true, variant: file}
file_only: {default: true}
)") + "\n");
  auto flags = Build();
  ASSERT_TRUE(flags) << flags.error().Message();
  const Context ctx = Context::Background();
  const auto& svc = *flags->service;
  const std::string key(featureflag::kRuntimeBriefSlim);

  // No environment value and no snapshot yet, so the file answers, with its own variant name.
  EXPECT_EQ(svc.Decision(ctx, key, false), (Decision{key, true, "file", Reason::Static, "static"}));
  EXPECT_TRUE(svc.IsEnabled(ctx, "file_only", false));

  flags->snapshotProvider->Apply(Snap(1, {{key, "off"}}));
  // The server's "off" wins over the file's true, and the default of true plays no part.
  EXPECT_EQ(svc.Decision(ctx, key, true), (Decision{key, false, "off", Reason::Static, "server_snapshot"}));

  // The environment is read at every evaluation.
  home_.env.Set("FF_RUNTIME_BRIEF_SLIM", " TRUE ");
  // The variable name is the prefix FF_ plus the key in capitals. Blanks and case in the value are
  // ignored, and the variant is the plain "on", not the raw text.
  EXPECT_EQ(svc.Decision(ctx, key, false), (Decision{key, true, "on", Reason::Static, "env"}));

  home_.env.Unset("FF_RUNTIME_BRIEF_SLIM");
  flags->snapshotProvider->Clear();
  // With the variable and the snapshot removed, the file's rule shows through again.
  EXPECT_EQ(svc.Decision(ctx, key, false).Source, "static");
  EXPECT_EQ(svc.Decision(ctx, "unknown", true), (Decision{"unknown", true, "on", Reason::Default, "default"}));

  ASSERT_FALSE(sink_->Lines().empty());
  EXPECT_THAT(sink_->Lines()[0], HasSubstr("INF daemon feature flags initialised"));
  EXPECT_THAT(sink_->Lines()[0], HasSubstr("rules=2 env_prefix=FF_ provider_order=env,server_snapshot,static"));
}

TEST_F(DaemonServiceTest, MalformedPercentHidesTheServersValue) {
  home_.env.Set("FF_RUNTIME_BRIEF_SLIM", "x%");
  auto flags = Build();
  ASSERT_TRUE(flags) << flags.error().Message();
  flags->snapshotProvider->Apply(Snap(1, {{"runtime_brief_slim", "on"}}));

  // The percent sign makes the value a malformed percentage. Such an error ends the search: the
  // flag is off, although the server says "on" and the default is true.
  const Decision d = flags->service->Decision(Context::Background(), "runtime_brief_slim", true);
  EXPECT_EQ(d, (Decision{"runtime_brief_slim", false, "off", Reason::Error, "env"}));
  EXPECT_THAT(sink_->Contents(), HasSubstr("WRN feature flag provider returned an error decision"));
}

TEST_F(DaemonServiceTest, WithoutFileTheChainIsEnvironmentAndServer) {
  home_.env.Set("TAVIX_FEATURE_FLAGS_FILE", " \t ");
  auto flags = Build();
  ASSERT_TRUE(flags) << flags.error().Message();
  flags->snapshotProvider->Apply(Snap(1, {{"a", "yes"}}));
  // "yes" is not one of the off texts, so the server's value counts as on.
  EXPECT_EQ(flags->service->Decision(Context::Background(), "a", false).Source, "server_snapshot");
  ASSERT_FALSE(sink_->Lines().empty());
  // A blank path is treated as no file. The log still names the static source, with zero rules.
  EXPECT_THAT(sink_->Lines()[0],
              HasSubstr("file=\"\" rules=0 env_prefix=FF_ provider_order=env,server_snapshot,static"));
}

TEST_F(DaemonServiceTest, BlankRulesFileLoadsNoRules) {
  home_.env.Set("TAVIX_FEATURE_FLAGS_FILE", WriteRules("\n   \n"));
  auto flags = Build();
  ASSERT_TRUE(flags) << flags.error().Message();
  // A file with only blanks is accepted, unlike the missing or malformed file in the next test.
  EXPECT_THAT(sink_->Contents(), HasSubstr("rules=0"));
}

TEST_F(DaemonServiceTest, BadRulesFileStopsTheStart) {
  const std::string absent = home_.Join("missing.yaml");
  home_.env.Set("TAVIX_FEATURE_FLAGS_FILE", absent);
  auto missing = Build();
  ASSERT_FALSE(missing);
  // The text after the path comes from the failed read, so only the beginning is compared.
  EXPECT_THAT(missing.error().Message(), StartsWith("featureflag: read " + absent + ": "));

  home_.env.Set("TAVIX_FEATURE_FLAGS_FILE", WriteRules("flag: [unclosed\n"));
  auto malformed = Build();
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().Message(), StartsWith("featureflag: parse: "));
}

TEST_F(ActivePointersTest, RuntimeFlagsHoldTheDaemonsService) {
  // Expects the pointer to be unset, which holds because the fixture resets it after each test
  // that uses it.
  EXPECT_EQ(RuntimeFlags(), nullptr);
  // The free function accepts a null service and then returns the default it was given.
  EXPECT_FALSE(featureflag::IsEnabled(RuntimeFlags().get(), Context::Background(), "runtime_brief_slim", false));

  // Built without a logger and with a lookup that knows a single variable, so no real environment
  // can influence the result.
  auto flags = NewDaemonFeatureFlagServiceFromEnv(std::nullopt, [](std::string_view name) {
    return name == "FF_RUNTIME_BRIEF_SLIM" ? std::optional<std::string>("1") : std::nullopt;
  });
  ASSERT_TRUE(flags);
  SetFeatureFlags(flags->service);
  EXPECT_TRUE(featureflag::IsEnabled(RuntimeFlags().get(), Context::Background(), "runtime_brief_slim", false));
}

}  // namespace
}  // namespace tavix::execenv
