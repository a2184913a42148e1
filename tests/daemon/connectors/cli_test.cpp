// Running a vendor program: plans tried in order while the program rejects their
// form, the failures turned into reason codes, the time and output bounds, and where
// the program is found.
#include "daemon/connectors/connector_cli.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::daemon::connectors {
namespace {

using namespace std::chrono_literals;

std::string reasonOf(const Error& err) {
  const connectorFailure* f = As<connectorFailure>(err);
  return f ? f->Reason + ": " + f->Text : "<plain: " + err.Message() + ">";
}

class ConnectorRunner : public ::testing::Test {
 protected:
  // A program answering by its first argument: "a" and "b" name the two plans.
  std::string program(const std::string& body) {
    return testsupport::WriteTestFile(home.Join("bin/prog"), "#!/bin/sh\n" + body + "\n", 0755);
  }
  commandRun run(const vendorSpec& v, const std::string& path, runLimits limits = {},
                 const Context& ctx = Context::Background()) {
    return runVendorCommand(ctx, v, home.env, path, {{"first", {"a"}}, {"second", {"b"}}}, {}, limits);
  }
  testsupport::TempHome home;
};

TEST_F(ConnectorRunner, AFormTheProgramDoesNotKnowFallsBackToTheNextPlan) {
  const std::string path = program(R"(if [ "$1" = a ]; then echo 'Error: unknown command "a" for "dws"' >&2; exit 1; fi
echo "from $1")");
  commandRun got = run(dwsSpec(), path);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.output, "from b\n");
  EXPECT_EQ(got.family, "second");

  const std::string both = program(R"(echo "unknown flag: --$1" >&2; exit 1)");
  got = run(dwsSpec(), both);
  EXPECT_EQ(reasonOf(got.err), "command_failed: unknown flag: --b");
  EXPECT_EQ(got.family, "");
}

TEST_F(ConnectorRunner, FailuresBecomeReasonCodes) {
  struct Case {
    const vendorSpec* v;
    const char* body;
    const char* want;
    const char* family;
  };
  const Case cases[] = {
      // Exit status 2 is the sign-in answer of dws, whatever it printed.
      {&dwsSpec(), "echo 'unknown command' >&2; exit 2", "not_authenticated: dws is not signed in to DingTalk on this machine",
       "first"},
      {&dwsSpec(), R"(printf '%s\n' '{"error":{"message":"quota exceeded\nretry later","reason":"quota"}}' >&2; exit 1)",
       "command_failed: quota exceeded", "first"},
      {&dwsSpec(), "exit 1", "command_failed: exit status 1", "first"},
      {&larkSpec(), "echo 'not configured; run config init (unknown command)' >&2; exit 1",
       "not_configured: lark-cli has no Feishu app configured on this machine", "first"},
      {&larkSpec(), R"(echo '{"error":{"type": "auth","message":"x"}}' >&2; exit 1)",
       "not_authenticated: lark-cli is not signed in to Feishu on this machine", "first"},
      // A rejected form wins over a sign-in phrase: the next plan is tried.
      {&larkSpec(), R"(if [ "$1" = a ]; then echo 'unknown command; see auth login' >&2; exit 1; fi; echo ok)", "",
       "second"},
      // lark-cli has no exit-status rule.
      {&larkSpec(), "echo boom >&2; exit 2", "command_failed: boom", "first"},
  };
  for (const Case& c : cases) {
    commandRun got = run(*c.v, program(c.body));
    EXPECT_EQ(got.err ? reasonOf(got.err) : "", c.want) << c.body;
    EXPECT_EQ(got.family, c.family) << c.body;
  }
}

TEST_F(ConnectorRunner, LongErrorTextIsCutAtSixHundredBytes) {
  commandRun got = run(dwsSpec(), program("head -c 700 /dev/zero | tr '\\0' x >&2; exit 1"));
  EXPECT_EQ(reasonOf(got.err), "command_failed: " + std::string(600, 'x') + "\u2026");
}

