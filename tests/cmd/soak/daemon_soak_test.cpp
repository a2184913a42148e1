// A soak of the built daemon: many tasks over several slots and three workspaces
// against a stand-in server that models each task's state, while faults are injected
// in turn: the report routes answering 500 and 503, the server killed and restarted
// (a relay in front of it refuses and resets connections), the WebSocket dropped, the
// daemon SIGKILLed and SIGTERMed and started again, a full work root. At the end every
// task must have one outcome, every completed task its usage and its last message,
// nothing run twice, no agent left running, and the daemon's descriptors, threads and
// memory flat over a batch of tasks.
//
// The short form runs in the test suite; scripts/soak runs the long one
// (TAVIX_SOAK_MINUTES sets the minutes of faults, TAVIX_SOAK_TASKS the tasks).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/pooled_thread.h"
#include "cmd/daemon_task_fixture.h"
#include "soak/outage_proxy.h"
#include "support/fake_ws.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

// The work root goes on a small file system of its own, which the soak fills. Mounts
// are made in a private mount namespace, entered here while the program has only one
// thread (unshare of the mount namespace needs that), so nothing is left mounted on the
// machine whatever way the program ends.
bool enterPrivateMounts() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
const bool kPrivateMounts = enterPrivateMounts();

// A sanitizer's own shadow memory grows with what the program touched: the daemon's
// memory says nothing about its own holdings there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long envNumber(const char* name, long def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : def;
}

// What the stand-in server knows of one task.
struct TaskState {
  std::string runtime;
  std::string status = "queued";  // queued, running, completed, failed, cancelled, recovered
  int handedOut = 0;
  int handedBack = 0;  // times the daemon gave it back unstarted
  std::vector<std::string> outcomes;  // every terminal report the server accepted
  int conflictingOutcomes = 0;        // a terminal report that differed from the first
  int outcomesAfterRecovery = 0;      // an outcome that came after the server recovered the task
  bool completeMet5xx = false;        // a completion was answered 500/503 at least once
  std::map<std::int64_t, std::string> messages;  // seq -> the message as sent
  std::int64_t highestSeq = -1;
  int seqConflicts = 0, seqOutOfOrder = 0, seqRepeats = 0;
  std::vector<std::string> usages;  // every usage report accepted, as sent
  std::string failure;              // the error of an accepted failure report
};

class SoakServer {
 public:
  explicit SoakServer(testsupport::FakeDaemonAPI& api) : api_(api) {}

  void Install(const std::function<Json(const std::string&, const std::string&)>& claimRecord) {
    claimRecord_ = claimRecord;
    api_.Respond(kClaim, [this](const DaemonCall& c) { return Claim(c); });
    api_.Respond(kRecover, [this](const DaemonCall& c) { return Recover(c); });
    api_.Respond(kMessages, [this](const DaemonCall& c) { return Messages(c); });
    api_.Respond(kUsage, [this](const DaemonCall& c) { return Usage(c); });
    for (auto [route, outcome] : {std::pair{kComplete, "completed"}, {kFail, "failed"}, {kCancel, "cancelled"}}) {
      const std::string o = outcome;
      api_.Respond(route, [this, o](const DaemonCall& c) { return Outcome(c, o); });
    }
    api_.Respond(kStart, [this](const DaemonCall& c) {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(c.Param("task"));
      if (it == tasks_.end()) return Reply::Status(404);
      if (it->second.status == "queued") it->second.status = "running";
      return Reply::JSON(200, Json::object());
    });
    api_.Respond("GET /api/daemon/tasks/{task}/status", [this](const DaemonCall& c) {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(c.Param("task"));
      if (it == tasks_.end()) return Reply::Status(404);
      const std::string s = it->second.status == "recovered" ? "failed" : it->second.status;
      return Reply::JSON(200, {{"status", s == "queued" ? "running" : s}});
    });
  }

  void Queue(const std::string& id, const std::string& runtime) {
    std::lock_guard lock(mu_);
    tasks_[id].runtime = runtime;
    queue_.push_back(id);
  }

