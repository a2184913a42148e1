/*
 * Drives the agent catalogue with small shell scripts standing in for agent programs, so version
 * detection runs against files the test installs while lookups, the server and the clock are
 * faked. Each test edits a set of dependencies, passes it to Make, then calls the catalogue and
 * checks its return values, its remembered state and its log. The catalogue calls back into the
 * fixture through a fake runtime index, which reads the catalogue again to learn what is detected.
 * Expected results therefore depend on fixture fields as they stand at the moment of the call, not
 * when the catalogue was built.
 */
#include "daemon/runtimes/agent_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/agent_programs_fake.h"
#include "daemon/runtimes/profile_gate.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::InstallFakeAgent;

// A catalogue over a temporary HOME with a fake "claude" 2.1.0 on PATH, a manual clock
// and a captured log. Its neighbours are fakes: the server's profile list is `profiles`,
// the runtimes that stand for profiles are `runtimeProfiles`, and the watched workspace
// has built-in runtimes for `registered`; converging registers every detected provider
// it lacks into `registrations`.
class AgentCatalogTest : public ::testing::Test {
 protected:
  // Must run before Deps(), which takes both the environment and claudePath from here. The fake
  // directory comes first on PATH, so an installed fake wins over a program of the same name in
  // the system directories.
  void SetUp() override {
    binDir = home.Join("bin");
    claudePath = InstallFakeAgent(binDir, "claude", "echo 2.1.0");
    home.env.Set("PATH", binDir + ":/usr/bin:/bin");
  }

  // No ZCode, the probe answers `probed` and no vanished program is found again.
  fakeAgentPrograms Programs() {
    fakeAgentPrograms programs;
    programs.desktopApp = [](const Env&) { return std::string(); };
    programs.bridgeAvailable = [](const Env&) { return false; };
    // Reads `probed` through the fixture on each call, so a test may fill it in after the
    // catalogue exists and the next probe sees the new answer.
    programs.probe = [this](const Env&) { return probed; };
    programs.reresolve = [](const Env&, std::string_view) { return std::optional<std::string>(); };
    return programs;
  }

  // The agent map pins claude to its full path, so the catalogue starts with one known provider.
  // Tests add providers or replace `programs` before handing the result to Make; the profile fetch
  // instead reads `profiles` live and can be changed later.
  AgentCatalogDeps Deps() {
    AgentCatalogDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    deps.logger = log.logger;
    deps.agents = {{"claude", AgentEntry{claudePath, "claude", ""}}};
    deps.programs = std::make_shared<fakeAgentPrograms>(Programs());
    deps.fetchRuntimeProfiles = [this](const Context&, const std::string&) { return profiles; };
    return deps;
  }

  // Replaces the catalogue of an earlier call, so a reference returned before is dead after the
  // next Make. The index is connected before the catalogue is handed out because discovery steps
  // and profile launches go through it.
  AgentCatalog& Make(AgentCatalogDeps deps) {
    catalog = std::make_unique<AgentCatalog>(std::move(deps));
    catalog->connectRuntimes(&index);
    return *catalog;
  }