TEST_F(ConnectorRunner, APlanIsBoundInTimeAndOutput) {
  // The message names the bound, which is 45 s outside tests.
  EXPECT_EQ(runLimits{}.timeout, 45s);
  EXPECT_EQ(runLimits{}.maxOutput, std::size_t{16} << 20);
  commandRun slow = run(dwsSpec(), program("exec sleep 30"), {200ms, runLimits{}.maxOutput});
  EXPECT_EQ(reasonOf(slow.err), "command_failed: dws timed out after 200ms");
  EXPECT_EQ(slow.family, "first");

  commandRun big = run(dwsSpec(), program("head -c 16777300 /dev/zero"));
  ASSERT_FALSE(big.err) << big.err.Message();
  EXPECT_EQ(big.output.size(), std::size_t{16} << 20);
}

// A program that answers and exits but leaves a child holding its output: the answer
// counts, not the child's life.
TEST_F(ConnectorRunner, AnAnswerStandsWhenALeftoverChildHoldsTheOutput) {
  const std::string pidFile = home.Join("holder.pid");
  for (const vendorSpec* v : {&dwsSpec(), &larkSpec()}) {
    SCOPED_TRACE(v->program);
    commandRun got = run(*v, program("sleep 120 & echo $! > '" + pidFile + "'\necho '{\"version\":\"1.2.3\"}'"),
                         {30s, runLimits{}.maxOutput});
    const std::string pid = TrimSpace(ReadFile(pidFile).value_or(""));
    ASSERT_FALSE(pid.empty());
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.output, "{\"version\":\"1.2.3\"}\n");
    EXPECT_EQ(got.family, "first");
  }
}

TEST_F(ConnectorRunner, TheCallersCancellationComesBackUnchanged) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  commandRun got = run(dwsSpec(), program("exec sleep 30"), {}, ctx);
  stopper.join();
  EXPECT_TRUE(Is(got.err, ErrCanceled)) << got.err.Message();
  EXPECT_EQ(As<connectorFailure>(got.err), nullptr);
}

TEST_F(ConnectorRunner, FeishuRunsGetTheQuietSwitchesAndNoneOfOurSecrets) {
  home.env.Set("TAVIX_TOKEN", "tavix_pat_secret");
  commandRun got = run(larkSpec(), program("env"));
  ASSERT_FALSE(got.err);
  EXPECT_NE(got.output.find("LARKSUITE_CLI_NO_UPDATE_NOTIFIER=1\n"), std::string::npos);
  EXPECT_NE(got.output.find("LARKSUITE_CLI_NO_SKILLS_NOTIFIER=1\n"), std::string::npos);
  EXPECT_EQ(got.output.find("tavix_pat_secret"), std::string::npos);
}

TEST_F(ConnectorRunner, NoPlanIsAFailureOfItsOwn) {
  commandRun got = runVendorCommand(Context::Background(), larkSpec(), home.env, "/bin/true", {}, {});
  EXPECT_EQ(reasonOf(got.err), "command_failed: lark-cli produced no usable invocation");
}

class ConnectorLocator : public ::testing::Test {
 protected:
  void SetUp() override { home.env.Set("PATH", home.Join("empty")); }
  // The login shell knows the program at `viaShell`; "" when it knows none.
  programLocator locator(std::string viaShell = "", bool background = false) {
    programLocator::Starter start;
    if (background) {
      start = [this](std::function<void()> look) {
        std::lock_guard lk(mu);
        looks.push_back(std::move(look));
      };
    }
    return programLocator(
        home.env,
        [this, viaShell](const Env&, const std::string& name) -> std::optional<std::string> {
          ++shellLookups;
          EXPECT_EQ(name, "dws");
          if (viaShell.empty()) return std::nullopt;
          return viaShell;
        },
        [this] { return now; }, 60s, start);
  }
  // Runs the looks started in the background so far, in order.
  int runLooks() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu);
      batch.swap(looks);
    }
    for (auto& look : batch) look();
    return static_cast<int>(batch.size());
  }
  testsupport::TempHome home;
  std::atomic<int> shellLookups = 0;
  std::chrono::steady_clock::time_point now{};
  std::mutex mu;
  std::vector<std::function<void()>> looks;
};

