/*
 * Checks how workspaces, installed agent programs and custom profiles become runtime
 * registrations, and how the daemon keeps them current. Most tests call the sync, refresh and
 * converge methods directly on a daemon that is not running, with scripted replies, and compare
 * the request bodies and the resulting runtime ids. Replies are consumed in order, so each list
 * must follow the sequence of calls the test makes. The last two tests cover an agent refused for
 * its version, seen through health, and the token renewal loop on the manual clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "daemon_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// The provider doubles as the display name, and the empty last field is the profile id, which
// marks a runtime that comes from no custom profile.
Runtime builtin(const std::string& id, const std::string& provider) { return {id, provider, provider, "online", ""}; }

class DaemonRuntimes : public DaemonFixture {
 protected:
  Json RegisterBody(std::size_t i) {
    auto calls = api.Calls("POST /api/daemon/register");
    // EXPECT is used because ASSERT cannot return from a function with a value. A missing call
    // gives a null body instead of an index past the end.
    EXPECT_GT(calls.size(), i);
    return calls.size() > i ? calls[i].Body() : Json();
  }
  // The extra text is pasted straight after the runtimes array, so it must be empty or begin with
  // a comma. The j delimiter is needed in these literals because a name such as "Claude (desk)"
  // contains the two characters that would close a plain raw string.
  static Reply Registered(const std::string& runtimesJSON, const std::string& extra = "") {
    return Reply::JSON(200, Json::parse(R"j({"runtimes":)j" + runtimesJSON + extra + "}"));
  }
};

TEST_F(DaemonRuntimes, TwoWorkspacesAreRegisteredWithTheirExactBodies) {
  testsupport::InstallFakeAgent(binDir, "zcode-acp-server", "echo 0.42.4");
  testsupport::InstallFakeAgent(binDir, "myclaude", "echo 3.0.0");
  Config cfg = BaseConfig();
  cfg.DeviceName = "desk";
  cfg.LegacyDaemonIDs = {"old-host"};
  cfg.Agents["zcode"] = AgentEntry{binDir + "/zcode-acp-server", "zcode-acp-server", ""};
  DaemonDeps deps = Deps();
  fakeAgentPrograms programs = Programs();
  // The desktop app and the bridge are answered by stubs, so the metadata expected for this agent
  // does not depend on what the machine has installed.
  programs.desktopApp = [](const Env&) { return std::string("/Applications/ZCode.app"); };
  programs.bridgeAvailable = [](const Env&) { return true; };
  deps.programs = std::make_shared<fakeAgentPrograms>(programs);
  daemon = New(log.logger, cfg, std::move(deps));

  api.Script("GET /api/daemon/workspaces",
             Reply::JSON(200, Json::parse(R"j([{"id":"w1","name":"One"},{"id":"w2","name":"Two"}])j")));
  // Only p1 can be launched. p2, p3 and p4 each fail for a different reason: an unknown protocol
  // family, a command not on PATH and a command that is not a bare name. The second workspace has
  // no profiles.
  api.Script("GET /api/daemon/workspaces/{workspace}/runtime-profiles",
             {Reply::JSON(200, Json::parse(R"j({"runtime_profiles":[
               {"id":"p1","display_name":"Mine","protocol_family":"claude","command_name":"myclaude",
                "fixed_args":["--fast"],"enabled":true},
               {"id":"p2","display_name":"Odd","protocol_family":"nope","command_name":"odd","enabled":true},
               {"id":"p3","display_name":"Gone","protocol_family":"codex","command_name":"missing-cmd","enabled":true},
               {"id":"p4","display_name":"Path","protocol_family":"codex","command_name":"/tmp/x; rm -rf ~","enabled":true},
               {"id":"p5","display_name":"Blank","protocol_family":"codex","command_name":"","enabled":true}]})j")),
              Reply::JSON(200, Json::parse(R"j({"runtime_profiles":[]})j"))});
  api.Script("POST /api/daemon/register",
             {Registered(R"j([{"id":"r1","name":"Claude (desk)","provider":"claude","status":"online"},
                            {"id":"rp1","name":"Mine (desk)","provider":"claude","status":"online","profile_id":"p1"}])j",
                         R"j(,"repos":[{"url":"https://git.example/a.git"}],"repos_version":"7")j"),
              Registered(R"j([{"id":"r2","name":"Claude (desk)","provider":"claude","status":"online"}])j")});
  // Subscribed before the sync, so that its notification cannot be missed.
  auto [sig, unsub] = daemon->workspaces().runtimeSet().Subscribe();

  ASSERT_FALSE(daemon->workspaces().syncWorkspacesFromAPI(Context::Background(), false));

  const Json claude = Json::parse(R"j({"status":"online","name":"Claude (desk)","type":"claude","version":"2.1.0"})j");
  const Json zcode = Json::parse(R"j({"status":"online","name":"ZCode (desk)","type":"zcode","version":"0.42.4",
    "zcode_desktop_app_present":"true","zcode_bridge_present":"true","zcode_bridge_upgrade_recommended":"true"})j");
  Json w1 = RegisterBody(0);
  EXPECT_EQ(w1["workspace_id"], "w1");
  EXPECT_EQ(w1["daemon_id"], "daemon-1");
  EXPECT_EQ(w1["legacy_daemon_ids"], Json::parse(R"j(["old-host"])j"));
  EXPECT_EQ(w1["device_name"], "desk");
  EXPECT_EQ(w1["cli_version"], "1.2.3");
  EXPECT_EQ(w1["launched_by"], "");
  EXPECT_EQ(w1["timezone"], "Europe/Berlin");
  EXPECT_EQ(w1["health_port"], 0);
  EXPECT_FALSE(w1.contains("runtime_name"));
  EXPECT_EQ(w1["runtimes"], Json::array({claude, zcode, Json::parse(R"j({"status":"online","name":"Mine (desk)",
    "type":"claude","version":"3.0.0","profile_id":"p1"})j")}));
  // p5, whose command is blank, appears neither here nor among the runtimes: it is passed over
  // without a report.
  EXPECT_EQ(w1["failed_profiles"], Json::parse(R"j([
    {"profile_id":"p2","command_name":"odd","reason":"unsupported protocol_family: nope"},
    {"profile_id":"p3","command_name":"missing-cmd","reason":"command not found on PATH: missing-cmd"},
    {"profile_id":"p4","command_name":"/tmp/x; rm -rf ~",
     "reason":"command_name is not a bare program name: \"/tmp/x; rm -rf ~\""}])j"));
  Json w2 = RegisterBody(1);
  EXPECT_EQ(w2["workspace_id"], "w2");
  EXPECT_EQ(w2["runtimes"], Json::array({claude, zcode}));
  // Null here differs from the empty array that a registration for a newly installed agent sends,
  // so the two must not be merged.
  EXPECT_TRUE(w2["failed_profiles"].is_null());  // a full registration without failures

  DaemonTestAccess access(*daemon);
  EXPECT_EQ(access.RuntimeIDsOf("w1"), (std::vector<std::string>{"r1", "rp1"}));
  EXPECT_EQ(access.RuntimeIDsOf("w2"), (std::vector<std::string>{"r2"}));
  EXPECT_TRUE(daemon->workspaces().workspaceRepoAllowed("w1", "https://git.example/a.git"));
  // The server's answer ties rp1 to profile p1, and through it to the resolved path, the version
  // and the fixed arguments. A built-in runtime such as r1 has no launch of this kind.
  auto spec = daemon->agentCatalog().customProfileLaunchForRuntime("rp1");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->path, binDir + "/myclaude");
  EXPECT_EQ(spec->version, "3.0.0");
  EXPECT_EQ(spec->fixedArgs, (std::vector<std::string>{"--fast"}));
  EXPECT_FALSE(daemon->agentCatalog().customProfileLaunchForRuntime("r1"));
  // One call for each registered runtime: r1, rp1 and r2.
  EXPECT_EQ(api.Calls("POST /api/daemon/runtimes/{runtime}/recover-orphans").size(), 3u);
  EXPECT_TRUE(sig->TryConsume());
  EXPECT_FALSE(sig->TryConsume());  // one notification for the whole sync
  unsub();
}

TEST_F(DaemonRuntimes, NewlyInstalledAgentIsRegisteredWithAnEmptyFailureList) {
  Make(BaseConfig());
  // Puts the workspace in place as if it had already been registered with the first agent only.
  DaemonTestAccess(*daemon).Watch("w1", {builtin("r1", "claude")});
  std::string codex = testsupport::InstallFakeAgent(binDir, "codex", "echo 0.101.0");
  probed = {{"claude", AgentEntry{claudePath, "claude", ""}}, {"codex", AgentEntry{codex, "codex", ""}}};
  api.Script("POST /api/daemon/register", Registered(R"j([{"id":"r1","name":"Claude","provider":"claude",
    "status":"online"},{"id":"r9","name":"Codex","provider":"codex","status":"online"}])j"));

  // The steps build on each other: the refresh takes in the new probe and returns only what was
  // added, the next call finds providers without a runtime, and converging registers them.
  EXPECT_EQ(daemon->agentCatalog().refreshAgentAvailability(), (std::vector<std::string>{"codex"}));
  EXPECT_EQ(daemon->workspaces().providersMissingRuntimes(), (std::vector<std::string>{"codex"}));
  daemon->workspaces().convergeRuntimeRegistrations(Context::Background());

  Json body = RegisterBody(0);
  EXPECT_EQ(body["failed_profiles"], Json::array());
  // The request carries both agents, not just the new one, and the reply keeps r1 while adding r9.
  EXPECT_EQ(body["runtimes"].size(), 2u);
  EXPECT_EQ(DaemonTestAccess(*daemon).RuntimeIDsOf("w1"), (std::vector<std::string>{"r1", "r9"}));
  EXPECT_TRUE(daemon->workspaces().providersMissingRuntimes().empty());
  EXPECT_TRUE(LogHas("registered runtime for newly installed agent CLI workspace_id=w1 providers=codex runtime_ids=r9"));
}

TEST_F(DaemonRuntimes, ProfileToggleReregistersAndDeregistersDroppedIds) {
  testsupport::InstallFakeAgent(binDir, "myclaude", "echo 3.0.0");
  Make(BaseConfig());
  const std::string enabled = R"j({"runtime_profiles":[{"id":"p1","display_name":"Mine","protocol_family":"claude",
    "command_name":"myclaude","enabled":true}]})j";
  const std::string disabled = R"j({"runtime_profiles":[{"id":"p1","display_name":"Renamed","protocol_family":"claude",
    "command_name":"myclaude","enabled":false}]})j";
  api.Script("GET /api/daemon/workspaces", Reply::JSON(200, Json::parse(R"j([{"id":"w1","name":"One"}])j")));
  // The first reply serves the initial sync, the second an unchanged refresh and the third the
  // refresh that finds the profile disabled.
  api.Script("GET /api/daemon/workspaces/{workspace}/runtime-profiles",
             {Reply::JSON(200, Json::parse(enabled)), Reply::JSON(200, Json::parse(enabled)),
              Reply::JSON(200, Json::parse(disabled))});
  api.Script("POST /api/daemon/register",
             {Registered(R"j([{"id":"r1","name":"Claude","provider":"claude","status":"online"},
                            {"id":"rp1","name":"Mine","provider":"claude","status":"online","profile_id":"p1"}])j"),
              Registered(R"j([{"id":"r1","name":"Claude","provider":"claude","status":"online"}])j")});
  ASSERT_FALSE(daemon->workspaces().syncWorkspacesFromAPI(Context::Background(), false));

  // The same set: nothing happens.
  ASSERT_FALSE(daemon->workspaces().refreshWorkspaceRuntimeProfiles(Context::Background(), "w1"));
  EXPECT_EQ(api.Calls("POST /api/daemon/register").size(), 1u);

  // Toggled (and renamed): a full registration, and the dropped id is deregistered.
  ASSERT_FALSE(daemon->workspaces().refreshWorkspaceRuntimeProfiles(Context::Background(), "w1"));
  EXPECT_EQ(api.Calls("POST /api/daemon/register").size(), 2u);
  auto dereg = api.Calls("POST /api/daemon/deregister");
  ASSERT_EQ(dereg.size(), 1u);
  // rp1 was in the first registration reply but not in the second, so it alone is given up; r1 is
  // in both and stays.
  EXPECT_EQ(dereg[0].Body(), Json::parse(R"j({"runtime_ids":["rp1"]})j"));
  EXPECT_EQ(DaemonTestAccess(*daemon).RuntimeIDsOf("w1"), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(LogHas("custom runtime profile set changed; refreshing workspace runtimes"));
}

TEST_F(DaemonRuntimes, SkippedAgentsShowInHealth) {
  // 0.99.0 is below 0.100.0 only when the parts are compared as numbers, 99 against 100; compared
  // as text, "99" would sort after "100".
  testsupport::InstallFakeAgent(binDir, "codex", "echo 0.99.0");
  Config cfg = BaseConfig();
  cfg.Agents["codex"] = AgentEntry{binDir + "/codex", "codex", ""};
  ScriptOneWorkspace();
  Make(cfg);
  StartRun();
  WaitForPort();
  ASSERT_TRUE(WaitForLoops());
  ASSERT_TRUE(WaitForHealth("starting"));
  Json h = Health();
  EXPECT_EQ(h["skipped_agents"],
            Json::parse(R"j({"codex":"codex version 0.99.0 is below minimum required 0.100.0 \u2014 please upgrade"})j"));
  // The refused agent is still listed as configured; skipped_agents says why it gets no runtime.
  EXPECT_EQ(h["agents"], Json::parse(R"j(["claude","codex"])j"));
}

TEST_F(DaemonRuntimes, TokenIsRenewedEvery72HoursAndARejectionNamesTheProfile) {
  Config cfg = BaseConfig();
  cfg.Profile = "work";
  Make(cfg);
  api.Script("POST /api/tokens/current/renew",
             {Reply::JSON(200, Json::parse(R"j({"expires_at":"2026-03-01T00:00:00Z","renewed":true})j")),
              Reply::Status(401, "token revoked")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The loop runs on its own thread with a copy of the context. The jthread joins when it leaves
  // scope, so the context has to be cancelled before the test ends.
  std::jthread loop([this, c = ctx] { daemon->tokenRenewalLoop(c); });
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(clock->Sleeps().back(), 72h);
    // The loop sleeps first and renews afterwards, so i - 1 renewals have been made at each wait:
    // none before the first, one before the second.
    EXPECT_TRUE(api.Calls("POST /api/tokens/current/renew").size() == i - 1);
    clock->Advance(72h);
    ASSERT_TRUE(api.WaitForCalls("POST /api/tokens/current/renew", i));
  }
  // A new sleep after the 401 shows that a rejection does not end the loop. It also means the
  // reply has been handled, so its warning can be looked for.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  cancel();
  EXPECT_TRUE(LogHas("INF auth token renewed expires_at=2026-03-01T00:00:00Z"));
  EXPECT_TRUE(LogHas("WRN auth token rejected by server \u2014 run 'tavix login --profile work' to re-authenticate"));
}

}  // namespace
}  // namespace tavix::daemon
