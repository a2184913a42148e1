#include "cmd/integration/integration.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>

#include "cli/signed_in_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SignedInKit;
using testsupport::Reply;

const std::string kBase = "/api/workspaces/ws-1/gitee/webhook-configs";

Json config(const std::string& id, const std::string& owner, const std::string& name) {
  return {{"id", id}, {"workspace_id", "ws-1"}, {"repo_owner", owner}, {"repo_name", name},
          {"webhook_url", "https://t.example/hook/" + id}, {"created_at", "2024-05-01T00:00:00Z"}};
}

class IntegrationTest : public SignedInKit {
 protected:
  IntegrationTest() {
    // The two owners differ only in case, so a lookup that ignored case and took the first match
    // would give c-1 for acme/api.
    server.On("GET", kBase,
              Reply::JSON(200, {{"configs", {config("c-1", "Acme", "api"), config("c-2", "acme", "api")}}}));
    bin = home.Join("bin");
    MkdirAll(bin, 0755);
  }

  // A stand-in `gitee` program on the environment's PATH.
  CommandEnv withGitee(const std::string& script) {
    std::string path = JoinPath(bin, "gitee");
    // The stream is a temporary that closes at the end of this statement; Linux can refuse to
    // execute a file still open for writing. Each call overwrites the same file, so an environment
    // made earlier would run the new script too.
    std::ofstream(path) << "#!/bin/sh\n" << script;
    chmod(path.c_str(), 0755);
    CommandEnv e = env();
    e.env.Set("PATH", bin + ":/usr/bin:/bin");
    return e;
  }

  IntegrationOptions opts(std::string repo, std::string output = "json", std::int32_t pr = 0) {
    IntegrationOptions o;
    o.Repo = std::move(repo);
    o.Output = std::move(output);
    o.PR = pr;
    return o;
  }

  std::string bin;
};

TEST_F(IntegrationTest, RepositoryArgument) {
  for (const char* ok : {"acme/api", " https://gitee.com/acme/api.git ", "http://www.gitee.com/acme/api/",
                         "gitee.com/acme/api", "acme/api.git/"}) {
    auto r = parseOwnerRepo(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(r->Owner + "|" + r->Name, "acme|api") << ok;
  }
  for (const char* bad : {"acme/api/pulls/1", "HTTPS://gitee.com/acme/api", "Acme Corp", " acme "}) {
    EXPECT_EQ(parseOwnerRepo(bad).error().Message(),
              "invalid repo \"" + std::string(bad) +
                  "\": expected owner/repo URL segments (e.g. tavix-agent/tavix), not the org display name");
  }
  EXPECT_EQ(parseOwnerRepo("  ").error().Message(), "--repo is required (owner/repo or a gitee.com URL)");
}

TEST_F(IntegrationTest, ListAndCreate) {
  // An unknown format such as yaml is printed as the table.
  ASSERT_FALSE(runIntegrationList(env(), opts("", "yaml")));
  EXPECT_EQ(out.str(),
            "REPO      WEBHOOK URL                 CREATED AT\n"
            "Acme/api  https://t.example/hook/c-1  2024-05-01T00:00:00Z\n"
            "acme/api  https://t.example/hook/c-2  2024-05-01T00:00:00Z\n");
  server.On("GET", kBase, Reply::JSON(200, {{"configs", Json::array()}}));
  ASSERT_FALSE(runIntegrationList(env(), opts("", "table")));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "No Gitee webhook configs found.\n");
  ASSERT_FALSE(runIntegrationList(env(), opts("", "json")));
  EXPECT_EQ(out.str(), "[]\n");
  // A reply without the configs key prints null, while the empty array above prints [].
  server.On("GET", kBase, Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runIntegrationList(env(), opts("", "json")));
  EXPECT_EQ(out.str(), "null\n");

  Json created = config("c-3", "acme", "web");
  created["secret"] = "s3cr3t";
  server.On("POST", kBase, Reply::JSON(201, created));
  ASSERT_FALSE(runIntegrationCreate(env(), opts("https://gitee.com/acme/web")));
  EXPECT_EQ(lastBody(kBase), R"({"repo_owner":"acme","repo_name":"web"})");
  // The secret was added last to the reply but is printed before webhook_url: the printed order
  // does not follow the reply's.
  EXPECT_EQ(out.str(), "{\n  \"id\": \"c-3\",\n  \"workspace_id\": \"ws-1\",\n  \"repo_owner\": \"acme\",\n"
                       "  \"repo_name\": \"web\",\n  \"secret\": \"s3cr3t\",\n"
                       "  \"webhook_url\": \"https://t.example/hook/c-3\",\n  \"created_at\": \"2024-05-01T00:00:00Z\"\n}\n");
  ASSERT_FALSE(runIntegrationCreate(env(), opts("acme/web", "table")));
  EXPECT_EQ(out.str(), "Created webhook config for acme/web\nWebhook URL: https://t.example/hook/c-3\nSecret (shown once): s3cr3t\n");

  // The workspace goes into the route as one segment.
  CommandEnv e = env();
  e.requireWorkspaceID = []() -> Result<std::string> { return std::string("w/../x"); };
  // The fake server is given the decoded path; the request line checked below has both slashes as
  // %2F. Unescaped, the value would add segments to the route.
  server.On("GET", "/api/workspaces/w/../x/gitee/webhook-configs", Reply::JSON(200, {{"configs", Json::array()}}));
  std::size_t m = mark();
  ASSERT_FALSE(runIntegrationList(e, opts("", "json")));
  EXPECT_EQ(sentSince(m), std::vector<std::string>{"GET /api/workspaces/w%2F..%2Fx/gitee/webhook-configs"});
  e.requireWorkspaceID = []() -> Result<std::string> { return Fail(NewError("workspace_id is required: ...")); };
  EXPECT_EQ(runIntegrationList(e, opts("")).Message(), "workspace_id is required: ...");
}

