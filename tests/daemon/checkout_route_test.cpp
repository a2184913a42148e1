// The repository checkout route as the daemon wires it: a real control server over
// loopback, the daemon's watched workspace with its repository list from the fake
// server, and worktrees from real git repositories.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/control/control_routes.h"
#include "daemon/control/routes_fixture.h"
#include "daemon/daemon.h"
#include "daemon_test_access.h"
#include "local_routes_fixture.h"
#include "protocol/channel_context_marker.h"
#include "support/captured_log.h"
#include "support/manual_clock.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::kSecret;
using testing::ListWorkspaceRepos;
using testing::NewBareRemote;
using testing::Reply;
using testing::WorldRepoCache;

// Sends HTTP requests to a daemon's checkout route and compares the status, the answer and the
// worktree left on disk. This base fixture builds the daemon around a fake server, a git world and
// a manual clock, then serves its local routes; CheckoutRouteTest adds two repositories and a
// running task. A request has to pass the secret, the field checks, the task's own work directory
// and workspace, and the workspace's repository list. Channel tasks must also have read their
// context and hold a matching confirmed decision. Refused requests are followed by checks that no
// worktree appeared.
class DaemonRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.WorkspacesRoot = world.Path("ws");
    DaemonDeps deps;
    deps.env = world.home.env;
    deps.clock = clock;
    deps.stateDir = world.Path(".tavix");
    daemon = New(log.logger, cfg, deps);
    // The cache must be in place before the server starts, since the checkouts take their
    // worktrees from it. It lives under the workspaces root, beside the workspace directories.
    daemon->setRepoCache(WorldRepoCache(world.Path("ws/.repos"), world));
    DaemonTestAccess(*daemon).Watch("ws-1", {});
    http.Start(daemon->localRoutes(), world.home.env, log.logger);
  }

  Reply send(const Call& c) const { return http.send(c); }

  repocache::testing::GitWorld world;
  testsupport::FakeDaemonAPI api;
  testsupport::CapturedLog log;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::unique_ptr<Daemon> daemon;
  // Declared last so that it is destroyed first: the server must stop before the daemon whose
  // routes it serves is gone.
  testing::RoutesServer http;
};

// ---- Repository checkout ----

class CheckoutRouteTest : public DaemonRoutesTest {
 protected:
  void SetUp() override {
    DaemonRoutesTest::SetUp();
    remote = NewBareRemote(world, "app");
    other = NewBareRemote(world, "other");
    // Both repositories are allowed in the workspace, so when a channel task asks for the other
    // one, the refusal comes from its decision and not from this list.
    ListWorkspaceRepos(api, "ws-1", {remote, other});
    workDir = world.Path("ws/ws-1/task-1/workdir");
    ASSERT_FALSE(MkdirAll(workDir, 0755));
    // These records make task-1 a running task with a known workspace and work directory. Without
    // them the route answers 403, as it does for task-9 below.
    daemon->localRoutes().recordTaskProvider("task-1", "claude");
    daemon->localRoutes().recordTaskWorkDir("task-1", "ws-1", workDir);
  }

  // A JSON string is sent as raw text and other values are serialised, which lets a test post a
  // malformed body. An empty bearer leaves the Authorization header out, so a missing secret can
  // be told from a wrong one.
  Reply checkout(const Json& body, std::string bearer = kSecret) {
    Call c{"POST", "/repo/checkout", body.is_string() ? body.get<std::string>() : body.dump(), {}};
    if (!bearer.empty()) c.headers.push_back({"Authorization", "Bearer " + bearer});
    return send(c);
  }

  // The defaults describe a request that is accepted for task-1 while it is not a channel task.
  // update replaces matching keys and adds new ones, which is how decision_token gets in although
  // it is not listed here.
  Json body(Json overrides = Json::object()) const {
    Json body = {{"url", remote}, {"workspace_id", "ws-1"}, {"workdir", workDir}, {"ref", ""},
                 {"agent_name", "Coder"}, {"task_id", "task-1"}, {"channel_id", ""},
                 {"channel_message_id", ""}, {"channel_thread_root_id", ""}};
    body.update(overrides);
    return body;
  }

  // Makes task-1 a channel task of channel c-1, triggered by message m-1 on the
  // main timeline, as the task runner records it.
  void makeChannelTask(std::optional<channelRepoDecisionAuthorization> decision) {
    // The ids here must agree with those in readChannelContext and confirmed: the same task,
    // workspace, channel and message tie the three records together.
    daemon->localRoutes().recordTaskChannelContext("task-1", testing::MainTimelineContext("task-1", "ws-1", "c-1", "m-1"));
    if (decision) daemon->localRoutes().recordTaskChannelRepoDecision("task-1", *decision);
  }

  // Stands in for the agent having read its channel. A channel task whose work directory has no
  // such marker is refused with 428, even with a confirmed decision and the right token.
  void readChannelContext() {
    protocol::ChannelContextReadMarker m = testing::MainTimelineContext("task-1", "ws-1", "c-1", "m-1");
    m.IncludeReplies = true;
    m.Recent = 20;
    ASSERT_FALSE(protocol::WriteChannelContextReadMarker(workDir, m));
  }

