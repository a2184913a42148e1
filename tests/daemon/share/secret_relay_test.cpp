#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "supplier_fixture.h"

namespace tavix::daemon::testing_supplier {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A JSON web token whose payload carries `exp`.
std::string Token(std::int64_t exp) {
  auto b64url = [](const std::string& s) {
    std::string t = Base64Encode(s);
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  };
  return b64url(R"({"alg":"none"})") + "." + b64url(R"({"exp":)" + std::to_string(exp) + "}") + ".sig";
}
std::string AuthJSON(const std::string& access, const std::string& refresh = "rt-1") {
  return MarshalGo(Json{{"tokens", {{"access_token", access}, {"refresh_token", refresh}, {"account_id", "acct"}}}});
}

// One relayed key applied to a configuration: where it lands and in which form.
TEST(UpsertProviderTest, AppliesOneSecret) {
  const Provider local{"mine", "https://api.example.test", "", "old", {"m1"}, ""};
  const Provider relayed{"main", "https://relay.example.test", "", "old", {"m2"}, "up-1"};
  struct Case {
    std::string name;
    ShareSecret secret;
    std::size_t providers;  // afterwards
    std::size_t at;         // the provider that holds the key
    Provider want;
  };
  const std::vector<Case> cases = {
      {"api key for a known upstream id", {"up-1", "renamed", "https://new.example.test", "api_key", "sk"}, 2, 1,
       {"renamed", "https://new.example.test", "", "sk", {"m2"}, "up-1"}},
      {"takes over the local provider of the same name and base URL",
       {"up-2", "mine", "https://api.example.test", "api_key", "sk"}, 2, 0,
       {"mine", "https://api.example.test", "", "sk", {"m1"}, "up-2"}},
      {"same name, other base URL: a new provider", {"up-3", "mine", "https://other.example.test", "", "sk"}, 3, 2,
       {"mine", "https://other.example.test", "", "sk", {}, "up-3"}},
      {"codex with a blank base URL", {"up-4", "sub", " ", "codex_subscription", "{}"}, 3, 2,
       {"sub", kCodexPseudoBaseURL, "codex", "{}", {}, "up-4"}},
      {"codex with any codex:// base URL", {"up-5", "sub", "codex://elsewhere/x", "codex_subscription", "{}"}, 3, 2,
       {"sub", kCodexPseudoBaseURL, "codex", "{}", {}, "up-5"}},
      {"codex with a real base URL keeps it", {"up-6", "sub", "https://c.example.test", "codex_subscription", "{}"},
       3, 2, {"sub", "https://c.example.test", "codex", "{}", {}, "up-6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Providers = {local, relayed};
    Provider& got = UpsertProvider(cfg, c.secret);
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(cfg.Providers.size(), c.providers);
    EXPECT_EQ(cfg.Providers[c.at], c.want);
  }
}

// Keys relayed to a machine without a sharing file: the first workspace that relays
// any claims the file and switches sharing on; another workspace relaying keys in the
// same refresh is refused. Blank keys, and blank base URLs of API keys, are skipped.
// The file stays private, the keys appear in no log line, and what is lent is told
// once, by workspace and upstream.
TEST_F(SupplierTest, RelayedKeysClaimTheFileForTheFirstWorkspace) {
  workspaces = {"ws-0", "ws-1", "ws-2"};
  const std::string up = upstream.URL();
  {
    std::lock_guard lock(mu);
    secrets["ws-1"] = {{"secrets", Json::array({
                                       Json{{"upstream_id", "up-1"}, {"name", "main"}, {"base_url", up},
                                            {"kind", "api_key"}, {"key", "sk-relayed-secret"}},
                                       Json{{"upstream_id", "up-2"}, {"name", "blank"}, {"base_url", up},
                                            {"kind", "api_key"}, {"key", "  "}},
                                       Json{{"upstream_id", "up-3"}, {"name", "nowhere"}, {"base_url", " "},
                                            {"kind", "api_key"}, {"key", "sk-nowhere"}},
                                   })}};
    secrets["ws-2"] = {{"secrets", Json::array({Json{{"upstream_id", "up-9"}, {"name", "x"}, {"base_url", up},
                                                     {"kind", "api_key"}, {"key", "sk-other-secret"}}})}};
  }
  Refresh();
  const auto pulls = platform.RequestsTo("POST", "/api/daemon/share/offering/secrets/pull");
  ASSERT_EQ(pulls.size(), 3u);
  EXPECT_EQ(pulls[0].Header("X-Workspace-ID"), "ws-0");
  EXPECT_EQ(pulls[0].body, "{}");

  const Config saved = ReadFile();
  EXPECT_TRUE(saved.Enabled);
  EXPECT_EQ(saved.WorkspaceID, "ws-1");
  ASSERT_EQ(saved.Providers.size(), 1u);
  EXPECT_EQ(saved.Providers[0].Key, "sk-relayed-secret");
  EXPECT_EQ(saved.Providers[0].Models, std::vector<std::string>{"claude-x"});  // listed in this refresh
  struct stat st {};
  ASSERT_EQ(::stat(shareendpoint::ConfigPath(stateDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Listening()) << AllLog();

  EXPECT_TRUE(Logged("share secret workspace mismatch file_workspace=ws-1 secret_workspace=ws-2")) << AllLog();
  EXPECT_TRUE(Logged("share supplier keys stored locally count=3 workspace_id=ws-1")) << AllLog();
  EXPECT_TRUE(Logged("upstream keys relayed by the server are stored and lent workspace_id=ws-1 upstreams=main"))
      << AllLog();
  Refresh();  // the key comes again: applied again, not told again
  std::size_t told = 0;
  for (const std::string& l : log.Lines()) told += l.find("are stored and lent") != std::string::npos;
  EXPECT_EQ(told, 1u);
  EXPECT_THAT(AllLog(), Not(HasSubstr("sk-relayed-secret")));
  EXPECT_THAT(AllLog(), Not(HasSubstr("sk-other-secret")));
}

// A key delivered again forces a fresh model listing of its upstream, even inside the
// cache's six hours; without a key the cached list stands.
TEST_F(SupplierTest, ARelayedKeyForcesItsModelListing) {
  WriteFile(FileConfig());
  Refresh();
  const auto listings = [&] { return upstream.RequestsTo("GET", "/v1/models").size(); };
  ASSERT_EQ(listings(), 1u);
  Refresh();
  EXPECT_EQ(listings(), 1u);
  {
    std::lock_guard lock(mu);
    secrets["ws-1"] = {{"secrets", Json::array({Json{{"upstream_id", "up-1"}, {"name", "main"},
                                                     {"base_url", upstream.URL()}, {"kind", "api_key"},
                                                     {"key", "sk-new"}}})}};
  }
  Refresh();
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(upstream.RequestsTo("GET", "/v1/models").back().Header("x-api-key"), "sk-new");
}

class CodexImportTest : public ::testing::Test {
 protected:
  void WriteAuth(const std::string& content) {
    ASSERT_FALSE(MkdirAll(home.Join(".codex"), 0700));
    ASSERT_FALSE(WriteFileAtomic(home.Join(".codex/auth.json"), content, 0600));
  }
  const std::vector<RemoteShareUpstream> upstreams = {{"up-c", "sub", "", "codex_subscription"},
                                                      {"up-k", "keyed", "https://k.example.test", "api_key"}};
  testsupport::TempHome home;
};

// The machine's Codex login goes to the providers of the offering's Codex
// upstreams; a provider of another kind is left alone, and a file over 1 MiB or no
// credential at all imports nothing.
TEST_F(CodexImportTest, LendsTheLocalLogin) {
  const std::string auth = AuthJSON(Token(2000));
  struct Case {
    std::string name;
    std::string file;  // "" : none
    std::vector<Provider> providers;
    bool changed;
    std::vector<Provider> want;
  };
  const Provider imported{"sub", kCodexPseudoBaseURL, "codex", auth, {}, "up-c"};
  std::string padded = auth + std::string(kMaxCodexAuthBytes - auth.size(), ' ');
  const std::vector<Case> cases = {
      {"no file", "", {}, false, {}},
      {"not a credential", R"({"tokens":{}})", {}, false, {}},
      {"appended for the upstream", auth, {}, true, {imported}},
      {"exactly 1 MiB is read", padded, {}, true, {imported}},
      {"one byte more is not", padded + " ", {}, false, {}},
      {"a provider of another kind keeps its key", auth, {{"sub", "https://x.example.test", "", "sk", {}, "up-c"}},
       false, {{"sub", "https://x.example.test", "", "sk", {}, "up-c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(home.Join(".codex/auth.json").c_str());
    if (!c.file.empty()) WriteAuth(c.file);
    Config cfg;
    cfg.Providers = c.providers;
    CodexImport got = SourceCodexCredentials(cfg, upstreams, home.Path());
    EXPECT_EQ(got.changed, c.changed);
    EXPECT_EQ(cfg.Providers, c.want);
    EXPECT_EQ(got.lentTo, c.changed ? std::vector<std::string>{"sub"} : std::vector<std::string>{});
  }
  Config none;
  EXPECT_FALSE(SourceCodexCredentials(none, {{"up-k", "keyed", "", "api_key"}}, home.Path()).changed);
}

// The endpoint refreshes a lent token and stores it; the login file may still hold
// the older token, which must not replace the newer one. A newer login does.
TEST_F(CodexImportTest, KeepsTheNewerToken) {
  const std::string refreshed = shareendpoint::CodexKey({Token(5000), "rt-2", "acct"});
  Config cfg;
  cfg.Providers = {{"sub", kCodexPseudoBaseURL, "codex", refreshed, {}, "up-c"}};
  WriteAuth(AuthJSON(Token(3000)));
  EXPECT_FALSE(SourceCodexCredentials(cfg, upstreams, home.Path()).changed);
  EXPECT_EQ(cfg.Providers[0].Key, refreshed);
  const std::string later = AuthJSON(Token(9000), "rt-3");
  WriteAuth(later);
  EXPECT_TRUE(SourceCodexCredentials(cfg, upstreams, home.Path()).changed);
  EXPECT_EQ(cfg.Providers[0].Key, later);

  // Tokens without an expiry to compare: a different login is taken, as before.
  EXPECT_TRUE(CodexKeyNewer(AuthJSON("opaque-2"), AuthJSON("opaque-1")));
  EXPECT_FALSE(CodexKeyNewer(AuthJSON("opaque-1"), AuthJSON("opaque-1")));
  EXPECT_FALSE(CodexKeyNewer("not json", AuthJSON("opaque-1")));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  Provider Keyed(const std::string& base = "") {
    return Provider{"main", base.empty() ? upstream.URL() : base, "", "sk-list", {}, "up-1"};
  }
  std::pair<std::string, bool> Discover(Provider& p, bool force = false) {
    return DiscoverProviderModels(Context::Background(), cache, now, p, force, net::HttpClient(30s), log.logger);
  }
  std::size_t Listings() const { return upstream.RequestsTo("GET", "/v1/models").size(); }
  FakeServer upstream;
  ModelDiscoveryCache cache;
  SysTime now = SysTime{} + std::chrono::hours(24 * 365 * 56);
  testsupport::CapturedLog log;
};

// The upstream's listing: both forms of the key, ids once each in byte order, the same
// URL whatever trailing slashes the base URL has.
TEST_F(DiscoveryTest, ListsTheUpstreamsModels) {
  upstream.On("GET", "/v1/models",
              Reply::JSON(200, Json::parse(R"({"data":[{"id":"b"},{"id":"a"},{"id":""},{"id":"b"}]})")));
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    auto got = FetchUpstreamModels(Context::Background(), net::HttpClient(30s), Keyed(upstream.URL() + suffix));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
    auto req = upstream.Requests().back();
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_EQ(req.Header("x-api-key"), "sk-list");
    EXPECT_EQ(req.Header("Authorization"), "Bearer sk-list");
    EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.Header("Accept"), "application/json");
  }
  upstream.On("GET", "/v1/models", Reply::JSON(200, Json::parse(R"({"data":{"id":"a"}})")));
  EXPECT_FALSE(FetchUpstreamModels(Context::Background(), net::HttpClient(30s), Keyed()));
}

// The cache: a success stands for six hours, a failure makes the next refresh ask
// again (after two minutes even inside a success's six hours), an empty list is
// "connected" when fresh and "disabled" from the cache.
TEST_F(DiscoveryTest, CachesSuccessesAndRetriesFailures) {
  upstream.OnSequence("GET", "/v1/models",
                      {Reply::JSON(200, Json::parse(R"({"data":[]})")), Reply::Status(404, "no"),
                       Reply::JSON(200, Json::parse(R"({"data":[{"id":"m"}]})"))});
  Provider p = Keyed();
  EXPECT_EQ(Discover(p), (std::pair<std::string, bool>{kDiscoveryConnected, false}));
  now += std::chrono::hours(1);
  EXPECT_EQ(Discover(p), (std::pair<std::string, bool>{kDiscoveryDisabled, false}));
  EXPECT_EQ(Listings(), 1u);
  EXPECT_EQ(Discover(p, true), (std::pair<std::string, bool>{kDiscoveryFailed, false}));
  EXPECT_EQ(Listings(), 2u);
  EXPECT_FALSE(log.Lines().empty());
  EXPECT_THAT(log.Lines().back(), HasSubstr("share model discovery failed upstream=main"));
  EXPECT_THAT(log.Lines().back(), HasSubstr("model discovery returned status 404"));
  now += std::chrono::minutes(1);
  EXPECT_EQ(Discover(p), (std::pair<std::string, bool>{kDiscoveryConnected, true}));
  EXPECT_EQ(p.Models, std::vector<std::string>{"m"});
  EXPECT_EQ(Listings(), 3u);
  now += std::chrono::hours(5);
  EXPECT_EQ(Discover(p).first, kDiscoveryConnected);
  EXPECT_EQ(Listings(), 3u);
  now += std::chrono::hours(1);
  Discover(p);
  EXPECT_EQ(Listings(), 4u);
}

// Codex providers take the fixed list without asking anyone; one whose key is no
// Codex credential is "failed".
TEST_F(DiscoveryTest, CodexProvidersUseTheFixedList) {
  Provider codex{"sub", kCodexPseudoBaseURL, "codex", AuthJSON("at"), {"old"}, "up-c"};
  EXPECT_EQ(Discover(codex), (std::pair<std::string, bool>{kDiscoveryConnected, true}));
  EXPECT_EQ(codex.Models, CodexStaticModels());
  EXPECT_EQ(codex.Models.size(), 11u);
  EXPECT_EQ(Discover(codex), (std::pair<std::string, bool>{kDiscoveryConnected, false}));
  Provider broken{"sub", kCodexPseudoBaseURL, "codex", "not a credential", {}, "up-c"};
  EXPECT_EQ(Discover(broken), (std::pair<std::string, bool>{kDiscoveryFailed, false}));
  EXPECT_TRUE(broken.Models.empty());
  EXPECT_EQ(Listings(), 0u);
}

}  // namespace
}  // namespace tavix::daemon::testing_supplier
