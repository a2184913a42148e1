/*
 * Drives the server client against a scripted HTTP server and compares routes, headers, bodies,
 * decoded answers and retry waits. All tests but one use ClientTest: they script replies, call the
 * client, then read the recorded calls and the clock's list of sleeps, so no test waits out a
 * back-off. Table tests that count attempts from zero build a fresh server and client for each
 * row. The remaining test runs a completion on a second thread with a clock moved by hand, because
 * it has to act while a retry wait is still going on.
 */
#include "daemon/serverlink/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "daemon/serverlink/request_error.h"
#include "net/transport_error.h"
#include "support/fake_clock.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/ports.h"
#include "test_paths.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::DaemonCall;
using testsupport::FakeClock;
using testsupport::FakeDaemonAPI;
using testsupport::Reply;

// Written out rather than taken from the code, so a change of order or spelling shows.
const char* const kCapabilities =
    "meeting-processing-v1,code-atlas-v1,code-atlas-v2,code-atlas-device-git-v1,"
    "code-atlas-source-verification-v1,code-atlas-local-source-verification-v1,code-atlas-refinement-v1,"
    "code-question-v1,skill-bundles-v1,local-preview-skill-v1,coalesced-comments-v1,rpc-v1,"
    "codex-gateway-provider-v1,share_router_v1,share_endpoint_v1,codex-goal-v2";

// Each test gets its own server, client and clock. The fake clock records a sleep and returns at
// once, so a schedule adding up to 124 s takes no real time. The API is declared before the
// client, which is built from its URL.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client(NewClient(api.URL())), clock(std::make_shared<FakeClock>()) {
    client->SetVersion("1.2.3");
    client->SetToken("tvx_daemon_tok");
    client->SetClock(clock);
  }

  // The only call of the route so far.
  DaemonCall onlyCall(std::string_view route) {
    // The size check is not fatal, as the function returns a value; with no call on record an
    // empty DaemonCall goes back, so the caller's comparisons fail without reading past the end.
    std::vector<DaemonCall> calls = api.Calls(route);
    EXPECT_EQ(calls.size(), 1u) << route;
    return calls.empty() ? DaemonCall{} : calls.back();
  }

  FakeDaemonAPI api;
  std::shared_ptr<Client> client;
  std::shared_ptr<FakeClock> clock;
  Context ctx = Context::Background();
};

// Checks what every request must carry. The capabilities are compared as the full list of values,
// so a header sent twice fails. A POST names the JSON type even when its body is just {}; other
// methods must have neither a type nor a body.
void expectDaemonHeaders(const DaemonCall& call) {
  const testsupport::RecordedRequest& r = call.request;
  EXPECT_EQ(r.Header("Authorization"), "Bearer tvx_daemon_tok") << call.route;
  EXPECT_EQ(r.Header("X-Client-Platform"), "daemon") << call.route;
  EXPECT_EQ(r.Header("X-Client-Version"), "1.2.3") << call.route;
  EXPECT_EQ(r.Header("X-Client-OS"), "macos") << call.route;
  EXPECT_EQ(r.headers.Values("X-Client-Capabilities"), std::vector<std::string>{kCapabilities}) << call.route;
  if (r.method == "POST") {
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << call.route;
  } else {
    EXPECT_FALSE(r.headers.Has("Content-Type")) << call.route;
    EXPECT_EQ(r.body, "") << call.route;
  }
}