  // The runtime index the catalogue is connected to: the test's profile runtimes, and
  // a registration of every detected built-in runtime not registered yet.
  struct runtimeIndex final : catalogRuntimes {
    explicit runtimeIndex(AgentCatalogTest& t) : t(t) {}
    // An empty string means that the runtime stands for no profile, which is how an unknown ID is
    // answered too.
    std::string runtimeProfileID(const std::string& runtimeID) const override {
      auto it = t.runtimeProfiles.find(runtimeID);
      return it == t.runtimeProfiles.end() ? std::string() : it->second;
    }
    // Compares the catalogue's current agents with `registered`, so a provider whose version is
    // refused stays missing: it remains among the agents but is not registered by converging.
    std::vector<std::string> providersMissingRuntimes() const override {
      std::vector<std::string> missing;
      for (const auto& [provider, entry] : *t.catalog->agents())
        if (!t.registered.count(provider)) missing.push_back(provider);
      return missing;
    }
    // Runs a real detection, which also refreshes the skipped agents and logs each refusal. The
    // set insert reports whether the type is new, so a provider already registered is not recorded
    // a second time.
    void convergeRuntimeRegistrations(const Context& ctx) override {
      for (const runtimeDescriptor& d : t.catalog->detectBuiltinRuntimes(ctx)) {
        if (t.registered.insert(d.at("type")).second) t.registrations.push_back(d.at("type"));
      }
    }
    // Declared before `catalog`, so the catalogue, which holds a pointer to this index, is
    // destroyed first.
    AgentCatalogTest& t;
  } index{*this};

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  std::string binDir;
  std::string claudePath;
  AgentMap probed;
  Result<RuntimeProfilesResponse> profiles = RuntimeProfilesResponse{};
  std::map<std::string, std::string> runtimeProfiles;
  std::set<std::string> registered;
  std::vector<std::string> registrations;
  std::unique_ptr<AgentCatalog> catalog;
};

// An unknown version reads as an empty string, both before anything is set and for a provider that
// is not in the catalogue. Setting a version leaves the agent map as it was.
TEST_F(AgentCatalogTest, AgentVersionsAreRememberedByProvider) {
  AgentCatalog& c = Make(Deps());
  EXPECT_EQ(c.agentVersion("claude"), "");
  c.setAgentVersion("claude", "2.1.0");
  EXPECT_EQ(c.agentVersion("claude"), "2.1.0");
  EXPECT_EQ(c.agentVersion("codex"), "");
  ASSERT_EQ(c.agents()->size(), 1u);
}

// Version parts compare as numbers: 0.99.0 is below 0.100.0 because 99 < 100, although "99" sorts
// after "100" as text. A refused version and a failed detection both leave the provider out of the
// descriptors and put a reason in the skipped map.
TEST_F(AgentCatalogTest, AgentsBelowTheirMinimumOrWithoutAVersionAreSkipped) {
  InstallFakeAgent(binDir, "codex", "echo 0.99.0");
  InstallFakeAgent(binDir, "kimi", "echo broken >&2; exit 3");
  AgentCatalogDeps deps = Deps();
  deps.agents["codex"] = AgentEntry{binDir + "/codex", "codex", ""};
  deps.agents["kimi"] = AgentEntry{binDir + "/kimi", "kimi", ""};
  AgentCatalog& c = Make(std::move(deps));
  // The retry after a quick failure sleeps on the manual clock; without automatic advance nothing
  // in this test would move that clock and detection would wait.
  clock->AutoAdvance(true);
  auto descs = c.detectBuiltinRuntimes(Context::Background());
  ASSERT_EQ(descs.size(), 1u);
  EXPECT_EQ(descs[0].at("type"), "claude");
  auto skipped = c.skippedAgentsSnapshot();
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->at("codex"), "codex version 0.99.0 is below minimum required 0.100.0 \u2014 please upgrade");
  // Checks the prefix only, because the rest of the text comes from how the program failed.
  EXPECT_EQ(skipped->at("kimi").rfind("version detection failed: ", 0), 0u) << skipped->at("kimi");
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{500ms}));  // one retry of the quick failure only
  EXPECT_TRUE(LogHas("skip registering runtime name=kimi attempts=2"));
  EXPECT_EQ(c.agentVersion("claude"), "2.1.0");

  // A later run in which nothing fails empties the map.
  InstallFakeAgent(binDir, "codex", "echo 0.100.0");
  InstallFakeAgent(binDir, "kimi", "echo 1.0.0");
  c.detectBuiltinRuntimes(Context::Background());
  // With nothing skipped the snapshot holds no map at all, rather than an empty one.
  EXPECT_FALSE(c.skippedAgentsSnapshot());
}

