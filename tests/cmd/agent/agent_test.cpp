// `tavix agent ...` typed as a user types it: flag wiring, exit codes and what
// reaches standard error, against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;
using testsupport::FakeServer;
using testsupport::Reply;

constexpr const char* kAgent = "a9b8c7d6-0000-0000-0000-000000000001";

// Every test starts with its own home directory, work directory and server, so registered replies
// and recorded requests don't leak between tests. Registering a route again replaces its earlier
// reply, which the later tests rely on.
class AgentCommandTest : public ::testing::Test {
 protected:
  AgentCommandTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
    Json agent = {{"id", kAgent}, {"name", "Bot"}};
    server.On("POST", "/api/agents", Reply::JSON(201, agent));
    server.On("PUT", std::string("/api/agents/") + kAgent, Reply::JSON(200, agent));
    server.On("PUT", "/api/agents/ag-1/skills", Reply::JSON(200, Json::array()));
  }

  // Extra variables go after the defaults, so an overridden name such as TAVIX_SERVER_URL is in
  // the list twice. The tests that override one need the later entry to win.
  RunResult tavix(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The program name takes the argv[0] slot, so callers list just what follows `tavix`.
    args.insert(args.begin(), "tavix");
    return testing::runTavix(args, env, work);
  }

  std::string lastBody(const char* method, const std::string& path) {
    auto r = server.RequestsTo(method, path);
    return r.empty() ? "<none>" : r.back().body;
  }

  testsupport::TempHome home;
  std::string work;
  FakeServer server;
};