// Reduces a Result to its error, empty on success, so that calls with different return types fit
// into one table of functions returning Error.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The base is 2026-01-02T03:04:05Z, the time written out in the scripted answers and expected
// queries below: at(1) is 03:04:06 and at(0, 500000000) is 03:04:05.5. The cast fits the
// nanoseconds to the resolution of SysTime.
SysTime at(int secs, int nanos = 0) {
  return SysTime(std::chrono::seconds(1767323045 + secs)) +
         std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

// Calls each method once and compares the complete request. Bodies are compared as text, so the
// order of keys, the dropped optional fields and the escapes are part of what is fixed here.
TEST_F(ClientTest, EveryCallUsesItsRouteHeadersAndBody) {
  // The resolve call insists on exactly one bundle in the answer, so this route gets a reply that
  // satisfies it.
  api.Script("POST /api/daemon/runtimes/{runtime}/tasks/{task}/skill-bundles/resolve",
             Reply::JSON(200, {{"bundles", Json::array({{{"id", "sk"}, {"content", "# S"}}})}}));

  // The legacy ids and the failed profiles are left unset; the expected body still has both, as
  // empty arrays rather than missing keys.
  RegisterRequest reg;
  reg.WorkspaceID = "w1";
  reg.DaemonID = "d1";
  reg.DeviceName = "mac";
  reg.CLIVersion = "1.2.3";
  reg.LaunchedBy = "cli";
  reg.Timezone = "Europe/Paris";
  reg.HealthPort = 19514;
  reg.Runtimes = {{{"name", "Claude"}, {"type", "claude"}}};

  TaskActivity activity;
  activity.Kind = "agent";
  activity.StageStartedAt = at(0, 500000000);

  StartupObservationsPayload startup;
  startup.Provider = "claude";
  startup.RuntimeMode = "local";
  startup.SessionMode = "new";
  // The empty strings at the end must not show up in the body, which keeps just stage, duration
  // and result.
  startup.Observations = {{"spawn", 0.25, "ok", "", "", "", ""}};

  // A file count of 0 is sent as 0, in contrast to empty strings, which many of these bodies leave
  // out.
  SkillRefData ref;
  ref.ID = "sk";
  ref.Source = "workspace";
  ref.Name = "S";
  ref.Hash = "sha256:00";
  ref.SizeBytes = 3;
  ref.FileCount = 0;

  // The result reports pass the caller's document on as it is, so one small object serves all of
  // them.
  const OrderedJson result = {{"ok", true}};
  struct Case {
    std::string route;
    std::map<std::string, std::string> params;
    std::string body;
    std::function<Error()> call;
  };
  // A route may appear once, as onlyCall expects a single call for it. Calls without content still
  // post {}. Empty optional arguments are dropped: pinning session s1 with no work directory sends
  // no work_dir key. The channel check's query is not part of the route key and has a test of its
  // own further down.
  const std::vector<Case> cases = {
      {"POST /api/daemon/register",
       {},
       R"({"workspace_id":"w1","daemon_id":"d1","legacy_daemon_ids":[],"device_name":"mac","cli_version":"1.2.3",)"
       R"("launched_by":"cli","timezone":"Europe/Paris","health_port":19514,)"
       R"("runtimes":[{"name":"Claude","type":"claude"}],"failed_profiles":[]})",
       [&] { return errOf(client->Register(ctx, reg)); }},
      {"POST /api/daemon/deregister", {}, R"({"runtime_ids":["r1","r2"]})",
       [&] { return client->Deregister(ctx, {"r1", "r2"}); }},
      {"POST /api/daemon/heartbeat",
       {},
       R"({"runtime_id":"r1","supports_batch_import":true,"supports_notification_delivery_result":true})",
       [&] { return errOf(client->SendHeartbeat(ctx, "r1")); }},
      {"POST /api/daemon/tasks/claim", {}, R"({"daemon_id":"d1","runtime_ids":["r1","r2"],"max_tasks":3})",
       [&] { return errOf(client->ClaimTasks(ctx, "d1", {"r1", "r2"}, 3)); }},
      {"POST /api/daemon/runtimes/{runtime}/tasks/claim", {{"runtime", "r1"}}, "{}",
       [&] { return errOf(client->ClaimTask(ctx, "r1")); }},
      {"POST /api/daemon/runtimes/{runtime}/tasks/{task}/prepare-lease", {{"runtime", "r1"}, {"task", "t1"}}, "{}",
       [&] { return client->ExtendTaskPrepareLease(ctx, "r1", "t1"); }},
      {"POST /api/daemon/runtimes/{runtime}/tasks/{task}/skill-bundles/resolve",
       {{"runtime", "r1"}, {"task", "t1"}},
       R"({"skills":[{"id":"sk","source":"workspace","name":"S","hash":"sha256:00","size_bytes":3,"file_count":0}]})",
       [&] { return errOf(client->ResolveSkillBundle(ctx, "r1", "t1", ref)); }},
      {"POST /api/daemon/tasks/{task}/start", {{"task", "t1"}}, "{}", [&] { return client->StartTask(ctx, "t1"); }},
      {"POST /api/daemon/tasks/{task}/wait-local-directory", {{"task", "t1"}}, R"({"reason":"held by t0"})",
       [&] { return client->MarkTaskWaitingLocalDirectory(ctx, "t1", "held by t0"); }},
      {"POST /api/daemon/tasks/{task}/progress", {{"task", "t1"}}, R"({"summary":"tests","step":2,"total":5})",
       [&] { return client->ReportProgress(ctx, "t1", "tests", 2, 5); }},
      {"POST /api/daemon/tasks/{task}/messages",
       {{"task", "t1"}},
       R"({"messages":[{"seq":1,"type":"text","content":"a \u003c b"},)"
       R"({"seq":2,"type":"tool_use","tool":"Bash","input":{"command":"ls"}}]})",
       [&] {
         return client->ReportTaskMessages(
             ctx, "t1", {{1, "text", "", "a < b", nullptr, ""}, {2, "tool_use", "Bash", "", {{"command", "ls"}}, ""}});
       }},
      {"POST /api/daemon/tasks/{task}/usage",
       {{"task", "t1"}},
       R"({"usage":[{"provider":"claude","model":"m","input_tokens":10,"output_tokens":2,)"
       R"("cache_read_tokens":0,"cache_write_tokens":0}]})",
       [&] { return client->ReportTaskUsage(ctx, "t1", {{"claude", "m", 10, 2, 0, 0}}); }},
      {"POST /api/daemon/tasks/{task}/session", {{"task", "t1"}}, R"({"session_id":"s1","session_continuity_state":"c"})",
       [&] { return client->PinTaskSessionWithContinuity(ctx, "t1", "s1", "", "c"); }},
      {"POST /api/daemon/tasks/{task}/cancel", {{"task", "t1"}}, R"({"session_id":"s1","work_dir":"/w"})",
       [&] { return client->CancelTask(ctx, "t1", "s1", "/w"); }},
      {"POST /api/daemon/tasks/{task}/cancel-ack", {{"task", "t1"}}, "{}",
       [&] { return client->AckTaskCancelled(ctx, "t1"); }},
      {"GET /api/daemon/tasks/{task}/status", {{"task", "t1"}}, "",
       [&] { return errOf(client->GetTaskStatus(ctx, "t1")); }},
      {"POST /api/daemon/tasks/{task}/interactions", {{"task", "t1"}}, R"({"kind":"approval","tool":"Bash"})",
       [&] {
         // The interaction goes out with its keys in the order given, kind before tool.
         return errOf(client->ReportInteraction(ctx, "t1", {{"kind", "approval"}, {"tool", "Bash"}}));
       }},
      {"GET /api/daemon/tasks/{task}/interactions/{interaction}", {{"task", "t1"}, {"interaction", "i9"}}, "",
       [&] { return errOf(client->GetInteraction(ctx, "t1", "i9")); }},
      {"POST /api/daemon/tasks/{task}/startup-observations",
       {{"task", "t1"}},
       R"({"provider":"claude","runtime_mode":"local","session_mode":"new",)"
       R"("observations":[{"stage":"spawn","duration_secs":0.25,"result":"ok"}]})",
       [&] { return client->ReportStartupObservations(ctx, "t1", startup); }},
      {"POST /api/daemon/chats/{chat}/tasks/{task}/retry-progress",
       {{"chat", "c1"}, {"task", "t1"}},
       R"({"workspace_id":"w1","chat_session_id":"c1","task_id":"t1","retry_attempt":1,"max_retries":3,"wait_seconds":10})",
       [&] { return client->ReportChatRetryProgress(ctx, "w1", "c1", "t1", 1, 3, 10); }},
      {"POST /api/daemon/runtimes/{runtime}/recover-orphans", {{"runtime", "r1"}}, "{}",
       [&] { return client->RecoverOrphans(ctx, "r1"); }},
      {"GET /api/daemon/workspaces/{workspace}/repos", {{"workspace", "w1"}}, "",
       [&] { return errOf(client->GetWorkspaceRepos(ctx, "w1")); }},
      {"GET /api/daemon/workspaces/{workspace}/runtime-profiles", {{"workspace", "w1"}}, "",
       [&] { return errOf(client->GetRuntimeProfiles(ctx, "w1")); }},
      {"GET /api/issues/{issue}", {{"issue", "is1"}}, "", [&] { return errOf(client->GetIssue(ctx, "is1")); }},
      {"POST /api/tokens/current/renew", {}, "{}", [&] { return errOf(client->RenewToken(ctx)); }},
      {"POST /api/daemon/runtimes/{runtime}/update/{request}/result", {{"runtime", "r1"}, {"request", "q1"}},
       R"({"ok":true})", [&] { return client->ReportUpdateResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/models/{request}/result", {{"runtime", "r1"}, {"request", "q1"}},
       R"({"ok":true})", [&] { return client->ReportModelListResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/local-skills/{request}/result", {{"runtime", "r1"}, {"request", "q1"}},
       R"({"ok":true})", [&] { return client->ReportLocalSkillListResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/local-skills/import/{request}/result",
       {{"runtime", "r1"}, {"request", "q1"}}, R"({"ok":true})",
       [&] { return client->ReportLocalSkillImportResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/external-agents/discovery/{request}/result",
       {{"runtime", "r1"}, {"request", "q1"}}, R"({"ok":true})",
       [&] { return client->ReportExternalAgentDiscoveryResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/dependencies/{request}/result", {{"runtime", "r1"}, {"request", "q1"}},
       R"({"ok":true})", [&] { return client->ReportDependencyInstallResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/dingtalk-docs/{request}/result", {{"runtime", "r1"}, {"request", "q1"}},
       R"({"ok":true})", [&] { return client->ReportDingtalkDocsResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/runtimes/{runtime}/feishu-docs/{request}/result", {{"runtime", "r1"}, {"request", "q1"}},
       R"({"ok":true})", [&] { return client->ReportFeishuDocsResult(ctx, "r1", "q1", result); }},
      {"POST /api/daemon/workspaces/{workspace}/issues/gc-check", {{"workspace", "w1"}}, R"({"issue_ids":["i1","i2"]})",
       [&] { return errOf(client->GetIssueGCChecks(ctx, "w1", {"i1", "i2"})); }},
      {"GET /api/daemon/issues/{issue}/gc-check", {{"issue", "i1"}}, "",
       [&] { return errOf(client->GetIssueGCCheck(ctx, "i1")); }},
      {"GET /api/daemon/chat-sessions/{session}/gc-check", {{"session", "c1"}}, "",
       [&] { return errOf(client->GetChatSessionGCCheck(ctx, "c1")); }},
      {"GET /api/daemon/autopilot-runs/{run}/gc-check", {{"run", "ar1"}}, "",
       [&] { return errOf(client->GetAutopilotRunGCCheck(ctx, "ar1")); }},
      {"GET /api/daemon/tasks/{task}/gc-check", {{"task", "t1"}}, "",
       [&] { return errOf(client->GetTaskGCCheck(ctx, "t1")); }},
      {"GET /api/daemon/channels/{channel}/gc-check", {{"channel", "ch1"}}, "",
       [&] { return errOf(client->GetChannelLaneGCCheck(ctx, "w1", "ch1", "a1", "", at(0))); }},
      {"GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots", {{"workspace", "w1"}}, "",
       [&] { return errOf(client->ListCodeWikiSnapshots(ctx, "w1")); }},
      {"GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots/{wiki}", {{"workspace", "w1"}, {"wiki", "wp1"}}, "",
       [&] { return errOf(client->GetCodeWikiSnapshot(ctx, "w1", "wp1")); }},
      {"POST /api/daemon/runtimes/{runtime}/curator-drafts/claim", {{"runtime", "r1"}}, "{}",
       [&] { return errOf(client->ClaimCuratorDraft(ctx, "r1")); }},
      {"POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/complete", {{"runtime", "r1"}, {"task", "t1"}},
       R"({"draft":{"title":"T"}})",
       [&] { return client->CompleteCuratorDraft(ctx, "r1", "t1", {{"title", "T"}}); }},
      {"POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/fail", {{"runtime", "r1"}, {"task", "t1"}},
       R"({"error":"no model"})", [&] { return client->FailCuratorDraft(ctx, "r1", "t1", "no model"); }},
      {"GET /api/daemon/workspaces", {}, "", [&] { return errOf(client->ListWorkspaces(ctx)); }},
  };
  // The calls run one after another on one server, and each row is checked straight after its own
  // call, so a failure names the route that caused it.
  for (const Case& c : cases) {
    Error err = c.call();
    EXPECT_FALSE(err) << c.route << ": " << err.Message();
    DaemonCall call = onlyCall(c.route);
    // The whole map is compared: a swapped runtime and task id would fail here although the route
    // matched.
    EXPECT_EQ(call.params, c.params) << c.route;
    EXPECT_EQ(call.request.body, c.body) << c.route;
    expectDaemonHeaders(call);
  }
  // The total equals the number of rows, so no call sent a second request, neither a retry nor one
  // to some other route.
  EXPECT_EQ(api.Calls().size(), cases.size());
}

// The output of a completion and the error of a failure go out even when empty, because the server
// needs the key. The other values appear only when they are set, and the variants without a
// continuity argument leave that key out.
TEST_F(ClientTest, TerminalReportsSendTheirRequiredKeysAndOnlySetOptionalOnes) {
  struct Case {
    const char* route;
    std::function<Error()> call;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"POST /api/daemon/tasks/{task}/complete", [&] { return client->CompleteTaskWithContinuity(ctx, "t1", "", "", "", "", ""); },
       R"({"output":""})"},
      {"POST /api/daemon/tasks/{task}/complete",
       [&] { return client->CompleteTaskWithContinuity(ctx, "t1", "done", "feat/x", "s1", "/w", "c"); },
       R"({"output":"done","branch_name":"feat/x","session_id":"s1","work_dir":"/w","session_continuity_state":"c"})"},
      {"POST /api/daemon/tasks/{task}/complete", [&] { return client->CompleteTask(ctx, "t1", "done", "", "s1", ""); },
       R"({"output":"done","session_id":"s1"})"},
      {"POST /api/daemon/tasks/{task}/fail", [&] { return client->FailTaskWithContinuity(ctx, "t1", "", "", "", "", ""); },
       R"({"error":""})"},
      {"POST /api/daemon/tasks/{task}/fail",
       [&] { return client->FailTaskWithContinuity(ctx, "t1", "boom", "s1", "/w", "agent_error.timeout", "c"); },
       R"({"error":"boom","session_id":"s1","work_dir":"/w","failure_reason":"agent_error.timeout","session_continuity_state":"c"})"},
      {"POST /api/daemon/tasks/{task}/fail", [&] { return client->FailTask(ctx, "t1", "boom", "", "/w", ""); },
       R"({"error":"boom","work_dir":"/w"})"},
      {"POST /api/daemon/tasks/{task}/cancel", [&] { return client->CancelTask(ctx, "t1", "", ""); }, "{}"},
      {"POST /api/daemon/tasks/{task}/session", [&] { return client->PinTaskSession(ctx, "t1", "", "/w"); },
       R"({"work_dir":"/w"})"},
  };
  for (const Case& c : cases) {
    // Several rows share a route, so the count before the call is what shows that exactly one
    // request was added.
    const std::size_t before = api.Calls(c.route).size();
    ASSERT_FALSE(c.call()) << c.body;
    std::vector<DaemonCall> calls = api.Calls(c.route);
    ASSERT_EQ(calls.size(), before + 1) << c.body;
    EXPECT_EQ(calls.back().request.body, c.body);
    EXPECT_EQ(calls.back().Param("task"), "t1");
  }
}

// With nothing to report the calls succeed without a request. For a pin that means session, work
// directory and continuity are all empty; a work directory alone is sent, as the table above
// shows.
TEST_F(ClientTest, EmptyUsageAndEmptySessionSendNothing) {
  EXPECT_FALSE(client->ReportTaskUsage(ctx, "t1", {}));
  EXPECT_FALSE(client->PinTaskSessionWithContinuity(ctx, "t1", "", "", ""));
  EXPECT_FALSE(client->PinTaskSession(ctx, "t1", "", ""));
  EXPECT_TRUE(api.Calls().empty());
}

TEST_F(ClientTest, NoTokenMeansNoAuthorizationHeader) {
  // A second client on the same server, with neither token nor version. Both headers must be
  // absent, not empty, while platform and capabilities do not depend on being set.
  auto anonymous = NewClient(api.URL());
  ASSERT_FALSE(anonymous->StartTask(ctx, "t1"));
  DaemonCall call = onlyCall("POST /api/daemon/tasks/{task}/start");
  EXPECT_FALSE(call.request.headers.Has("Authorization"));
  EXPECT_FALSE(call.request.headers.Has("X-Client-Version"));
  EXPECT_EQ(call.request.Header("X-Client-Platform"), "daemon");
  EXPECT_EQ(call.request.Header("X-Client-Capabilities"), kCapabilities);
  EXPECT_EQ(anonymous->Token(), "");
  // The token belongs to one client: the fixture's keeps its own while the anonymous one has none.
  EXPECT_EQ(client->Token(), "tvx_daemon_tok");
}

TEST_F(ClientTest, IdentityHeadersReplaceEarlierValues) {
  // Starts with values already in place. Reading all values afterwards shows that they were
  // replaced; a second entry beside "cli" or "old" would make the list longer.
  net::HttpHeaders h{{"X-Client-Platform", "cli"}, {"X-Client-Capabilities", "old"}};
  client->setIdentityHeaders(h);
  EXPECT_EQ(h.Values("X-Client-Platform"), std::vector<std::string>{"daemon"});
  EXPECT_EQ(h.Values("X-Client-Capabilities"), std::vector<std::string>{kCapabilities});
  EXPECT_EQ(h.Get("X-Client-OS"), "macos");
  // The same 16 names are spelled out in kCapabilities, so a new capability has to be added there
  // and counted here.
  EXPECT_EQ(daemonCapabilityList().size(), 16u);
}

// Follows a queue of three tasks through the batch claim and the claim for one runtime until it is
// empty.
TEST_F(ClientTest, ClaimsDecodeTheServersTasks) {
  Result<std::string> recorded = ReadFile(std::string(TAVIX_DAEMON_TESTDATA) + "/claim_task.json");
  ASSERT_TRUE(recorded);
  Result<Json> task = ParseJSON(*recorded);
  ASSERT_TRUE(task);
  // The second task is bound to runtime "other" and the third to none. The batch claim below does
  // not ask for "other", so it gets the first and third, and t2 stays queued for the claim that
  // names its runtime.
  api.QueueTasks({*task, {{"id", "t2"}, {"runtime_id", "other"}}, {{"id", "t3"}}});

  Result<std::vector<TaskPtr>> batch =
      client->ClaimTasks(ctx, "d1", {"r5e6f7a8-0000-4000-8000-000000000002", "r2"}, 5);
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0]->ID, "9b2f6c1e-3d4a-4f7b-9c1d-2e3f4a5b6c7d");
  ASSERT_TRUE((*batch)[0]->Agent);
  EXPECT_EQ((*batch)[0]->Agent->SkillRefs.size(), 1u);
  EXPECT_EQ((*batch)[0]->AuthToken, "tvx_task_0123456789abcdef");
  EXPECT_EQ((*batch)[1]->ID, "t3");

  Result<TaskPtr> one = client->ClaimTask(ctx, "other");
  ASSERT_TRUE(one) << one.error().Message();
  // Two checks, two meanings: a false Result is an error, and a null pointer inside a good Result
  // means that there was no task. The second claim for "other" gives the latter.
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->ID, "t2");

  Result<TaskPtr> none = client->ClaimTask(ctx, "other");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  // An empty batch is likewise a success with no tasks, not an error.
  Result<std::vector<TaskPtr>> empty = client->ClaimTasks(ctx, "d1", {"r2"}, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Raw members reach the files and prompts written from them as the server wrote them:
// member order, number forms and escapes that a parse would rewrite.
TEST_F(ClientTest, AClaimedTasksRawMembersKeepTheServersBytes) {
  // Chosen so that parsing and writing it again would show: zeta before alpha, 1.0 and 1e2 as
  // number forms, and an escaped character.
  const std::string runtimeConfig = R"({"code_wiki":{"config":{"zeta":1.0,"alpha":1e2,"s":"\u003c"}}})";
  // The number has 23 digits, more than a 64-bit integer holds, so a parse would turn it into a
  // rounded floating-point value.
  const std::string mcpConfig = R"({"mcpServers":{"b":{},"a":{"n":10000000000000000000000}}})";
  // Here the spaces after colons and commas and the trailing zero of 2.50 are what must survive.
  const std::string context = R"({"z": 1, "a": 2.50})";
  const std::string resourceRef = R"({"local_path":"/x","daemon_id":"d"})";
  // The task is put together as text, not built as Json, because dumping it would already change
  // the bytes under test. One resource has a null reference and the other a real one.
  const std::string task = R"({"id":"t1","runtime_id":"r1","context":)" + context +
                           R"(,"agent":{"id":"a1","runtime_config":)" + runtimeConfig + R"(,"mcp_config":)" +
                           mcpConfig + R"(},"project_resources":[{"id":"p","resource_ref":null},{"id":"q",)" +
                           R"("resource_type":"local_directory","resource_ref":)" + resourceRef + "}]}";
  // The two claims wrap a task differently, in a "tasks" array or in a single "task" member, and
  // both must keep the raw text.
  struct Case {
    const char* route;
    std::string answer;
    std::function<Result<TaskPtr>()> claim;
  } cases[] = {
      {"POST /api/daemon/tasks/claim", R"({"tasks":[)" + task + "]}",
       [&]() -> Result<TaskPtr> {
         // Brings the batch claim to the shape of the single one: its first task, or a null
         // pointer for an empty list.
         Result<std::vector<TaskPtr>> got = client->ClaimTasks(ctx, "d1", {"r1"}, 1);
         if (!got) return Fail(got.error());
         return got->empty() ? TaskPtr() : (*got)[0];
       }},
      {"POST /api/daemon/runtimes/{runtime}/tasks/claim", R"({"task":)" + task + "}",
       [&] { return client->ClaimTask(ctx, "r1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Sent as text with the JSON type set by hand, so the answer reaches the client byte for byte.
    api.Script(c.route, Reply::Text(200, c.answer).WithHeader("Content-Type", "application/json"));
    Result<TaskPtr> got = c.claim();
    ASSERT_TRUE(got && *got) << (got ? "no task" : got.error().Message());
    const Task& t = **got;
    ASSERT_TRUE(t.Agent);
    EXPECT_EQ(t.Agent->RuntimeConfig, runtimeConfig);
    EXPECT_EQ(t.Agent->MCPConfig, mcpConfig);
    EXPECT_EQ(t.Context, context);
    ASSERT_EQ(t.ProjectResources.size(), 2u);
    // A null reference becomes an empty string, not the text "null".
    EXPECT_EQ(t.ProjectResources[0].ResourceRef, "");
    EXPECT_EQ(t.ProjectResources[1].ResourceRef, resourceRef);
  }

  const char* validate = "POST /api/daemon/tasks/{task}/validate-output";
  // The repair draft of a validation follows the same rule: the number form, key order and escape
  // must be the server's.
  const std::string draft = R"({"flows":[{"z":1.50,"a":"\u0026"}]})";
  api.Script(validate, Reply::Text(200, R"({"valid":false,"repairable":true,"repair_draft":)" + draft + "}")
                           .WithHeader("Content-Type", "application/json"));
  Result<protocol::OutputValidation> v = client->ValidateTaskOutput(ctx, "t1", "{}");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->RepairDraftText, draft);
}

TEST_F(ClientTest, AnswersThatDoNotDecodeAreErrorsNamingTheEndpoint) {
  struct Case {
    const char* route;
    const char* body;
    std::function<Error()> call;
    const char* endpoint;
  };
  // The three calls are shared by the rows, which differ in the body they are answered with.
  auto batch = [&] { return errOf(client->ClaimTasks(ctx, "d1", {"r1"}, 2)); };
  auto single = [&] { return errOf(client->ClaimTask(ctx, "r1")); };
  auto listing = [&] { return errOf(client->ListWorkspaces(ctx)); };
  // Goes from no JSON at all to the right JSON with one wrong element: empty, HTML, null, a wrong
  // container, a null entry, a number as id. For the claim of one runtime the expected text has
  // the real id r1 in the path and not the route's {runtime}. One bad entry fails the whole
  // answer, as [{"id":"w1"},null] shows.
  const std::vector<Case> cases = {
      {"POST /api/daemon/tasks/claim", "", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/tasks/claim", "<html>busy</html>", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/tasks/claim", "null", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/tasks/claim", "[]", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/tasks/claim", R"({"tasks":{}})", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/tasks/claim", R"({"tasks":[null]})", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/tasks/claim", R"({"tasks":[{"id":7}]})", batch, "POST /api/daemon/tasks/claim"},
      {"POST /api/daemon/runtimes/{runtime}/tasks/claim", "", single, "POST /api/daemon/runtimes/r1/tasks/claim"},
      {"POST /api/daemon/runtimes/{runtime}/tasks/claim", R"({"task":"t1"})", single,
       "POST /api/daemon/runtimes/r1/tasks/claim"},
      {"POST /api/daemon/runtimes/{runtime}/tasks/claim", "[]", single, "POST /api/daemon/runtimes/r1/tasks/claim"},
      {"GET /api/daemon/workspaces", "{}", listing, "GET /api/daemon/workspaces"},
      {"GET /api/daemon/workspaces", "null", listing, "GET /api/daemon/workspaces"},
      {"GET /api/daemon/workspaces", R"([{"id":"w1"},null])", listing, "GET /api/daemon/workspaces"},
  };
  for (const Case& c : cases) {
    api.Script(c.route, Reply::Text(200, c.body));
    Error err = c.call();
    ASSERT_TRUE(err) << c.route << " " << c.body;
    EXPECT_NE(err.Message().find(c.endpoint), std::string::npos) << err.Message();
    // The status was 200, so the error must not be a requestError, the type that carries a
    // refusing status. The check after it covers the claim rows; the listing hands nothing out and
    // is exempt.
    EXPECT_EQ(As<requestError>(err), nullptr) << err.Message();
    // The server may have handed tasks out by an answer we could not read.
    EXPECT_TRUE(ClaimAnswerLost(ctx, err) || std::string(c.route).find("claim") == std::string::npos) << c.body;
  }
}

// A claim answer longer than the limit is not used; that, unlike a refusal by status or
// a connection never made, may strand what it handed out. The batch claim's own short
// deadline may end the read of so long an answer first on a busy machine, which loses
// the answer all the same; the per-runtime claim, bound only by its caller, shows the
// limit itself.
TEST_F(ClientTest, ClaimAnswersHaveALimitAndLostAnswersAreTold) {
  // The prompt alone is as long as the limit, so the JSON around it takes the answer past it.
  const std::string big = R"({"tasks":[{"id":"t1","prompt":")" + std::string(kClaimAnswerLimit, 'x') + R"("}]})";
  api.Script("POST /api/daemon/runtimes/{runtime}/tasks/claim", Reply::Text(200, big));
  Result<TaskPtr> one = client->ClaimTask(ctx, "r1");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().Message().find("answer longer than"), std::string::npos) << one.error().Message();
  EXPECT_TRUE(ClaimAnswerLost(ctx, one.error()));

  // Two replies for the two batch claims below: first the answer that is too long, then a plain
  // refusal.
  api.Script("POST /api/daemon/tasks/claim", {Reply::Text(200, big), Reply::Text(500, "broken")});
  Result<std::vector<TaskPtr>> over = client->ClaimTasks(ctx, "d1", {"r1"}, 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(ClaimAnswerLost(ctx, over.error())) << over.error().Message();

  // A refusal by status handed out nothing, so it does not count as a lost answer.
  Result<std::vector<TaskPtr>> refused = client->ClaimTasks(ctx, "d1", {"r1"}, 1);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ClaimAnswerLost(ctx, refused.error()));

  // No connection was made, so the server cannot have handed out a task on this request.
  auto nowhere = NewClient("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()));
  Result<std::vector<TaskPtr>> never = nowhere->ClaimTasks(ctx, "d1", {"r1"}, 1);
  ASSERT_FALSE(never);
  EXPECT_FALSE(ClaimAnswerLost(ctx, never.error())) << never.error().Message();

  // At the daemon's own stop nothing is worth a warning.
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  // The very error that counted as lost above does not count once the context has ended; the
  // context is all that differs.
  EXPECT_FALSE(ClaimAnswerLost(done, over.error()));
}

// A task that cannot run must still be reported as failed, whatever its id looks like. Dots are
// escaped here because a bare "." or ".." segment would be resolved as a step in the path;
// StartTask refuses the same ids, as a later test shows.
TEST_F(ClientTest, FailingATaskWithAnUnusableIdKeepsItOneSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "/api/daemon/tasks/%2E/fail"}, {"..", "/api/daemon/tasks/%2E%2E/fail"}, {"a/b", "/api/daemon/tasks/a%2Fb/fail"}};
  for (const auto& [id, target] : cases) {
    ASSERT_FALSE(client->FailUnusableTask(ctx, id, "cannot run")) << id;
    EXPECT_EQ(api.Calls("POST /api/daemon/tasks/{task}/fail").back().request.target, target);
  }
  // An empty id leaves no segment to address, so the call returns an error and the count stays at
  // the three requests of the loop.
  EXPECT_TRUE(client->FailUnusableTask(ctx, "", "cannot run"));
  EXPECT_EQ(api.Calls("POST /api/daemon/tasks/{task}/fail").size(), cases.size());
}

TEST_F(ClientTest, CompletionRetriesTransientFailuresOnTheSchedule) {
  const char* route = "POST /api/daemon/tasks/{task}/complete";
  // Five failures and a success use up all six attempts.
  api.Script(route, {Reply::Text(503, "busy"), Reply::Text(503, "busy"), Reply::Text(503, "busy"),
                     Reply::Text(503, "busy"), Reply::Text(503, "busy"), Reply::JSON(200, Json::object())});
  EXPECT_FALSE(client->CompleteTask(ctx, "t1", "done", "", "", ""));
  // Five waits lie between six attempts, each twice the one before, starting at 4 s.
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{4s, 8s, 16s, 32s, 64s}));
  std::vector<DaemonCall> calls = api.Calls(route);
  ASSERT_EQ(calls.size(), 6u);
  // Each attempt must send the same complete body again, so nothing may be used up by the first
  // one.
  for (const DaemonCall& c : calls) EXPECT_EQ(c.request.body, R"({"output":"done"})");
}

// After an outage the completion does not wait its whole back-off once the server
// answers again: another request's success cuts the wait short. A prompt retry that
// fails again waits its next delay out in full.
TEST(ClientRetry, ACompletionIsRetriedPromptlyOnceAnotherRequestSucceeds) {
  FakeDaemonAPI api;
  const char* route = "POST /api/daemon/tasks/{task}/complete";
  // Two failures and then success, so that the first retry can come early and still fail.
  api.Script(route, {Reply::Text(503, "busy"), Reply::Text(503, "busy"), Reply::JSON(200, Json::object())});
  // This clock moves when told to, unlike the fake clock of the fixture, which would end each wait
  // at once and leave nothing to cut short.
  auto clock = std::make_shared<testsupport::ManualClock>();
  std::shared_ptr<Client> client = NewClient(api.URL());
  client->SetClock(clock);
  const SysTime start = clock->Now();
  // The completion blocks in its back-off, so it runs on its own thread while the body moves the
  // clock and sends other requests.
  auto done = std::async(std::launch::async,
                         [&] { return client->CompleteTask(Context::Background(), "t1", "done", "", "", ""); });
  // Wait until the completion is asleep; a progress report sent earlier would not meet a wait to
  // cut short.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->UntilFirstWake(), 4s);
  // A success for another task, t2, ends the 4 s wait. The second attempt arrives although the
  // clock has not moved.
  ASSERT_FALSE(client->ReportProgress(Context::Background(), "t2", "working", 1, 2));
  ASSERT_TRUE(api.WaitForCalls(route, 2));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The second failure leads to the next delay of the schedule, 8 s, and not to another 4 s.
  EXPECT_EQ(clock->UntilFirstWake(), 8s);
  // The same kind of success as before, but this wait follows a prompt retry that failed and must
  // run its full length. The next line gives a wrong third attempt 200 ms of real time to show
  // itself.
  ASSERT_FALSE(client->ReportProgress(Context::Background(), "t2", "working", 1, 2));
  EXPECT_FALSE(api.WaitForCalls(route, 3, 200ms));
  clock->Advance(8s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(api.Calls(route).size(), 3u);
  // The 4 s wait cost no clock time and the 8 s wait all of it, so 8 s have passed and not 12.
  EXPECT_EQ(clock->Now() - start, 8s);
}

// Settles for completion and failure reports which statuses lead to another attempt and which
// error comes back in the end.
TEST_F(ClientTest, TerminalReportRetryOutcomes) {
  struct Case {
    const char* what;
    const char* route;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::vector<Duration> sleeps;
    int status;  // of the returned error; 0 for success
  };
  // 409 and 400 end the report at once, while 408, 429 and 502 are tried again. This differs from
  // the result reports of runtime jobs, which give up on a 429. In the last row one reply is
  // served over and over: six attempts, five waits, and the final 502 is returned.
  const std::vector<Case> cases = {
      {"a conflict is not repeated", "POST /api/daemon/tasks/{task}/complete", {Reply::Text(409, "already done")}, 1, {}, 409},
      {"a rejected failure report", "POST /api/daemon/tasks/{task}/fail", {Reply::Text(400, "bad")}, 1, {}, 400},
      {"429 is retried", "POST /api/daemon/tasks/{task}/complete",
       {Reply::Text(429, "slow down"), Reply::JSON(200, Json::object())}, 2, {4s}, 0},
      {"408 is retried", "POST /api/daemon/tasks/{task}/fail", {Reply::Text(408, ""), Reply::Text(200, "{}")}, 2, {4s}, 0},
      {"six failures give the last one", "POST /api/daemon/tasks/{task}/fail", {Reply::Text(502, "gateway")}, 6,
       {4s, 8s, 16s, 32s, 64s}, 502},
  };
  // A fresh server and clock for each row, so calls and sleeps can be compared as totals.
  for (const Case& c : cases) {
    FakeDaemonAPI server;
    auto cl = NewClient(server.URL());
    auto fake = std::make_shared<FakeClock>();
    cl->SetClock(fake);
    server.Script(c.route, c.replies);
    // The route text decides which of the two reports is sent, so a row has to name the complete
    // or the fail route.
    Error err = std::string(c.route).find("complete") != std::string::npos
                    ? cl->CompleteTask(ctx, "t1", "out", "", "", "")
                    : cl->FailTask(ctx, "t1", "boom", "", "", "");
    EXPECT_EQ(server.Calls(c.route).size(), c.attempts) << c.what;
    EXPECT_EQ(fake->Sleeps(), c.sleeps) << c.what;
    // A success has no requestError, so As gives a null pointer and the row expects 0.
    const requestError* re = As<requestError>(err);
    EXPECT_EQ(re ? re->StatusCode : 0, c.status) << c.what << ": " << err.Message();
  }
}

// Validation uses the same schedule as the completion: five waits from 4 s to 64 s, then the sixth
// attempt succeeds.
TEST_F(ClientTest, OutputValidationSendsTheOutputAndRetriesOnlyTransientFailures) {
  const char* route = "POST /api/daemon/tasks/{task}/validate-output";
  api.Script(route, {Reply::Text(503, "busy"), Reply::Text(503, "busy"), Reply::Text(503, "busy"),
                     Reply::Text(503, "busy"), Reply::Text(503, "busy"),
                     Reply::JSON(200, Json::parse(R"({"valid":false,"repairable":true,
                       "diagnostics":[{"code":"unsafe_artifact","path":"/a"}],"repair_draft":{"x":1}})"))});
  // The output looks like JSON but is sent as a string, quotes and all; the body check further
  // down compares it in that form.
  Result<protocol::OutputValidation> v = client->ValidateTaskOutput(ctx, "t1", "{\"atlas\":true}");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{4s, 8s, 16s, 32s, 64s}));
  EXPECT_TRUE(v->Repairable);
  ASSERT_EQ(v->Diagnostics.size(), 1u);
  EXPECT_EQ(v->Diagnostics[0].Code, "unsafe_artifact");
  EXPECT_EQ(*v->RepairDraft, Json::parse(R"({"x":1})"));
  EXPECT_EQ(api.Calls(route).back().Body(), (Json{{"output", "{\"atlas\":true}"}}));

  api.Script(route, Reply::Text(400, "bad"));
  const std::size_t before = api.Calls(route).size();
  // This is a Result, which is false on failure, the opposite of an Error. The 400 must come back
  // after a single request.
  EXPECT_FALSE(client->ValidateTaskOutput(ctx, "t1", "x"));
  EXPECT_EQ(api.Calls(route).size(), before + 1);
}

// The two moments of a cancellation give different errors: ErrCanceled when nothing was sent, the
// server's last answer when an attempt had already failed.
TEST_F(ClientTest, CancellationBeforeOrDuringARetryWait) {
  const char* route = "POST /api/daemon/tasks/{task}/complete";
  api.Script(route, Reply::Text(503, "maintenance"));

  // Ended before the call, so not even the first attempt goes out.
  auto [ended, cancelEnded] = WithCancel(ctx);
  cancelEnded();
  EXPECT_EQ(client->CompleteTask(ended, "t1", "out", "", "", ""), ErrCanceled);
  EXPECT_TRUE(api.Calls(route).empty());

  auto [live, cancel] = WithCancel(ctx);
  // The hook runs at the first sleep, which puts the cancellation exactly inside the wait after
  // the first 503. The init-capture copies cancel out of its structured binding.
  clock->OnSleep([cancel = cancel](Duration, int) { cancel(); });
  Error err = client->CompleteTask(live, "t1", "out", "", "", "");
  // The 503 is returned and not the cancellation, so the caller learns why the report had failed.
  const requestError* re = As<requestError>(err);
  ASSERT_NE(re, nullptr) << err.Message();
  EXPECT_EQ(re->StatusCode, 503);
  EXPECT_EQ(err.Message(), "POST /api/daemon/tasks/t1/complete returned 503: maintenance");
  EXPECT_EQ(api.Calls(route).size(), 1u);
  // The 4 s wait was begun, but no second attempt followed it.
  EXPECT_EQ(clock->Sleeps(), std::vector<Duration>{4s});
}

TEST_F(ClientTest, SkillBundleResolution) {
  const char* route = "POST /api/daemon/runtimes/{runtime}/tasks/{task}/skill-bundles/resolve";
  SkillRefData ref;
  ref.ID = "sk";
  const Json bundle = {{"id", "sk"}, {"name", "S"}, {"content", "# S"},
                       {"files", Json::array({{{"path", "a.md"}, {"content", "A"}}})}};
  // Two server errors and then the bundle, for three attempts in all. The waits of 500 ms and 2 s
  // are much shorter than those of the terminal reports.
  api.Script(route, {Reply::Text(503, ""), Reply::Text(500, ""), Reply::JSON(200, {{"bundles", Json::array({bundle})}})});
  Result<SkillData> got = client->ResolveSkillBundle(ctx, "r1", "t1", ref);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Content, "# S");
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files[0].Content, "A");
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{500ms, 2s}));

  // No bundle and two bundles are both wrong answers to a request for one. As the server did
  // answer with a 200, asking again is pointless: one call and no sleeps.
  for (int n : {0, 2}) {
    FakeDaemonAPI server;
    auto cl = NewClient(server.URL());
    auto fake = std::make_shared<FakeClock>();
    cl->SetClock(fake);
    // Round brackets matter here: they make a vector of n copies of the bundle, which then becomes
    // a JSON array.
    server.Script(route, Reply::JSON(200, {{"bundles", Json(std::vector<Json>(n, bundle))}}));
    Result<SkillData> wrong = cl->ResolveSkillBundle(ctx, "r1", "t1", ref);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), "resolve skill bundle: expected 1 bundle, got " + std::to_string(n));
    EXPECT_EQ(server.Calls(route).size(), 1u);
    EXPECT_TRUE(fake->Sleeps().empty());
  }
}