  // Faults of the report routes: none, every report, or only completions.
  enum class Failing { None, Reports, Completions };
  void SetFailing(Failing f) { failing_ = f; }

  std::map<std::string, TaskState> Snapshot() const {
    std::lock_guard lock(mu_);
    return tasks_;
  }
  bool AllEnded() const {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : tasks_) {
      if (t.status == "queued" || t.status == "running") return false;
    }
    return true;
  }
  int Failures() const { return answered5xx_; }

 private:
  static bool terminal(const std::string& s) { return s != "queued" && s != "running"; }

  std::optional<Reply> Fault(bool completion) {
    const Failing f = failing_;
    if (f == Failing::Reports || (f == Failing::Completions && completion)) {
      ++answered5xx_;
      return Reply::Status(answered5xx_ % 2 == 0 ? 500 : 503, "unavailable\n");
    }
    return std::nullopt;
  }

  Reply Claim(const DaemonCall& c) {
    const Json body = c.Body();
    std::set<std::string> runtimes;
    std::size_t max = 1;
    if (body.is_object()) {
      for (const Json& r : body.value("runtime_ids", Json::array())) {
        if (r.is_string()) runtimes.insert(r.get<std::string>());
      }
      if (body.contains("max_tasks") && body["max_tasks"].is_number_unsigned()) {
        max = body["max_tasks"].get<std::size_t>();
      }
    }
    Json out = Json::array();
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end() && out.size() < max;) {
      TaskState& t = tasks_[*it];
      if (runtimes.count(t.runtime) == 0) {
        ++it;
        continue;
      }
      ++t.handedOut;
      t.status = "running";
      out.push_back(claimRecord_(*it, t.runtime));
      it = queue_.erase(it);
    }
    return Reply::JSON(200, {{"tasks", out}});
  }

  // The server's orphan recovery: what the runtime held and did not report ends failed.
  Reply Recover(const DaemonCall& c) {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : tasks_) {
      if (t.runtime == c.Param("runtime") && t.status == "running" && t.handedOut > 0) t.status = "recovered";
    }
    return Reply::JSON(200, Json::object());
  }

  Reply Messages(const DaemonCall& c) {
    if (auto f = Fault(false)) return *f;
    const Json body = c.Body();
    std::lock_guard lock(mu_);
    auto it = tasks_.find(c.Param("task"));
    if (it == tasks_.end()) return Reply::Status(404);
    TaskState& t = it->second;
    const Json list = body.is_object() ? body.value("messages", Json::array()) : Json::array();
    for (const Json& m : list) {
      if (!m.is_object()) continue;
      const std::int64_t seq = m.value("seq", std::int64_t{-1});
      const std::string text = m.dump();
      auto [at, inserted] = t.messages.emplace(seq, text);
      if (!inserted) {
        (at->second == text ? t.seqRepeats : t.seqConflicts)++;
        continue;
      }
      if (seq < t.highestSeq) ++t.seqOutOfOrder;
      t.highestSeq = std::max(t.highestSeq, seq);
    }
    return Reply::JSON(200, Json::object());
  }

  Reply Usage(const DaemonCall& c) {
    if (auto f = Fault(false)) return *f;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(c.Param("task"));
    if (it == tasks_.end()) return Reply::Status(404);
    it->second.usages.push_back(c.Body().dump());
    return Reply::JSON(200, Json::object());
  }

  Reply Outcome(const DaemonCall& c, const std::string& outcome) {
    const bool completion = outcome == "completed";
    if (auto f = Fault(completion)) {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(c.Param("task"));
      if (it != tasks_.end() && completion) it->second.completeMet5xx = true;
      return *f;
    }
    std::lock_guard lock(mu_);
    auto it = tasks_.find(c.Param("task"));
    if (it == tasks_.end()) return Reply::Status(404);
    TaskState& t = it->second;
    // A task handed back unstarted (no free slot, no space) is queued again, first.
    if (outcome == "failed" && c.Body().value("failure_reason", "") == "daemon_no_free_slot" &&
        t.status == "running") {
      t.status = "queued";
      ++t.handedBack;
      queue_.push_front(c.Param("task"));
      return Reply::JSON(200, Json::object());
    }
    if (t.status == "recovered") {
      ++t.outcomesAfterRecovery;
      return Reply::Text(409, "task is not running\n");
    }
    if (terminal(t.status) && t.status != outcome) {
      ++t.conflictingOutcomes;
      return Reply::Text(409, "task is not running\n");
    }
    t.status = outcome;
    t.outcomes.push_back(outcome);
    if (outcome == "failed") t.failure = c.Body().value("error", "");
    return Reply::JSON(200, Json::object());
  }

  testsupport::FakeDaemonAPI& api_;
  std::function<Json(const std::string&, const std::string&)> claimRecord_;
  std::atomic<Failing> failing_{Failing::None};
  std::atomic<int> answered5xx_{0};
  mutable std::mutex mu_;  // guards tasks_ and queue_
  std::map<std::string, TaskState> tasks_;
  std::deque<std::string> queue_;
};

