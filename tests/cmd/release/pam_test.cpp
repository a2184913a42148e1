/*
 * Runs the logs and release commands as functions against a fake server and compares the exact
 * bodies, headers, error messages and exit codes. The fixture answers any POST below the agent
 * path, and the tests hand agentEnv() and an options record to a run function, then read back what
 * the server recorded. A returned Error tests true when something failed, so ASSERT_FALSE on a run
 * means success. Tests of refused input also check that the server received nothing, using a mark
 * where earlier requests are already on record.
 */
#include "cmd/release/release.h"

#include <gmock/gmock.h>

#include "cmd/logs/logs.h"
#include "cli/signed_in_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::SignedInKit;
using testsupport::Reply;

// Forty hex digits in mixed case, so a body that carries this value unchanged shows that both
// cases are accepted and that the SHA is not lower-cased, unlike the environment.
constexpr const char* kSHA = "0123456789abcdef0123456789ABCDEF01234567";
constexpr const char* kUUID = "6f1c2e3a-1b2c-4d5e-8f90-123456789abc";

class PAMTest : public SignedInKit {
 protected:
  // The reply lists z before a and holds angle brackets, so the printed form can show sorted keys
  // and escaped characters. StatusAndFailures later registers another answer for the same pattern,
  // which takes the place of this one.
  PAMTest() { server.On("POST", "/api/capabilities/pam-ops/agent/*", Reply::JSON(200, {{"z", 1}, {"a", "<ok>"}})); }

  // A valid query with padded values and one time in each accepted form, Unix milliseconds and
  // RFC3339. Limit is left alone so that the default reaches the body.
  static LogQueryOptions logQuery() {
    LogQueryOptions o;
    o.Repository = " git.example/a/b ";
    o.Keywords = " error ";
    o.StartTime = "1714521600000";
    o.EndTime = "2024-05-01T00:00:01.2349+00:00";
    o.Reason = "  investigate  ";
    return o;
  }
  // The values are positional, so adding or moving a field in ReleaseIntentOptions changes which
  // field each string lands in. The padding and the capital in " Prod " are there to be
  // normalised: the bodies below expect "prod", "repo-key" and "main".
  static ReleaseIntentOptions intent() {
    return {" repo-key ", " Prod ", "", " main ", std::string(" ") + kSHA + " ", "", "", ""};
  }
};