TEST_F(IntegrationTest, SelfTestFindsTheExactRepository) {
  // The test route is set up for c-2 alone, so success shows that acme/api did not match Acme/api.
  // The reply's ok is false and still the run returns no error: a failed check is a result to
  // print, not a failure of the command.
  server.On("POST", kBase + "/c-2/test",
            Reply::JSON(200, {{"ok", false},
                              {"checks", {{{"name", "secret"}, {"pass", true}, {"note", "n1"}},
                                          {{"name", "bad token"}, {"pass", false}, {"note", "n2"}}}}}));
  ASSERT_FALSE(runIntegrationTest(env(), opts("acme/api", "table")));
  EXPECT_EQ(out.str(), "Webhook self-test for acme/api: FAIL\n  secret: pass\n  bad token: FAIL\n");
  EXPECT_EQ(lastBody(kBase + "/c-2/test"), "null");
  ASSERT_FALSE(runIntegrationTest(env(), opts("acme/api")));
  EXPECT_THAT(out.str(), StartsWith("{\n  \"ok\": false,\n  \"checks\": [\n    {\n      \"name\": \"secret\",\n      \"pass\": true,\n      \"note\": \"n1\"\n"));
  EXPECT_EQ(runIntegrationTest(env(), opts("ACME/api")).Message(),
            "no webhook config found for ACME/api in this workspace (non-admin callers only see configs they created)");
  // The lookup's failure keeps its status behind the added "list configs: " text, and a 403 still
  // maps to ExitAuth.
  server.On("GET", kBase, Reply::JSON(403, {{"error", "no"}}));
  Error e = runIntegrationTest(env(), opts("acme/api"));
  EXPECT_THAT(e.Message(), StartsWith("list configs: GET " + kBase + " returned 403"));
  EXPECT_EQ(ExitCodeFor(e), ExitAuth);
}

TEST_F(IntegrationTest, TokenSources) {
  std::string named = home.Join("named.toml");
  std::ofstream(named) << "[auth]\n  token = \"from-gitee-file\"\n";
  std::string fallback = home.Join(".config/gitee/config.toml");
  MkdirAll(PathDir(fallback), 0755);
  // The empty first token has to be passed over for the second to be found.
  std::ofstream(fallback) << "token = \"\"\ntoken=\"from-default\"\n";

  CommandEnv e = withGitee("echo '{\"config_path\":\"" + named + "\",\"source\":\"x\"}'\n");
  EXPECT_EQ(*readGiteeCLIToken(e.ctx, e), "from-gitee-file");
  // A set GITEE_TOKEN wins over the program, with its blanks trimmed; one of blanks alone counts
  // as not set.
  e.env.Set("GITEE_TOKEN", " from-env ");
  EXPECT_EQ(*readGiteeCLIToken(e.ctx, e), "from-env");
  e.env.Set("GITEE_TOKEN", "   ");
  EXPECT_EQ(*readGiteeCLIToken(e.ctx, e), "from-gitee-file");
  // A failing program, output that is no status, a file without a token: the default file.
  for (const std::string& script : {std::string("exit 3\n"), std::string("echo nope\n"),
                                    "echo '{\"config_path\":\"" + fallback + ".missing\"}'\n"}) {
    CommandEnv f = withGitee(script);
    EXPECT_EQ(*readGiteeCLIToken(f.ctx, f), "from-default") << script;
  }
  std::remove(fallback.c_str());
  CommandEnv none = withGitee("exit 1\n");
  EXPECT_EQ(readGiteeCLIToken(none.ctx, none).error().Message(),
            "no gitee token found in GITEE_TOKEN env or gitee CLI config");
}

