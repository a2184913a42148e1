/*
 * Pins down the rules of the sharing configuration: what validation accepts, how limits, models
 * and members are looked up, and how the file is saved and loaded. The validation and query tests
 * work on values in memory, starting from the small valid configuration that the helpers build.
 * The file tests share a fixture with a temporary home and go through the real file system, since
 * permissions, links and leftover files are part of the contract. Save validates before it touches
 * the disk; Load checks the file first, then decodes, then validates.
 */
#include "daemon/share/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "support/temp_home.h"

namespace tavix::shareendpoint {
namespace {

namespace stdfs = std::filesystem;
using testing::HasSubstr;

// The Provider values are, in order, name, base URL, kind, key, models and upstream id. The empty
// kind is accepted like "api_key", and the empty upstream id means that the model list must not be
// empty.
Provider APIKey(std::string name, std::string url, std::vector<std::string> models = {"m1"}) {
  return Provider{std::move(name), std::move(url), "", "sk-local", std::move(models), ""};
}

// Gives the least that sharing needs once it is on: a workspace and the given upstreams. Limits,
// whitelist and address keep their defaults, which pass validation, so a test that edits one field
// sees only the effect of that field.
Config Enabled(std::vector<Provider> providers) {
  Config c;
  c.Enabled = true;
  c.WorkspaceID = "ws-1";
  c.Providers = std::move(providers);
  return c;
}

// Uses lstat so that a link would report its own mode and not that of its target. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600 also fails
// if one of those is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every rule of the validation, each with a configuration that breaks only it (or, for
// the valid ones, none): the first broken rule is the one reported.
TEST(ConfigValidateTest, EachRuleRefusesWithItsMessage) {
  struct Case {
    std::string name;
    // Changes a valid configuration in place; an edit that does nothing tests the starting point
    // itself.
    std::function<void(Config&)> edit;
    std::string error;  // empty: valid
  };
  const std::string noWorkspace = "sharing requires a workspace and at least one upstream";
  // One message covers several faults: a blank name, a blank key, and a URL with a wrong scheme,
  // no host, user information, a query or a fragment. A change that splits it has to update all
  // those rows.
  const std::string badURL = "sharing upstream requires a name, valid base URL and local key";
  const std::string noModels = "sharing upstream requires an explicit model allowlist";
  const std::string limits = "invalid sharing limits or whitelist mode";
  const std::string exceeds = "model limit exceeds default sharing limit";
  const std::string address = "explicit sharing address must be a private IPv4 address";
  // In an override the third value is the daily token limit and the fourth the requests per
  // minute; nullopt leaves the default in force. With a DefaultRPM of 10, an override of 5 passes
  // and 11 is refused, while -1 is refused even under a default of 0. Rows with Enabled off skip
  // the rules entirely, which is why an unknown kind and a negative limit pass there.
  const std::vector<Case> cases = {
      {"https upstream", [](Config&) {}, ""},
      {"disabled and empty", [](Config& c) { c = Config{}; }, ""},
      {"disabled keeps anything", [](Config& c) { c.Enabled = false; c.Providers[0].Kind = "openai"; c.DefaultRPM = -1; }, ""},
      {"blank workspace", [](Config& c) { c.WorkspaceID = " \t"; }, noWorkspace},
      {"no providers", [](Config& c) { c.Providers.clear(); }, noWorkspace},
      {"unknown kind", [](Config& c) { c.Providers[0].Kind = "openai"; }, "sharing upstream has an unknown kind"},
      {"api_key kind", [](Config& c) { c.Providers[0].Kind = "api_key"; }, ""},
      {"codex without key", [](Config& c) { c.Providers[0] = Provider{"sub", "", "codex", " ", {"m1"}, ""}; },
       "codex sharing upstream requires a name and imported credentials"},
      {"codex without models", [](Config& c) { c.Providers[0] = Provider{"sub", "", "codex", "{}", {}, ""}; }, noModels},
      {"codex with upstream id, any base URL",
       [](Config& c) { c.Providers[0] = Provider{"sub", "::nonsense::", "codex", "{}", {}, "up-1"}; }, ""},
      {"http on 127.0.0.1 with port", [](Config& c) { c.Providers[0].BaseURL = "http://127.0.0.1:8080/api"; }, ""},
      {"http on localhost", [](Config& c) { c.Providers[0].BaseURL = "HTTP://localhost"; }, ""},
      {"http on ::1", [](Config& c) { c.Providers[0].BaseURL = "http://[::1]:9000"; }, ""},
      {"http on a LAN address", [](Config& c) { c.Providers[0].BaseURL = "http://192.168.1.20:8080"; },
       "non-local sharing upstream must use HTTPS"},
      {"other scheme", [](Config& c) { c.Providers[0].BaseURL = "ftp://models.example"; }, badURL},
      {"user information", [](Config& c) { c.Providers[0].BaseURL = "https://u:p@models.example"; }, badURL},
      {"query", [](Config& c) { c.Providers[0].BaseURL = "https://models.example/?key=x"; }, badURL},
      {"fragment", [](Config& c) { c.Providers[0].BaseURL = "https://models.example/#x"; }, badURL},
      {"no host", [](Config& c) { c.Providers[0].BaseURL = "https:///v1"; }, badURL},
      {"blank name", [](Config& c) { c.Providers[0].Name = " "; }, badURL},
      {"blank key", [](Config& c) { c.Providers[0].Key = ""; }, badURL},
      {"no allowlist", [](Config& c) { c.Providers[0].Models.clear(); }, noModels},
      {"upstream id instead of models", [](Config& c) { c.Providers[0].Models.clear(); c.Providers[0].UpstreamID = "u"; }, ""},
      {"managed gateway in any case", [](Config& c) { c.Providers[0].BaseURL = "https://api.QuorVant.example"; },
       "managed gateways cannot be sharing upstreams"},
      {"other managed gateway", [](Config& c) { c.Providers[0].BaseURL = "https://gw.ziverer.io"; },
       "managed gateways cannot be sharing upstreams"},
      {"negative rpm", [](Config& c) { c.DefaultRPM = -1; }, limits},
      {"negative daily", [](Config& c) { c.DefaultDailyTokenLimit = -5; }, limits},
      {"unknown whitelist mode", [](Config& c) { c.WhitelistMode = "some"; }, limits},
      {"whitelist mode", [](Config& c) { c.WhitelistMode = "whitelist"; }, ""},
      // An override may only tighten its default, and a default of 0 is no limit at
      // all: any override lies under it.
      {"rpm override under unlimited default", [](Config& c) { c.ModelOverrides = {{"m1", true, std::nullopt, 5}}; }, ""},
      {"daily override under unlimited default", [](Config& c) { c.ModelOverrides = {{"m1", true, 1000, std::nullopt}}; }, ""},
      {"rpm override 0 under unlimited default", [](Config& c) { c.ModelOverrides = {{"m1", true, std::nullopt, 0}}; }, ""},
      {"negative override under unlimited default", [](Config& c) { c.ModelOverrides = {{"m1", true, std::nullopt, -1}}; }, exceeds},
      {"rpm override under its default", [](Config& c) { c.DefaultRPM = 10; c.ModelOverrides = {{"m1", true, std::nullopt, 5}}; }, ""},
      {"rpm override above its default", [](Config& c) { c.DefaultRPM = 10; c.ModelOverrides = {{"m1", true, std::nullopt, 11}}; }, exceeds},
      {"daily override above its default", [](Config& c) { c.DefaultDailyTokenLimit = 100; c.ModelOverrides = {{"m1", true, 101, std::nullopt}}; }, exceeds},
      {"negative daily override", [](Config& c) { c.DefaultDailyTokenLimit = 100; c.ModelOverrides = {{"m1", true, -1, std::nullopt}}; }, exceeds},
      {"private explicit address", [](Config& c) { c.ExplicitAddress = "192.168.1.5"; }, ""},
      {"private explicit address with port", [](Config& c) { c.ExplicitAddress = "10.0.0.7:47821"; }, ""},
      {"private explicit URL", [](Config& c) { c.ExplicitAddress = "http://172.20.1.1:47821"; }, ""},
      {"public explicit address", [](Config& c) { c.ExplicitAddress = "203.0.113.9:47821"; }, address},
      {"wildcard explicit address", [](Config& c) { c.ExplicitAddress = "0.0.0.0"; }, address},
      {"explicit host name", [](Config& c) { c.ExplicitAddress = "supplier.example:47821"; }, address},
      {"172.32 is not private", [](Config& c) { c.ExplicitAddress = "172.32.0.1"; }, address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that an edit cannot carry over into the next one.
    Config cfg = Enabled({APIKey("main", "https://models.example")});
    c.edit(cfg);
    Error err = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST(ConfigQueriesTest, LimitsModelsMembersAndProviders) {
  // Model m2 is offered by two upstreams, and the third has only an upstream id, which lets the
  // lookups below show order, overlap and absence.
  Config c = Enabled({APIKey("a", "https://a.example", {"m1", "m2"}), APIKey("b", "https://b.example", {"m2"}),
                      Provider{"c", "", "codex", "{}", {}, "up-c"}});
  c.DefaultDailyTokenLimit = 1000;
  c.DefaultRPM = 10;
  // No overrides: every model is shared with the defaults.
  EXPECT_TRUE(c.ModelEnabled("anything"));
  // The pair holds the daily token limit first and the requests per minute second.
  EXPECT_EQ(c.LimitFor("m1"), (std::pair<std::int64_t, int>{1000, 10}));

  // Overrides are an allowlist, and the first override of a model decides.
  c.ModelOverrides = {{"m1", true, 0, std::nullopt}, {"m2", false, 5, 1}, {"m1", false, 7, 7}};
  // The list has two entries for m1, enabled first and disabled later, so a lookup that took the
  // last one would fail here. m3 has no entry and is therefore not shared.
  EXPECT_TRUE(c.ModelEnabled("m1"));
  EXPECT_FALSE(c.ModelEnabled("m2"));
  EXPECT_FALSE(c.ModelEnabled("m3"));
  EXPECT_EQ(c.LimitFor("m1"), (std::pair<std::int64_t, int>{0, 10}));  // 0 lifts the daily limit
  // Limits are looked up without regard to the enabled flag: m2 is switched off and still reports
  // its own values, and the unlisted m3 reports the defaults. A caller has to ask ModelEnabled
  // separately.
  EXPECT_EQ(c.LimitFor("m2"), (std::pair<std::int64_t, int>{5, 1}));
  EXPECT_EQ(c.LimitFor("m3"), (std::pair<std::int64_t, int>{1000, 10}));

  std::vector<Provider> m2 = c.ProvidersFor("m2");
  // Matches come in the order of the configuration, a before b.
  ASSERT_EQ(m2.size(), 2u);
  EXPECT_EQ(m2[0].Name, "a");
  EXPECT_EQ(m2[1].Name, "b");
  m2[0].Key = "changed";  // copies
  EXPECT_EQ(c.Providers[0].Key, "sk-local");
  EXPECT_TRUE(c.ProvidersFor("up-c").empty());  // an upstream id serves no model by itself

  // An unset whitelist mode admits everyone, and so does "all", even when user ids are listed.
  // Only "whitelist" consults the list, and it compares ids exactly, so "U1" is not "u1".
  EXPECT_TRUE(c.Allows("anyone"));
  c.WhitelistUserIDs = {"u1"};
  c.WhitelistMode = "all";
  EXPECT_TRUE(c.Allows("u2"));
  c.WhitelistMode = "whitelist";
  EXPECT_TRUE(c.Allows("u1"));
  EXPECT_FALSE(c.Allows("u2"));
  EXPECT_FALSE(c.Allows("U1"));
}

class ConfigFileTest : public testing::Test {
 protected:
  // Two levels deep and not created by the fixture, so Save has to make the missing parents, and a
  // test can tell from the directory's absence that nothing was written.
  std::string StateDir() const { return home.Join("state/profile"); }
  std::string File() const { return ConfigPath(StateDir()); }
  // Places a file with exact permissions, bypassing Save and its validation. A failed ASSERT in
  // here ends only this helper, not the test that called it.
  void Put(const std::string& text, mode_t mode) {
    ASSERT_FALSE(MkdirAll(StateDir(), 0700));
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. The chmod is needed because a newly created file gets its mode from the
    // umask.
    std::ofstream(File()) << text;
    ASSERT_EQ(::chmod(File().c_str(), mode), 0);
  }
  testsupport::TempHome home;
};

TEST_F(ConfigFileTest, SaveWritesAPrivateFileThatLoadsBack) {
  Config c = Enabled({APIKey("main", "https://models.example", {"m1", "m2"}),
                      Provider{"sub", "codex://openai-chatgpt-backend", "codex", R"({"access_token":"a"})", {}, "up-2"}});
  c.Port = 47830;
  c.DefaultDailyTokenLimit = 500;
  c.DefaultRPM = 0;  // unlimited, with a limit for one model under it
  c.ModelOverrides = {{"m1", true, 0, 30}};
  c.WhitelistMode = "whitelist";
  c.WhitelistUserIDs = {"u1"};
  // An Error is true when something went wrong, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(Save(StateDir(), c));

  EXPECT_EQ(ModeOf(StateDir()), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
  const std::string text = ReadFile(File()).value();
  EXPECT_EQ(text.back(), '\n');
  // Fixes the order of the keys and the indentation of two spaces, not just the content.
  EXPECT_THAT(text, testing::StartsWith("{\n  \"enabled\": true,\n  \"workspace_id\": \"ws-1\",\n  \"port\": 47830,\n"));
  // Empty optional keys stay out; an override's explicit 0 stays in.
  EXPECT_THAT(text, testing::Not(HasSubstr("explicit_address")));
  EXPECT_THAT(text, testing::Not(HasSubstr("default_rpm")));
  EXPECT_THAT(text, HasSubstr("\"rpm_override\": 30"));
  EXPECT_THAT(text, HasSubstr("\"daily_token_limit_override\": 0"));
  // The configuration must be the only entry, so a temporary file left behind by the save would
  // fail here.
  for (const auto& e : stdfs::directory_iterator(StateDir())) EXPECT_EQ(e.path().filename(), kConfigFile);

  Loaded back = Load(StateDir());
  EXPECT_FALSE(back.err) << back.err.Message();
  // Full equality also covers what the text leaves out: the missing default_rpm reads back as 0,
  // and the override's daily 0 stays distinct from an unset one.
  EXPECT_EQ(back.config, c);

  // A disabled, empty configuration saves too, its providers as null.
  ASSERT_FALSE(Save(StateDir(), Config{}));
  EXPECT_THAT(ReadFile(File()).value(), HasSubstr("\"providers\": null"));
  EXPECT_EQ(Load(StateDir()).config, Config{});
}

TEST_F(ConfigFileTest, SaveRefusesAnInvalidConfigurationAndWritesNothing) {
  Config bad = Enabled({APIKey("main", "http://192.168.1.2")});
  Error err = Save(StateDir(), bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "non-local sharing upstream must use HTTPS");
  // Not even the directory exists, which shows that validation comes before any change on disk.
  EXPECT_FALSE(PathExists(StateDir()));

  // A failed write leaves neither the file nor a temporary one.
  ASSERT_FALSE(MkdirAll(File(), 0700));  // a directory where the file belongs
  // This configuration is valid, so the failure can only come from the write, which cannot replace
  // a directory with a file. The loop then finds just that directory.
  EXPECT_TRUE(Save(StateDir(), Enabled({APIKey("main", "https://m.example")})));
  for (const auto& e : stdfs::directory_iterator(StateDir())) EXPECT_EQ(e.path().filename(), kConfigFile);
}

TEST_F(ConfigFileTest, LoadTakesOnlyAPrivateRegularFile) {
  // Valid content, so that in the permission and link rows a refusal can only be due to the file
  // itself.
  const std::string valid = R"({"enabled":true,"workspace_id":"ws-1","providers":[{"name":"a","base_url":"https://a.example","key":"k","models":["m"]}]})";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const std::string refused = "sharing configuration must be a regular 0600 file";
  const std::vector<Case> cases = {
      {"0600", [&] { Put(valid, 0600); }, ""},
      {"0700 passes: only group and other bits count", [&] { Put(valid, 0700); }, ""},
      {"0640", [&] { Put(valid, 0640); }, refused},
      {"0604", [&] { Put(valid, 0604); }, refused},
      {"link to a 0600 file",
       [&] {
         // The target is a valid 0600 file and keeps its mode through the rename, so the link
         // alone is the reason for the refusal. A check that followed links would let it pass.
         Put(valid, 0600);
         const std::string real = home.Join("real.json");
         stdfs::rename(File(), real);
         stdfs::create_symlink(real, File());
       },
       refused},
      {"directory", [&] { ASSERT_FALSE(MkdirAll(File(), 0700)); }, refused},
      {"not JSON", [&] { Put("{", 0600); }, "invalid JSON"},
      {"wrong type", [&] { Put(R"({"enabled":"yes"})", 0600); }, "cannot unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left. Without this, the directory made in place of the file would
    // still be there when the next row tries to write its text.
    stdfs::remove_all(StateDir());
    c.make();
    Loaded got = Load(StateDir());
    if (c.error.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_TRUE(got.config.Enabled);
      EXPECT_EQ(got.config.Providers.at(0).Models, std::vector<std::string>{"m"});
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_THAT(got.err.Message(), HasSubstr(c.error));
      // A file that is refused or does not decode yields the empty configuration, which has
      // sharing off, and no half-filled one.
      EXPECT_EQ(got.config, Config{});
    }
  }
}

TEST_F(ConfigFileTest, MissingFileIsOffAndAnInvalidOneComesWithItsError) {
  // Nothing was put in place, so even the state directory is missing; that counts as sharing being
  // off, not as an error.
  Loaded none = Load(StateDir());
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.config, Config{});

  // Decodes, fails validation: the configuration is still returned for the caller.
  Put(R"({"enabled":true,"workspace_id":"ws-1","providers":[{"name":"a","kind":"openai","key":"k","models":["m"]}],"Default_RPM":3,"extra":1})", 0600);
  // Here the configuration is filled in although err is set, so a caller must look at err before
  // acting on it: Enabled is true in the text that failed validation.
  Loaded invalid = Load(StateDir());
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err.Message(), "sharing upstream has an unknown kind");
  EXPECT_EQ(invalid.config.WorkspaceID, "ws-1");
  EXPECT_EQ(invalid.config.DefaultRPM, 3);  // keys match ignoring case; unknown ones are ignored
  ASSERT_EQ(invalid.config.Providers.size(), 1u);
  EXPECT_EQ(invalid.config.Providers[0].Kind, "openai");
}

}  // namespace
}  // namespace tavix::shareendpoint