struct Sample {
  long fds = -1, threads = -1, rssKiB = -1;
};

Sample sampleProcess(pid_t pid) {
  Sample s;
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (!ec) s.fds = n;
  s.rssKiB = testsupport::StatusKiB(pid, "VmRSS");
  if (auto status = ReadFile("/proc/" + std::to_string(pid) + "/status")) {
    auto at = status->find("\nThreads:");
    if (at != std::string::npos) s.threads = std::strtol(status->c_str() + at + 9, nullptr, 10);
  }
  return s;
}

// What the process's descriptors name, one a line, for a failure's message.
std::string descriptorTargets(pid_t pid) {
  std::string out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    out += it->path().filename().string() + " -> " + std::filesystem::read_symlink(it->path(), lec).string() + "\n";
  }
  return out;
}

// A sample once the daemon is idle: the threads a task's work parked retire a few
// seconds after their last use (PooledThread::kParkedFor), so the figures are read
// once that time has passed and they have held for three seconds (thirty at most).
Sample settledSample(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  Sample s = sampleProcess(pid);
  auto heldSince = begun;
  while (Clock::now() - begun < 30s) {
    std::this_thread::sleep_for(500ms);
    Sample next = sampleProcess(pid);
    if (next.threads != s.threads || next.fds != s.fds) heldSince = Clock::now();
    s = next;
    if (Clock::now() - heldSince >= 3s && Clock::now() - begun >= PooledThread::kParkedFor + 1s) break;
  }
  return s;
}

// Processes whose command line names a path below `home` (an agent the soak started).
std::vector<pid_t> processesBelow(const std::string& home) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    auto cmdline = ReadFile("/proc/" + name + "/cmdline");
    auto status = ReadFile("/proc/" + name + "/status");
    if (!cmdline || !status || Contains(*status, "State:\tZ")) continue;
    if (Contains(*cmdline, home)) found.push_back(pid);
  }
  return found;
}