// The walk asks the runtimes in order, each for one task, until it holds the maximum or has asked
// them all.
TEST_F(ClientTest, PerRuntimeClaimWalk) {
  const char* route = "POST /api/daemon/runtimes/{runtime}/tasks/claim";
  const Reply taskA = Reply::JSON(200, {{"task", {{"id", "tA"}}}});
  const Reply taskB = Reply::JSON(200, {{"task", {{"id", "tB"}}}});
  const Reply none = Reply::JSON(200, {{"task", nullptr}});
  const Reply broken = Reply::Text(500, "db down");
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    int max;
    std::vector<std::string> asked;
    std::vector<std::string> tasks;
    bool fails;
  };
  // The replies are served in the order of the calls, whichever runtime asks. In the third row A
  // has nothing, B gives tB, and as one task is below the maximum of 2, C is asked too. A failure
  // is the result only while nothing is held; after tA it ends the walk and tA is returned, since
  // a claimed task must not be dropped.
  const std::vector<Case> cases = {
      {"a maximum of 0 sends nothing", {taskA}, 0, {}, {}, false},
      {"stops once the maximum is held", {taskA, taskB}, 2, {"A", "B"}, {"tA", "tB"}, false},
      {"no task moves on to the next runtime", {none, taskB, none}, 2, {"A", "B", "C"}, {"tB"}, false},
      {"a first failure is the error", {broken}, 2, {"A"}, {}, true},
      {"a later failure keeps what was claimed", {taskA, broken}, 3, {"A", "B"}, {"tA"}, false},
  };
  for (const Case& c : cases) {
    FakeDaemonAPI server;
    auto cl = NewClient(server.URL());
    server.Script(route, c.replies);
    Result<std::vector<TaskPtr>> got = cl->claimTasksLegacy(ctx, {"A", "B", "C"}, c.max);
    std::vector<std::string> asked;
    // The recorded calls keep their order, so this list shows both which runtimes were asked and
    // in what sequence.
    for (const DaemonCall& call : server.Calls(route)) asked.push_back(call.Param("runtime"));
    EXPECT_EQ(asked, c.asked) << c.what;
    // The row's flag is compared with !got, and a failing row then has no task list to look at.
    ASSERT_EQ(!got, c.fails) << c.what;
    if (!got) {
      EXPECT_EQ(As<requestError>(got.error())->StatusCode, 500) << c.what;
      continue;
    }
    std::vector<std::string> ids;
    for (const TaskPtr& t : *got) ids.push_back(t->ID);
    EXPECT_EQ(ids, c.tasks) << c.what;
  }
}

