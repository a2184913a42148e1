/*
 * Builds daemons with New and looks at what construction alone sets up, without running them. One
 * test varies the workspaces root and checks the trace store and its warning; the other fills the
 * runtime index through DaemonTestAccess and reads it back through the public lookups. Each daemon
 * takes its environment from a temporary home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/daemon.h"
#include "daemon_test_access.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using testsupport::TempHome;

DaemonDeps depsFor(const TempHome& home) {
  DaemonDeps deps;
  deps.env = home.env;
  return deps;
}

bool anyLineHas(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(DaemonNew, TraceStoreFollowsTheWorkspacesRoot) {
  TempHome home;
  {
    CapturedLog log;
    Config cfg;
    auto d = New(log.logger, cfg, depsFor(home));
    EXPECT_FALSE(DaemonTestAccess(*d).HasTraceStore());
    // No root means no trace store by configuration, which is not a failure, so nothing is logged.
    EXPECT_FALSE(anyLineHas(log.Lines(), "trace store disabled"));
  }
  {
    CapturedLog log;
    Config cfg;
    cfg.WorkspacesRoot = home.Join("ws");
    auto d = New(log.logger, cfg, depsFor(home));
    EXPECT_TRUE(DaemonTestAccess(*d).HasTraceStore());
    EXPECT_TRUE(std::filesystem::is_directory(home.Join("ws/.traces")));
  }
  {
    // A file where the root should be: the traces directory cannot be made.
    CapturedLog log;
    std::filesystem::create_directories(home.Join("blocked"));
    { std::FILE* f = std::fopen(home.Join("blocked/root").c_str(), "w"); std::fclose(f); }
    Config cfg;
    cfg.WorkspacesRoot = home.Join("blocked/root");
    // New still returns a daemon here: a trace store that cannot be made costs a warning, not the
    // start.
    auto d = New(log.logger, cfg, depsFor(home));
    EXPECT_FALSE(DaemonTestAccess(*d).HasTraceStore());
    EXPECT_TRUE(anyLineHas(log.Lines(), "WRN trace store disabled"));
  }
}

TEST(DaemonNew, AgentsAndRuntimeIndex) {
  TempHome home;
  Config cfg;
  cfg.Agents = {{"claude", AgentEntry{"/bin/claude", "claude", ""}}};
  auto d = New(std::nullopt, cfg, depsFor(home));
  ASSERT_EQ(d->agentCatalog().agents()->size(), 1u);

  DaemonTestAccess(*d).Watch("w1", {{"r1", "Claude", "claude", "online", ""}, {"r2", "Codex", "codex", "online", ""}});
  DaemonTestAccess(*d).Watch("w2", {{"r3", "P", "claude", "online", "p1"}});
  auto ids = d->workspaces().allRuntimeIDs();
  // Sorted first, so the check does not depend on the order in which the index hands out ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));
  // Asserted because the next line dereferences the result; an unknown id yields an empty one.
  ASSERT_TRUE(d->workspaces().findRuntime("r3"));
  EXPECT_EQ(d->workspaces().findRuntime("r3")->ProfileID, "p1");
  EXPECT_FALSE(d->workspaces().findRuntime("nope"));
}

}  // namespace
}  // namespace tavix::daemon