class DaemonSoakTest : public DaemonTaskBinaryTest {
 protected:
  void SetUp() override {
    DaemonTaskBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    proxy.emplace(api.Server().Port());
    ws.Install(api.Server());
    ws.AckHeartbeats({});
    // The daemon reaches the server only through the relay, WebSocket included.
    const Json config = {{"token", "tavix_pat_test"}, {"server_url", "http://127.0.0.1:" + std::to_string(proxy->Port())}};
    ASSERT_FALSE(WriteFileAtomic(configPath, config.dump(), 0600));

    Json workspaces = Json::array();
    for (int w = 1; w <= kWorkspaces; ++w) {
      workspaces.push_back(Json{{"id", "ws-" + std::to_string(w)}, {"name", "W" + std::to_string(w)}});
    }
    api.Script("GET /api/daemon/workspaces", Reply::JSON(200, workspaces));
    api.Respond(kRegister, [this](const DaemonCall& c) {
      const std::string wsID = c.Body().value("workspace_id", "ws-1");
      const std::string rt = "rt-" + wsID.substr(3);
      return Reply::JSON(200, {{"runtimes", Json::array({Json{{"id", rt}, {"name", "Claude " + wsID},
                                                             {"provider", "claude"}, {"status", "online"}}})},
                               {"repos", Json::array({Json{{"url", remote}}})},
                               {"repos_version", "v1"}});
    });
    api.Respond("GET /api/daemon/workspaces/{workspace}/repos", [this](const DaemonCall& c) {
      return Reply::JSON(200, {{"workspace_id", c.Param("workspace")},
                               {"repos", Json::array({Json{{"url", remote}}})},
                               {"repos_version", "v2"}});
    });
    server.Install([this](const std::string& id, const std::string& rt) { return claimRecord(id, rt); });

    // The work root on a small file system of its own, when this program may mount.
    ASSERT_FALSE(MkdirAll(home.Join("scripts"), 0755));
    workRoot = home.Join("work");
    ASSERT_FALSE(MkdirAll(workRoot, 0700));
    if (kPrivateMounts && ::mount("tmpfs", workRoot.c_str(), "tmpfs", 0, "size=48m,mode=0700") == 0) {
      smallDisk = true;
    } else {
      std::fprintf(stderr, "soak: the work root is not a file system of its own here (needs root and a mount "
                           "namespace); the full-disk fault is left out\n");
    }
    extraEnv.push_back("TAVIX_WORKSPACES_ROOT=" + workRoot);

    const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (PathExists(kFaketime)) {
      clockStep = true;
      clockFile = home.Join("clock-offset");
      setClockOffset("+0");
      extraEnv.insert(extraEnv.end(), {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + clockFile,
                                       "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
#if defined(__SANITIZE_ADDRESS__)
      // AddressSanitizer refuses to start behind a preloaded library unless told the
      // order is meant.
      const char* asan = std::getenv("ASAN_OPTIONS");
      extraEnv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                         "verify_asan_link_order=0");
#endif
    } else {
      std::fprintf(stderr, "soak: libfaketime (Debian's faketime) is not installed; the wall-clock step is left out\n");
    }
  }

  void TearDown() override {
    if (foreground) {
      (void)foreground->Signal(SIGKILL);
      (void)foreground->Wait(Context::Background());
      foreground.reset();
    }
    for (pid_t pid : processesBelow(home.Path())) ::kill(pid, SIGKILL);
    DaemonTaskBinaryTest::TearDown();
    proxy.reset();
    if (smallDisk) ::umount2(workRoot.c_str(), MNT_DETACH);
  }

  // A claim answer for a task of the runtime's workspace; its agent replays a script
  // of its own and records in a folder of its own.
  Json claimRecord(const std::string& id, const std::string& runtime) {
    Json rec = taskFor(id);
    rec["runtime_id"] = runtime;
    rec["workspace_id"] = "ws-" + runtime.substr(3);
    rec["agent"]["custom_env"]["FAKE_AGENT_SCRIPT"] = scriptOf(id);
    rec["agent"]["custom_env"]["FAKE_AGENT_RECORD"] = recordOf(id);
    return rec;
  }
  std::string scriptOf(const std::string& id) const { return home.Join("scripts/" + id); }
  std::string recordOf(const std::string& id) const { return home.Join("records/" + id); }

  void queueTask(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "t-%04d", n);
    const std::string id = buf;
    ASSERT_FALSE(MkdirAll(recordOf(id), 0755));
    // Each run leaves a file of its own (a second run of one task shows as two), then a
    // mark once the agent is past its work.
    const std::string rec = recordOf(id);
    std::string script = "@read\n" + initLine("sess-" + id) + "\n" + textLine("working on " + id) + "\n" +
                         "@run mktemp -p " + rec + " agentrun.XXXXXX\n" + textLine("step two of " + id) + "\n";
    if (n % 3 == 0) script += "@run sleep 1\n";
    script += textLine("last words of " + id) + "\n" + "@run mktemp -p " + rec + " agentend.XXXXXX\n" +
              successLine("sess-" + id, "done " + id) + "\n@eof\n";
    ASSERT_FALSE(WriteFileAtomic(scriptOf(id), script, 0644));
    server.Queue(id, "rt-" + std::to_string(1 + n % kWorkspaces));
    ids.push_back(id);
    (void)ws.Push(R"({"type":"daemon:task_available","payload":{}})");
  }

