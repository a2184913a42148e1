/*
 * Runs the ops commands in-process against a fake HTTP server and compares the exact requests sent
 * and the exact text printed. Each test registers canned replies with server.On, calls a run
 * function with an environment from the kit, then checks out, the request log or the returned
 * Error, which tests true on failure. A later On for the same method and path replaces the earlier
 * reply, and out holds the latest run's text alone. The last test calls compactExactJSON directly,
 * without a server.
 */
#include "cmd/ops/ops.h"

#include <gmock/gmock.h>

#include "cli/exact_json.h"
#include "cli/signed_in_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::StartsWith;
using testing::SignedInKit;
using testsupport::Reply;

class OpsTest : public SignedInKit {};

TEST_F(OpsTest, WhoamiInBothForms) {
  // The reply leaves out host_owner and host_configured, which then read as false, and carries an
  // unknown "extra", which neither output form may show.
  server.On("GET", "/api/ops/whoami", Reply::JSON(200, {{"ops", true}, {"granted", true}, {"extra", 1}}));
  ASSERT_FALSE(runOpsWhoami(env(), "table"));
  EXPECT_EQ(out.str(),
            "ops: true\nhost owner: false\nexplicit grant: true\n"
            "note: TAVIX_OPS_HOST_WORKSPACE is not configured on this server — ops is disabled\n");
  ASSERT_FALSE(runOpsWhoami(env(), "json"));
  EXPECT_EQ(out.str(), "{\n  \"ops\": true,\n  \"host_owner\": false,\n  \"granted\": true,\n  \"host_configured\": false\n}\n");
  server.On("GET", "/api/ops/whoami", Reply::JSON(403, {{"error", "no"}}));
  // An unknown format such as "yaml" is not refused up front here: the request is still made, and
  // its 403 decides both the message and the exit code.
  Error e = runOpsWhoami(env(), "yaml");
  EXPECT_THAT(e.Message(), StartsWith("ops whoami: GET /api/ops/whoami returned 403"));
  EXPECT_EQ(ExitCodeFor(e), ExitAuth);
}

TEST_F(OpsTest, ConfigGetShowsSourceAndValue) {
  // "effective" picks the label: true prints "stored" with updated_at, false prints "default" and
  // drops the date even when there is one, as for "mode". "flag" has no updated_at, so its label
  // ends in an empty date.
  server.On("GET", "/api/ops/config",
            Reply::JSON(200, {{"config",
                               {{{"key", "limits"}, {"value", {{"b", 2}, {"a", "<x>"}}}, {"effective", true},
                                 {"updated_at", "2024-05-01T00:00:00Z"}},
                                {{"key", "mode"}, {"value", nullptr}, {"effective", false}, {"updated_at", "2024-01-01"}},
                                {{"key", "flag"}, {"value", true}, {"effective", true}}}}}));
  ASSERT_FALSE(runOpsConfigGet(env(), "text"));
  EXPECT_EQ(out.str(),
            "limits (stored 2024-05-01T00:00:00Z):\n  {\n    \"a\": \"\\u003cx\\u003e\",\n    \"b\": 2\n  }\n"
            "mode (default):\n  null\n"
            "flag (stored ):\n  true\n");
  ASSERT_FALSE(runOpsConfigGet(env(), "json"));
  EXPECT_THAT(out.str(), StartsWith("[\n  {\n    \"key\": \"limits\",\n    \"value\": {\n"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\"key\": \"flag\",\n    \"value\": true,\n    \"effective\": true,\n    \"updated_at\": \"\"\n"));
  // A reply without "config" prints null, not an empty array.
  server.On("GET", "/api/ops/config", Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runOpsConfigGet(env(), "json"));
  EXPECT_EQ(out.str(), "null\n");
}