TEST_F(IntegrationTest, AStuckGiteeProgramIsKilledAtTheDeadline) {
  std::string pidFile = home.Join("gitee.pid");
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process to be killed.
  CommandEnv e = withGitee("echo $$ > " + pidFile + "\nexec sleep 300\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readGiteeCLIToken(ctx, e));
  cancel();
  // The bound lies well above the 2 s deadline, for slow machines, and far below the 300 s of
  // sleep, so waiting for the program to end by itself would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  auto pid = ReadFile(pidFile);
  ASSERT_TRUE(pid);
  // Reaped and gone: no process of that id is left.
  EXPECT_NE(kill(std::stoi(*pid), 0), 0);
}

TEST_F(IntegrationTest, ReplaySendsTheTokenOnlyInItsHeader) {
  server.On("POST", kBase + "/c-1/replay",
            Reply::JSON(200, {{"ok", true}, {"pr_number", 7}, {"state", "merged"}, {"linked_issue_ids", {"i-1"}},
                              {"repo", "Acme/api"}}));
  CommandEnv e = env();
  e.env.Set("GITEE_TOKEN", "gt-secret");
  std::size_t m = mark();
  ASSERT_FALSE(runIntegrationReplay(e, opts("Acme/api", "table", 7)));
  EXPECT_EQ(sentSince(m), (std::vector<std::string>{"GET " + kBase, "POST " + kBase + "/c-1/replay?pr=7"}));
  auto replay = server.Requests().back();
  EXPECT_EQ(replay.Header("X-Gitee-Token"), "gt-secret");
  EXPECT_EQ(replay.body, "null");
  EXPECT_EQ(out.str(), "Replayed PR #7 (Acme/api): state=merged\n");
  out.str("");
  ASSERT_FALSE(runIntegrationReplay(e, opts("Acme/api", "json", 7)));
  EXPECT_EQ(out.str(), "{\n  \"ok\": true,\n  \"pr_number\": 7,\n  \"state\": \"merged\",\n  \"linked_issue_ids\": [\n    \"i-1\"\n  ],\n  \"repo\": \"Acme/api\"\n}\n");

  // A server that quotes the header back does not get the token onto the screen.
  server.On("POST", kBase + "/c-1/replay", Reply::JSON(401, {{"error", "bad token gt-secret"}}));
  Error failed = runIntegrationReplay(e, opts("Acme/api", "json", 7));
  EXPECT_EQ(failed.Message().find("gt-secret"), std::string::npos) << failed.Message();
  EXPECT_THAT(failed.Message(), HasSubstr("[redacted]"));
  EXPECT_EQ(ExitCodeFor(failed), ExitAuth);

  // From here each run must fail before it sends a request, as the last check of the test shows:
  // the number is checked and the token read ahead of the configuration lookup.
  m = mark();
  EXPECT_EQ(runIntegrationReplay(e, opts("Acme/api", "json", 0)).Message(),
            "--pr is required and must be a positive pull request number");
  EXPECT_EQ(runIntegrationReplay(e, opts("Acme/api", "json", -2)).Message(),
            "--pr is required and must be a positive pull request number");
  CommandEnv none = withGitee("exit 1\n");
  EXPECT_EQ(runIntegrationReplay(none, opts("Acme/api", "json", 7)).Message(),
            "read gitee token: no gitee token found in GITEE_TOKEN env or gitee CLI config (run `gitee auth login` first)");
  EXPECT_EQ(sentSince(m), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavix::cli
