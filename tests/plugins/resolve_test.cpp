/*
 * Checks how a provider name turns into a built-in, a plugin manifest or an error, using a
 * temporary home that holds the sources a plugin can come from. The fixture's helpers write those
 * sources as real files: manifests, configuration entries and a marketplace inventory. resolve()
 * and lookup() then read them back through the code under test, so a test steers the outcome by
 * what it writes and in which order. The later tests call the validation, command, path expansion
 * and listing functions directly.
 */
#include "plugins/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.h"
#include "cli/config_file.h"
#include "plugins/store.h"
#include "support/temp_home.h"

namespace tavix::plugins {
namespace {

// Not in alphabetical order, so the sorted names expected by the listing test cannot come from
// echoing this list.
const std::vector<std::string> kBuiltIns = {"codex", "claude", "agy", "cursor", "kiro-cli"};

// A temporary home whose default profile's state directory is ~/.tavix.
class ResolveTest : public ::testing::Test {
 protected:
  // Error tests true when something failed, so ASSERT_FALSE around a call demands success. The
  // adapter must exist on disk because resolving a plugin also resolves its command, and a missing
  // file there is an error.
  void SetUp() override {
    state = home.Join(".tavix");
    ASSERT_FALSE(MkdirAll(state, 0700));
    ASSERT_FALSE(MkdirAll(home.Join("bin"), 0755));
    adapter = home.Join("bin/adapter");
    writeFile(adapter, "#!/bin/sh\n", 0755);
  }

  static void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode is set.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  // A valid manifest named `name` whose command is this home's adapter.
  std::string manifest(const std::string& dir, const std::string& name, const std::string& extra = "") {
    std::string path = JoinPath(dir, "provider.json");
    // `extra` is pasted in before the closing brace, so it must start with a comma, as in
    // `,"version":"1.0.0"`.
    writeFile(path, R"({"schema_version":1,"name":")" + name + R"(","command":")" + adapter +
                        R"(","protocol":"tavix-localrun-provider.v1")" + extra + "}");
    return path;
  }

  void setEntry(const std::string& key, const std::string& path, bool enabled) {
    auto cfg = cli::LoadCLIConfigForInstance(home.env, "", "");
    ASSERT_TRUE(cfg);
    cfg->LocalRunProviders[key] = {path, enabled};
    ASSERT_FALSE(cli::SaveCLIConfigForInstance(home.env, "", "", *cfg));
  }

  void marketplaceRecord(const std::string& name, const std::string& path) {
    Installed r;
    r.Name = name;
    r.Version = "1.0.0";
    r.ManifestPath = path;
    OrderedJson inv = OrderedJson::object();
    inv[name] = ToJSON(r);
    ASSERT_FALSE(WriteJSON(JoinPath(state, "localrun-marketplace/installed.json"), inv));
  }

  Result<LocalRunProviderResolution> resolve(const std::string& name) {
    return localRunProviderForCLIWithInstance(home.env, name, kBuiltIns, "", "");
  }
  // An absent path and a failed call both come back as nullopt, but a failure is also reported
  // here, so a test that passes with nullopt really met no manifest.
  std::optional<std::string> lookup(const std::string& name) {
    auto r = localRunPluginManifestPathForName(home.env, name, kBuiltIns, "", "");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  testsupport::TempHome home;
  std::string state, adapter;
};

// The name is trimmed and lower-cased before the comparison: "  Codex " resolves as codex.
TEST_F(ResolveTest, BuiltInNameResolvesUnlessAPluginClaimsIt) {
  auto r = resolve("  Codex ");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->builtIn);
  EXPECT_EQ(r->name, "codex");

  // A directory install named like the built-in makes the same call fail.
  std::string dirManifest = manifest(JoinPath(state, "localrun-providers/codex"), "codex");
  r = resolve("Codex");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "localrun provider plugin \"codex\" conflicts with built-in provider at " + dirManifest);

  // So does an enabled configuration entry; a disabled one leaves the built-in in use.
  std::string other = manifest(home.Join("elsewhere"), "codex");
  // The directory install from the step above is still there; the error now names the entry's path
  // because an entry hides it.
  setEntry("codex", other, true);
  r = resolve("codex");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(other), std::string::npos);
  // Disabling hides the directory install as well, or the conflict with that one would return.
  setEntry("codex", other, false);
  r = resolve("codex");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->builtIn);
}