// A missing batch route has to be recognisable by type and status, not by its text. The trailing
// newline of the body is trimmed from the message.
TEST_F(ClientTest, BatchClaimNotFoundIsARequestErrorTheCallerCanDetect) {
  api.Script("POST /api/daemon/tasks/claim", Reply::Text(404, "404 page not found\n"));
  Result<std::vector<TaskPtr>> got = client->ClaimTasks(ctx, "d1", {"r1"}, 1);
  ASSERT_FALSE(got);
  const requestError* re = As<requestError>(got.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 404);
  EXPECT_EQ(re->Path, "/api/daemon/tasks/claim");
  EXPECT_EQ(got.error().Message(), "POST /api/daemon/tasks/claim returned 404: 404 page not found");
}

// One client goes through the whole life of the cached listing: filled, confirmed, kept after a
// bad answer, and at last replaced by the older route.
TEST_F(ClientTest, WorkspaceListingCachesByETagAndFallsBackOnce) {
  const char* route = "GET /api/daemon/workspaces";
  const Json list = Json::array({{{"id", "w1"}, {"name", "One"}}, {{"id", "w2"}, {"name", "Two"}}});
  const std::vector<WorkspaceInfo> want = {{"w1", "One"}, {"w2", "Two"}};
  // The five replies in order: a list with tag v1, a 304 answered from the cache, a body that does
  // not decode with tag v2, another 304, and a 404 for the missing route.
  api.Script(route, {Reply::JSON(200, list).WithHeader("ETag", "\"v1\""), Reply::Status(304),
                     Reply::Text(200, R"({"not":"a list"})").WithHeader("ETag", "\"v2\""), Reply::Status(304),
                     Reply::Text(404, "404 page not found")});
  api.Script("GET /api/workspaces", Reply::JSON(200, Json::array({{{"id", "w9"}, {"name", "Old"}}})));

  Result<std::vector<WorkspaceInfo>> first = client->ListWorkspaces(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, want);
  Result<std::vector<WorkspaceInfo>> cached = client->ListWorkspaces(ctx);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(*cached, want);
  // A listing that does not decode keeps the cache and its ETag.
  EXPECT_FALSE(client->ListWorkspaces(ctx));
  Result<std::vector<WorkspaceInfo>> stillCached = client->ListWorkspaces(ctx);
  ASSERT_TRUE(stillCached) << stillCached.error().Message();
  EXPECT_EQ(*stillCached, want);
  // Neither the 304s nor the undecodable listing may switch to the older route; that is left to
  // the 404 further down.
  EXPECT_FALSE(client->usesLegacyWorkspaceEndpoint());

  std::vector<DaemonCall> calls = api.Calls(route);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].request.headers.Has("If-None-Match"));
  // The last of these requests still sends v1 although v2 was seen in between. Storing the tag of
  // a list that was not read would let a later 304 confirm the wrong data.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i].request.Header("If-None-Match"), "\"v1\"") << i;

  // The server lacks the route: the older one from now on, without conditions.
  for (int i = 0; i < 2; ++i) {
    Result<std::vector<WorkspaceInfo>> legacy = client->ListWorkspaces(ctx);
    ASSERT_TRUE(legacy) << legacy.error().Message();
    EXPECT_EQ(*legacy, (std::vector<WorkspaceInfo>{{"w9", "Old"}}));
  }
  EXPECT_TRUE(client->usesLegacyWorkspaceEndpoint());
  // The fifth call is the one that met the 404. The second listing of the loop goes straight to
  // the older route.
  EXPECT_EQ(api.Calls(route).size(), 5u);
  std::vector<DaemonCall> legacyCalls = api.Calls("GET /api/workspaces");
  ASSERT_EQ(legacyCalls.size(), 2u);
  EXPECT_FALSE(legacyCalls[1].request.headers.Has("If-None-Match"));
  // The older route gets the same identity and token headers as the rest.
  expectDaemonHeaders(legacyCalls[1]);
}

