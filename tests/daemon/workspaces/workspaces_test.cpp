#include <gtest/gtest.h>

#include <thread>

#include "daemon/serverlink/ws_link.h"
#include "workspaces_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

Runtime builtin(const std::string& id, const std::string& provider) { return {id, provider, provider, "online", ""}; }

class WorkspaceRuntimes : public ::testing::Test {
 protected:
  Workspaces& ws() { return *h.workspaces; }
  static Reply Registered(const std::string& runtimesJSON, const std::string& extra = "") {
    return Reply::JSON(200, Json::parse(R"j({"runtimes":)j" + runtimesJSON + extra + "}"));
  }
  // One workspace with one claude runtime, the answer of its registration.
  void ScriptOneWorkspace() {
    h.api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])")));
    h.api.Script("POST /api/daemon/register",
                 Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"r1","name":"Claude",
                   "provider":"claude","status":"online"}],"repos":[],"repos_version":"v1"})")));
  }

  WorkspacesHarness h;
};

TEST_F(WorkspaceRuntimes, ApplyingAnswersKeepsIndexAndIdListsInStep) {
  WorkspacesTestAccess access = h.access();
  access.Watch("w1", {builtin("a", "claude"), builtin("b", "codex"), {"p", "P", "claude", "online", "prof"}});

  // A full answer replaces the list in its order and reports what it dropped; repos
  // without a version leave the allow-list alone.
  RegisterResponse full;
  full.Runtimes = {builtin("c", "codex"), builtin("a", "claude")};
  full.Repos = {{"https://x/y.git", "", ""}};
  auto applied = ws().applyRegisterResponseInPlace("w1", full, "sig1");
  ASSERT_TRUE(applied.ok);
  EXPECT_EQ(applied.newIDs, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(applied.droppedIDs, (std::vector<std::string>{"b", "p"}));
  EXPECT_FALSE(ws().findRuntime("b"));
  EXPECT_FALSE(ws().workspaceRepoAllowed("w1", "https://x/y.git"));
  EXPECT_EQ(access.IndexSize(), 2u);

  // A built-in answer with a new id for a known provider takes the old id's place;
  // profile runtimes in it are passed over.
  RegisterResponse builtinAnswer;
  builtinAnswer.Runtimes = {builtin("c2", "codex"), {"q", "Q", "claude", "online", "prof2"}, builtin("a", "claude"),
                            builtin("k", "kimi")};
  auto merged = ws().mergeBuiltinRegisterResponse("w1", builtinAnswer);
  ASSERT_TRUE(merged.ok);
  EXPECT_EQ(merged.newIDs, (std::vector<std::string>{"c2", "k"}));
  EXPECT_EQ(access.RuntimeIDsOf("w1"), (std::vector<std::string>{"c2", "a", "k"}));
  EXPECT_FALSE(ws().findRuntime("c"));
  EXPECT_FALSE(ws().findRuntime("q"));

  EXPECT_FALSE(ws().applyRegisterResponseInPlace("nope", full, "").ok);
  EXPECT_FALSE(ws().mergeBuiltinRegisterResponse("nope", full).ok);
}


TEST_F(WorkspaceRuntimes, LastProfileGoneWithoutAgentsConvergesToZero) {
  h.builtins.clear();  // no agent on this machine
  h.access().Watch("w1", {{"rp1", "Mine", "claude", "online", "p1"}});
  h.api.Script("GET /api/daemon/workspaces/{workspace}/runtime-profiles",
             Reply::JSON(200, Json::parse(R"j({"runtime_profiles":[]})j")));
  ASSERT_FALSE(ws().refreshWorkspaceRuntimeProfiles(Context::Background(), "w1"));
  EXPECT_TRUE(h.api.Calls("POST /api/daemon/register").empty());
  auto dereg = h.api.Calls("POST /api/daemon/deregister");
  ASSERT_EQ(dereg.size(), 1u);
  EXPECT_EQ(dereg[0].Body(), Json::parse(R"j({"runtime_ids":["rp1"]})j"));
  EXPECT_TRUE(ws().workspaceNeedsRuntimeRecovery("w1"));
}


TEST_F(WorkspaceRuntimes, ThreeRuntimesGoneTogetherGiveOneRegistration) {
  h.access().Watch("w1", {builtin("r1", "claude"), builtin("r2", "codex"), builtin("r3", "kimi")});
  h.api.Script("POST /api/daemon/register",
             Registered(R"j([{"id":"r7","name":"Claude","provider":"claude","status":"online"}])j")
                 .WithDelay(200ms));  // the first registration is still running when the others arrive
  {
    std::vector<std::jthread> events;
    for (const char* id : {"r1", "r2", "r3", "r2"}) events.emplace_back([this, id] { ws().handleRuntimeGone(id); });
  }
  EXPECT_EQ(h.api.Calls("POST /api/daemon/register").size(), 1u);
  EXPECT_EQ(h.access().RuntimeIDsOf("w1"), (std::vector<std::string>{"r7"}));
  EXPECT_EQ(h.access().IndexSize(), 1u);
  EXPECT_EQ(h.api.Calls("POST /api/daemon/runtimes/{runtime}/recover-orphans").size(), 1u);
  EXPECT_TRUE(h.LogHas("skip re-register: coalescing with recent attempt workspace_id=w1"));

  // An id no workspace lists changes nothing.
  ws().handleRuntimeGone("unknown");
  ws().handleRuntimeGone("");
  EXPECT_EQ(h.api.Calls("POST /api/daemon/register").size(), 1u);
}


TEST_F(WorkspaceRuntimes, AWatchedWorkspaceWithoutRuntimesIsRegisteredAgainAtTheNextSync) {
  constexpr std::string_view kProfiles = "GET /api/daemon/workspaces/{workspace}/runtime-profiles";
  h.access().Watch("w1", {});
  ScriptOneWorkspace();
  h.api.Script(kProfiles, Reply::Status(500, "down"));
  auto [sig, unsub] = ws().runtimeSet().Subscribe();

  ASSERT_FALSE(ws().syncWorkspacesFromAPI(Context::Background(), false));
  EXPECT_TRUE(h.LogHas("workspace has no runtimes; retrying registration workspace_id=w1 name=One"));
  EXPECT_EQ(h.access().RuntimeIDsOf("w1"), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(h.api.Calls("POST /api/daemon/runtimes/{runtime}/recover-orphans").size(), 1u);
  EXPECT_TRUE(h.api.Calls(kProfiles).empty());  // only a reconnect reconciles the profiles
  EXPECT_TRUE(sig->TryConsume());

  // After a reconnect the profiles are checked; their failure is logged and changes nothing.
  ASSERT_FALSE(ws().syncWorkspacesFromAPI(Context::Background(), true));
  EXPECT_EQ(h.api.Calls(kProfiles).size(), 1u);
  EXPECT_TRUE(h.LogHas("workspace reconcile: profile refresh failed workspace_id=w1"));
  EXPECT_EQ(h.api.Calls("POST /api/daemon/register").size(), 1u);
  EXPECT_FALSE(sig->TryConsume());
  unsub();
}

TEST_F(WorkspaceRuntimes, RecoverySlotsFollowFailuresAndSuccesses) {
  const SteadyTime t0 = h.clock->Steady();
  struct Step {
    Duration event;       // when the event began, after t0
    Duration now;         // when it asks
    bool want;
    const char* outcome;  // "fail", "ok" or "" (recorded at `now` when granted)
  };
  const Step steps[] = {
      {0s, 0s, true, "fail"},    // fails at t0: the next try no sooner than 60 s later
      {30s, 30s, false, ""},     //
      {61s, 61s, true, "ok"},    // succeeds at 61 s
      {50s, 62s, false, ""},     // began before that success: already covered
      {63s, 63s, true, ""},      // began after it: registers at once
      {64s, 64s, false, ""},     // the slot is reserved for 30 s
      {93s, 94s, true, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.now).count());
    const bool got = ws().tryClaimRegisterSlot("w1", t0 + s.event, t0 + s.now);
    EXPECT_EQ(got, s.want);
    if (got && std::string_view(s.outcome) == "fail") ws().recordRegisterCompletion("w1", t0 + s.now, NewError("x"));
    if (got && std::string_view(s.outcome) == "ok") ws().recordRegisterCompletion("w1", t0 + s.now, {});
  }
}


TEST_F(WorkspaceRuntimes, AWorkspaceLeavingTheListIsDroppedWithoutDeregistering) {
  ScriptOneWorkspace();
  ASSERT_FALSE(ws().syncWorkspacesFromAPI(Context::Background(), false));
  EXPECT_EQ(h.access().WatchedWorkspaces(), (std::vector<std::string>{"w1"}));

  h.api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::array()));
  ASSERT_FALSE(ws().syncWorkspacesFromAPI(Context::Background(), false));  // no workspace: a success
  EXPECT_TRUE(h.access().WatchedWorkspaces().empty());
  EXPECT_EQ(h.access().IndexSize(), 0u);
  EXPECT_TRUE(h.api.Calls("POST /api/daemon/deregister").empty());
  EXPECT_EQ(ws().workspaceSyncBaseInterval(), 30s);

  // Listed but nothing registers anywhere: the sync fails, so the preflight retries.
  h.api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"w2","name":"Two"}])")));
  h.api.Script("POST /api/daemon/register", Reply::Status(500, "boom"));
  Error err = ws().syncWorkspacesFromAPI(Context::Background(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to register runtimes for any of the 1 workspace(s)");
  EXPECT_TRUE(h.LogHas("ERR failed to register runtimes workspace_id=w2 name=Two"));
}


TEST_F(WorkspaceRuntimes, SyncLoopBacksOffOnTheClockAndSyncsAtOnceOnASignal) {
  h.api.Script("GET /api/daemon/workspaces", Reply::Status(503, "down"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread loop([this, c = ctx] { ws().workspaceSyncLoop(c); });

  // No runtimes: a base of 30 s, doubled per failure up to 300 s, each within a fifth.
  const Duration want[] = {30s, 60s, 120s, 240s, 300s, 300s};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.clock->WaitForSleepers(1));
    const Duration got = h.clock->Sleeps().back();
    EXPECT_GE(got, want[i] - want[i] / 5);
    EXPECT_LE(got, want[i] + want[i] / 5);
    h.clock->Advance(got);
    ASSERT_TRUE(h.api.WaitForCalls("GET /api/daemon/workspaces", i + 1));
  }
  // A workspace-change signal syncs before the timer.
  ASSERT_TRUE(h.clock->WaitForSleepers(1));
  ws().workspaceChanges().Notify();
  ASSERT_TRUE(h.api.WaitForCalls("GET /api/daemon/workspaces", std::size(want) + 1));
  cancel();
}


TEST(WorkspaceSyncTiming, BackoffCapsAndJitterBounds) {
  struct Case {
    Duration base;
    int failures;
    Duration want;
  };
  for (const Case& c : {Case{30s, 0, 30s}, Case{30s, 3, 240s}, Case{30s, 4, 300s}, Case{30s, 60, 300s},
                        Case{300s, 1, 600s}, Case{300s, 2, 1200s}, Case{300s, 3, 1800s}, Case{1800s, 0, 1800s},
                        Case{1800s, 5, 1800s}}) {
    EXPECT_EQ(workspaceSyncBackoff(c.base, c.failures), c.want);
  }
  Duration lo = 1h, hi = 0s;
  for (int i = 0; i < 2000; ++i) {
    Duration d = jitterDuration(100s);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 80s);
  EXPECT_LE(hi, 120s);
  EXPECT_LT(lo, 90s);  // the spread is used, not a fixed value
  EXPECT_GT(hi, 110s);
  EXPECT_EQ(jitterDuration(Duration(4)), Duration(4));  // a fifth under a nanosecond
}

// The recovery of a registered runtime's orphaned tasks goes through the daemon's hook,
// both at a new workspace's registration and at the registration again after a
// runtime went away, so the daemon's kept task reports get their turn first: a
// recovery before them would fail tasks whose outcome only waits to be sent. Without
// the hook the server is asked at once.
TEST(WorkspaceSync, TheRecoveryOfOrphansGoesThroughTheDaemonsHook) {
  constexpr std::string_view kRecover = "POST /api/daemon/runtimes/{runtime}/recover-orphans";
  for (bool hooked : {true, false}) {
    SCOPED_TRACE(hooked ? "hooked" : "direct");
    WorkspacesHarness h;
    std::vector<std::string> handed;  // runtime ids and the failure warning, as the hook got them
    if (hooked) {
      h.recover = [&](const Context&, const std::vector<std::string>& ids, const std::string& failure) {
        for (const std::string& id : ids) handed.push_back(id + ": " + failure);
      };
    }
    h.Make();
    h.api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"([{"id":"w1"}])")));
    h.api.Script("POST /api/daemon/register",
                 {Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"r1","provider":"claude","status":"online"}]})")),
                  Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"r2","provider":"claude","status":"online"}]})"))});
    ASSERT_FALSE(h.workspaces->syncWorkspacesFromAPI(Context::Background(), false));
    h.workspaces->handleRuntimeGone("r1");
    if (hooked) {
      EXPECT_EQ(handed, (std::vector<std::string>{"r1: recover-orphans failed",
                                                  "r2: recover-orphans after re-register failed"}));
      EXPECT_TRUE(h.api.Calls(kRecover).empty());
    } else {
      ASSERT_EQ(h.api.Calls(kRecover).size(), 2u);
      EXPECT_EQ(h.api.Calls(kRecover)[1].Param("runtime"), "r2");
    }
  }
}

}  // namespace
}  // namespace tavix::daemon