  int filesStarting(const std::string& dir, std::string_view prefix) const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      if (HasPrefix(it->path().filename().string(), prefix)) ++n;
    }
    return n;
  }

  void startDaemon() {
    startForeground({"--poll-interval", "300ms", "--heartbeat-interval", "1s", "--max-concurrent-tasks",
                     std::to_string(kSlots), "--no-auto-update"});
  }
  void killDaemon(int sig) {
    if (!foreground) return;
    (void)foreground->Signal(sig);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto st = foreground->Wait(ctx);
    cancel();
    if (!st) {
      ADD_FAILURE() << "the daemon did not end within 60 s of signal " << sig << "\n" << daemonLog();
      (void)foreground->Signal(SIGKILL);
      (void)foreground->Wait(Context::Background());
    }
    foreground.reset();
  }

  // Fills the work root's file system to the last byte, or empties it again.
  void fillDisk(bool full) {
    const std::string filler = JoinPath(workRoot, ".soak-filler");
    if (!full) {
      ::unlink(filler.c_str());
      return;
    }
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(1 << 16, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

  // Heartbeats the server received, over HTTP and over the WebSocket.
  std::size_t heartbeats() const {
    return api.Calls("POST /api/daemon/heartbeat").size() + ws.Frames("daemon:heartbeat").size();
  }

  // The daemon (and what it starts) reads the wall clock through a preloaded library
  // that adds this offset ("-1h", "+0"); the steady clock is left alone.
  void setClockOffset(const std::string& offset) {
    ASSERT_FALSE(WriteFileAtomic(clockFile, offset + "\n", 0644));
  }

  bool waitAllEnded(Duration bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (server.AllEnded()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return server.AllEnded();
  }

  static constexpr int kWorkspaces = 3;
  static constexpr int kSlots = 12;
  std::optional<OutageProxy> proxy;
  testsupport::FakeWSEndpoint ws;
  SoakServer server{api};
  std::string workRoot, clockFile;
  bool smallDisk = false, clockStep = false;
  std::vector<std::string> ids;
};

TEST_F(DaemonSoakTest, EveryTaskIsReportedOnceThroughFaults) {
  const long minutes = envNumber("TAVIX_SOAK_MINUTES", 0);
  // One cycle of faults in the short form; the long form repeats it for its minutes.
  constexpr auto kCycle = 40s;
  const long cycles = minutes > 0 ? std::max(2L, minutes * 60 / 40) : 1;
  const long total = envNumber("TAVIX_SOAK_TASKS", minutes > 0 ? cycles * 22 : 48);
  const long perCycle = std::max(1L, total / cycles);
  std::map<std::string, int> faults;

  startDaemon();
  ASSERT_TRUE(waitFor(kClaim));
  int queued = 0;
  for (long cycle = 0; cycle < cycles && !HasFatalFailure(); ++cycle) {
    const auto start = std::chrono::steady_clock::now();
    auto at = [&](Duration offset) { std::this_thread::sleep_until(start + offset); };
    // A task every two seconds of the cycle's first 30.
    int second = 0;
    auto queueUntil = [&](int upTo) {
      for (; second < upTo; second += 2) {
        at(std::chrono::seconds(second));
        const long due = perCycle * (second + 2) / 30;
        while (queued < (cycle + 1) * perCycle && queued - cycle * perCycle < due) queueTask(++queued);
      }
    };
    queueUntil(3);
    server.SetFailing(SoakServer::Failing::Reports), ++faults["report routes 5xx"];
    queueUntil(8);
    ws.DropAll(), ++faults["WebSocket dropped"];
    queueUntil(9);
    server.SetFailing(SoakServer::Failing::None);
    queueUntil(11);
    proxy->Down(), ++faults["server killed"];
    queueUntil(15);
    ASSERT_TRUE(proxy->Up()) << "the relay's port was taken while it was down";
    queueUntil(17);
    killDaemon(SIGKILL), ++faults["daemon SIGKILL"];
    startDaemon();
    queueUntil(20);
    // The wall clock an hour back: the runtimes' heartbeats go on all the same.
    std::size_t beatsBefore = 0;
    if (clockStep) {
      beatsBefore = heartbeats();
      setClockOffset("-1h"), ++faults["wall clock stepped back"];
    }
    queueUntil(22);
    if (smallDisk) fillDisk(true), ++faults["work root full"];
    queueUntil(26);
    fillDisk(false);
    if (clockStep) {
      EXPECT_GT(heartbeats(), beatsBefore) << "no heartbeat while the wall clock was an hour back";
      setClockOffset("+0");
    }
    queueUntil(28);
    killDaemon(SIGTERM), ++faults["daemon SIGTERM"];
    startDaemon();
    queueUntil(30);
    // Completions fail until the daemon is killed: their outcomes must survive it.
    server.SetFailing(SoakServer::Failing::Completions), ++faults["completions 5xx"];
    at(36s);
    killDaemon(SIGKILL), ++faults["daemon SIGKILL"];
    startDaemon();
    at(38s);
    server.SetFailing(SoakServer::Failing::None);
    at(kCycle);
  }
  while (queued < total) queueTask(++queued);

  // Everything ends once the faults stop.
  EXPECT_TRUE(waitAllEnded(240s)) << daemonLog();

  // The last daemon over one more batch, quiet: what it holds must not grow with tasks.
  // A warm-up batch first, so that what the daemon opens once, at its first tasks (a
  // slow build may have run none since its last restart), is in both figures.
  for (int i = 0; i < kSlots; ++i) queueTask(++queued);
  EXPECT_TRUE(waitAllEnded(120s)) << daemonLog();
  const Sample first = settledSample(foreground->Pid());
  for (int i = 0; i < 24; ++i) queueTask(++queued);
  EXPECT_TRUE(waitAllEnded(120s)) << daemonLog();
  const Sample last = settledSample(foreground->Pid());
  const std::string lastDescriptors = descriptorTargets(foreground->Pid());
  killDaemon(SIGTERM);

  // The figures.
  const auto tasks = server.Snapshot();
  int lost = 0, runTwice = 0, conflicting = 0, afterRecovery = 0, usageLost = 0, usageTwice = 0, lastWordsLost = 0,
      seqBad = 0, outOfOrder = 0, completed = 0, failed = 0, recovered = 0, finishedButFailed = 0,
      outboxBroken = 0, spaceFailures = 0, unrecorded = 0, cutWhilePreparing = 0, handedBack = 0;
  std::vector<std::string> problems, failures;
  for (const std::string& id : ids) {
    const TaskState& t = tasks.at(id);
    const int runs = filesStarting(recordOf(id), "agentrun.");
    const bool finished = filesStarting(recordOf(id), "agentend.") > 0;
    if (t.status == "queued" || t.status == "running") ++lost, problems.push_back(id + " never ended");
    if (runs > 1) ++runTwice, problems.push_back(id + " ran " + std::to_string(runs) + " times");
    if (t.conflictingOutcomes > 0) ++conflicting, problems.push_back(id + " got two outcomes");
    afterRecovery += t.outcomesAfterRecovery;
    if (t.seqConflicts > 0) ++seqBad, problems.push_back(id + " has two messages of one seq");
    if (t.seqOutOfOrder > 0) ++outOfOrder, problems.push_back(id + " has messages out of order");
    if (t.status == "completed") {
      ++completed;
      if (t.usages.empty()) ++usageLost, problems.push_back(id + " completed without its usage");
      if (std::set<std::string>(t.usages.begin(), t.usages.end()).size() > 1) {
        ++usageTwice, problems.push_back(id + " has two different usage reports");
      }
      bool lastWords = false;
      for (const auto& [seq, text] : t.messages) lastWords = lastWords || Contains(text, "last words of " + id);
      if (!lastWords) ++lastWordsLost, problems.push_back(id + " completed without its last message");
    }
    if (t.status == "failed") {
      ++failed;
      if (Contains(t.failure, "no space left")) ++spaceFailures;
      if (failures.size() < 8) failures.push_back(id + ": " + t.failure.substr(0, 160));
    }
    if (t.status == "recovered") ++recovered;
    handedBack += t.handedBack;
    if (finished && t.status != "completed") ++finishedButFailed;
    // An outcome that met 5xx was written down before its first attempt: no kill loses it.
    if (t.completeMet5xx && t.status != "completed") {
      ++outboxBroken, problems.push_back(id + " met 5xx on its completion and ended " + t.status);
    }
  }
  // The tasks preparing as the work root filled up may fail with it; the queue behind
  // them must not (at most one per slot and episode).
  if (spaceFailures > kSlots * faults["work root full"]) {
    problems.push_back(std::to_string(spaceFailures) + " tasks failed for want of space");
  }
  std::vector<pid_t> left = processesBelow(home.Path());
  // A task directory without its record would wait as an orphan for the collector.
  for (int w = 1; w <= kWorkspaces; ++w) {
    std::error_code ec;
    const std::string wsDir = JoinPath(workRoot, "ws-" + std::to_string(w));
    for (auto it = std::filesystem::directory_iterator(wsDir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string id = it->path().filename().string();
      if (!it->is_directory() || !HasPrefix(id, "t-")) continue;
      if (PathExists(JoinPath(it->path().string(), ".gc_meta.json"))) continue;
      // A daemon killed within the few milliseconds between making a root and writing
      // its record leaves a root without one: the server recovers that task, and no
      // agent of it ever ran. Any other root without a record is a fault.
      auto task = tasks.find(id);
      if (task != tasks.end() && task->second.status == "recovered" && filesStarting(recordOf(id), "agentrun.") == 0) {
        ++cutWhilePreparing;
        continue;
      }
      ++unrecorded, problems.push_back(id + "'s directory has no GC record");
    }
  }

  std::string faultText;
  for (const auto& [name, n] : faults) faultText += " " + name + " x" + std::to_string(n) + ";";
  std::fprintf(stderr,
               "soak: %zu tasks over %ld cycle(s);%s %d answers 5xx\n"
               "soak: completed %d, failed %d, recovered by the server %d (agent had finished: %d), handed back %d\n"
               "soak: lost %d, run twice %d, two outcomes %d, outcomes after recovery %d, usage lost %d, "
               "last message lost %d, seq conflicts %d, out of order %d, outcome lost to a kill %d, failed for want of "
               "space %d; left over %zu processes, %d directories without a record (and %d of tasks whose "
               "daemon was killed as it made them)\n"
               "soak: descriptors %ld -> %ld, threads %ld -> %ld, memory %ld -> %ld KiB over the last 24 tasks\n",
               ids.size(), cycles, faultText.c_str(), server.Failures(), completed, failed, recovered,
               finishedButFailed, handedBack, lost, runTwice, conflicting, afterRecovery, usageLost, lastWordsLost, seqBad,
               outOfOrder, outboxBroken, spaceFailures, left.size(), unrecorded, cutWhilePreparing, first.fds, last.fds, first.threads, last.threads, first.rssKiB,
               last.rssKiB);

  for (const std::string& f : failures) std::fprintf(stderr, "soak: failed %s\n", f.c_str());
  // The daemon's whole log, for a look after a failure.
  if (const char* keep = std::getenv("TAVIX_SOAK_LOG"); keep != nullptr && *keep != '\0') {
    (void)WriteFileAtomic(keep, daemonLog(), 0600);
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n(TAVIX_SOAK_LOG=<file> keeps the daemon's log)";
  EXPECT_TRUE(left.empty()) << "processes left running: " << ::testing::PrintToString(left);
  // A descriptor kept per task would add 24; idle connections to the server come and go
  // with the load, a few at a time.
  EXPECT_LE(last.fds, first.fds + 16) << "descriptors grew over the last batch:\n" << lastDescriptors;
  EXPECT_LE(last.threads, first.threads + 4) << "threads grew over the last batch";
  if (!kSanitized) {
    EXPECT_LE(last.rssKiB, first.rssKiB + 48 * 1024) << "memory grew over the last batch";
  }
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace tavix