// No tag was sent, so a 304 refers to a list the client does not have. It must be an error, as an
// empty list would look like having no workspaces.
TEST_F(ClientTest, WorkspaceListingNotModifiedWithoutACache) {
  api.Script("GET /api/daemon/workspaces", {Reply::Status(304), Reply::Text(500, "oops")});
  Result<std::vector<WorkspaceInfo>> got = client->ListWorkspaces(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "GET /api/daemon/workspaces returned 304 without a cached workspace set");
  got = client->ListWorkspaces(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "GET /api/daemon/workspaces returned 500: oops");
  // Neither of these failures says that the route is missing, so the client stays with it.
  EXPECT_FALSE(client->usesLegacyWorkspaceEndpoint());
}

// Three checks on one client: a JSON 404 from the batch route, then a plain 404 that starts the
// fallback, then a check that no longer tries the batch route.
TEST_F(ClientTest, BatchIssueCheckFallsBackToOneByOneOnlyForAMissingRoute) {
  const char* batch = "POST /api/daemon/workspaces/{workspace}/issues/gc-check";
  const char* single = "GET /api/daemon/issues/{issue}/gc-check";

  // A 404 of the route itself is an error and switches nothing.
  api.Script(batch, {Reply::JSON(404, {{"error", "workspace not found"}}), Reply::Text(404, "  404 page not found\n")});
  // This 404 is a JSON answer, so the route exists and the workspace is what was not found. The
  // second reply is the plain text of a missing route, recognised despite the blanks around it.
  Result<std::map<std::string, IssueGCCheckResult>> got = client->GetIssueGCChecks(ctx, "w1", {"i1"});
  ASSERT_FALSE(got);
  EXPECT_EQ(As<requestError>(got.error())->StatusCode, 404);
  EXPECT_TRUE(api.Calls(single).empty());

  // Only the API's own not-found (a JSON answer) says an issue is gone; a plain 404
  // (no such route either) leaves it open like any other failure.
  api.Script(single, {Reply::JSON(200, {{"status", "done"}, {"updated_at", "2026-01-02T03:04:05Z"}}),
                      Reply::JSON(404, {{"error", "issue not found"}}), Reply::Text(500, "db down"),
                      Reply::Text(404, "404 page not found\n")});
  // Four ids meet four replies in the order asked: i1 is done, i2 is gone, i3 hits a 500 and i5 a
  // plain 404.
  got = client->GetIssueGCChecks(ctx, "w1", {"i1", "i2", "i3", "i5"});
  // The check as a whole succeeds even though two of its issues failed; their errors are in their
  // own entries.
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_FALSE(got->at("i5").Found);
  // Found is false for i2, i3 and i5 alike, so Err has to be read with it: without an error the
  // issue is gone, with one its state is unknown.
  ASSERT_TRUE(got->at("i5").Err);
  EXPECT_EQ(As<requestError>(got->at("i5").Err)->StatusCode, 404);
  const IssueGCCheckResult& done = got->at("i1");
  EXPECT_TRUE(done.Found);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.UpdatedAt, at(0));
  EXPECT_FALSE(done.Err);
  const IssueGCCheckResult& gone = got->at("i2");
  EXPECT_FALSE(gone.Found);
  EXPECT_FALSE(gone.Err);
  const IssueGCCheckResult& failed = got->at("i3");
  EXPECT_FALSE(failed.Found);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(As<requestError>(failed.Err)->StatusCode, 500);

  // For good: the next check asks issue by issue straight away.
  api.Script(single, Reply::JSON(200, {{"status", "open"}}));
  got = client->GetIssueGCChecks(ctx, "w1", {"i4"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("i4").Status, "open");
  // The count is still 2, the two calls of the earlier checks, so i4 was asked for on its own.
  EXPECT_EQ(api.Calls(batch).size(), 2u);
  EXPECT_EQ(api.Calls(single).back().Param("issue"), "i4");
}

