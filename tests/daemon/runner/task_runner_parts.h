// A task runner on its own, with fakes for its neighbours: the fake daemon API behind
// a real REST client, a manual clock, a captured log and a temporary HOME. The short
// tasks the runner starts run on threads the parts own and join when they end, as
// the daemon's own do; the control port and secret are the ones a bound control
// server would hand out. Neighbours a test does not set stay unset.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/owned_threads.h"
#include "daemon/daemon_services_fake.h"
#include "daemon/runner/task_runner.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

namespace tavix::daemon::runnertest {

inline constexpr int kBoundControlPort = 48123;
inline constexpr std::string_view kBoundControlSecret = "control-secret-1";

struct TaskRunnerParts {
  // The settings of a daemon signed in to the fake API, with a workspaces root.
  Config BaseConfig() const {
    Config cfg;
    cfg.ServerBaseURL = api.URL();
    cfg.DaemonID = "daemon-1";
    cfg.CLIVersion = "1.2.3";
    cfg.WorkspacesRoot = home.Join("ws");
    return cfg;
  }

  TaskRunnerDeps Deps(Config cfg) {
    TaskRunnerDeps deps;
    deps.client = NewClient(cfg.ServerBaseURL);
    deps.client->SetClock(clock);
    deps.cfg = std::move(cfg);
    deps.env = home.env;
    deps.clock = clock;
    deps.logger = log.logger;
    services.setThreads(async.get());
    services.setControlEnv({{"TAVIX_DAEMON_PORT", std::to_string(kBoundControlPort)},
                            {"TAVIX_DAEMON_CONTROL_SECRET", std::string(kBoundControlSecret)}});
    deps.services = &services;
    return deps;
  }

  TaskRunner& Make(Config cfg) {
    async = std::make_unique<OwnedThreads>();  // joins the previous runner's short tasks
    runner = std::make_unique<TaskRunner>(Deps(std::move(cfg)));
    return *runner;
  }
  TaskRunner& Make() { return Make(BaseConfig()); }

  bool LogHas(std::string_view text) const {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  testsupport::CapturedLog log;
  // Declared after what the short tasks use, so they are joined first; the runner
  // outlives them too.
  fakeDaemonServices services;
  std::unique_ptr<TaskRunner> runner;
  std::unique_ptr<OwnedThreads> async = std::make_unique<OwnedThreads>();
};

}  // namespace tavix::daemon::runnertest