TEST_F(ConnectorLocator, PathThenLoginShellThenHomeFallbacks) {
  EXPECT_EQ(reasonOf(locator().resolve(dwsSpec()).error()),
            "dws_not_installed: the dws CLI was not found on this machine");
  EXPECT_EQ(locator("/opt/dws/bin/dws").resolve(dwsSpec()).value_or(""), "/opt/dws/bin/dws");

  // A directory in the first fallback is passed over; the second need not be executable.
  ASSERT_FALSE(MkdirAll(home.Join(".local/bin/dws"), 0755));
  const std::string fallback = testsupport::WriteTestFile(home.Join(".dws/bin/dws"), "x", 0644);
  EXPECT_EQ(locator().resolve(dwsSpec()).value_or(""), fallback);

  const std::string onPath = testsupport::InstallFakeAgent(home.Join("empty"), "dws");
  EXPECT_EQ(locator("/opt/dws/bin/dws").resolve(dwsSpec()).value_or(""), onPath);
}

TEST_F(ConnectorLocator, TheCachedAnswerSparesTheLoginShellForAWhile) {
  programLocator l = locator();
  EXPECT_EQ(l.cached(dwsSpec()), "");
  const std::string onPath = testsupport::InstallFakeAgent(home.Join("empty"), "dws");
  EXPECT_EQ(l.cached(dwsSpec()), "") << "answered from the cache";
  EXPECT_EQ(shellLookups.load(), 1);
  now += 61s;
  EXPECT_EQ(l.cached(dwsSpec()), onPath);
  ASSERT_EQ(::unlink(onPath.c_str()), 0);
  EXPECT_EQ(l.cached(dwsSpec()), onPath);
  l.forget();  // as after an install
  EXPECT_EQ(l.cached(dwsSpec()), "");
  EXPECT_EQ(shellLookups.load(), 2);
}

// The daemon primes the look at its start and gives an old answer while a fresh look
// runs behind it: a task start waits for a login shell only before any answer.
TEST_F(ConnectorLocator, APrimedLookAndAnOldAnswerKeepTheLoginShellOffATasksPath) {
  programLocator l = locator("/opt/dws/bin/dws", true);
  l.prime(dwsSpec());
  l.prime(dwsSpec());  // one look at a time

  // A task start before the primed look ended waits for it rather than look again.
  std::string seen;
  std::thread task([&] { seen = l.cached(dwsSpec()); });
  EXPECT_EQ(runLooks(), 1);
  task.join();
  EXPECT_EQ(seen, "/opt/dws/bin/dws");
  EXPECT_EQ(shellLookups.load(), 1);

  // Past its time the old answer is given at once, and one fresh look starts.
  now += 61s;
  const std::string onPath = testsupport::InstallFakeAgent(home.Join("empty"), "dws");
  EXPECT_EQ(l.cached(dwsSpec()), "/opt/dws/bin/dws");
  EXPECT_EQ(l.cached(dwsSpec()), "/opt/dws/bin/dws");
  EXPECT_EQ(runLooks(), 1);
  EXPECT_EQ(l.cached(dwsSpec()), onPath);
  EXPECT_EQ(runLooks(), 0);

  // A look under way when the memory is dropped (an install) is not kept: the next
  // task start looks again itself.
  now += 61s;
  EXPECT_EQ(l.cached(dwsSpec()), onPath);
  ASSERT_EQ(::unlink(onPath.c_str()), 0);
  l.forget();
  EXPECT_EQ(runLooks(), 1);
  const int before = shellLookups.load();
  EXPECT_EQ(l.cached(dwsSpec()), "/opt/dws/bin/dws");
  EXPECT_EQ(shellLookups.load(), before + 1);
}

}  // namespace
}  // namespace tavix::daemon::connectors