// The ZCode runtime tells the server whether the desktop application and its bridge
// are here, so it can suggest what to install or upgrade.
TEST_F(AgentCatalogTest, ZCodeDescriptorsCarryTheDesktopAppAndBridgeFlags) {
  struct Case {
    const char* name;
    const char* bridgeVersion;  // nullptr: no bridge program among the agents
    bool desktopApp;
    bool bridgeFound;
    std::vector<runtimeDescriptor> wantZcode;
  };
  // Upgrade advice turns on the bridge version, 0.42.4 getting it and 0.42.5 not, whether or not
  // the application is there. The application without its bridge still yields a descriptor, with
  // an empty version and no upgrade flag; with neither present there is no ZCode descriptor.
  const Case cases[] = {
      {"old bridge", "0.42.4", true, true,
       {{{"status", "online"},
         {"name", "ZCode (desk)"},
         {"type", "zcode"},
         {"version", "0.42.4"},
         {"zcode_desktop_app_present", "true"},
         {"zcode_bridge_present", "true"},
         {"zcode_bridge_upgrade_recommended", "true"}}}},
      {"current bridge without the app", "0.42.5", false, true,
       {{{"status", "online"},
         {"name", "ZCode (desk)"},
         {"type", "zcode"},
         {"version", "0.42.5"},
         {"zcode_desktop_app_present", "false"},
         {"zcode_bridge_present", "true"},
         {"zcode_bridge_upgrade_recommended", "false"}}}},
      {"app without its bridge", nullptr, true, false,
       {{{"type", "zcode"},
         {"version", ""},
         {"status", "online"},
         {"zcode_desktop_app_present", "true"},
         {"zcode_bridge_present", "false"},
         {"name", "ZCode (desk)"}}}},
      {"neither", nullptr, false, false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentCatalogDeps deps = Deps();
    deps.deviceName = "desk";
    if (tc.bridgeVersion) {
      // Each row that has a bridge overwrites the same script with its own version. Rows without
      // one leave the earlier script on disk, so their missing bridge comes from the agent map and
      // the bridgeAvailable fake.
      deps.agents["zcode"] = AgentEntry{
          InstallFakeAgent(binDir, "zcode-acp-server", std::string("echo ") + tc.bridgeVersion), "zcode-acp-server", ""};
    }
    // Copied so that the lambdas capture values: the last catalogue lives in the fixture and
    // outlasts this loop and its table.
    const bool desktopApp = tc.desktopApp, bridgeFound = tc.bridgeFound;
    fakeAgentPrograms programs = Programs();
    programs.desktopApp = [desktopApp](const Env&) { return desktopApp ? std::string("/Apps/ZCode.app") : ""; };
    programs.bridgeAvailable = [bridgeFound](const Env&) { return bridgeFound; };
    deps.programs = std::make_shared<fakeAgentPrograms>(programs);
    std::vector<runtimeDescriptor> got = Make(std::move(deps)).detectBuiltinRuntimes(Context::Background());
    // Stops the test here on an empty result, since the lines below index the first element and
    // step past it.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].at("name"), "Claude (desk)");
    EXPECT_EQ(std::vector<runtimeDescriptor>(got.begin() + 1, got.end()), tc.wantZcode);
  }
}

// The pinned path does not exist, so each resolution has to find a replacement. A refused
// candidate is not remembered, which lets the second call pick up the newer program; an accepted
// one is, and later calls with the same stale entry get its path and version.
TEST_F(AgentCatalogTest, AMovedAgentProgramIsAdoptedOnceItsVersionPasses) {
  const std::string moved = InstallFakeAgent(home.Join("new-bin"), "claude", "echo 2.5.0");
  const std::string old = InstallFakeAgent(home.Join("tooold"), "claude", "echo 1.0.0");
  std::string answer = moved;
  AgentCatalogDeps deps = Deps();
  std::atomic<int> lookups{0};
  fakeAgentPrograms programs = Programs();
  // Captures by reference, so assigning `answer` changes what the next lookup finds, and `lookups`
  // shows whether one took place.
  programs.reresolve = [&](const Env&, std::string_view) -> std::optional<std::string> {
    ++lookups;
    return answer;
  };
  deps.programs = std::make_shared<fakeAgentPrograms>(programs);
  AgentCatalog& c = Make(std::move(deps));
  const AgentEntry pinned{home.Join("vanished/claude"), "claude", ""};

  answer = old;  // below the minimum: not adopted, the pinned entry stays
  EXPECT_EQ(c.resolveAgentEntry(Context::Background(), "claude", pinned).first.Path, pinned.Path);
  EXPECT_TRUE(LogHas("re-resolved agent executable is below the minimum supported version; not adopting it"));

  answer = moved;
  auto [entry, version] = c.resolveAgentEntry(Context::Background(), "claude", pinned);
  EXPECT_EQ(entry.Path, moved);
  EXPECT_EQ(version, "2.5.0");
  const int before = lookups;
  EXPECT_EQ(c.resolveAgentEntry(Context::Background(), "claude", pinned).first.Path, moved);
  EXPECT_EQ(lookups, before);  // remembered, not looked up again
  EXPECT_EQ(c.agentVersion("claude"), "2.5.0");
}

// Three profiles take three ways: one is offered, one is reported as failed, and the one with a
// blank command is dropped without a report. The signature still covers the whole fetched list,
// including those not offered.
TEST_F(AgentCatalogTest, ProfileRuntimesAreOfferedAndTheirLaunchRemembered) {
  InstallFakeAgent(binDir, "myclaude", "echo 3.0.0");
  AgentCatalogDeps deps = Deps();
  deps.deviceName = "desk";
  AgentCatalog& c = Make(std::move(deps));
  RuntimeProfile mine;
  mine.ID = "p1";
  mine.DisplayName = "Mine";
  mine.ProtocolFamily = "claude";
  mine.CommandName = "myclaude";
  mine.FixedArgs = {"--fast"};
  mine.Enabled = true;
  RuntimeProfile odd = mine;
  odd.ID = "p2";
  odd.ProtocolFamily = "nope";
  odd.CommandName = "odd";
  RuntimeProfile blank = mine;
  blank.ID = "p3";
  blank.CommandName = "";
  profiles = RuntimeProfilesResponse{"w1", {mine, odd, blank}};
  // rp2 maps to a profile that was refused, so it has a profile ID but no launch. That differs
  // from r1 and the empty ID, which map to no profile; all three must give no launch.
  runtimeProfiles = {{"rp1", "p1"}, {"rp2", "p2"}};

  std::vector<runtimeDescriptor> runtimes, failed;
  const std::string sig = c.appendProfileRuntimes(Context::Background(), "w1", runtimes, failed);
  EXPECT_EQ(sig, profileSetSignature(profiles->RuntimeProfiles));
  EXPECT_EQ(runtimes, (std::vector<runtimeDescriptor>{{{"status", "online"},
                                                      {"name", "Mine (desk)"},
                                                      {"type", "claude"},
                                                      {"version", "3.0.0"},
                                                      {"profile_id", "p1"}}}));
  EXPECT_EQ(failed, (std::vector<runtimeDescriptor>{
                        {{"profile_id", "p2"}, {"command_name", "odd"}, {"reason", "unsupported protocol_family: nope"}}}));
  auto spec = c.customProfileLaunchForRuntime("rp1");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->path, binDir + "/myclaude");
  EXPECT_EQ(spec->version, "3.0.0");
  EXPECT_EQ(spec->fixedArgs, (std::vector<std::string>{"--fast"}));
  for (const char* id : {"rp2", "r1", ""}) EXPECT_FALSE(c.customProfileLaunchForRuntime(id)) << id;

  // A failed fetch offers nothing and gives no signature, so the caller keeps its own.
  profiles = Fail(NewError("boom"));
  runtimes.clear();
  failed.clear();
  // An empty string cannot be mistaken for a workspace without profiles, whose signature is "0".
  EXPECT_EQ(c.appendProfileRuntimes(Context::Background(), "w1", runtimes, failed), "");
  EXPECT_TRUE(runtimes.empty());
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(LogHas("skip custom runtime profiles: fetch failed (continuing with built-in runtimes)"));
}