  // Returns a decision that matches the recorded channel, message and repository, so a case spoils
  // one part of it or of the request. An empty ref means that none was confirmed, and an explicit
  // ref in the request is then refused.
  channelRepoDecisionAuthorization confirmed(std::string ref = "") const {
    channelRepoDecisionAuthorization a;
    a.Decision.SchemaVersion = 1;
    a.Decision.Status = "confirmed";
    a.Decision.WorkspaceID = "ws-1";
    a.Decision.ChannelID = "c-1";
    a.Decision.TriggerMessageID = "m-1";
    a.Decision.RepoURL = remote;
    a.Decision.Ref = std::move(ref);
    a.Token = "tok-1";
    return a;
  }

  std::string remote, other, workDir;
};

TEST_F(CheckoutRouteTest, CreatesTheWorktreeInTheTasksWorkDirAndRefreshesIt) {
  Reply r = checkout(body());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["path"], JoinPath(workDir, "app"));
  // The branch name is built from the request: Coder is lowered to coder, and task-1 loses its
  // hyphen. The directory is named after the repository, app, without the suffix of the bare
  // remote.
  EXPECT_EQ(answer["branch_name"], "agent/coder/task1");
  EXPECT_EQ(world.MustGit({"rev-parse", "--abbrev-ref", "HEAD"}, JoinPath(workDir, "app")), "agent/coder/task1");
  EXPECT_TRUE(PathExists(JoinPath(workDir, "app", "README.md")));

  // Again for the same task: the existing worktree is refreshed and named again.
  Reply again = checkout(body());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body)["path"], JoinPath(workDir, "app"));
}

TEST_F(CheckoutRouteTest, RefusesBeforeTouchingAnything) {
  const std::string foreign = world.Path("elsewhere");
  ASSERT_FALSE(MkdirAll(foreign, 0755));
  // message is matched as a part of the body here, so a row can leave out a decoder's details or a
  // path.
  struct Case {
    std::string name;
    Json body;
    std::string bearer;
    int status;
    std::string message;
  };
  // The bad body is a JSON string, so checkout sends its text as it stands and the route meets a
  // number where url must be a string. The parent directory is refused as well: the workdir has to
  // be the task's own, and containing it is not enough. Channel fields sent for a task without a
  // channel record still require a context marker, hence 428.
  for (const Case& c : std::vector<Case>{
           {"no secret", body(), "", 401, "unauthorized: missing or wrong daemon control secret"},
           {"wrong secret", body(), "guess", 401, "unauthorized: missing or wrong daemon control secret"},
           {"bad body", Json("{\"url\": 5}"), kSecret, 400, "invalid request body: json: cannot unmarshal"},
           {"blank url", body({{"url", "  "}}), kSecret, 400, "url is required"},
           {"no workspace", body({{"workspace_id", ""}}), kSecret, 400, "workspace_id is required"},
           {"no workdir", body({{"workdir", ""}}), kSecret, 400, "workdir is required"},
           {"foreign workdir", body({{"workdir", foreign}}), kSecret, 403,
            "workdir \"" + foreign + "\" is not the work directory of task \"task-1\"; checkout refused"},
           {"parent of the workdir", body({{"workdir", PathDir(workDir)}}), kSecret, 403,
            "is not the work directory of task"},
           {"task not running", body({{"task_id", "task-9"}}), kSecret, 403,
            "task \"task-9\" is not running on this daemon; checkout refused"},
           {"channel fields without a marker", body({{"channel_id", "c-9"}, {"channel_message_id", "m-9"}}),
            kSecret, 428, "无法确认 Channel 任务的上下文"},
           {"repository not allowed", body({{"url", world.Path("unknown.git")}}), kSecret, 400,
            "repo is not configured for this workspace"},
       }) {
    Reply r = checkout(c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.back(), '\n') << c.name;
  }
  // Checked after all the rows, so a worktree created by any one of the refused requests would be
  // found, in the task's directory or in the foreign one.
  EXPECT_FALSE(PathExists(JoinPath(workDir, "app")));
  EXPECT_FALSE(PathExists(JoinPath(foreign, "app")));
  bool logged = false;
  for (const auto& l : log.Lines()) logged = logged || l.find("repo checkout readiness failed") != std::string::npos;
  EXPECT_TRUE(logged);
  // The text x is not JSON at all, unlike the row above whose JSON parses but has a wrong type.
  EXPECT_EQ(checkout(Json("x"), kSecret).status, 400);
  // This request carries no secret and still gets 405 rather than 401, so the method is judged
  // before the secret.
  EXPECT_EQ(send({"GET", "/repo/checkout"}).status, 405);
}