TEST_F(AgentCommandTest, CreateAndUpdateFlagsReachTheBody) {
  // An empty --model is still sent because the flag was given, and --custom-env-stdin=false does
  // not count as a second source next to --custom-env. The 0.50 must keep its trailing zero, so
  // the number can't pass through a double.
  auto r = tavix({"agent", "create", "--name", "Bot", "--runtime-id", "rt-1", "--model", "",
                  "--max-concurrent-tasks", "3", "--custom-env-stdin=false", "--custom-env",
                  R"({"K":"v"})", "--runtime-config", R"({"t":0.50})", "--output", "table"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Agent created: Bot (") + kAgent + ")\n");
  EXPECT_EQ(lastBody("POST", "/api/agents"),
            R"({"custom_env":{"K":"v"},"max_concurrent_tasks":3,"model":"","name":"Bot","runtime_config":{"t":0.50},"runtime_id":"rt-1"})");

  // An empty string and a zero count as given values in an update, so both must reach the body.
  r = tavix({"agent", "update", kAgent, "--status", "", "--max-concurrent-tasks", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody("PUT", std::string("/api/agents/") + kAgent), R"({"max_concurrent_tasks":0,"status":""})");

  // Both commands below must fail locally, so the count taken here has to stay the same.
  // 2147483648 is one more than a signed 32-bit integer can hold.
  std::size_t before = server.Requests().size();
  r = tavix({"agent", "create", "--name", "B", "--runtime-id", "r", "--max-concurrent-tasks", "2147483648"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid argument \"2147483648\" for \"--max-concurrent-tasks\" flag"));
  r = tavix({"agent", "update", kAgent});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no fields to update; use --name"));
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(AgentCommandTest, SkillIDsAreCommaSeparatedAndRepeatable) {
  // Each value is read as a CSV record and repeated flags append: a,"b,c" gives two ids, a and
  // b,c, and the second flag adds d.
  auto r = tavix({"agent", "skills", "set", "ag-1", "--skill-ids", R"(a,"b,c")", "--skill-ids", "d"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody("PUT", "/api/agents/ag-1/skills"), R"({"skill_ids":["a","b,c","d"]})");
  // An empty value is a given flag with no ids, so an empty list is sent. Leaving the flag out, as
  // in the last case here, is an error instead.
  r = tavix({"agent", "skills", "set", "ag-1", "--skill-ids", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody("PUT", "/api/agents/ag-1/skills"), R"({"skill_ids":[]})");
  // A quote inside an unquoted field is malformed CSV. The message shows the value with that quote
  // escaped.
  r = tavix({"agent", "skills", "set", "ag-1", "--skill-ids", R"(a"b)"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid argument \"a\\\"b\" for \"--skill-ids\" flag: parse error"));
  r = tavix({"agent", "skills", "set", "ag-1", "--output", "table"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("--skill-ids is required"));
}

TEST_F(AgentCommandTest, ExitCodesFollowTheKindOfFailure) {
  // Bad input (400, 422) gives 5, refused access (401, 403) gives 3 and a missing record gives 4.
  // The other statuses tried here, 409 and 500, fall back to 1.
  struct Case {
    int status;
    int code;
  } cases[] = {{400, 5}, {422, 5}, {401, 3}, {403, 3}, {404, 4}, {409, 1}, {500, 1}};
  for (const auto& c : cases) {
    server.On("GET", "/api/agents/x", Reply::JSON(c.status, {{"error", "nope"}}));
    auto r = tavix({"agent", "get", "x"});
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_EQ(r.out, "");
  }
  // With no server answering there is no status to map, and the exit code is 2, a value none of
  // the statuses above produces.
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  EXPECT_EQ(tavix({"agent", "tasks", "x"}, {"TAVIX_SERVER_URL=" + dead}).code, 2);
  auto noArg = tavix({"agent", "get"});
  EXPECT_EQ(noArg.code, 1);
  EXPECT_THAT(noArg.err, HasSubstr("Error: accepts 1 arg, received 0"));
  // A variable set to nothing must count as missing, although the fixture has already put ws-1 in
  // the list.
  auto noWorkspace = tavix({"agent", "list"}, {"TAVIX_WORKSPACE_ID="});
  EXPECT_EQ(noWorkspace.code, 1);
  EXPECT_THAT(noWorkspace.err, HasSubstr("workspace_id is required:"));
}

TEST_F(AgentCommandTest, SecretsStayOffStandardErrorEvenWithDebug) {
  // The server repeats the submitted value in its error. Checking for "[debug]" first proves that
  // debug output was written, so the missing secret means something.
  server.On("PUT", "/api/agents/ag-1/env",
            Reply::JSON(400, {{"error", "value sk-zz-secret for K is too long"}}));
  auto r = tavix({"agent", "env", "set", "ag-1", "--custom-env", R"({"K":"sk-zz-secret"})", "--debug"});
  EXPECT_EQ(r.code, 5);
  EXPECT_THAT(r.err, HasSubstr("[debug]"));
  EXPECT_THAT(r.err, Not(HasSubstr("sk-zz-secret")));

  // The body lacks its last closing brace, so decoding fails. The command was not given this value
  // in its arguments, so the error has to leave the reply text out altogether.
  server.On("GET", "/api/agents/ag-1/env", Reply::Text(200, R"({"custom_env":{"K":"sk-zz-secret"})"));
  r = tavix({"agent", "env", "get", "ag-1"}, {"TAVIX_DEBUG=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("get agent env: decode response"));
  EXPECT_THAT(r.err, Not(HasSubstr("sk-zz-secret")));

  // Showing the value on standard output is the point of this command. Standard error must stay
  // empty even with --debug.
  server.On("GET", "/api/agents/ag-1/env", Reply::JSON(200, {{"custom_env", {{"K", "sk-zz-secret"}}}}));
  r = tavix({"agent", "env", "get", "ag-1", "--output", "table", "--debug"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "KEY  VALUE\nK    sk-zz-secret\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AgentCommandTest, TheGroupIsListedAndShowsItsHelp) {
  auto root = tavix({});
  EXPECT_THAT(root.out, HasSubstr("  agent:"));
  EXPECT_THAT(root.out, HasSubstr("  autopilot:"));
  // A bare group prints its help and exits 0, whereas `agent get` without its argument exits 1.
  auto group = tavix({"agent"});
  EXPECT_EQ(group.code, 0);
  for (const char* sub : {"list", "get", "create", "update", "archive", "restore", "tasks", "avatar",
                          "skills", "env"}) {
    EXPECT_THAT(group.out, HasSubstr(std::string("  ") + sub)) << sub;
  }
  EXPECT_THAT(tavix({"agent", "env"}).out, HasSubstr("Replace an agent's custom_env"));
}

}  // namespace
}  // namespace tavix::cmd