TEST_F(PAMTest, OutsideAnAgentTaskNothingRuns) {
  CommandEnv e = env();
  // A task ID of blanks counts as no task, even with an agent ID present.
  e.env.Set("TAVIX_TASK_ID", "  ");
  e.env.Set("TAVIX_AGENT_ID", "agent-1");
  const std::string logs = "logs commands require an active Tavix Agent task";
  const std::string release = "release commands require an active Tavix Agent task";
  // Empty options would fail validation too, so getting the task message proves that the task
  // check runs before the flags are looked at.
  EXPECT_EQ(runLogsPlan(e, {}).Message(), logs);
  EXPECT_EQ(runLogsQuery(e, {}).Message(), logs);
  EXPECT_EQ(runLogsStatus(e, "x").Message(), logs);
  EXPECT_EQ(runReleasePlan(e, {}).Message(), release);
  EXPECT_EQ(runReleaseExecute(e, {}).Message(), release);
  EXPECT_EQ(runReleaseStatus(env(), "x").Message(), release);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(PAMTest, LogQueryBodyAndRetryKey) {
  ASSERT_FALSE(runLogsPlan(agentEnv(), logQuery()));
  // The end time is 1714521600000 plus 1.2349 seconds; the fourth fraction digit is cut, not
  // rounded, which gives 1714521601234. Repository and keywords keep their blanks while the reason
  // is trimmed. Comparing text rather than parsed JSON also pins the order of the members.
  const std::string body =
      R"({"repository_key":" git.example/a/b ","environment":"","delivery_unit":"","signal_role":"","resource_id":"",)"
      R"("start_time":1714521600000,"end_time":1714521601234,"keywords":" error ","limit":100,"reason":"investigate"})";
  EXPECT_EQ(lastBody("/api/capabilities/pam-ops/agent/logs/plan"), body);
  EXPECT_EQ(out.str(), "{\n  \"a\": \"\\u003cok\\u003e\",\n  \"z\": 1\n}\n");
  // Planning sends no retry key; only the query needs one.
  auto plan = server.RequestsTo("POST", "/api/capabilities/pam-ops/agent/logs/plan").back();
  EXPECT_EQ(plan.Header("Idempotency-Key"), "");

  // Without a key: a fresh one per run, in the header only.
  ASSERT_FALSE(runLogsQuery(agentEnv(), logQuery()));
  // The same options a second time, so any difference between the two recorded keys comes from
  // generating them per run.
  ASSERT_FALSE(runLogsQuery(agentEnv(), logQuery()));
  auto queries = server.RequestsTo("POST", "/api/capabilities/pam-ops/agent/logs/query");
  ASSERT_EQ(queries.size(), 2u);
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. The counted repeats need the POSIX regex engine of GoogleTest, as its
  // simple engine does not support them.
  EXPECT_THAT(queries[0].Header("Idempotency-Key"),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(queries[0].Header("Idempotency-Key"), queries[1].Header("Idempotency-Key"));
  EXPECT_EQ(queries[0].body, body);
  // A given key travels in the header and the body.
  LogQueryOptions o = logQuery();
  o.IdempotencyKey = " retry-1 ";
  o.TraceID = " t ";
  // A blank plan ID is treated as not given. The expected ending has trace_id straight after
  // reason and idempotency_key last, which leaves no plan_id among them.
  o.PlanID = "   ";
  ASSERT_FALSE(runLogsQuery(agentEnv(), o));
  auto last = server.RequestsTo("POST", "/api/capabilities/pam-ops/agent/logs/query").back();
  EXPECT_EQ(last.Header("Idempotency-Key"), "retry-1");
  EXPECT_THAT(last.body, ::testing::EndsWith(R"("reason":"investigate","trace_id":"t","idempotency_key":"retry-1"})"));
}

TEST_F(PAMTest, LogQueryChecks) {
  struct Case {
    std::string start, end;
    std::int64_t limit;
    std::string reason, err;
  };
  // Each row is valid up to the check it targets, which fixes the order start, end, limit, reason.
  // The last row uses 500 and fails only on the reason, so 500 itself is allowed. A bare date and
  // a time without seconds are both refused as RFC3339.
  const std::vector<Case> cases = {
      {"", "1", 100, "r", "--start-time is required"},
      {"2024-05-01", "1", 100, "r", "--start-time must be Unix milliseconds or RFC3339"},
      {"1", " ", 100, "r", "--end-time is required"},
      {"1", "2024-05-01T00:00Z", 100, "r", "--end-time must be Unix milliseconds or RFC3339"},
      {"1", "2", 0, "r", "--limit must be between 1 and 500"},
      {"1", "2", 501, "r", "--limit must be between 1 and 500"},
      {"1", "2", 500, " ", "--reason is required"},
  };
  for (const Case& c : cases) {
    LogQueryOptions o;
    o.StartTime = c.start;
    o.EndTime = c.end;
    o.Limit = c.limit;
    o.Reason = c.reason;
    EXPECT_EQ(runLogsQuery(agentEnv(), o).Message(), c.err) << c.start << " " << c.end;
  }
  EXPECT_TRUE(server.Requests().empty());
  // A negative number is accepted as milliseconds before the Unix epoch. In the next check, 02:00
  // at offset +02:00 and 00:00Z are the same instant and must give the same number.
  EXPECT_EQ(*parseLogTime("-5", "start-time"), -5);
  EXPECT_EQ(*parseLogTime("2024-05-01T02:00:00+02:00", "x"), *parseLogTime("2024-05-01T00:00:00Z", "x"));
}

TEST_F(PAMTest, ReleaseIntentChecks) {
  struct Case {
    const char* name;
    ReleaseIntentOptions o;
    std::string err;
  };
  // Starts each case from a fresh valid intent and changes only what the case is about, so the
  // expected error can have no other cause.
  auto with = [](auto f) {
    ReleaseIntentOptions o = intent();
    f(o);
    return o;
  };
  // The lengths sit right at the limits: 101 characters for the environment, 39 for the SHA, and
  // 40 with one letter that is not hex. The "alone" row uses a valid UUID, so only the missing
  // partner can fail. The "jenkins" row has two bad IDs and expects the Jenkins message, because
  // that one is checked first. A route ID needs no partner.
  const std::vector<Case> cases = {
      {"repository", with([](auto& o) { o.Repository = " "; }), "--repository is required"},
      {"environment empty", with([](auto& o) { o.Environment = ""; }), "--environment is required and must be a single label"},
      {"environment long", with([](auto& o) { o.Environment = std::string(101, 'e'); }), "--environment is required and must be a single label"},
      {"environment line", with([](auto& o) { o.Environment = "pro\nd"; }), "--environment is required and must be a single label"},
      {"branch", with([](auto& o) { o.Branch = ""; }), "--branch and --commit are required"},
      {"short sha", with([](auto& o) { o.Commit = std::string(39, 'a'); }), "--commit must be a full 40- or 64-character Git SHA"},
      {"not hex", with([](auto& o) { o.Commit = std::string(39, 'a') + "g"; }), "--commit must be a full 40- or 64-character Git SHA"},
      {"alone", with([](auto& o) { o.JenkinsResourceID = kUUID; }),
       "--jenkins-resource-id and --varnock-project-id must be provided together"},
      {"jenkins", with([](auto& o) { o.JenkinsResourceID = "x"; o.VarnockProjectID = "y"; }), "--jenkins-resource-id must be a UUID"},
      {"varnock", with([](auto& o) { o.JenkinsResourceID = kUUID; o.VarnockProjectID = "y"; }), "--varnock-project-id must be a UUID"},
      {"route", with([](auto& o) { o.RouteID = "r"; }), "--route-id must be a UUID"},
  };
  for (const Case& c : cases) EXPECT_EQ(runReleasePlan(agentEnv(), c.o).Message(), c.err) << c.name;
  EXPECT_TRUE(server.Requests().empty());

  // The accepted side of the same checks: a 64-character SHA, and UUIDs in braces, without hyphens
  // and as a URN.
  ReleaseIntentOptions o = intent();
  o.Environment = " Staging EU ";
  o.Commit = std::string(64, 'F');
  o.JenkinsResourceID = std::string("{") + kUUID + "}";
  o.VarnockProjectID = "6F1C2E3A1B2C4D5E8F90123456789ABC";
  o.RouteID = std::string("urn:uuid:") + kUUID;
  ASSERT_FALSE(runReleasePlan(agentEnv(), o));
  // Only the environment is lower-cased, and its inner space survives, so a single label may
  // contain one. The SHA and the three IDs are sent as typed, not rewritten into one UUID form.
  EXPECT_EQ(lastBody("/api/capabilities/pam-ops/agent/release/plan"),
            std::string(R"({"repository_key":"repo-key","environment":"staging eu","branch":"main","commit_sha":")") +
                std::string(64, 'F') + R"(","delivery_unit":"","selected_resource_id":"{)" + kUUID +
                R"(}","selected_varnock_project_id":"6F1C2E3A1B2C4D5E8F90123456789ABC","selected_route_id":"urn:uuid:)" +
                kUUID + "\"}");
}

TEST_F(PAMTest, ReleaseExecuteKeepsParametersExact) {
  const std::string target = "/api/capabilities/pam-ops/agent/release/execute";
  // The part of the body common to all successful runs. It stops after delivery_unit, so the text
  // each check appends shows exactly which optional members follow and in what order.
  const std::string head = std::string(R"({"repository_key":"repo-key","environment":"prod","branch":"main","commit_sha":")") +
                           kSHA + R"(","delivery_unit":"")";
  ReleaseExecuteOptions o;
  o.Intent = intent();
  o.Reason = " ship it ";
  o.PlanID = "  ";
  // The BUILD number is too large for a signed 64-bit integer and would be rounded as a double,
  // and 0.10 would lose its last zero if it were read as a number and printed again. The expected
  // body keeps both digit for digit; only whitespace goes and the angle brackets are escaped.
  o.ParametersJSON = R"( {"BUILD": 12345678901234567891, "ratio": 0.10, "tag": "<v1>"} )";
  ASSERT_FALSE(runReleaseExecute(agentEnv(), o));
  EXPECT_EQ(lastBody(target),
            head + R"(,"parameters":{"BUILD":12345678901234567891,"ratio":0.10,"tag":"\u003cv1\u003e"},"reason":"ship it"})");
  auto req = server.RequestsTo("POST", target).back();
  // 36 is the length of a UUID with its hyphens, so a key was generated because none was given.
  EXPECT_EQ(req.Header("Idempotency-Key").size(), 36u);

  // The inline text must be cleared first, since giving both sources is an error. The same record
  // is reused, so the reason still applies.
  o.ParametersJSON = "";
  o.ParametersStdin = true;
  o.PlanID = " plan-7 ";
  o.IdempotencyKey = " k-1 ";
  // Only the first JSON value on standard input counts; the words after it are ignored.
  setStdin("  {\"a\": 1} and more  ");
  ASSERT_FALSE(runReleaseExecute(agentEnv(), o));
  EXPECT_EQ(lastBody(target), head + R"(,"plan_id":"plan-7","parameters":{"a":1},"reason":"ship it"})");
  EXPECT_EQ(server.RequestsTo("POST", target).back().Header("Idempotency-Key"), "k-1");
  // Empty standard input means no parameters and is sent as an empty object, not refused.
  setStdin("");
  ASSERT_FALSE(runReleaseExecute(agentEnv(), o));
  EXPECT_EQ(lastBody(target), head + R"(,"plan_id":"plan-7","parameters":{},"reason":"ship it"})");

  // The runs above did send requests, so the final check counts only what arrives after this mark.
  std::size_t m = mark();
  struct Case {
    std::string inlineJSON, stdinText;
    bool fromStdin;
    std::string err;
  };
  // An object beyond the read limit is cut, and then no longer one; the cut stops at
  // a character boundary.
  std::string big = "{\"a\":\"" + std::string(65529, 'x') + "é\"}";
  // In big, six bytes of opening text and 65529 letters make 65535, so the two bytes of é are
  // numbers 65536 and 65537, and a cut after 65536 bytes would split the character. Of the inline
  // rows, null is refused although empty standard input is not. The "{}" row fails only because
  // both sources are named.
  const std::vector<Case> cases = {
      {"[1]", "", false, "Jenkins parameters must be a JSON object"},
      {"\"s\"", "", false, "Jenkins parameters must be a JSON object"},
      {"null", "", false, "Jenkins parameters must be a JSON object"},
      {"{", "", false, "Jenkins parameters must be a JSON object"},
      {"{}", "", true, "use only one of --parameters-json or --parameters-stdin"},
      {"", big, true, "Jenkins parameters must be a JSON object"},
  };
  for (const Case& c : cases) {
    o.ParametersJSON = c.inlineJSON;
    o.ParametersStdin = c.fromStdin;
    setStdin(c.stdinText);
    EXPECT_EQ(runReleaseExecute(agentEnv(), o).Message(), c.err) << c.inlineJSON;
  }
  // The intent is empty as well, yet the message names the reason, so that check comes before the
  // checks of the intent.
  ReleaseExecuteOptions noReason;
  EXPECT_EQ(runReleaseExecute(agentEnv(), noReason).Message(), "--reason is required");
  EXPECT_EQ(sentSince(m), std::vector<std::string>{});
}

TEST_F(PAMTest, StatusAndFailures) {
  server.On("GET", "/api/capabilities/pam-ops/agent/executions/*", Reply::JSON(200, {{"state", "done"}}));
  std::size_t m = mark();
  ASSERT_FALSE(runLogsStatus(agentEnv(), "ex-1"));
  // The slash in the ID is escaped, so the ID stays one path segment and cannot climb to another
  // route. Both status verbs read the same executions path.
  ASSERT_FALSE(runReleaseStatus(agentEnv(), "../x"));
  EXPECT_EQ(sentSince(m), (std::vector<std::string>{"GET /api/capabilities/pam-ops/agent/executions/ex-1",
                                                    "GET /api/capabilities/pam-ops/agent/executions/..%2Fx"}));
  // One document is expected although two runs came before, so out is compared as the output of
  // the latest run alone.
  EXPECT_EQ(out.str(), "{\n  \"state\": \"done\"\n}\n");
  // Registering the same pattern again replaces the 200 answer for the next request.
  server.On("GET", "/api/capabilities/pam-ops/agent/executions/*", Reply::JSON(404, {{"error", "unknown"}}));
  Error e = runReleaseStatus(agentEnv(), "ex-2");
  // The message starts with the action, then method, path and status. ExitCodeFor still finds the
  // 404 behind that prefix.
  EXPECT_THAT(e.Message(), StartsWith("get release status: GET /api/capabilities/pam-ops/agent/executions/ex-2 returned 404"));
  EXPECT_EQ(ExitCodeFor(e), ExitNotFound);
  // Takes over from the answer set in the fixture constructor, so the valid release below is
  // turned down by the server and not by a local check.
  server.On("POST", "/api/capabilities/pam-ops/agent/*", Reply::JSON(422, {{"error", "plan mismatch"}}));
  ReleaseExecuteOptions o;
  o.Intent = intent();
  o.Reason = "r";
  e = runReleaseExecute(agentEnv(), o);
  EXPECT_THAT(e.Message(), StartsWith("execute release: POST"));
  EXPECT_EQ(ExitCodeFor(e), ExitValidation);
  // The agent variables are copied over so that the run gets past the task check and fails on the
  // connection itself.
  CommandEnv offline = offlineEnv();
  offline.env = agentEnv().env;
  EXPECT_EQ(ExitCodeFor(runLogsPlan(offline, logQuery())), ExitNetwork);
}

}  // namespace
}  // namespace tavix::cli