TEST_F(OpsTest, ConfigSetSendsTheValueAsWritten) {
  server.On("PUT", "/api/ops/config/*", Reply::JSON(200, {{"ok", true}}));
  struct Case {
    std::string key, value, target, body;
  };
  // The value travels as text, not through a parsed number: 0.10 keeps its last zero, and
  // 9007199254740993, which is 2^53 + 1, would come back as ...992 from a double. Whitespace
  // outside strings goes, and "z" stays ahead of "a". The slash in the key a/b becomes %2F, so the
  // key remains one path segment.
  const std::vector<Case> cases = {
      {"timeout", "30", "/api/ops/config/timeout", R"({"value":30})"},
      {"mode", R"("strict")", "/api/ops/config/mode", R"({"value":"strict"})"},
      // Digits a double cannot hold arrive as typed.
      {"big", " 12345678901234567891 ", "/api/ops/config/big", R"({"value":12345678901234567891})"},
      {"ratio", "0.10", "/api/ops/config/ratio", R"({"value":0.10})"},
      {"a/b", R"({ "z": 1.50E+300, "a": [ -0.0 , 9007199254740993 ] })", "/api/ops/config/a%2Fb",
       R"({"value":{"z":1.50E+300,"a":[-0.0,9007199254740993]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Remembers the place in the request log, so sentSince(m) gives just this case's requests.
    std::size_t m = mark();
    ASSERT_FALSE(runOpsConfigSet(env(), c.key, c.value));
    EXPECT_EQ(sentSince(m), std::vector<std::string>{"PUT " + c.target});
    EXPECT_EQ(lastBody(c.target), c.body);
    EXPECT_EQ(out.str(), "{\n  \"ok\": true\n}\n");
  }
  std::size_t m = mark();
  // A number no double can hold is refused rather than sent as another value.
  for (const char* bad : {"strict", "1 2", "", "{\"a\":", "1e400"}) {
    // Each of these fails for its own reason: an unquoted word, a second value after the first, no
    // value, an object cut short, and a number beyond a double's range.
    EXPECT_THAT(runOpsConfigSet(env(), "mode", bad).Message(), StartsWith("ops config set: invalid JSON: ")) << bad;
  }
  EXPECT_EQ(sentSince(m), std::vector<std::string>{});
}

TEST_F(OpsTest, GrantsAndResetCarryTheirArgumentsSafely) {
  server.On("DELETE", "/api/ops/config/*", Reply::JSON(200, {{"deleted", true}}));
  server.On("POST", "/api/ops/grants", Reply::JSON(200, {{"granted", "a@b"}}));
  server.On("DELETE", "/api/ops/grants", Reply::JSON(200, {{"revoked", true}}));
  std::size_t m = mark();
  // The key ".." goes out as %2E%2E, not as a bare parent step in the path.
  ASSERT_FALSE(runOpsConfigReset(env(), ".."));
  ASSERT_FALSE(runOpsGrantAdd(env(), " a@b.example "));
  ASSERT_FALSE(runOpsGrantRevoke(env(), "a+b c@x.example"));
  // In the query + becomes %2B, the space becomes + and @ becomes %40. A + left as it is would be
  // read back as a space, naming another address.
  EXPECT_EQ(sentSince(m), (std::vector<std::string>{"DELETE /api/ops/config/%2E%2E", "POST /api/ops/grants",
                                                    "DELETE /api/ops/grants?email=a%2Bb+c%40x.example"}));
  // The address keeps its outer spaces: the command does not trim it before sending.
  EXPECT_EQ(lastBody("/api/ops/grants"), R"({"email":" a@b.example "})");
  EXPECT_EQ(out.str(), "{\n  \"revoked\": true\n}\n");

  server.On("GET", "/api/ops/grants",
            Reply::JSON(200, {{"grantees", {{{"name", "Ann"}, {"email", "ann@x"}, {"granted_at", "t1"}, {"granted_by", "own@x"}}}}}));
  ASSERT_FALSE(runOpsGrantList(env(), "yaml"));
  EXPECT_EQ(out.str(), "Ann <ann@x> granted t1 by own@x\n");
  ASSERT_FALSE(runOpsGrantList(env(), "json"));
  EXPECT_EQ(out.str(), "[\n  {\n    \"name\": \"Ann\",\n    \"email\": \"ann@x\",\n    \"granted_at\": \"t1\",\n    \"granted_by\": \"own@x\"\n  }\n]\n");
  server.On("GET", "/api/ops/grants", Reply::JSON(200, {{"grantees", Json::array()}}));
  ASSERT_FALSE(runOpsGrantList(env(), "table"));
  EXPECT_EQ(out.str(), "no explicit ops grants\n");
}

TEST_F(OpsTest, AuditListQueryAndDetail) {
  // The three entries differ in "detail": an empty object still prints as {}, a filled one prints
  // indented, and null prints no detail line at all.
  server.On("GET", "/api/ops/audit-log",
            Reply::JSON(200, {{"audit_log",
                               {{{"created_at", "t2"}, {"actor_email", "a@x"}, {"action", "ops.grant"}, {"target", "b@x"},
                                 {"detail", Json::object()}},
                                {{"created_at", "t1"}, {"actor_email", "a@x"}, {"action", "ops_config.set"},
                                 {"target", "mode"}, {"detail", {{"value", 3}}}},
                                {{"created_at", "t0"}, {"actor_email", "a@x"}, {"action", "x"}, {"target", "y"},
                                 {"detail", nullptr}}}}}));
  std::size_t m = mark();
  ASSERT_FALSE(runOpsAuditList(env(), {50, "", "table"}));
  // A negative limit is passed on unchanged. The & and = inside the action are escaped, so they
  // cannot add a parameter of their own.
  ASSERT_FALSE(runOpsAuditList(env(), {-3, "ops.grant&x=1", "table"}));
  EXPECT_EQ(sentSince(m), (std::vector<std::string>{"GET /api/ops/audit-log?limit=50&action=",
                                                    "GET /api/ops/audit-log?limit=-3&action=ops.grant%26x%3D1"}));
  EXPECT_EQ(out.str(),
            "t2  a@x  ops.grant  b@x\n    {}\n"
            "t1  a@x  ops_config.set  mode\n    {\n      \"value\": 3\n    }\n"
            "t0  a@x  x  y\n");
  server.On("GET", "/api/ops/audit-log", Reply::JSON(200, Json::object()));
  ASSERT_FALSE(runOpsAuditList(env(), {50, "", "table"}));
  EXPECT_EQ(out.str(), "no audit entries\n");
}

TEST_F(OpsTest, EveryCommandNeedsATokenFirst) {
  // The "not json" value shows the order of checks: the missing token is reported before the value
  // is parsed.
  const std::vector<std::function<Error(const CommandEnv&)>> all = {
      [](const CommandEnv& e) { return runOpsWhoami(e, "json"); },
      [](const CommandEnv& e) { return runOpsConfigGet(e, "json"); },
      [](const CommandEnv& e) { return runOpsConfigSet(e, "k", "not json"); },
      [](const CommandEnv& e) { return runOpsConfigReset(e, "k"); },
      [](const CommandEnv& e) { return runOpsGrantAdd(e, "a@x"); },
      [](const CommandEnv& e) { return runOpsGrantRevoke(e, "a@x"); },
      [](const CommandEnv& e) { return runOpsGrantList(e, "json"); },
      [](const CommandEnv& e) { return runOpsAuditList(e, {}); },
  };
  for (const auto& run : all) EXPECT_EQ(run(unsignedEnv()).Message(), "not authenticated: run 'tavix login' first");
  EXPECT_TRUE(server.Requests().empty());
  // A server that cannot be reached gives the network exit code, unlike the 403 above, which gives
  // ExitAuth.
  EXPECT_EQ(ExitCodeFor(runOpsGrantList(offlineEnv(), "json")), ExitNetwork);
}

TEST(ExactJSONTest, CompactsWithoutTouchingNumbers) {
  auto v = compactExactJSON(" {\"a\" : [1, 2.50, {\"<\":\"&\"}], \"b\":null} trailing", false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, R"({"a":[1,2.50,{"\u003c":"\u0026"}],"b":null})");
  EXPECT_EQ(v->type, Json::value_t::object);
  EXPECT_FALSE(compactExactJSON("{} trailing", true));
  auto s = compactExactJSON("\"x\"", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, Json::value_t::string);
}

}  // namespace
}  // namespace tavix::cli