TEST_F(AgentCatalogTest, RediscoveryBacksOffWhileAProviderKeepsFailing) {
  const std::string codex = InstallFakeAgent(binDir, "codex", "echo 0.1.0");  // below its minimum
  AgentCatalogDeps deps = Deps();
  deps.agents["codex"] = AgentEntry{codex, "codex", ""};
  // Copied before `deps` is moved into Make. The probe thus reports just the agents already known,
  // and no discovery can cut the backoff short.
  probed = deps.agents;
  registered = {"claude"};
  AgentCatalog& c = Make(std::move(deps));
  clock->AutoAdvance(true);
  const SteadyTime t0 = clock->Steady();
  Duration backoff = Duration::zero();
  SteadyTime next{};
  struct Tick {
    Duration at;
    Duration wantBackoff;
    bool converges;
  };
  // Converging never registers codex, so the attempts spread out: 2, 4, 8, 16, then 30 min.
  const Tick ticks[] = {{0min, 2min, true},   {2min, 4min, true},   {4min, 4min, false},  {6min, 8min, true},
                        {14min, 16min, true}, {30min, 30min, true}, {60min, 30min, true}, {62min, 30min, false}};
  std::size_t detections = 0;
  for (const Tick& t : ticks) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(t.at).count());
    // `next` is updated in place and an attempt is due once the time reaches it. At 2 min the wait
    // becomes 4, so `next` is 6: the tick at 4 is skipped with its backoff unchanged and the one
    // at 6 runs. At 30 min doubling 16 would give 32, which is capped at 30.
    backoff = c.agentDiscoveryStep(Context::Background(), t0 + t.at, backoff, next);
    EXPECT_EQ(backoff, t.wantBackoff);
    if (t.converges) ++detections;
    EXPECT_EQ(c.skippedAgentsSnapshot().value_or(std::map<std::string, std::string>{}).size(), 1u);
  }
  EXPECT_TRUE(registrations.empty());  // the workspace already has every detected provider
  const auto lines = log.Lines();
  // Each detection logs the refusal of codex once, so counting these lines counts the attempts and
  // shows that the ticks between them ran none.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("skip registering runtime: version too old") !=
                                                             std::string::npos; }),
            static_cast<long>(detections));
}