// Each step leaves the earlier sources in place, so a change of result can come only from the
// source just written.
TEST_F(ResolveTest, PrecedenceDisabledEntryThenMarketplaceThenEntryThenDirectory) {
  std::string market = manifest(home.Join("market/foo"), "foo");
  std::string entry = manifest(home.Join("entry/foo"), "foo");
  std::string dir = manifest(JoinPath(state, "localrun-providers/foo"), "foo");

  EXPECT_EQ(lookup("foo"), dir);  // no entry: the directory install
  setEntry("foo", entry, true);
  EXPECT_EQ(lookup("foo"), entry);  // an entry hides the directory install
  marketplaceRecord("foo", market);
  EXPECT_EQ(lookup("foo"), market);  // the marketplace wins over the entry's own path
  setEntry("foo", entry, false);
  EXPECT_EQ(lookup("foo"), std::nullopt);  // a disabled entry hides every source

  // A disabled plugin is no error: the call succeeds with builtIn false and plugin unset, so a
  // caller has to test for that third outcome.
  auto r = resolve("foo");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->builtIn);
  EXPECT_FALSE(r->plugin);
  setEntry("foo", entry, true);
  r = resolve("FOO");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->plugin);
  EXPECT_EQ(r->plugin->manifestPath, market);
  EXPECT_EQ(r->plugin->commandPath, adapter);
}

TEST_F(ResolveTest, NamesOutsideTheNameRuleNeverBecomeDirectoryPaths) {
  // <state>/localrun-providers/../x/provider.json would be <state>/x/provider.json.
  manifest(JoinPath(state, "x"), "x");
  EXPECT_EQ(lookup("../x"), std::nullopt);
  EXPECT_EQ(lookup(".."), std::nullopt);
  // An upper-case configuration key is never found: lookups use the normalised name.
  setEntry("Bar", manifest(home.Join("bar"), "bar"), true);
  EXPECT_EQ(lookup("bar"), std::nullopt);
}

TEST_F(ResolveTest, ResolutionErrorsComeBackUnchanged) {
  setEntry("bar", manifest(home.Join("foo"), "foo"), true);
  auto r = resolve("bar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "localrun provider manifest name \"foo\" does not match configured name \"bar\"");

  setEntry("gone", home.Join("missing/provider.json"), true);
  r = resolve("gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("read localrun provider manifest: ", 0), 0u) << r.error().Message();
}

// Several cases break two rules at once, and the message tells which check ran first: schema
// version before name, version before the match with the configured name, that match before the
// command, the command before the protocol.
TEST_F(ResolveTest, ValidationFirstFailureWins) {
  struct Case {
    const char* json;
    const char* expected;  // the name the manifest is looked up under is "foo"
    const char* message;   // "" for valid
  };
  // An expected name of "" skips the match, as the last case shows. Names compare without regard
  // to case ("FOO" accepts "foo") and spaces around the protocol are ignored. A leading zero, as
  // in 01.2.3, is not valid SemVer.
  const Case cases[] = {
      {R"({"schema_version":2,"name":"","command":""})", "", "unsupported localrun provider schema_version 2"},
      {R"({"schema_version":1,"name":"  ","command":"x"})", "", "localrun provider manifest name is required"},
      {R"({"schema_version":1,"name":"foo","version":"v1.2.3","command":""})", "bar",
       "invalid localrun provider version \"v1.2.3\": expected SemVer without a v prefix (e.g. 1.0.0)"},
      {R"({"schema_version":1,"name":"foo","version":"01.2.3"})", "",
       "invalid localrun provider version \"01.2.3\": expected SemVer without a v prefix (e.g. 1.0.0)"},
      {R"({"schema_version":1,"name":"foo","command":""})", "bar",
       "localrun provider manifest name \"foo\" does not match configured name \"bar\""},
      {R"({"schema_version":1,"name":"Foo","command":" ","protocol":"x"})", "foo",
       "localrun provider \"foo\" command is required"},
      {R"({"schema_version":1,"name":"foo","command":"a","protocol":"tavix-localrun-provider.v3"})", "",
       "unsupported localrun provider protocol \"tavix-localrun-provider.v3\""},
      {R"({"schema_version":1,"name":"foo","command":"a","protocol":"pellumo-localrun-provider.v1","capabilities":{"native_plan_handoff":true}})",
       "", "native_plan_handoff requires tavix-localrun-provider.v2"},
      {R"({"schema_version":1,"name":"foo","version":"1.2.3-rc.1+build.5","command":"a","protocol":" pellumo-localrun-provider.v2 ","capabilities":{"native_plan_handoff":true}})",
       "FOO", ""},
      {R"({"schema_version":1,"name":"foo","command":"a","protocol":"tavix-localrun-provider.v1"})", "", ""},
  };
  for (const Case& c : cases) {
    auto j = ParseJSON(c.json);
    ASSERT_TRUE(j);
    localRunProviderManifest m;
    ASSERT_FALSE(FromJSON(*j, m)) << c.json;
    Error err = validateLocalRunProviderManifest(c.expected, m);
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.json;
  }
}

TEST_F(ResolveTest, CommandResolvesAgainstTheManifestDirectoryOrThePath) {
  std::string dir = home.Join("plug");
  writeFile(JoinPath(dir, "bin/adapter"), "#!/bin/sh\n", 0755);
  ASSERT_FALSE(MkdirAll(JoinPath(dir, "lib"), 0755));
  // A command with a slash is taken relative to the manifest directory, after trimming; the joined
  // path is also cleaned, so ./ disappears from the result.
  auto r = resolveLocalRunProviderCommand(home.env, dir, " ./bin/adapter ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, JoinPath(dir, "bin/adapter"));

  // Changes a copy, with PATH reduced to the one directory that holds the adapter. The bare name
  // therefore resolves there and not to bin/adapter under the plugin directory.
  Env env = home.env;
  env.Set("PATH", home.Join("bin"));
  r = resolveLocalRunProviderCommand(env, dir, "adapter");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, adapter);

  r = resolveLocalRunProviderCommand(env, dir, "lib");  // a bare name is a PATH lookup
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("resolve localrun provider command \"lib\": ", 0), 0u);
  r = resolveLocalRunProviderCommand(env, dir, "./lib");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "localrun provider command " + JoinPath(dir, "lib") + " is a directory");
  r = resolveLocalRunProviderCommand(env, dir, "bin/none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("stat localrun provider command: ", 0), 0u);
}

