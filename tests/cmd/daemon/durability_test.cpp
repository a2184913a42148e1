// What a task did is kept through the faults of a long-lived daemon on a user's
// machine, through the built executable against the fake daemon API: descriptors that
// runs leave behind, a full disk, a stop in the middle of a claim, a crash.
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "cmd/daemon_task_fixture.h"
#include "daemon/execenv/execenv.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/state/agent_groups.h"
#include "test_paths.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;

// The daemon's open descriptors that name a file under `root`.
std::vector<std::string> openFilesUnder(pid_t pid, const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkErr;
    const std::string target = std::filesystem::read_symlink(e.path(), linkErr).string();
    if (!linkErr && HasPrefix(target, root + "/")) out.push_back(target);
  }
  return out;
}

// Every run's trace file is closed as the run ends: a daemon that ran tasks holds no
// descriptor of them, where it used to hold one per run until the trace GC a week
// later and so ran out of descriptors after a few hundred tasks.
TEST_F(DaemonTaskBinaryTest, AFinishedRunHoldsNoTraceFileOpen) {
  claude.Script("@read\n" + initLine("sess-1") + "\n" + textLine("Working") + "\n" +
                successLine("sess-1", "Done here") + "\n@eof\n");
  const std::vector<std::string> ids = {"t-a", "t-b", "t-c"};
  for (const std::string& id : ids) api.QueueTasks({taskFor(id)});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete, ids.size()));

  const std::string traces = std::filesystem::weakly_canonical(file("workspaces/.traces")).string();
  for (const std::string& id : ids) {
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::is_empty(JoinPath(traces, id), ec) || ec) << "no trace of " << id << "\n"
                                                                             << daemonLog();
  }
  // The descriptors go as the runs' releases end, which may come just after the report.
  std::vector<std::string> open;
  for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
    open = openFilesUnder(foreground->Pid(), traces);
    if (open.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
}

