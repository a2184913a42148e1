// A daemon under test: a temporary HOME with a signed-in CLI configuration, the fake
// daemon API, a manual clock, a fake "claude" on PATH and a captured log. Run runs on
// a thread of the fixture; requests to its control server go through Send.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "cli/config_file.h"
#include "daemon/agent_programs_fake.h"
#include "daemon/daemon.h"
#include "daemon_test_access.h"
#include "net/http_client.h"
#include "support/captured_log.h"
#include "support/fake_agents.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon {

struct ControlReply {
  int status = 0;
  std::string body;
};

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir = home.Join("bin");
    claudePath = testsupport::InstallFakeAgent(binDir, "claude", "echo 2.1.0");
    home.env.Set("PATH", binDir + ":/usr/bin:/bin");
    SignIn("tok-123");
  }

  void TearDown() override {
    if (daemon && running.valid()) {
      Stop();
      running.wait();
    }
  }

  void SignIn(const std::string& token, const std::string& profile = "") {
    cli::CLIConfig c;
    c.Token = token;
    ASSERT_FALSE(cli::SaveCLIConfigForProfile(home.env, profile, c));
  }

  Config BaseConfig() {
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.DeviceName = "";
    cfg.CLIVersion = "1.2.3";
    cfg.WorkspacesRoot = home.Join("ws");
    cfg.PollInterval = std::chrono::seconds(3);
    cfg.HeartbeatInterval = std::chrono::seconds(15);
    cfg.MaxConcurrentTasks = 1;
    cfg.Agents = {{"claude", AgentEntry{claudePath, "claude", ""}}};
    return cfg;
  }

  // No ZCode, and the rediscovery's probe answers `probed`.
  fakeAgentPrograms Programs() {
    fakeAgentPrograms programs;
    programs.desktopApp = [](const Env&) { return std::string(); };
    programs.bridgeAvailable = [](const Env&) { return false; };
    programs.probe = [this](const Env&) { return probed; };
    return programs;
  }

  DaemonDeps Deps() {
    DaemonDeps deps;
    deps.env = home.env;
    deps.clock = clock;
    deps.stateDir = home.Join(".tavix");
    deps.changeToHome = false;
    deps.timezone = [] { return std::string("Europe/Berlin"); };
    deps.programs = std::make_shared<fakeAgentPrograms>(Programs());
    return deps;
  }

  Daemon& Make(Config cfg) {
    daemon = New(log.logger, std::move(cfg), Deps());
    return *daemon;
  }

  // One workspace with one claude runtime, the answer of its registration.
  void ScriptOneWorkspace() {
    api.Script("GET /api/daemon/workspaces",
               testsupport::Reply::JSON(200, Json::parse(R"([{"id":"w1","name":"One"}])")));
    api.Script("POST /api/daemon/register",
               testsupport::Reply::JSON(200, Json::parse(R"({"runtimes":[{"id":"r1","name":"Claude",
                 "provider":"claude","status":"online"}],"repos":[],"repos_version":"v1"})")));
  }

  void StartRun() {
    Daemon* d = daemon.get();
    running = std::async(std::launch::async, [d] { return d->Run(Context::Background()); });
  }

  // Waits (real time, bounded) until the control port is bound.
  int WaitForPort() {
    for (int i = 0; i < 500; ++i) {
      if (int p = daemon->ControlPort(); p > 0) return p;
      if (running.valid() && running.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    ADD_FAILURE() << "control port never bound";
    return 0;
  }

  ControlReply Send(const std::string& method, const std::string& path, std::string host = "",
                    std::string bearer = "") {
    const int port = daemon->ControlPort();
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.Set("Host", host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    auto r = net::HttpClient(std::chrono::seconds(10)).Do(Context::Background(), req);
    if (!r) return {0, r.error().Message()};
    return {r->status, r->body};
  }

  Json Health() {
    ControlReply r = Send("GET", "/health");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

  // Waits (real time, bounded) until /health reports `status`.
  bool WaitForHealth(const std::string& status) {
    for (int i = 0; i < 500; ++i) {
      ControlReply r = Send("GET", "/health");
      if (r.status == 200 && Json::parse(r.body).value("status", "") == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The preflight is over once the three background loops (workspace sync, agent
  // rediscovery, token renewal) wait on the clock.
  bool WaitForLoops() { return clock->WaitForSleepers(3); }

  void Stop() { Send("POST", "/shutdown", "", daemon->ControlSecret()); }

  Error RunResult() {
    EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return running.get();
  }

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The index of the first line with `text`, or -1.
  int LogIndex(std::string_view text) const {
    auto lines = log.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  std::string binDir;
  std::string claudePath;
  AgentMap probed;  // what the rediscovery probe finds
  std::unique_ptr<Daemon> daemon;
  std::future<Error> running;
};

}  // namespace tavix::daemon
