// The workspace index under test, alone: a real REST client against the fake daemon
// API, a manual clock, a captured log, and fakes of its neighbours (agent detection
// answers `builtins`, profile runtimes add nothing, short tasks run on threads the
// harness joins before the index goes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/owned_threads.h"
#include "daemon/daemon_services_fake.h"
#include "daemon/workspaces/workspaces.h"
#include "daemon/workspaces/workspaces_test_access.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"

namespace tavix::daemon {

struct WorkspacesHarness {
  WorkspacesHarness() {
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.CLIVersion = "1.2.3";
    Make();
  }

  // Rebuilds the index on the current settings and fakes.
  Workspaces& Make() {
    async.reset();
    auto client = NewClient(cfg.ServerBaseURL);
    client->SetVersion(cfg.CLIVersion);
    client->SetClock(clock);
    WorkspacesDeps deps;
    deps.cfg = cfg;
    deps.client = client;
    deps.clock = clock;
    deps.logger = log.logger;
    deps.timezone = [] { return std::string("Europe/Berlin"); };
    deps.repoCache = [this] { return repoCache; };
    deps.services = &services;
    deps.agents = &agents;
    deps.workspacesListed = [this](const Context& ctx) {
      if (listed) listed(ctx);
    };
    if (recover) deps.recoverOrphans = recover;
    workspaces = std::make_unique<Workspaces>(std::move(deps));
    async = std::make_unique<OwnedThreads>();
    services.setThreads(async.get());
    return *workspaces;
  }

  WorkspacesTestAccess access() { return WorkspacesTestAccess(*workspaces); }

  // Waits (real time, bounded) until every short task started so far has ended.
  bool JoinShortTasks() { return async->JoinWithin(std::chrono::seconds(30)).empty(); }

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  Config cfg;
  std::vector<runtimeDescriptor> builtins = {
      {{"status", "online"}, {"name", "Claude"}, {"type", "claude"}, {"version", "2.1.0"}}};
  std::shared_ptr<repoCacheBackend> repoCache;  // none unless a test sets one
  std::function<void(const Context&)> listed;   // the after-listing hook; unset, nothing
  // Takes the recovery of orphaned tasks over (runtime ids, failure warning); unset,
  // the workspaces ask the server themselves.
  std::function<void(const Context&, const std::vector<std::string>&, const std::string&)> recover;
  // The agent catalogue the index sees: the configured agents, the test's built-in
  // runtimes, and no runtime profiles.
  struct fakeAgents final : workspaceAgents {
    explicit fakeAgents(WorkspacesHarness& f) : f(f) {}
    std::shared_ptr<const AgentMap> agents() const override { return std::make_shared<const AgentMap>(f.cfg.Agents); }
    std::vector<runtimeDescriptor> detectBuiltinRuntimes(const Context&) override { return f.builtins; }
    std::string appendProfileRuntimes(const Context&, const std::string&, std::vector<runtimeDescriptor>&,
                                      std::vector<runtimeDescriptor>&) override {
      return std::string();
    }
    WorkspacesHarness& f;
  } agents{*this};
  fakeDaemonServices services;  // the short tasks on `async`, a background root context
  std::unique_ptr<Workspaces> workspaces;
  // Declared after the index: its threads are joined before the index goes.
  std::unique_ptr<OwnedThreads> async;
};

}  // namespace tavix::daemon