// Every agent holds the same secret: a task of one workspace must not reach the private
// repositories of another workspace the daemon watches, whatever its request names.
TEST_F(CheckoutRouteTest, AnotherWatchedWorkspacesRepositoryIsRefused) {
  // The second workspace is watched too, so the refusal cannot be put down to an unknown
  // workspace; it comes from comparing the request with the workspace recorded for the task.
  DaemonTestAccess(*daemon).Watch("ws-2", {});
  Reply r = checkout(body({{"workspace_id", "ws-2"}}));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, "workspace \"ws-2\" is not the workspace of task \"task-1\"; checkout refused\n");
  EXPECT_FALSE(PathExists(JoinPath(workDir, "app")));
  // The refusal must come before the lookup: the daemon may not even ask the server for the other
  // workspace's repositories.
  for (const auto& call : api.Calls(testing::kWorkspaceReposRoute)) EXPECT_NE(call.Param("workspace"), "ws-2");

  // The task's own workspace still checks out.
  EXPECT_EQ(checkout(body()).status, 200);
  EXPECT_TRUE(PathExists(JoinPath(workDir, "app")));
}

TEST_F(CheckoutRouteTest, ChannelTaskPassesOnlyWithContextReadAndAMatchingDecision) {
  channelRepoDecisionAuthorization pending = confirmed();
  pending.Decision.Status = "needs_confirmation";
  // The refusal text lists these candidates. The first URL is trimmed and joined to its ref as
  // remote@main, the second has a ref but no URL and is left out, and the third has no ref and
  // appears as the bare URL.
  pending.Decision.Candidates = {{"", "", " " + remote + " ", "main", "", {}}, {"", "", "", "x", "", {}},
                                 {"", "", other, "", "", {}}};
  channelRepoDecisionAuthorization confirmedMain = confirmed("main");

  struct Case {
    std::string name;
    std::optional<channelRepoDecisionAuthorization> decision;
    bool readContext;
    Json overrides;
    int status;
    std::string message;
  };
  // Messages are compared in full here, so each refusal shows which rule fired. The row without
  // .git in its URL ends in 400 instead of 428: a confirmed decision does not add to the
  // workspace's list, which has the URL with its suffix. In the last row the request's ref is
  // empty and the channel id agrees, so the checkout goes through.
  for (const Case& c : std::vector<Case>{
           {"context not read", confirmed(), false, {{"decision_token", "tok-1"}}, 428,
            "无法确认 Channel 任务的上下文。请先读取频道上下文并确认 Project / Repo / Ref；为避免误修改，当前未执行 checkout。\n"},
           {"decision not confirmed", pending, true, {{"decision_token", "tok-1"}}, 428,
            "请先确认本次任务对应的项目、仓库和分支。 候选：" + remote + "@main、" + other +
                " 当前决策状态为 \"needs_confirmation\"；为避免误修改，未执行 checkout\n"},
           {"no token", confirmed(), true, Json::object(), 428,
            "缺少或无效的 Channel 仓库决策凭证；请从当前任务重新开始后再 checkout\n"},
           {"wrong token", confirmed(), true, {{"decision_token", "tok-2"}}, 428,
            "缺少或无效的 Channel 仓库决策凭证；请从当前任务重新开始后再 checkout\n"},
           {"another repository", confirmed(), true, {{"decision_token", "tok-1"}, {"url", other}}, 428,
            "本次 checkout 的仓库不是频道上下文确认的仓库 \"" + remote + "\"；为避免误修改，未执行 checkout\n"},
           {"another channel", confirmed(), true, {{"decision_token", "tok-1"}, {"channel_id", "c-2"}}, 428,
            "Channel 决策与当前 Channel 不一致；为避免误修改，未执行 checkout\n"},
           {"explicit ref without one confirmed", confirmed(), true, {{"decision_token", "tok-1"}, {"ref", "dev"}},
            428, "频道上下文没有确认显式 Ref \"dev\"；为避免误修改，未执行 checkout\n"},
           {"another ref than confirmed", confirmedMain, true, {{"decision_token", "tok-1"}, {"ref", "dev"}}, 428,
            "本次 checkout 的 Ref \"dev\" 不是频道上下文确认的 Ref \"main\"；为避免误修改，未执行 checkout\n"},
           {"confirmed, the .git-less URL", confirmedMain, true,
            {{"decision_token", " tok-1 "}, {"url", remote.substr(0, remote.size() - 4)}}, 400,
            "repo is not configured for this workspace\n"},
           {"confirmed", confirmedMain, true, {{"decision_token", "tok-1"}, {"channel_id", "c-1"}}, 200, ""},
       }) {
    // The work directory is shared by all rows, so the marker written for one row is removed
    // before the next; otherwise it could satisfy a row that has not read the context.
    std::filesystem::remove_all(JoinPath(workDir, ".tavix"));
    makeChannelTask(c.decision);
    if (c.readContext) readChannelContext();
    Reply r = checkout(body(c.overrides));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty message marks the accepted row, whose body is the JSON answer and is not compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, c.message) << c.name;
    }
  }
  // The confirmed ref filled the empty request ref.
  EXPECT_EQ(world.MustGit({"rev-parse", "HEAD"}, JoinPath(workDir, "app")),
            world.MustGit({"rev-parse", "main"}, remote));
}

// ---- Pieces of the gate ----

}  // namespace
}  // namespace tavix::daemon