// The answer names i1 twice and leaves i3 out.
TEST_F(ClientTest, BatchIssueCheckMapsResultsById) {
  api.Script("POST /api/daemon/workspaces/{workspace}/issues/gc-check",
             Reply::JSON(200, {{"issues", Json::array({{{"id", "i1"}, {"found", true}, {"status", "open"}},
                                                      {{"id", "i2"}, {"found", false}},
                                                      {{"id", "i1"}, {"found", true}, {"status", "done"}}})}}));
  Result<std::map<std::string, IssueGCCheckResult>> got = client->GetIssueGCChecks(ctx, "w1", {"i1", "i2", "i3"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
  // For a repeated id the later entry wins, so "done" replaces "open".
  EXPECT_EQ(got->at("i1").Status, "done");
  EXPECT_FALSE(got->at("i2").Found);
  // An id missing from the answer gets no entry, which is not the same as an entry with Found
  // false like that of i2. A caller has to look it up before using it.
  EXPECT_EQ(got->count("i3"), 0u);
}

TEST_F(ClientTest, ChannelLaneQueryIsSortedAndEscaped) {
  const char* route = "GET /api/daemon/channels/{channel}/gc-check";
  api.Script(route, {Reply::JSON(200, {{"live", true}, {"last_activity", "2026-01-02T03:04:06Z"}}),
                     Reply::Text(500, "nope")});
  // Each argument tests one rule of the query: the blank in the workspace becomes +, the & in the
  // agent id becomes %26, the empty thread id is dropped, and the half second is written as .5
  // without further zeros.
  Result<ChannelLaneGCStatus> lane = client->GetChannelLaneGCCheck(ctx, "w 1", "ch1", "a&b", "", at(0, 500000000));
  ASSERT_TRUE(lane) << lane.error().Message();
  EXPECT_TRUE(lane->Live);
  EXPECT_EQ(lane->LastActivity, at(1));
  EXPECT_EQ(api.Calls(route).back().request.raw_query,
            "agent_id=a%26b&since=2026-01-02T03%3A04%3A05.5Z&workspace_id=w+1");

  // With a thread id its key takes its sorted place between since and workspace_id, and the slash
  // becomes %2F. A whole second has no fraction at all.
  lane = client->GetChannelLaneGCCheck(ctx, "w1", "ch1", "a1", "th/1", at(0));
  ASSERT_FALSE(lane);
  EXPECT_EQ(api.Calls(route).back().request.raw_query,
            "agent_id=a1&since=2026-01-02T03%3A04%3A05Z&thread_id=th%2F1&workspace_id=w1");
  // The error names the path with its query, which shows exactly which lane check failed.
  EXPECT_EQ(lane.error().Message(),
            "GET /api/daemon/channels/ch1/gc-check?agent_id=a1&since=2026-01-02T03%3A04%3A05Z&thread_id=th%2F1"
            "&workspace_id=w1 returned 500: nope");
}

// An id comes from outside this code and may hold characters with a meaning in a URL. It must
// neither leave its segment nor open a query or fragment.
TEST_F(ClientTest, IdsStayOnePathSegment) {
  for (const char* id : {"../x", "a?b", "a/b#c", "%2e%2e"}) {
    ASSERT_FALSE(client->StartTask(ctx, id)) << id;
    std::vector<DaemonCall> calls = api.Calls("POST /api/daemon/tasks/{task}/start");
    ASSERT_FALSE(calls.empty()) << id;
    // The server's side decodes the segment back to the id, so escaping loses nothing.
    EXPECT_EQ(calls.back().Param("task"), id);
  }
  // The percent signs of an id are escaped themselves: %2e%2e goes out as %252e%252e and is not
  // taken for two dots.
  EXPECT_EQ(api.Calls().back().request.target, "/api/daemon/tasks/%252e%252e/start");
  EXPECT_EQ(api.Calls().at(0).request.target, "/api/daemon/tasks/..%2Fx/start");

  const std::size_t sent = api.Calls().size();
  // Empty and dot ids are refused before anything is sent, since an empty or dot segment could
  // make the path name something else.
  for (const char* id : {"", ".", ".."}) {
    Error err = client->StartTask(ctx, id);
    ASSERT_TRUE(err) << id;
    EXPECT_NE(err.Message().find("invalid id"), std::string::npos) << err.Message();
    // The bad id stands in the second place of this path, so each segment is checked and not just
    // the first.
    EXPECT_FALSE(client->ReportUpdateResult(ctx, "r1", id, OrderedJson::object()).Message().empty()) << id;
  }
  EXPECT_EQ(api.Calls().size(), sent);
}

TEST_F(ClientTest, AnswersDecodeIntoTheirRecords) {
  // Mixes optional objects, lists and nested maps in one acknowledgement, so that each form is
  // decoded at least once.
  api.Script("POST /api/daemon/heartbeat",
             Reply::JSON(200, {{"runtime_id", "r1"},
                               {"status", "online"},
                               {"server_capabilities", {"rpc-v1"}},
                               {"pending_update", {{"id", "u1"}, {"target_version", "2.0.0"}}},
                               {"pending_dingtalk_docs", {{"id", "d1"}, {"kind", "read"}, {"node_id", "n1"}}},
                               {"pending_local_skill_imports", Json::array({{{"id", "s1"}, {"skill_key", "k1"}}})},
                               {"feature_flags", {{"version", 7}, {"flags", {{"slim_brief", "on"}}}}}}));
  api.Script("GET /api/daemon/tasks/{task}/status", Reply::JSON(200, {{"status", "cancelled"}}));
  api.Script("POST /api/daemon/register",
             Reply::JSON(200, {{"runtimes", Json::array({{{"id", "r1"}, {"provider", "claude"}, {"profile_id", "p1"}}})},
                               {"repos", Json::array({{{"url", "https://git.example.test/a.git"}}})},
                               {"repos_version", "v3"},
                               {"settings", {{"github_enabled", true}}}}));
  api.Script("POST /api/daemon/runtimes/{runtime}/curator-drafts/claim",
             Reply::JSON(200, {{"task", {{"id", "cd1"}, {"draft_kind", "faq"}, {"config", {{"model", "m"}}}}}}));
  api.Script("GET /api/daemon/workspaces/{workspace}/code-wiki-snapshots/{wiki}",
             Reply::JSON(200, {{"synced_at", "2026-01-01T00:00:00Z"},
                               {"pages", Json::array({{{"path", "/a"}, {"title", "A"}, {"content", "x"}}})}}));

  Result<DaemonHeartbeatAckPayload> ack = client->SendHeartbeat(ctx, "r1");
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->ServerCapabilities, std::vector<std::string>{"rpc-v1"});
  ASSERT_TRUE(ack->PendingUpdate);
  EXPECT_EQ(ack->PendingUpdate->TargetVersion, "2.0.0");
  ASSERT_TRUE(ack->PendingDingtalkDocs);
  EXPECT_EQ(ack->PendingDingtalkDocs->NodeID, "n1");
  ASSERT_EQ(ack->PendingLocalSkillImports.size(), 1u);
  EXPECT_EQ(ack->PendingLocalSkillImports[0].SkillKey, "k1");
  ASSERT_TRUE(ack->FeatureFlags);
  EXPECT_EQ(ack->FeatureFlags->Version, 7u);
  EXPECT_EQ(ack->FeatureFlags->Flags.at("slim_brief"), "on");

  EXPECT_EQ(client->GetTaskStatus(ctx, "t1").value_or(""), "cancelled");
  // These two routes have no scripted reply; the values come from the fake API's default answers.
  EXPECT_EQ(client->ReportInteraction(ctx, "t1", {{"kind", "question"}}).value_or(""), "interaction-1");
  EXPECT_EQ(client->GetIssue(ctx, "is1").value_or(IssueSummary{}).ID, "is1");

  // Register also takes a ready JSON body. An empty one will do, as this part is about the answer.
  Result<RegisterResponse> reg = client->Register(ctx, OrderedJson::object());
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->Runtimes.size(), 1u);
  EXPECT_EQ(reg->Runtimes[0].ProfileID, "p1");
  EXPECT_EQ(reg->ReposVersion, "v3");
  // The settings are kept as JSON text and not taken apart here, so the comparison is with a
  // string. The draft's config below is held in the same way.
  EXPECT_EQ(reg->Settings, R"({"github_enabled":true})");

  Result<std::optional<CuratorDraftTask>> draft = client->ClaimCuratorDraft(ctx, "r1");
  // Both levels need checking: the Result for an error and the optional inside it for a claim that
  // found no draft.
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->Config, R"({"model":"m"})");

  Result<CodeWikiSnapshot> wiki = client->GetCodeWikiSnapshot(ctx, "w1", "wp1");
  ASSERT_TRUE(wiki);
  ASSERT_EQ(wiki->Pages.size(), 1u);
  EXPECT_EQ(wiki->Pages[0].Title, "A");
}

TEST_F(ClientTest, NoAnswerIsATransientTransportError) {
  auto unreachable = NewClient("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()));
  Error err = unreachable->StartTask(ctx, "t1");
  ASSERT_TRUE(err);
  // No answer means no status, so the error is not a requestError. Its kind is told by the
  // transport category, and it counts as transient because the server may be back later.
  EXPECT_EQ(As<requestError>(err), nullptr);
  EXPECT_EQ(net::TransportCategoryOf(err), net::TransportCategory::kRefused) << err.Message();
  EXPECT_TRUE(isTransientError(err));

  // After dropping its connections the client dials afresh.
  client->CloseIdleConnections();
  EXPECT_FALSE(client->StartTask(ctx, "t1"));
}

}  // namespace
}  // namespace tavix::daemon