TEST_F(ResolveTest, PathExpansion) {
  Env env = home.env;
  env.Set("PLUG", "/opt/plug");
  struct Case {
    const char* in;
    std::string out;
  };
  // Variables are expanded, then a relative result is joined to the base and the path is cleaned:
  // ${PLUG}//x/../provider.json becomes /opt/plug//x/../provider.json and then
  // /opt/plug/provider.json. An unset variable counts as empty, which leaves $UNSET/provider.json
  // absolute, so the base is not added.
  const Case cases[] = {
      {"$PLUG/provider.json", "/opt/plug/provider.json"},
      {"${PLUG}//x/../provider.json ", "/opt/plug/provider.json"},
      {"~", home.Path()},
      {"~/p/provider.json", home.Join("p/provider.json")},
      {"rel/provider.json", "/work/dir/rel/provider.json"},
      {"$UNSET/provider.json", "/provider.json"},
  };
  for (const Case& c : cases) {
    auto r = expandLocalRunPath(env, c.in, "/work/dir");
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Emptiness is judged after expansion; judged before, this input would pass the check.
  auto empty = expandLocalRunPath(env, " $UNSET ", "/work/dir");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "path is empty");
}

TEST_F(ResolveTest, ListingShowsEverySourceSortedWithErrorsInItems) {
  std::string market = manifest(home.Join("market/foo"), "foo", R"(,"version":"1.0.0","display_name":"Foo")");
  marketplaceRecord("foo", market);
  setEntry("foo", manifest(home.Join("entry/foo"), "foo"), true);
  setEntry("Zed", manifest(home.Join("zed"), "other"), false);
  // A blank path becomes the item's Error text, and the rest of the list still follows.
  setEntry("bad", "  ", true);
  manifest(JoinPath(state, "localrun-providers/codex"), "codex");
  manifest(JoinPath(state, "localrun-providers/foo"), "foo");  // hidden: listed already

  auto items = listLocalRunProvidersForInstance(home.env, kBuiltIns, "", "");
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(i.Kind + ":" + i.Name + ":" + (i.Enabled ? "on" : "off") + ":" + i.Error);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "built-in:agy:on:",
                     "built-in:claude:on:",
                     "built-in:codex:on:",
                     "built-in:cursor:on:",
                     "built-in:kiro-cli:on:",
                     "plugin:bad:on:path is empty",
                     "plugin:codex:on:conflicts with built-in provider",
                     "plugin:foo:on:",  // once: the entry only turns the marketplace install on or off
                     "plugin:zed:off:localrun provider manifest name \"other\" does not match configured name \"zed\"",
                 }));
  // Index 7 is foo: five built-ins at 0 to 4, then bad and codex. The display name appears only in
  // the marketplace manifest, so it must have been read from that file.
  EXPECT_EQ(items[7].Version, "1.0.0");
  EXPECT_EQ(items[7].DisplayName, "Foo");
  OrderedJson j = items[0];
  EXPECT_EQ(j.dump(), R"({"name":"agy","kind":"built-in","enabled":true})");
}

}  // namespace
}  // namespace tavix::plugins