// A stop says once what it did with the previews, as it does everything else.
TEST_F(DaemonTaskBinaryTest, AStopStopsThePreviewsOnce) {
  startForeground();
  ASSERT_TRUE(waitFor(kClaim));
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  const std::string log = daemonLog();
  std::size_t said = 0;
  for (std::size_t at = log.find("stopped previews on shutdown"); at != std::string::npos;
       at = log.find("stopped previews on shutdown", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log;
}

// A task's directory has its GC record from the moment it is prepared: a daemon killed
// while the agent works leaves it to the collection's rules (the server's answer on the
// issue), not to the three days' wait of a directory nobody can account for.
TEST_F(DaemonTaskBinaryTest, ATaskDirectoryHasItsGCRecordThoughTheRunNeverEnded) {
  const pid_t daemonPID = backgroundDaemonRunning("t-gc");
  ASSERT_GT(daemonPID, 0);
  const pid_t agent = agentPIDs.back();
  ScopeExit dropTempDir(removeTaskTempDir(claude.EnvValue("TMPDIR")));
  ASSERT_EQ(::kill(daemonPID, SIGKILL), 0);
  ASSERT_TRUE(testsupport::ProcessEnded(daemonPID));
  ::kill(-agent, SIGKILL);

  const std::string root = execenv::PredictRootDir(file("workspaces"), "ws-1", "t-gc");
  auto record = ReadFile(JoinPath(root, execenv::kGCMetaFile));
  ASSERT_TRUE(record) << root << "\n" << daemonLog();
  const Json meta = ParseJSON(*record).value_or(Json());
  EXPECT_EQ(meta.value("kind", ""), "issue") << *record;
  EXPECT_EQ(meta.value("issue_id", ""), "issue-t-gc") << *record;
  EXPECT_EQ(meta.value("workspace_id", ""), "ws-1") << *record;
}

// The agent's checkout of a repository the workspace allows and the daemon holds goes
// on while the server is briefly away: the last list of allowed repositories stands
// in for the fresh one the checkout asks for.
TEST_F(DaemonTaskBinaryTest, ACheckoutOfACachedRepositoryOutlastsAServerOutage) {
  const std::string checkout = "@run " + std::string(TAVIX_BINARY) + " repo checkout " + remote + "\n";
  claude.Script("@read\n" + initLine("sess-1") + "\n" + checkout + successLine("sess-1", "Checked out") + "\n@eof\n");
  api.QueueTasks({taskFor("t-first")});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  agentPID();
  ASSERT_EQ(claude.Record("run.status"), "exit 0\n") << claude.Record("run.out") << daemonLog();

  api.Script(daemon::testing::kWorkspaceReposRoute, testsupport::Reply::Status(503));
  claude.ClearRecords();
  api.QueueTasks({taskFor("t-outage")});
  ASSERT_TRUE(waitFor(kComplete, 2));
  agentPID();
  EXPECT_EQ(claude.Record("run.status"), "exit 0\n") << claude.Record("run.out") << daemonLog();
  EXPECT_TRUE(Contains(daemonLog(), "using the last list for a cached repository")) << daemonLog();

  // A repository the last list did not allow is still refused.
  claude.ClearRecords();
  claude.Script("@read\n" + initLine("sess-3") + "\n" + "@run " + std::string(TAVIX_BINARY) +
                " repo checkout https://example.invalid/other.git\n" + successLine("sess-3", "Tried") + "\n@eof\n");
  api.QueueTasks({taskFor("t-other")});
  ASSERT_TRUE(waitFor(kComplete, 3));
  agentPID();
  EXPECT_NE(claude.Record("run.status"), "exit 0\n") << claude.Record("run.out");

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// Whether this test may mount a tmpfs in a mount namespace of its own (root, and a
// kernel and container that allow it); the reason when it may not.
std::string tmpfsUnavailable() {
  if (::geteuid() != 0) return "needs root to mount a small file system";
  if (!LookPath("unshare")) return "needs unshare (util-linux)";
  ProcessSpec probe;
  probe.program = "unshare";
  probe.args = {"-m", "sh", "-c", "d=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs \"$d\" && umount \"$d\"; r=$?; rmdir \"$d\"; exit $r"};
  probe.timeout = 30s;
  auto r = RunProcess(Context::Background(), probe);
  if (!r || r->exitCode != 0) return "mounting a tmpfs in a mount namespace is not permitted here";
  return "";
}

class FullWorkRootTest : public DaemonTaskBinaryTest {
 protected:
  // The foreground daemon in a mount namespace of its own, its work root a small
  // tmpfs filled up to the last byte by the file "fill".
  void startOnFullWorkRoot() {
    root = file("workspaces");
    ASSERT_FALSE(MkdirAll(root, 0700));
    SubprocessSpec spec;
    spec.program = "unshare";
    spec.args = {"-m", "sh", "-c",
                 "mount -t tmpfs -o size=16m,mode=0700 tmpfs \"$ROOT\" || exit 97; "
                 "dd if=/dev/zero of=\"$ROOT/fill\" bs=64k 2>/dev/null; exec \"$@\"",
                 "sh", TAVIX_BINARY, "daemon", "start", "--foreground", "--max-concurrent-tasks", "1"};
    spec.args.insert(spec.args.end(), kQuickLoops.begin(), kQuickLoops.end());
    spec.args.insert(spec.args.end(), {"--config", configPath});
    spec.env = daemonEnv();
    spec.env->push_back("ROOT=" + root);
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    auto child = Subprocess::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    foreground.emplace(std::move(*child));
  }
  // The filling file as the daemon sees it, through its own mount namespace.
  std::string fillFile() const { return "/proc/" + std::to_string(foreground->Pid()) + "/root" + root + "/fill"; }

  std::string root;
};

// A full work root fails the task whose preparation hit it, and no other: the daemon
// stops claiming (a task it claimed with it goes back unstarted), says so in its log
// and in `daemon status`, and claims again once a write there succeeds.
TEST_F(FullWorkRootTest, AFullWorkRootPausesTheClaimsUntilSpaceReturns) {
  if (std::string why = tmpfsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  claude.Script("@read\n" + initLine("sess-1") + "\n" + successLine("sess-1", "Done here") + "\n@eof\n");
  const std::vector<std::string> ids = {"t-1", "t-2", "t-3", "t-4"};
  for (const std::string& id : ids) api.QueueTasks({taskFor(id)});
  startOnFullWorkRoot();
  ASSERT_TRUE(waitFor(kFail));

  const std::string paused = "no space left on device in " + root;
  Ran status;
  for (auto until = std::chrono::steady_clock::now() + kStep;
       std::chrono::steady_clock::now() < until && !Contains(status.out, paused);) {
    status = run({"daemon", "status"});
  }
  EXPECT_TRUE(Contains(status.out, "Claims:      paused: " + paused +
                                       "; claiming resumes once a write there succeeds\n"))
      << status.out << status.err << daemonLog();
  EXPECT_TRUE(Contains(daemonLog(), "work root is out of space; not claiming tasks until a write there succeeds"))
      << daemonLog();

  ASSERT_EQ(::unlink(fillFile().c_str()), 0) << fillFile();
  // Every task but the first completes or comes back unstarted; at least one runs
  // once the space is back.
  ASSERT_TRUE(waitFor(kComplete));
  for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
    if (api.Calls(kComplete).size() + api.Calls(kFail).size() >= ids.size()) break;
    ASSERT_TRUE(api.WaitForCalls(kComplete, api.Calls(kComplete).size() + 1, kStep) ||
                api.Calls(kComplete).size() + api.Calls(kFail).size() >= ids.size());
  }
  std::vector<std::string> failedForSpace, handedBack;
  for (const DaemonCall& c : api.Calls(kFail)) {
    const Json body = c.Body();
    if (body.value("failure_reason", "") == "daemon_no_free_slot") {
      handedBack.push_back(c.Param("task"));
    } else {
      failedForSpace.push_back(c.Param("task"));
      EXPECT_TRUE(Contains(ToLower(body.value("error", "")), "no space left on device")) << body.dump();
    }
  }
  EXPECT_EQ(failedForSpace, std::vector<std::string>{"t-1"}) << daemonLog();
  EXPECT_EQ(api.Calls(kComplete).size() + handedBack.size(), ids.size() - 1) << daemonLog();
  EXPECT_TRUE(Contains(daemonLog(), "work root has space again; claiming tasks")) << daemonLog();
  status = run({"daemon", "status"});
  EXPECT_FALSE(Contains(status.out, "Claims:")) << status.out;

  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// Writes zeros to `path` until the device has no room left; whether it got there.
bool fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(64 * 1024, '\0');
  bool full = false;
  while (true) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n >= 0) continue;
    full = errno == ENOSPC;
    if (errno != EINTR) break;
  }
  ::close(fd);
  return full;
}

class FullStateDirTest : public DaemonTaskBinaryTest {
 protected:
  // The foreground daemon in a mount namespace of its own, entered by `enter` (a
  // process in it) or made anew with its state directory a small empty tmpfs that
  // holds only the configuration; the work root lies outside it.
  void startInNamespace(pid_t enter) {
    SubprocessSpec spec;
    std::vector<std::string> daemonArgs = {TAVIX_BINARY, "daemon", "start", "--foreground"};
    daemonArgs.insert(daemonArgs.end(), kQuickLoops.begin(), kQuickLoops.end());
    daemonArgs.insert(daemonArgs.end(), {"--config", configPath});
    if (enter > 0) {
      spec.program = "nsenter";
      spec.args = {"-t", std::to_string(enter), "-m", "--"};
    } else {
      spec.program = "unshare";
      spec.args = {"-m", "sh", "-c",
                   "c=$(cat \"$CFG\") && mount -t tmpfs -o size=2m,mode=0700 tmpfs \"$DIR\" || exit 97; "
                   "printf '%s' \"$c\" > \"$CFG\" && exec \"$@\"",
                   "sh"};
    }
    spec.args.insert(spec.args.end(), daemonArgs.begin(), daemonArgs.end());
    extraEnv = {"TAVIX_WORKSPACES_ROOT=" + home.Join("work")};
    spec.env = daemonEnv();
    spec.env->insert(spec.env->end(), {"CFG=" + configPath, "DIR=" + dir});
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    auto child = Subprocess::Start(spec);
    ASSERT_TRUE(child) << child.error().Message();
    foreground.emplace(std::move(*child));
  }
  // A file of the state directory as the processes of the namespace see it.
  std::string inside(pid_t member, std::string_view name) const {
    return "/proc/" + std::to_string(member) + "/root" + JoinPath(dir, name);
  }
};

// A start on a full disk says why the daemon could not come up, and where, though the
// daemon could write none of its logs.
TEST_F(FullStateDirTest, AStartOnAFullDiskSaysSo) {
  if (std::string why = tmpfsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ProcessSpec spec;
  spec.program = "unshare";
  spec.args = {"-m", "sh", "-c",
               "c=$(cat \"$CFG\") && mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$DIR\" || exit 97; "
               "printf '%s' \"$c\" > \"$CFG\" && dd if=/dev/zero of=\"$DIR/fill\" bs=4k 2>/dev/null; "
               "exec \"$@\"",
               "sh", TAVIX_BINARY, "daemon", "start", "--config", configPath};
  spec.env = daemonEnv();
  spec.env->insert(spec.env->end(), {"CFG=" + configPath, "DIR=" + dir, "TAVIX_WORKSPACES_ROOT=" + home.Join("work")});
  spec.timeout = 60s;
  auto r = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->exitCode, 0);
  EXPECT_NE(r->exitCode, 97) << "the tmpfs was not mounted";
  EXPECT_TRUE(Contains(r->err, "daemon exited during startup")) << r->err;
  EXPECT_TRUE(Contains(r->err, "no space left on device in " + dir + ".\n")) << r->err;
}

// The state directory is full when an agent starts, so the record of its process
// group cannot be written, and the daemon is killed before it could be: the next start
// of the instance still ends the agent, by the run mark that names the instance.
TEST_F(FullStateDirTest, AnAgentTheRecordMissedEndsAtTheNextStartByItsRunMark) {
  if (std::string why = tmpfsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!LookPath("nsenter")) GTEST_SKIP() << "needs nsenter (util-linux)";
  startInNamespace(0);
  ASSERT_TRUE(waitFor(kClaim));
  const pid_t first = foreground->Pid();
  ASSERT_TRUE(fillUp(inside(first, "fill")));

  claude.Script("@read\n" + initLine("sess-left") + "\n" + textLine("Working on it") + "\n@hang\n");
  api.QueueTasks({taskFor("t-left")});
  ASSERT_TRUE(waitFor(kMessages));
  // The daemon crashes now, before its next try at the record (space it freed itself
  // could let that one through): held at once, killed below.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  const pid_t agent = agentPID();
  ASSERT_GT(agent, 0);
  ScopeExit dropTempDir(removeTaskTempDir(claude.EnvValue("TMPDIR")));
  // What the record holds: not the agent.
  auto record = ReadFile(inside(first, daemon::kAgentGroupsFile));
  ASSERT_FALSE(record && Contains(*record, "\"pgid\":" + std::to_string(agent))) << *record;

  ASSERT_EQ(foreground->Signal(SIGKILL), Error{});
  (void)foreground->Wait(Context::Background());
  foreground.reset();
  ASSERT_FALSE(testsupport::LiveGroupMembers(agent).empty());
  ASSERT_EQ(::unlink(inside(agent, "fill").c_str()), 0);

  startInNamespace(agent);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + kStep; !ended && std::chrono::steady_clock::now() < until;) {
    ended = testsupport::LiveGroupMembers(agent).empty();
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended);
  // The daemon says so once it has ended them, which may come a moment after.
  const char* said = "ended agent processes left by an earlier daemon by their run mark";
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + kStep; std::chrono::steady_clock::now() < until;) {
    log = ReadFile(inside(foreground->Pid(), "daemon.log")).value_or("<no daemon.log>");
    if (Contains(log, said)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(Contains(log, said)) << log;
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

}  // namespace
}  // namespace tavix