// An agent installed after start is added at once and a registration is attempted in
// the same step, whatever the backoff; once nothing is missing the step does nothing.
TEST_F(AgentCatalogTest, ANewlyFoundAgentIsRegisteredWithoutWaitingForTheBackoff) {
  AgentCatalog& c = Make(Deps());
  registered = {"claude"};
  const std::string codex = InstallFakeAgent(binDir, "codex", "echo 0.101.0");
  probed = {{"claude", AgentEntry{claudePath, "claude", ""}}, {"codex", AgentEntry{codex, "codex", ""}}};
  const SteadyTime t0 = clock->Steady();
  SteadyTime next = t0 + 30min;  // a backoff still running
  // The returned backoff is zero because codex 0.101.0 passes its minimum and is registered within
  // the step, leaving no provider missing.
  EXPECT_EQ(c.agentDiscoveryStep(Context::Background(), t0, 30min, next), Duration::zero());
  EXPECT_EQ(registrations, (std::vector<std::string>{"codex"}));
  EXPECT_EQ(c.agents()->count("codex"), 1u);
  EXPECT_TRUE(LogHas("agent CLI discovered after startup providers=codex"));
  EXPECT_TRUE(c.refreshAgentAvailability().empty());  // known now

  registrations.clear();
  EXPECT_EQ(c.agentDiscoveryStep(Context::Background(), t0 + 2min, Duration::zero(), next), Duration::zero());
  EXPECT_TRUE(registrations.empty());
}

}  // namespace
}  // namespace tavix::daemon