namespace tavix::daemon {
namespace {

// The goal recovery runs after each successful listing, once the pass registered its
// runtimes and recovered their orphans; a failed listing does not reach it.
TEST(WorkspaceSync, TheAfterListingHookRunsOnlyAfterASuccessfulListing) {
  WorkspacesHarness h;
  std::vector<std::size_t> callsSeen;  // the API calls made before each hook call
  h.listed = [&](const Context&) { callsSeen.push_back(h.api.Calls().size()); };
  h.Make();
  h.api.Script("GET /api/daemon/workspaces", {Reply::Status(500), Reply::JSON(200, Json::parse(R"([{"id":"w1"}])"))});
  h.api.Script("POST /api/daemon/register",
               Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"r1","provider":"claude","status":"online"}]})")));
  EXPECT_TRUE(h.workspaces->syncWorkspacesFromAPI(Context::Background(), false));
  EXPECT_TRUE(callsSeen.empty());
  ASSERT_FALSE(h.workspaces->syncWorkspacesFromAPI(Context::Background(), false));
  ASSERT_EQ(callsSeen.size(), 1u);
  auto calls = h.api.Calls();
  ASSERT_EQ(callsSeen[0], calls.size());
  EXPECT_EQ(calls.back().route, "POST /api/daemon/runtimes/{runtime}/recover-orphans");
}

}  // namespace
}  // namespace tavix::daemon
